// The client library loads zovavi from the folder of its own code, once per
// process at its first start-up: in the tests that is the test program's,
// one below the service folder. The build links the library there
// (tests/clientsdk/CMakeLists.txt); a link made by a test itself would come
// too late for a process in which an earlier test started the library.
#ifndef ZOV_TESTS_ZOVAVI_BESIDE_H
#define ZOV_TESTS_ZOVAVI_BESIDE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "clientsdk.h"
#include "zovos.h"

inline void check_zovavi_beside_tests() {
  char d[4096];
  ASSERT_GT(os_module_dir(reinterpret_cast<const void *>(&client_sdk_startup), d, sizeof d), 0);
  std::error_code ec;
  ASSERT_TRUE(std::filesystem::exists(std::string(d) + "libzovavi.so", ec))
      << "the build links libzovavi.so beside the test programs";
}

#endif
