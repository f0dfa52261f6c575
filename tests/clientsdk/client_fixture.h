// A started library, a platform simulator and a login on it, and a recorder
// of the messages the library delivers.
#ifndef ZOV_TESTS_CLIENT_FIXTURE_H
#define ZOV_TESTS_CLIENT_FIXTURE_H

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "clientsdk.h"
#include "sim_platform.h"

struct Message {
  handle_qk fd;
  int msg;
  std::string data;
  int len;
  intptr_t usr;
};

class Recorder {
 public:
  static int callback(handle_qk fd, int msg, void *data, int len, intptr_t usr) {
    Recorder *r = reinterpret_cast<Recorder *>(usr);
    std::lock_guard<std::mutex> g(r->mu_);
    std::string bytes;
    if (data != nullptr && len > 0) bytes.assign(static_cast<const char *>(data), size_t(len));
    r->messages_.push_back({fd, msg, bytes, len, usr});
    return 1;
  }
  std::vector<Message> of(int msg) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Message> out;
    for (auto &m : messages_)
      if (m.msg == msg) out.push_back(m);
    return out;
  }
  size_t count(int msg) { return of(msg).size(); }
  // Of one login (or other handle).
  size_t count(int msg, handle_qk fd) {
    size_t n = 0;
    for (const Message &m : of(msg)) n += m.fd == fd;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    messages_.clear();
  }
  bool wait(int msg, size_t n, int ms) {
    return zovsim::PlatformSim::wait_until([&] { return count(msg) >= n; }, ms);
  }

 private:
  std::mutex mu_;
  std::vector<Message> messages_;
};

class ClientWithPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    own_settings();
    ASSERT_EQ(client_sdk_startup(), 1);
    ASSERT_TRUE(sim.start());
  }
  void TearDown() override {
    own_settings();
    if (login != -1) client_sdk_logout(login);
    sim.stop();
  }

  // The calls' wait is the library's for the whole process: each test
  // starts and ends at the library's own, whatever the test before it set or
  // however it ended.
  static void own_settings() { client_sdk_set_conn_time(10000); }

  // The service manager's login: by address, module 128, request type 1.
  handle_qk log_in(const char *id = "svc-1") {
    handle_qk fd = client_sdk_login2_by_id(id, "", "", id, id, "127.0.0.1", sim.port(), 128);
    EXPECT_NE(fd, -1);
    EXPECT_EQ(client_sdk_set_mess_callback_ex(fd, Recorder::callback, reinterpret_cast<intptr_t>(&rec)), 1);
    return fd;
  }

  // Returns as soon as the login stands; the bound is for a loaded machine,
  // where a sanitized build's login took more than ten seconds.
  bool logged_in(handle_qk fd, int ms = 60000) {
    return zovsim::PlatformSim::wait_until([&] { return client_sdk_is_login(fd, nullptr) == 1; }, ms);
  }

  void log_in_and_wait() {
    login = log_in();
    ASSERT_TRUE(logged_in(login));
  }

  zovsim::PlatformSim sim;
  Recorder rec;
  handle_qk login = -1;
};

#endif
