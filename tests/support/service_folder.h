// A private service folder for one test: links to every library of the
// build's service folder plus the test's own configuration files, so that a
// module loaded from it reads its configuration there and tests running in
// parallel never share a file.
#ifndef TESTS_SUPPORT_SERVICE_FOLDER_H
#define TESTS_SUPPORT_SERVICE_FOLDER_H

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "zovos.h"

namespace zovtest {

class ServiceFolder {
 public:
  ServiceFolder() {
    static std::atomic<int> seq{0};
    namespace fs = std::filesystem;
    char dir[4096];
    os_module_dir(reinterpret_cast<const void *>(&os_startup), dir, sizeof dir);
    build_dir_ = dir;
    // A name of its own: a folder an earlier process with this pid left
    // (a child ended with _exit, a run killed) may still be written to by
    // what that process started.
    std::string tmpl =
        (fs::temp_directory_path() / ("zov-svc-" + std::to_string(getpid()) + "-" + std::to_string(seq++) + "-XXXXXX"))
            .string();
    if (mkdtemp(tmpl.data()) == nullptr)
      throw fs::filesystem_error("mkdtemp", tmpl, std::error_code(errno, std::generic_category()));
    // The mode a folder made plainly had (mkdtemp makes it 0700).
    chmod(tmpl.c_str(), 0755);
    dir_ = tmpl + "/";
    for (auto &e : fs::directory_iterator(build_dir_)) {
      std::string name = e.path().filename().string();
      if (name.size() > 3 && name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos)
        fs::create_symlink(fs::absolute(e.path()), fs::path(dir_) / name);
    }
  }
  ~ServiceFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ServiceFolder(const ServiceFolder &) = delete;
  ServiceFolder &operator=(const ServiceFolder &) = delete;

  // The folder, with a trailing '/'.
  const std::string &dir() const { return dir_; }
  // The build's own service folder, with a trailing '/'.
  const std::string &build_dir() const { return build_dir_; }
  std::string path(const std::string &name) const { return dir_ + name; }

  void write(const std::string &name, const std::string &content) const {
    std::ofstream f(dir_ + name, std::ios::binary | std::ios::trunc);
    f << content;
  }

  // Loads a library of the folder by its configured name (see os_lib_load).
  void *load(const char *name) const { return os_lib_load(dir_.c_str(), name); }

 private:
  std::string dir_;
  std::string build_dir_;
};

}  // namespace zovtest

#endif
