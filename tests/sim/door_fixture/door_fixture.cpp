/*
 * Hands out zeroed hosts that share one function table, whose door operations write a line of text
 * and answer a preset result. A successful login fills in four door states and enters the host in
 * a list, which the lookup by id and the event emitter search, so a host can be found only after
 * that. One mutex guards the last operation, the presets, the list and the destroy count.
 */
#include "door_fixture.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex s_mx;
std::string s_last;
int s_result = 1;
std::string s_fail_login;
std::vector<door_host *> s_hosts;
int s_destroyed = 0;
bool s_link_at_login = false;

// A negative time means the operation has none and the text ends at the door number. Time 0 is
// still written: opening door 2 with 0 ends in " 2 0", closing it in " 2".
void record(const char *op, door_host *h, int door_no, int time = -1) {
  char buf[160];
  if (time >= 0)
    snprintf(buf, sizeof buf, "%s %s@%s %d %d", op, h->id, h->ip, door_no, time);
  else
    snprintf(buf, sizeof buf, "%s %s@%s %d", op, h->id, h->ip, door_no);
  std::lock_guard<std::mutex> g(s_mx);
  s_last = buf;
}

int op_result() {
  std::lock_guard<std::mutex> g(s_mx);
  return s_result;
}

int bind_on_event(door_host *h, door_deal_event_func cb) {
  h->deal_event_func = cb;
  return cb != nullptr;
}
int login(door_host *h) {
  std::lock_guard<std::mutex> g(s_mx);
  if (!s_fail_login.empty() && s_fail_login == h->id) return 0;
  h->door_num = 4;
  for (int i = 0; i < 4; i++) h->doors[i] = door_state{i, 0, 1, door_host_combined_status(0, 1), -1};
  // A link that stands before login returns: the module reads `online`
  // from other threads from now on.
  if (s_link_at_login) std::atomic_ref<int32_t>(h->online).store(1);
  s_hosts.push_back(h);
  return 1;
}
int door_open(door_host *h, int d, int t) {
  record("open", h, d, t);
  return op_result();
}
int door_close(door_host *h, int d) {
  record("close", h, d);
  return op_result();
}
int door_stop(door_host *h, int d) {
  record("stop", h, d);
  return op_result();
}
int door_keepopen(door_host *h, int d) {
  record("keepopen", h, d);
  return op_result();
}
int door_lock(door_host *h, int d) {
  record("lock", h, d);
  return op_result();
}
int door_unlock(door_host *h, int d) {
  record("unlock", h, d);
  return op_result();
}
int destroy(door_host *h) {
  std::lock_guard<std::mutex> g(s_mx);
  s_destroyed++;
  free(h);
  return 1;
}

// Filled by position, so the order must stay that of door_host_func. The third, tenth and twelfth
// slots are empty.
door_host_func s_func = {bind_on_event, login,     nullptr,     door_open, door_close, door_stop,
                         door_keepopen, door_lock, door_unlock, nullptr,   destroy,    nullptr};

}  // namespace

extern "C" {

FIXDOOR_API int init_lib(void) {
  return 1;
}

FIXDOOR_API door_host *create_host(void) {
  auto *h = static_cast<door_host *>(calloc(1, sizeof(door_host)));
  if (h) h->func = &s_func;
  return h;
}

FIXDOOR_API void fixdoor_last_op(char *out, int size) {
  std::lock_guard<std::mutex> g(s_mx);
  snprintf(out, size, "%s", s_last.c_str());
}

// The login settings, the hosts and the destroy count stay as they are.
FIXDOOR_API void fixdoor_clear(void) {
  std::lock_guard<std::mutex> g(s_mx);
  s_last.clear();
  s_result = 1;
}

FIXDOOR_API void fixdoor_set_result(int result) {
  std::lock_guard<std::mutex> g(s_mx);
  s_result = result;
}

FIXDOOR_API void fixdoor_fail_login(const char *id) {
  std::lock_guard<std::mutex> g(s_mx);
  s_fail_login = id ? id : "";
}

FIXDOOR_API void fixdoor_link_at_login(int on) {
  std::lock_guard<std::mutex> g(s_mx);
  s_link_at_login = on != 0;
}

FIXDOOR_API door_host *fixdoor_find(const char *id) {
  std::lock_guard<std::mutex> g(s_mx);
  for (door_host *h : s_hosts)
    if (strcmp(h->id, id) == 0) return h;
  return nullptr;
}

FIXDOOR_API int fixdoor_emit(const char *id, const door_event *ev) {
  // The lookup releases the mutex before the callback runs, so the callback may call door
  // operations, which lock it again. No host or no callback gives 0.
  door_host *h = fixdoor_find(id);
  if (!h || !h->deal_event_func) return 0;
  door_event copy = *ev;
  return h->deal_event_func(&copy);
}

FIXDOOR_API int fixdoor_destroyed(void) {
  std::lock_guard<std::mutex> g(s_mx);
  return s_destroyed;
}

}  // extern "C"
