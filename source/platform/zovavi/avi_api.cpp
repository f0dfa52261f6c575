// The RV_AVI* entry points: conversions by id, each with its own lock.
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "avi_internal.h"
#include "zovavi.h"

namespace {

// Hands out integer ids for AVI writers and passes each call on an id to that id's writer. s_mu
// guards the map and the id counter and is held just for a lookup or a change; the conversion's
// own mu is then held while the writer works, so a slow file write on one id does not hold up
// another. Exceptions thrown by the writer are turned into result codes inside the C functions.
struct conversion {
  std::mutex mu;
  avi_writer writer;
};

std::mutex s_mu;
std::map<int, std::shared_ptr<conversion>> s_conversions;
int s_next_id = 1;

// The returned pointer is a further owner, so the conversion outlives an erase from the map until
// the caller lets go of it.
std::shared_ptr<conversion> find(int id) {
  std::lock_guard<std::mutex> g(s_mu);
  auto it = s_conversions.find(id);
  return it == s_conversions.end() ? nullptr : it->second;
}

}  // namespace

extern "C" {

ZOVAVI_API int RV_AVICreatorInit(void) {
  return 0;
}

ZOVAVI_API int RV_AVICreatorCreate(void) {
  try {
    auto c = std::make_shared<conversion>();
    std::lock_guard<std::mutex> g(s_mu);
    // Stopping here keeps the signed counter from overflowing, which would break the rule that ids
    // are positive and used once.
    if (s_next_id == 0x7FFFFFFF) return -1;
    int id = s_next_id++;
    s_conversions.emplace(id, std::move(c));
    return id;
  } catch (...) {
    return -1;
  }
}

ZOVAVI_API int RV_AVIStartRecord(int id, const char *filename) {
  auto c = find(id);
  if (!c) return ZOVAVI_ERR_ID;
  std::lock_guard<std::mutex> g(c->mu);
  try {
    return c->writer.start(filename);
  } catch (...) {
    return ZOVAVI_ERR_WRITE;
  }
}

ZOVAVI_API int RV_AVISetHeaderInfo(int id, const void *head, int size) {
  auto c = find(id);
  if (!c) return ZOVAVI_ERR_ID;
  if (head == nullptr || size < 0) return ZOVAVI_ERR_ARG;
  std::lock_guard<std::mutex> g(c->mu);
  try {
    c->writer.set_head((const uint8_t *)head, size);
    return 0;
  } catch (...) {
    return ZOVAVI_ERR_WRITE;
  }
}

ZOVAVI_API int RV_AVIPutData(int id, const void *frame, int size) {
  auto c = find(id);
  if (!c) return ZOVAVI_ERR_ID;
  std::lock_guard<std::mutex> g(c->mu);
  try {
    return c->writer.put_frame((const uint8_t *)frame, size);
  } catch (...) {
    return ZOVAVI_ERR_WRITE;  // the index could not grow
  }
}

ZOVAVI_API int RV_AVIStopRecord(int id) {
  auto c = find(id);
  if (!c) return ZOVAVI_ERR_ID;
  std::lock_guard<std::mutex> g(c->mu);
  try {
    return c->writer.stop();
  } catch (...) {
    return ZOVAVI_ERR_WRITE;
  }
}

ZOVAVI_API int RV_AVICreatorDelete(int id) {
  // Declared before the guard on c->mu, so that the mutex is unlocked before the last reference to
  // it can go.
  std::shared_ptr<conversion> c;
  {
    std::lock_guard<std::mutex> g(s_mu);
    auto it = s_conversions.find(id);
    if (it == s_conversions.end()) return ZOVAVI_ERR_ID;
    c = std::move(it->second);
    s_conversions.erase(it);
  }
  std::lock_guard<std::mutex> g(c->mu);
  if (c->writer.recording()) {
    try {
      c->writer.stop();
    } catch (...) {
    }
  }
  return 0;
}

}  // extern "C"
