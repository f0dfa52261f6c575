/*
 * Keeps simulated alarm panels in memory. create_host hands out a host whose function table leads
 * to partitions, and theirs leads to zones; commands sent through those tables are recorded and
 * answered from stored state, while the simalarm_ functions set that state and read back what
 * happened. A host is found by id only after its login has put it in the host list, so the setters
 * that take a host id do nothing before then. One recursive mutex guards the shared state, and an
 * event runs the bound callback on the caller's thread with that mutex released.
 */
#include "simalarm.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

struct SimZone {
  defence_area pub;  // first: the module sees the shared part
  std::string id;
};

struct SimPartition {
  partition_area pub;
  std::string id;
  int arm_type = 0;
};

// partition_status and zone_status hold the texts a test sets, both keyed by partition ch; a
// missing key makes the query return 0. A standalone host ignores both maps and answers from armed
// and bypassed.
struct SimHost {
  alarm_host pub;
  alarm_event_cb_func cb = nullptr;
  std::string private_param;
  int online = 1;
  std::vector<SimPartition *> parts;  // every created partition, listed or not
  std::map<int, std::string> partition_status, zone_status;
  // A panel that keeps its own state (private_param "standalone"): arm and
  // disarm commands change what its partitions report, bypass and unbypass
  // what its zone queries report. Used where no test drives the panel.
  bool standalone = false;
  std::map<int, int> armed;               // partition ch -> 1 armed
  std::map<int, std::set<int>> bypassed;  // partition ch -> bypassed zones
};

SimHost *host_of(partition_area *p);

// Never destroyed, as a panel library's own state: its threads (here, the
// tests' panel threads) may report while the process exits.
std::recursive_mutex s_mx;
std::vector<SimHost *> &s_hosts = *new std::vector<SimHost *>;
std::string &s_last = *new std::string;
int s_result = 1;
std::string &s_fail_login = *new std::string;
int s_uninit = 0;
int s_destroyed = 0;

// Returns the first logged-in host with this id, or null; a null id matches nothing. The caller
// must hold s_mx while it uses the list and the result.
SimHost *find(const char *id) {
  for (SimHost *h : s_hosts)
    if (id && strcmp(h->pub.id, id) == 0) return h;
  return nullptr;
}

// The cast relies on pub being the first member of SimHost, so that both share one address. The
// two overloads below rely on the same layout in their types.
SimHost *of(alarm_host *h) {
  return reinterpret_cast<SimHost *>(h);
}
SimPartition *of(partition_area *p) {
  return reinterpret_cast<SimPartition *>(p);
}
SimZone *of(defence_area *z) {
  return reinterpret_cast<SimZone *>(z);
}

int zone_set_ch(defence_area *z, int ch) {
  z->ch = ch;
  return 1;
}
int zone_set_id(defence_area *z, const char *id) {
  of(z)->id = id;
  return 1;
}
int zone_control(defence_area *z, int cmd) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  char buf[200];
  snprintf(buf, sizeof buf, "zone %s %d %d %d", z->owner->owner->id, z->owner->ch, z->ch, cmd);
  s_last = buf;
  SimHost *h = z->owner ? host_of(z->owner) : nullptr;
  // Command 3 adds the zone to the partition's set and 4 takes it out. Repeats do not add up: 3,
  // 3, 4 leaves the zone not bypassed.
  if (h && h->standalone && (cmd == 3 || cmd == 4)) {
    if (cmd == 3)
      h->bypassed[z->owner->ch].insert(z->ch);
    else
      h->bypassed[z->owner->ch].erase(z->ch);
  }
  return s_result;
}
defence_area_func s_zone_func = {zone_set_ch, zone_set_id, nullptr, zone_control};

int part_set_type(partition_area *p, int t) {
  of(p)->arm_type = t;
  return 1;
}
int part_set_ch(partition_area *p, int ch) {
  p->ch = ch;
  return 1;
}
int part_set_id(partition_area *p, const char *id) {
  of(p)->id = id;
  return 1;
}
// Only func is filled in here. The owner link stays null, and zone_control reads it, so the caller
// must set it before sending the zone a command.
defence_area *part_create_zone(partition_area *) {
  auto *z = new SimZone{};
  z->pub.func = &s_zone_func;
  return &z->pub;
}
// Finds the host by comparing addresses in the parts of logged-in hosts, so a partition has no
// host here before login. Callers such as part_control already hold s_mx, which is why the mutex
// must be recursive.
SimHost *host_of(partition_area *p) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  for (SimHost *h : s_hosts)
    for (SimPartition *sp : h->parts)
      if (&sp->pub == p) return h;
  return nullptr;
}
int part_control(partition_area *p, int cmd) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  SimHost *h = host_of(p);
  char buf[200];
  snprintf(buf, sizeof buf, "partition %s %d %d", h ? h->pub.id : "?", p->ch, cmd);
  s_last = buf;
  // The stored flag is the reverse of the command number: 0 arms and stores 1, 1 disarms and
  // stores 0. Other commands only show up in s_last.
  if (h && h->standalone && (cmd == 0 || cmd == 1)) h->armed[p->ch] = cmd == 0;
  return s_result;
}
int part_zone_status(partition_area *p, int, char *buf) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  SimHost *h = host_of(p);
  if (!h) return 0;
  if (h->standalone) {
    std::string text = "[";
    // Indexing creates an empty set for a partition that never had a bypass, which then reports
    // [].
    for (int zone : h->bypassed[p->ch]) {
      // The size is 1 while only the bracket is there, so the first zone gets no comma: zones 2
      // and 5 give [2,5].
      if (text.size() > 1) text += ',';
      text += std::to_string(zone);
    }
    // The caller's buffer must hold ALARM_STATUS_BUF_LEN bytes; longer text is cut to fit.
    snprintf(buf, ALARM_STATUS_BUF_LEN, "%s]", text.c_str());
    return 1;
  }
  auto it = h->zone_status.find(p->ch);
  if (it == h->zone_status.end()) return 0;
  snprintf(buf, ALARM_STATUS_BUF_LEN, "%s", it->second.c_str());
  return 1;
}
partition_area_func s_part_func = {part_set_type, part_set_ch, part_create_zone, nullptr,    nullptr,
                                   part_control,  nullptr,     part_zone_status, part_set_id};

// A null callback unbinds and returns 0; simalarm_emit then answers -2.
int host_bind(alarm_host *h, alarm_event_cb_func cb) {
  of(h)->cb = cb;
  return cb != nullptr;
}
// The partition joins the host's list at once with ch 0, and host_get_partition finds it under its
// real number only after part_set_ch.
partition_area *host_create_partition(alarm_host *h) {
  auto *p = new SimPartition{};
  p->pub.func = &s_part_func;
  std::lock_guard<std::recursive_mutex> g(s_mx);
  of(h)->parts.push_back(p);
  return &p->pub;
}
partition_area *host_get_partition(alarm_host *h, int ch) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  for (SimPartition *p : of(h)->parts)
    if (p->pub.ch == ch) return &p->pub;
  return nullptr;
}
int host_login(alarm_host *h) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  // A refused host stays out of s_hosts, so neither find nor host_of can reach it.
  if (s_fail_login == h->id) return 0;
  s_hosts.push_back(of(h));
  return 1;
}
int host_destroy(alarm_host *h) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  s_destroyed++;
  delete of(h);
  return 1;
}
int host_online(alarm_host *h) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  return of(h)->online;
}
int host_partition_status(alarm_host *h, int ch, char *buf) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  if (of(h)->standalone) {
    // A standalone host answers only for partitions it created. One that never took a command has
    // no armed entry; the lookup below adds a 0, which reads as disarmed.
    if (!host_get_partition(h, ch)) return 0;
    snprintf(buf, ALARM_STATUS_BUF_LEN, "{\"ch\":%d,\"status\":\"%s\"}", ch, of(h)->armed[ch] ? "armed" : "disarmed");
    return 1;
  }
  auto it = of(h)->partition_status.find(ch);
  if (it == of(h)->partition_status.end()) return 0;
  snprintf(buf, ALARM_STATUS_BUF_LEN, "%s", it->second.c_str());
  return 1;
}
int host_private(alarm_host *h, const char *p) {
  if (!p) return 0;
  of(h)->private_param = p;
  of(h)->standalone = strcmp(p, "standalone") == 0;
  return 1;
}
// Filled by position, so the entries must keep the order in which alarm_host_func declares them;
// nullptr marks operations this panel does not offer.
alarm_host_func s_host_func = {host_bind,   host_create_partition,
                               nullptr,     host_get_partition,
                               host_login,  host_destroy,
                               host_online, host_partition_status,
                               nullptr,     nullptr,
                               nullptr,     nullptr,
                               host_private};

}  // namespace

extern "C" {

SIMALARM_API int init_lib(void) {
  return 1;
}
SIMALARM_API int uninit_lib(void) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  s_uninit++;
  return 1;
}
SIMALARM_API alarm_host *create_host(void) {
  auto *h = new SimHost{};
  h->pub.func = &s_host_func;
  return &h->pub;
}

SIMALARM_API void simalarm_last_op(char *out, int size) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  snprintf(out, size, "%s", s_last.c_str());
}
// Clears only the last command and the command result. Hosts, their texts, the failing login id
// and the counters carry over.
SIMALARM_API void simalarm_reset(void) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  s_last.clear();
  s_result = 1;
}
SIMALARM_API void simalarm_set_command_result(int result) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  s_result = result;
}
SIMALARM_API void simalarm_fail_login(const char *id) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  s_fail_login = id ? id : "";
}
SIMALARM_API void simalarm_set_online(const char *host_id, int status) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  if (SimHost *h = find(host_id)) h->online = status;
}
SIMALARM_API void simalarm_set_partition_status(const char *host_id, int ch, const char *text) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  SimHost *h = find(host_id);
  if (!h) return;
  if (text)
    h->partition_status[ch] = text;
  else
    h->partition_status.erase(ch);
}
SIMALARM_API void simalarm_set_zone_status(const char *host_id, int ch, const char *text) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  SimHost *h = find(host_id);
  if (!h) return;
  if (text)
    h->zone_status[ch] = text;
  else
    h->zone_status.erase(ch);
}
SIMALARM_API int simalarm_emit(const char *host_id, int event, int idx, int type, int time, int *code_out) {
  alarm_event_cb_func cb;
  {
    std::lock_guard<std::recursive_mutex> g(s_mx);
    SimHost *h = find(host_id);
    if (!h || !h->cb) return -2;
    // The callback is copied out so that it can run after the lock is released; otherwise other
    // threads' panel calls would wait until it returned.
    cb = h->cb;
  }
  alarm_event ev{};
  snprintf(ev.id, sizeof ev.id, "%s", host_id);
  ev.event = event;
  ev.idx = idx;
  ev.type = type;
  ev.time = time;
  int r = cb(&ev);
  if (code_out) *code_out = ev.event;
  return r;
}
SIMALARM_API void simalarm_private_param(const char *host_id, char *out, int size) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  SimHost *h = find(host_id);
  snprintf(out, size, "%s", h ? h->private_param.c_str() : "");
}
SIMALARM_API int simalarm_uninit_calls(void) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  return s_uninit;
}
SIMALARM_API int simalarm_destroyed(void) {
  std::lock_guard<std::recursive_mutex> g(s_mx);
  return s_destroyed;
}

}  // extern "C"
