// Start-up order and failures, library settings.
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "client_internal.h"

namespace {

// Each recorded step appends its name to g_ran, and a step whose name equals g_fail returns 0
// instead of 1.
std::vector<std::string> g_ran;
std::string g_fail;

// Replaces every module start-up with one that records its name and fails
// when it is the chosen one.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    client_startup_reset();
    g_ran.clear();
    g_fail.clear();
    // The copies lie in one row, ten module steps at 0 to 9 and three late ones at 10 to 12, and
    // TearDown indexes them that way. The fixed 10, 3 and 13 here must change along with the
    // tables.
    for (auto &s : s_client_module_startups) saved.push_back(s);
    for (auto &s : s_client_late_startups) saved.push_back(s);
    // Static, because s_names still points at this array after SetUp has returned.
    static const char *names[13];
    int i = 0;
    for (auto *table : {&s_client_module_startups[0], &s_client_late_startups[0]}) {
      int n = table == &s_client_module_startups[0] ? 10 : 3;
      for (int k = 0; k < n; k++, i++) names[i] = table[k].name;
    }
    // Plain function pointers cannot carry captured state, so each lambda has its own index
    // written into it.
    static int (*const recorders[13])() = {[] { return step(0); }, [] { return step(1); },  [] { return step(2); },
                                           [] { return step(3); }, [] { return step(4); },  [] { return step(5); },
                                           [] { return step(6); }, [] { return step(7); },  [] { return step(8); },
                                           [] { return step(9); }, [] { return step(10); }, [] { return step(11); },
                                           [] { return step(12); }};
    s_names = names;
    for (int k = 0; k < 10; k++) s_client_module_startups[k].start = recorders[k];
    for (int k = 0; k < 3; k++) s_client_late_startups[k].start = recorders[10 + k];
  }
  // Puts the real functions back before the reset, so a later test in this process starts the
  // library with them and not with the recorders.
  void TearDown() override {
    for (int k = 0; k < 10; k++) s_client_module_startups[k] = saved[size_t(k)];
    for (int k = 0; k < 3; k++) s_client_late_startups[k] = saved[size_t(10 + k)];
    client_startup_reset();
  }

  // The name is recorded before the result is chosen, so a failing step counts as run.
  static int step(int i) {
    g_ran.push_back(s_names[i]);
    return g_fail == s_names[i] ? 0 : 1;
  }

  std::vector<client_startup_step> saved;
  static const char **s_names;
};
const char **Startup::s_names = nullptr;

// SetUp reads the names from the real tables, so this list also pins their contents and order: ten
// module steps, then three late ones.
const std::vector<std::string> kOrder = {
    "client_session_startup",  "client_login_startup",   "client_realplay_startup",    "client_ptz_startup",
    "client_hardplay_startup", "client_talk_startup",    "client_download_startup",    "client_upload_startup",
    "net_findfile_startup",    "client_archive_startup", "client_push_stream_startup", "load_zovstream_dll",
    "client_realimage_startup"};

TEST_F(Startup, ModulesStartInOrderOnce) {
  ASSERT_EQ(client_sdk_startup(), 1);
  EXPECT_EQ(g_ran, kOrder);
  EXPECT_EQ(client_sdk_is_startup(), 1);
  // Emptied so that anything found afterwards could only come from the second start-up call.
  g_ran.clear();
  EXPECT_EQ(client_sdk_startup(), 1);
  EXPECT_TRUE(g_ran.empty());
  EXPECT_EQ(client_sdk_cleanup(), 1);
  EXPECT_EQ(client_sdk_is_startup(), 1);  // there is no way back
}

// client_ptz_startup is the fourth step, so its failure gives result 0 after 4 steps.
// client_archive_startup is the tenth, but its failure is passed over: all 13 steps run and the
// result is 1.
TEST_F(Startup, FailuresStopStartUpUnlessTheModuleIsOptional) {
  struct {
    const char *fails;
    int result;
    size_t ran;  // steps run, the failed one included
  } cases[] = {
      {"client_session_startup", 0, 1},    {"client_ptz_startup", 0, 4},          {"net_findfile_startup", 0, 9},
      {"client_archive_startup", 1, 13},   {"client_push_stream_startup", 0, 11}, {"load_zovstream_dll", 1, 13},
      {"client_realimage_startup", 0, 13},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.fails);
    // A case with an optional module ends with the library started, and without a reset the next
    // start-up would run no step at all.
    client_startup_reset();
    g_ran.clear();
    g_fail = c.fails;
    EXPECT_EQ(client_sdk_startup(), c.result);
    EXPECT_EQ(g_ran.size(), c.ran);
    EXPECT_EQ(client_sdk_is_startup(), c.result);
  }
  // A failed start-up may be repeated and then runs every step again.
  client_startup_reset();
  g_fail = "client_talk_startup";
  EXPECT_EQ(client_sdk_startup(), 0);
  g_fail.clear();
  g_ran.clear();
  // There is no reset between the failure and this call: a failed start-up leaves the library not
  // started by itself.
  EXPECT_EQ(client_sdk_startup(), 1);
  EXPECT_EQ(g_ran, kOrder);
}

TEST(Settings, MaxClientNum) {
  struct {
    int n;
    int ok;
  } cases[] = {{0, 0}, {4097, 0}, {-1, 0}, {1, 1}, {10, 1}, {4096, 1}};
  // The accepted range is 1 to 4096, both ends included.
  for (auto &c : cases) EXPECT_EQ(client_sdk_set_max_client_num(c.n), c.ok) << c.n;
}

TEST(Settings, LocalIdBeforeAndAfterStartUp) {
  if (ms_is_startup()) GTEST_SKIP() << "needs a process in which nothing has started the library yet";
  EXPECT_EQ(client_sdk_set_local_id(nullptr), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  // 59 characters are the most an id may have, which makes 60 bytes with the terminating zero.
  EXPECT_EQ(client_sdk_set_local_id(std::string(60, 'a').c_str()), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  ASSERT_EQ(client_sdk_set_local_id(std::string(59, 'a').c_str()), 1);
  // Until start-up an id may be set again, and the last one counts, as the read further down
  // shows.
  ASSERT_EQ(client_sdk_set_local_id("client-7"), 1);
  ASSERT_EQ(client_sdk_startup(), 1);
  EXPECT_EQ(client_sdk_set_local_id("other"), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MS_STARTED);
  char buf[9];
  EXPECT_EQ(client_sdk_get_local_id(buf, 8), 0);  // no room for the zero
  ASSERT_EQ(client_sdk_get_local_id(buf, 9), 1);
  EXPECT_STREQ(buf, "client-7");
  EXPECT_EQ(client_sdk_get_local_id(nullptr, 9), 0);
}

TEST(Settings, SmallSettings) {
  EXPECT_EQ(client_sdk_set_conn_time(-1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(client_sdk_set_conn_time(0), 1);
  EXPECT_EQ(client_wait_time(), 0);
  // Also keeps the wait of 0 from staying in force for tests that run later in this process.
  EXPECT_EQ(client_sdk_set_conn_time(10000), 1);
  EXPECT_EQ(client_sdk_get_sdk_version(), 0x02000016);
  EXPECT_EQ(client_sdk_test_sup_dev("x"), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_SUPPORT);
  EXPECT_EQ(client_sdk_set_reconnect(0, 0), 1);
  EXPECT_EQ(client_sdk_set_user_level(7), 1);
  EXPECT_EQ(client_user_level(), 7);
  for (int level : {0, 6}) EXPECT_EQ(client_sdk_set_log_manage("clienttest", level, nullptr), 0);
}

TEST(Settings, ErrorCodesArePerThread) {
  client_sdk_set_conn_time(-1);
  // Starts at -1 so that the 0 found below must have been read by the thread, whose own code is
  // still unset.
  int other = -1;
  std::thread([&] { other = client_sdk_get_last_error(); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(client_sdk_set_conn_time(5), 1);  // success leaves the code as it was
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  client_sdk_set_conn_time(10000);
}

}  // namespace
