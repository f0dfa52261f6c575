// A build buffer from the heap for one call, left uninitialised.
//
// Package and text buffers of 64 KiB are too big for a thread's stack, and as
// thread_local arrays they are zeroed into every thread of any process that
// loads the library, whether the thread ever uses them or not.
#ifndef ZOV_SCRATCH_BUFFER_H
#define ZOV_SCRATCH_BUFFER_H

#include <stddef.h>

#include <memory>

namespace zov {

template <typename T, size_t N>
class scratch_buffer {
 public:
  static constexpr int size = int(N);
  T *data() { return p_.get(); }

 private:
  std::unique_ptr<T[]> p_{new T[N]};
};

}  // namespace zov

#endif
