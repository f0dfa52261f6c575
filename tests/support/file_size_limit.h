// While one lives, files of this process cannot grow past a size: writes past
// it fail with EFBIG, with SIGXFSZ ignored as the service ignores it. A limit
// of 0 is a full disk for every file the process writes, its log included.
#ifndef TESTS_SUPPORT_FILE_SIZE_LIMIT_H
#define TESTS_SUPPORT_FILE_SIZE_LIMIT_H

#include <signal.h>
#include <sys/resource.h>

namespace zovtest {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() { end(); }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;
  bool ok() const { return ok_; }
  // Lifts the limit before the end of the scope.
  void end() {
    if (ok_) setrlimit(RLIMIT_FSIZE, &saved_);
    ok_ = false;
  }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

}  // namespace zovtest

#endif
