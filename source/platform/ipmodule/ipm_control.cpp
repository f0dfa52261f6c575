// One hosted control: its dispatcher thread, the event queue it drains, and
// the lock that keeps method calls and event callbacks from overlapping.
#include <exception>

#include "ipm_internal.h"
#include "zovos.h"

namespace {

void dispatch_loop(std::shared_ptr<ipm_site> site) {
  std::vector<ipm_arg> args;
  for (;;) {
    ipm_event ev;
    {
      std::unique_lock<std::mutex> q(site->queue_lock);
      site->queue_cv.wait(q, [&] { return site->closing || !site->queue.empty(); });
      if (site->closing) break;
      ev = std::move(site->queue.front());
      site->queue.pop_front();
      site->queue_bytes -= ev.bytes;
      if (site->queue.empty()) site->dropping = false;
    }
    std::lock_guard<std::recursive_mutex> call(site->call_lock);
    {
      // A destroy that ran while this thread waited for the call lock has
      // already promised its caller that no callback follows.
      std::lock_guard<std::mutex> q(site->queue_lock);
      if (site->closing) break;
    }
    args.clear();
    for (const ipm_stored_arg &a : ev.args) {
      args.push_back(ipm_arg{a.type, a.num, a.text ? a.text->c_str() : nullptr});
    }
    if (site->cb != nullptr) site->cb(site->user, ev.dispid, args.data(), static_cast<int>(args.size()));
  }
}

}  // namespace

std::shared_ptr<ipm_site> ipm_site_start(const ipm_provider &provider, ipm_event_cb cb, void *user) {
  auto site = std::make_shared<ipm_site>();
  site->provider = provider;
  site->cb = cb;
  site->user = user;
  site->instance = provider.create(provider.ctx, site.get());
  if (site->instance == nullptr) return nullptr;
  try {
    site->dispatcher = std::thread(dispatch_loop, site);
  } catch (...) {
    provider.destroy(site->instance);
    site->instance = nullptr;
    return nullptr;
  }
  return site;
}

int ipm_site_invoke(ipm_site &site, int32_t dispid, const ipm_arg *args, int argc, int32_t *result) {
  std::lock_guard<std::recursive_mutex> call(site.call_lock);
  {
    std::lock_guard<std::mutex> q(site.queue_lock);
    if (site.closing) return 0;
  }
  if (site.instance == nullptr) return 0;
  int32_t value = 0;
  if (site.provider.invoke(site.instance, dispid, args, argc, &value) == 0) return 0;
  if (result != nullptr) *result = value;
  return 1;
}

void ipm_site_stop(const std::shared_ptr<ipm_site> &site) {
  {
    std::lock_guard<std::mutex> q(site->queue_lock);
    site->closing = true;
    site->queue.clear();
    site->queue_bytes = 0;
  }
  site->queue_cv.notify_all();
  if (site->dispatcher.joinable()) {
    // From inside a callback the dispatcher cannot wait for itself; it leaves
    // its loop once the callback returns and holds the site until then.
    if (site->dispatcher.get_id() == std::this_thread::get_id()) {
      site->dispatcher.detach();
    } else {
      site->dispatcher.join();
    }
  }
  std::lock_guard<std::recursive_mutex> call(site->call_lock);
  if (site->instance != nullptr) {
    site->provider.destroy(site->instance);
    site->instance = nullptr;
  }
}

extern "C" IPM_API int ipm_site_fire(ipm_site *site, int32_t dispid, const ipm_arg *args, int argc) {
  if (site == nullptr || argc < 0 || (argc > 0 && args == nullptr)) return 0;
  try {
    ipm_event ev;
    ev.dispid = dispid;
    ev.args.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; i++) {
      ipm_stored_arg a;
      a.type = args[i].type;
      if (a.type == IPM_ARG_INT) {
        a.num = args[i].num;
      } else if (a.type == IPM_ARG_TEXT) {
        if (args[i].text != nullptr) {
          a.text = std::string(args[i].text);
          ev.bytes += a.text->size();
        }
      } else {
        return 0;
      }
      ev.args.push_back(std::move(a));
    }
    {
      std::lock_guard<std::mutex> q(site->queue_lock);
      if (site->closing) return 0;
      // A provider that raises events faster than the callbacks take them
      // would grow the queue without end: the oldest give way.
      size_t dropped = 0;
      while (!site->queue.empty() &&
             (site->queue.size() >= IPM_MAX_QUEUED_EVENTS || site->queue_bytes + ev.bytes > IPM_MAX_QUEUED_BYTES)) {
        site->queue_bytes -= site->queue.front().bytes;
        site->queue.pop_front();
        dropped++;
      }
      if (dropped > 0 && !site->dropping) {
        site->dropping = true;
        OS_LOG_E("control event queue full (%d events, %d bytes): the oldest events are dropped until it drains",
                 IPM_MAX_QUEUED_EVENTS, IPM_MAX_QUEUED_BYTES);
      }
      site->queue_bytes += ev.bytes;
      site->queue.push_back(std::move(ev));
    }
    site->queue_cv.notify_one();
    return 1;
  } catch (...) {
    return 0;
  }
}
