// The worker thread: publishes queued event texts in the order they came.
//
// It sleeps on a condition variable instead of polling, takes the queue's
// lock only to swap the whole queue out, and publishes outside it.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "ev_opt.h"
#include "ev_opt_internal.h"
#include "json.h"
#include "zovos.h"

namespace {

// Never destroyed: the worker waits on it until the process has gone.
struct deal_queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> texts;
};
deal_queue &s_deal = *new deal_queue;

void deal_one(const std::string &text) {
  json_object *jso = json_tokener_parse(text.c_str());
  if (jso == nullptr) {
    OS_LOG_E("is_error(jso), %s", text.c_str());
    return;
  }
  ev_opt_publish_json(jso, nullptr);
  json_object_put(jso);
}

void *ev_opt_deal_thread(void *) {
  for (;;) {
    std::deque<std::string> batch;
    {
      std::unique_lock<std::mutex> lk(s_deal.mu);
      s_deal.cv.wait(lk, [] { return !s_deal.texts.empty(); });
      batch.swap(s_deal.texts);
    }
    for (auto &text : batch) deal_one(text);
  }
  return nullptr;
}

}  // namespace

bool ev_opt_worker_startup() {
  os_thread_t th;
  if (!os_thread_create(&th, 0, ev_opt_deal_thread, nullptr)) return false;
  os_thread_detach(th);
  return true;
}

void ev_opt_push_event(const char *text) {
  if (text == nullptr) {
    OS_LOG_E("data == NULL");
    return;
  }
  {
    std::lock_guard<std::mutex> g(s_deal.mu);
    s_deal.texts.emplace_back(text);
  }
  s_deal.cv.notify_one();
}
