// The plugin as the door module uses it: loaded by name from the service
// folder and driven only through its entry points and table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "door_host.h"
#include "gt_sim.h"
#include "gt_test_util.h"
#include "zovos.h"

namespace {

using gt_test::EventLog;

// The plugin writes these from its own threads.
int32_t shared(int32_t &field) {
  return std::atomic_ref<int32_t>(field).load();
}
using gt_test::wait_until;
using namespace std::chrono_literals;

int thread_count() {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int n = -1;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (sscanf(line, "Threads: %d", &n) == 1) break;
  }
  fclose(f);
  return n;
}

TEST(GtPlugin, LoadsByNameAndDrivesAController) {
  gt_test::pin_time_zone();
  char dir[512];
  ASSERT_GT(os_module_dir(reinterpret_cast<const void *>(&os_startup), dir, sizeof(dir)), 0);
  void *lib = os_lib_load(dir, "zovgt.dll");
  ASSERT_NE(lib, nullptr) << dir;
  auto init = reinterpret_cast<door_init_lib_func>(os_lib_symbol(lib, "init_lib"));
  auto create = reinterpret_cast<door_create_host_func>(os_lib_symbol(lib, "create_host"));
  ASSERT_NE(init, nullptr);
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(init(), 1);
  int threads = thread_count();
  EXPECT_EQ(init(), 1);
  EXPECT_EQ(thread_count(), threads) << "a second login thread";

  gt_sim::Controller c;
  ASSERT_TRUE(c.start_tcp());
  c.set_reply_all(gt_sim::Reply::kDone);

  // The door module's order of writes and calls.
  door_host *h = create();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->type, 12);
  EXPECT_EQ(h->door_num, 4);
  h->type = 12;
  h->pro_type = DOOR_HOST_PRO_TCP;
  snprintf(h->ip, sizeof(h->ip), "127.0.0.1");
  h->port = c.port();
  snprintf(h->id, sizeof(h->id), "front-gate");
  ASSERT_NE(h->func->bind_on_event, nullptr);
  EXPECT_EQ(h->func->bind_on_event(h, EventLog::on_event), 1);
  h->is_broadcast = 1;
  h->is_rabbitmq = 0;
  h->local_port = -1;
  EXPECT_EQ(h->func->login(h), 1);
  std::atomic_ref<int32_t>(h->online).store(0);

  // The first pass of the login thread comes within its 2 s period.
  ASSERT_TRUE(wait_until([&] { return shared(h->online) == 1; }, 10s));
  ASSERT_TRUE(c.wait_accepted(1, 5s));
  EXPECT_EQ(h->func->door_open(h, 2, 5), 1);
  EXPECT_EQ(shared(h->doors[2].door_status), 1);
  EXPECT_EQ(h->func->door_lock(h, 2), 1);
  EXPECT_EQ(shared(h->doors[2].status), 3);

  ASSERT_TRUE(c.send_raw(gt_sim::tcp_card(42, {2024, 5, 6, 7, 8, 9}, 0x0B, 1, 9)));
  ASSERT_TRUE(EventLog::get().wait_count(1));
  door_event ev = EventLog::get().events()[0];
  EXPECT_STREQ(ev.id, "front-gate");
  EXPECT_EQ(ev.event, 10044);
  EXPECT_EQ(ev.idx, 0);
  EXPECT_STREQ(ev.card_no, "42");
  EXPECT_EQ(ev.time, 1714950489);

  EXPECT_EQ(h->func->destroy(h), 1);
  EXPECT_TRUE(wait_until([&] { return !c.connected(); }));
  // The plugin's login thread runs for the life of the process, so the
  // library stays loaded.
}

// Filled by the plugin's threads until the process ends; destroyed at exit
// after everything loaded later.
std::mutex g_exit_mx;
std::vector<std::string> g_exit_cards;
// Runs until the process ends.
std::thread *g_pusher;

int keep_card(door_event *ev) {
  std::lock_guard<std::mutex> g(g_exit_mx);
  g_exit_cards.push_back(ev->card_no);
  return 1;
}

// Links two controllers, lets records flow from both and ends the process
// from the main thread meanwhile.
[[noreturn]] void exit_while_records_flow() {
  char dir[512];
  os_module_dir(reinterpret_cast<const void *>(&os_startup), dir, sizeof(dir));
  void *lib = os_lib_load(dir, "zovgt");
  auto init = reinterpret_cast<door_init_lib_func>(os_lib_symbol(lib, "init_lib"));
  auto create = reinterpret_cast<door_create_host_func>(os_lib_symbol(lib, "create_host"));
  if (init == nullptr || create == nullptr || init() != 1) _exit(2);
  auto *tcp = new gt_sim::Controller;
  auto *udp = new gt_sim::Controller;
  int local = zovtest::listen_port();
  if (!tcp->start_tcp() || !udp->start_udp()) _exit(3);
  udp->set_udp_peer(local);
  door_host *hosts[2] = {create(), create()};
  for (int i = 0; i < 2; i++) {
    door_host *h = hosts[i];
    h->pro_type = i == 0 ? DOOR_HOST_PRO_TCP : DOOR_HOST_PRO_UDP;
    snprintf(h->ip, sizeof(h->ip), "127.0.0.1");
    h->port = i == 0 ? tcp->port() : udp->port();
    snprintf(h->id, sizeof(h->id), "exit-%d", i);
    snprintf(h->local_ip, sizeof(h->local_ip), "127.0.0.1");
    h->local_port = local;
    h->func->bind_on_event(h, keep_card);
    h->func->login(h);
  }
  if (!wait_until([&] { return tcp->connected(); }, 10s)) _exit(4);
  // Records keep coming from both until the very end.
  g_pusher = new std::thread([tcp, udp] {
    for (uint32_t i = 0;; i++) {
      tcp->send_raw(gt_sim::tcp_card(i, {2024, 5, 6, 7, 8, 9}, 0x0A, 1, 0));
      udp->send_raw(gt_sim::udp_card(i, 0x0A, 1));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  if (!wait_until(
          [] {
            std::lock_guard<std::mutex> g(g_exit_mx);
            return g_exit_cards.size() > 200;
          },
          10s))
    _exit(5);
  exit(0);
}

// A process that ends while controllers are linked and records flow ends
// cleanly: the plugin's threads are stopped and joined before the statics
// they reach (here the event callback's) are destroyed.
TEST(GtPlugin, ProcessEndsCleanlyWhileRecordsFlow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_while_records_flow(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
