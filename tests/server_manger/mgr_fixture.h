// Shared fixture of the service manager's tests: a private service folder
// and log, recording doubles for the modules, the client library, the
// message-queue layer and the file-saver client, and a small HTTP client.
#ifndef ZOV_TESTS_MGR_FIXTURE_H
#define ZOV_TESTS_MGR_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server_manager.h"
#include "support/listen_port.h"
#include "svr_manager_internal.h"

namespace mgrtest {

namespace fs = std::filesystem;

// Everything the doubles saw, in call order.
struct recorder {
  std::mutex m;
  std::vector<std::string> calls;          // module and client library calls
  std::vector<std::string> mq_calls;       // message-queue layer calls
  std::map<std::string, int32_t> results;  // symbol -> result (default 1)
  std::set<std::string> missing_libs;
  std::set<std::string> missing_symbols;

  // Message-queue double.
  int connect_failures = 0;  // connection attempts that fail before one succeeds (-1: all)
  int connect_calls = 0;
  int sleeps = 0;       // of 1000 ms
  int slow_sleeps = 0;  // of 10000 ms
  int set_lib_result = 1;
  bool consumer_fails = false;
  bool producer_fails = false;
  int send_result = 1;
  intptr_t next_handle = 100;
  mq_conn_info last_conn{};
  std::vector<std::pair<intptr_t, std::string>> sent;  // producer, bytes
  mq_listener listener = nullptr;
  intptr_t listener_consumer = -1;

  // Client library double.
  int32_t is_login = 1;
  intptr_t login_handle = 0x5000;
  std::vector<std::pair<int32_t, std::string>> broadcasts;  // type, bytes

  // File-saver double.
  int saver_init_result = 1;
  int submit_result = 0;
  std::vector<std::string> submits;  // key + ":" + bytes

  // Alarm confirmations.
  std::vector<std::string> confirms;
  int32_t confirm_result = 0;

  // Callbacks handed to the modules, by setter symbol.
  std::map<std::string, void *> callbacks;

  void add(const std::string &s) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(s);
  }
  void add_mq(const std::string &s) {
    std::lock_guard<std::mutex> g(m);
    mq_calls.push_back(s);
  }
  int32_t result(const std::string &symbol) {
    std::lock_guard<std::mutex> g(m);
    auto it = results.find(symbol);
    return it == results.end() ? 1 : it->second;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(m);
    return calls;
  }
  std::vector<std::string> mq_snapshot() {
    std::lock_guard<std::mutex> g(m);
    return mq_calls;
  }
};

recorder &rec();

// Resolver over the doubles (honours missing_libs / missing_symbols).
void *double_resolver(const char *lib, const char *symbol);
extern const svr_mq_ops k_double_mq;
extern const svr_saver_ops k_double_saver;

class MgrTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a file of the service folder.
  void write(const std::string &name, const std::string &text);
  std::string read(const std::string &name);
  // The test's log, from log_from_ on.
  std::string log_text();
  bool log_has(const std::string &text) { return log_text().find(text) != std::string::npos; }
  // For a test that looks for lines of counted sites: waits until the counts
  // earlier tests of the process left waiting for their second are written,
  // and reads the log from there on. Each site's next event then goes out
  // at once, as in a process of the test's own.
  void settle_log();
  // Waits (bounded) until no link thread runs.
  void wait_links();
  fs::path dir_;
  fs::path log_dir_;
  size_t log_from_ = 0;
};

struct http_reply {
  long status = 0;
  std::string body;
  std::string reason;
};
// headers: whole header lines ("Name: value") sent besides curl's own.
http_reply http_request(const std::string &method, int port, const std::string &path, const std::string &body = "",
                        const std::vector<std::string> &headers = {});

}  // namespace mgrtest

#endif
