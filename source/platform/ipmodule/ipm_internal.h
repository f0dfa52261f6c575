// The hosted control: its provider instance, its event queue and the thread
// that delivers the queue.
#ifndef IPM_INTERNAL_H
#define IPM_INTERNAL_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipmodule.h"

struct ipm_stored_arg {
  int type = IPM_ARG_INT;
  int32_t num = 0;
  std::optional<std::string> text;
};

struct ipm_event {
  int32_t dispid = 0;
  std::vector<ipm_stored_arg> args;
  size_t bytes = 0;  // of its texts
};

struct ipm_site : std::enable_shared_from_this<ipm_site> {
  ipm_provider provider{};
  void *instance = nullptr;
  ipm_event_cb cb = nullptr;
  void *user = nullptr;

  std::mutex queue_lock;
  std::condition_variable queue_cv;
  std::deque<ipm_event> queue;
  size_t queue_bytes = 0;
  // Set from the first event dropped until the queue drains.
  bool dropping = false;
  bool closing = false;

  // Serialises method calls with event callbacks; recursive so that a
  // callback may call its own control.
  std::recursive_mutex call_lock;

  std::thread dispatcher;
};

// Control lifecycle (ipm_control.cpp), used by the handle registry.
std::shared_ptr<ipm_site> ipm_site_start(const ipm_provider &provider, ipm_event_cb cb, void *user);
int ipm_site_invoke(ipm_site &site, int32_t dispid, const ipm_arg *args, int argc, int32_t *result);
void ipm_site_stop(const std::shared_ptr<ipm_site> &site);

#endif
