// The client library loads zovavi from the folder of its own code: in the
// tests that is the test program's, one below the service folder, where the
// build puts the library.
#ifndef ZOV_TESTS_ZOVAVI_BESIDE_H
#define ZOV_TESTS_ZOVAVI_BESIDE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "clientsdk.h"
#include "zovos.h"

inline void link_zovavi_beside_tests() {
  char d[4096];
  ASSERT_GT(os_module_dir(reinterpret_cast<const void *>(&client_sdk_startup), d, sizeof d), 0);
  std::error_code ec;  // made by an earlier test program
  std::filesystem::create_symlink(std::filesystem::canonical(std::string(d) + "../libzovavi.so"),
                                  std::string(d) + "libzovavi.so", ec);
}

#endif
