// What a platform may and may not make the library deliver, and requests
// that can never be built.
#include <string.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>

#include "client_fixture.h"
#include "client_internal.h"
#include "support/files.h"
#include "support/wait.h"

namespace {

using LoginMessages = ClientWithPlatform;

std::string z(const std::string &s) {
  return std::string(s.c_str(), s.size() + 1);
}

TEST_F(LoginMessages, TypedPackagesCannotTakeTheLibrarysOwnNumbers) {
  log_in_and_wait();
  ASSERT_TRUE(rec.wait(CLIENT_MSG_JSON_DATA, 1, 5000));  // the login's own greeting is in
  const int reserved[] = {1,  2,  3,  4,    5,    18,   23,   24,   29,   31,   47,
                          62, 68, 69, 1911, 1912, 1913, 1914, 1915, 1917, 1918, 1919};
  std::map<int, size_t> before;
  for (int n : reserved) before[n] = rec.count(n);
  for (int n : reserved) {
    // A second attribute as the forged data, and the promised length wrong.
    std::string text = z("{\"type\":" + std::to_string(n) + "}");
    ASSERT_EQ(sim.push_package(25, {text, std::string(11, 'x')}), 1);
  }
  // Without a number, the package names nothing.
  ASSERT_EQ(sim.push_package(25, {z("{\"kind\":7}"), "x"}), 1);

  struct {
    const char *name;
    std::vector<std::string> attrs;
    int msg;
    std::string data;
  } delivered[] = {
      {"a number of the platform's own", {z("{\"type\":1000}"), "x"}, 1000, z("{\"type\":1000}")},
      {"a small unused number", {z("{\"type\":6}"), "x"}, 6, z("{\"type\":6}")},
      {"audio: the second attribute", {z("{\"type\":1916}"), "PCM!"}, 1916, "PCM!"},
  };
  for (auto &d : delivered) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(sim.push_package(25, d.attrs), 1);
    ASSERT_TRUE(rec.wait(d.msg, 1, 5000));
    Message m = rec.of(d.msg).back();
    EXPECT_EQ(m.data, d.data);
    EXPECT_EQ(m.len, int(d.data.size()));
  }
  // The delivered ones came after the dropped ones on the same link: those
  // would have arrived by now.
  for (int n : reserved) EXPECT_EQ(rec.count(n), before[n]) << n;
  EXPECT_EQ(rec.count(-1), 0u);
  // The login was not talked into anything.
  EXPECT_EQ(client_sdk_is_login(login, nullptr), 1);
}

// A platform that floods packages the library drops (events whose text is
// no JSON, typed packages taking the library's numbers): each place writes
// about a line a second, with its count, and none holds the text, whose
// contents nobody knows (a credential, say); the link reads on.
TEST_F(LoginMessages, FloodsOfDroppedPackagesAreCountedAndTheirTextsNotLogged) {
  log_in_and_wait();
  ASSERT_TRUE(rec.wait(CLIENT_MSG_JSON_DATA, 1, 5000));
  char dir[] = "/tmp/zov-platform-log.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(log_set_path(dir), 1);
  const std::string secret = "Zq8#Pw4%Lk";
  constexpr int kPackages = 5000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPackages; i++) {
    ASSERT_EQ(sim.push_event("{\"password\":\"" + secret + "\" " + std::to_string(i)), 1);
    ASSERT_EQ(sim.push_package(25, {z("{\"type\":31}"), "x"}), 1);
  }
  ASSERT_EQ(sim.push_package(25, {z("{\"type\":1000}"), "x"}), 1);
  ASSERT_TRUE(rec.wait(1000, 1, 60000));
  // The lines are counted: those of a second another test began are written
  // once that second has ended.
  zovtest::wait_until(
      [&] {
        const std::string t = zovtest::read_folder(dir);
        return t.find("is_error(jso)") != std::string::npos &&
               t.find("typed package with message number") != std::string::npos;
      },
      std::chrono::seconds(10));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A place that already wrote a line in this second (the test before, on a
  // fast run) writes its first line of the flood only as the count at the
  // second's end: wait for each place's line rather than read before it.
  zovsim::PlatformSim::wait_until(
      [&] {
        std::string now = zovtest::read_folder(dir);
        return now.find("is_error(jso)") != std::string::npos &&
               now.find("typed package with message number") != std::string::npos;
      },
      10000);
  std::string all = zovtest::read_folder(dir);
  std::filesystem::remove_all(dir);
  for (const char *marker : {"is_error(jso)", "typed package with message number"}) {
    SCOPED_TRACE(marker);
    int lines = 0;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) lines += line.find(marker) != std::string::npos;
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, static_cast<int>(seconds) + 2) << seconds << " s";
  }
  for (size_t len = 3; len <= secret.size(); len++)
    for (size_t at = 0; at + len <= secret.size(); at++)
      EXPECT_EQ(all.find(secret.substr(at, len)), std::string::npos) << secret.substr(at, len);
  EXPECT_EQ(client_sdk_is_login(login, nullptr), 1);
}

TEST_F(LoginMessages, ParameterBlockTooLargeForARequestIsRefusedBeforeALoginExists) {
  // Head, route, user, password, request, parameter data and network
  // attributes must fit in one package.
  const int fits = MP_MAX_PACKAGE_LEN - (MP_HEAD_LEN + MP_ATTR_ROUTE_LEN + MP_ATTR_USER_LEN + MP_ATTR_PASSWORD_LEN +
                                         MP_ATTR_REQUEST_LEN + MP_ATTR_HEAD_LEN + MP_ATTR_NETWORK_LEN);
  struct {
    int size;
    bool accepted;
  } cases[] = {{fits + 1, false}, {70000, false}, {fits, true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.size);
    int requests = sim.requests();
    handle_qk fd = client_sdk_login4_by_id("big", "", "", "big", "big", "127.0.0.1", uint16_t(sim.port()), 128, 1,
                                           std::string(size_t(c.size), 'p').data(), c.size);
    if (!c.accepted) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MEM_OUT);
      EXPECT_EQ(sim.requests(), requests);
      continue;
    }
    ASSERT_NE(fd, -1);
    EXPECT_TRUE(logged_in(fd));
    auto reqs = sim.request_bytes();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().size(), size_t(MP_MAX_PACKAGE_LEN));
    EXPECT_EQ(client_sdk_logout(fd), 1);
  }
}

}  // namespace
