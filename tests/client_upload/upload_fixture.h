// A started library with a fast upload timer, a platform simulator with its
// upload receivers, and helpers for files and wire bytes.
#ifndef ZOV_TESTS_UPLOAD_FIXTURE_H
#define ZOV_TESTS_UPLOAD_FIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "clientsdk/client_fixture.h"
#include "sim_upload.h"
#include "support/wait.h"
#include "upload_internal.h"

constexpr int kTickMs = 20;

inline std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

inline uint16_t le16(const std::vector<uint8_t> &b, size_t at) {
  return uint16_t(b[at] | b[at + 1] << 8);
}
inline uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline uint64_t le64(const std::vector<uint8_t> &b, size_t at) {
  return uint64_t(le32(b, at)) | uint64_t(le32(b, at + 4)) << 32;
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(client_sdk_startup(), 1);
    // Requests are made again only after ten ticks of the real period;
    // tests of that path shorten it once the link they wait for stands.
    client_upload_set_timer_period(1000);
    ASSERT_TRUE(sim.start());
    // Messages sent before a test can set an object's own callback (the
    // request's 32) reach the library-wide one.
    client_sdk_set_mess_callback(Recorder::callback, reinterpret_cast<intptr_t>(&rec));
    char tmpl[] = "/tmp/zov_upload_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    static Recorder after;
    client_sdk_set_mess_callback(Recorder::callback, reinterpret_cast<intptr_t>(&after));
    sim.stop();
    for (auto &f : files) unlink(f.c_str());
    rmdir(dir.c_str());
  }

  std::string write_file(const std::string &name, const std::string &content) {
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    files.push_back(path);
    return path;
  }

  static void fast_ticks() { client_upload_set_timer_period(kTickMs); }
  static void slow_ticks() { client_upload_set_timer_period(1000); }
  // Passes the test runs itself, the module's timer parked meanwhile: a
  // test that asserts a link is kept counts its passes exactly, and a peer
  // starved of the processor between them for seconds is not outrun by
  // passes of a few milliseconds.
  static void park_ticks() { client_upload_set_timer_period(3600 * 1000); }
  static void passes(int n) {
    for (int i = 0; i < n; i++) {
      client_upload_timer_pass();
      client_upload2_timer_pass();
      client_vsupload_timer_pass();
    }
  }

  // Messages of one object.
  std::vector<Message> msgs(handle_qk fd, int msg) {
    std::vector<Message> out;
    for (auto &m : rec.of(msg))
      if (m.fd == fd) out.push_back(m);
    return out;
  }
  bool wait_msg(handle_qk fd, int msg, size_t n = 1, int ms = 10000) {
    return wait([&] { return msgs(fd, msg).size() >= n; }, ms);
  }

  static bool wait(const std::function<bool()> &pred, int ms = 10000) {
    return zovsim::PlatformSim::wait_until(pred, ms);
  }
  // Waits for pred as long as `moved` (bytes the receivers hold) keeps
  // growing: megabytes through both sanitized ends take a busy machine
  // minutes, while a transfer that stood still for `still_ms` has stopped.
  static bool wait_moving(const std::function<bool()> &pred, const std::function<uint64_t()> &moved,
                          int still_ms = 60000) {
    return zovtest::wait_while_moving(pred, moved, std::chrono::milliseconds(still_ms));
  }

  // The bytes the receivers hold of the links after link `after`.
  uint64_t held_after(int after) const {
    uint64_t n = 0;
    for (auto &l : up.brief_links())
      if (l.conn > after) n += l.received_size;
    return n;
  }
  // The same once every one of those links but `conn` has ended, so that
  // nothing a link left behind still carried is missing from the count (up
  // to 20 s: a link the client never closes counts with what came).
  uint64_t held_after_once_left(int after, int conn) const {
    wait(
        [&] {
          for (auto &l : up.brief_links())
            if (l.conn > after && l.conn != conn && !l.closed) return false;
          return true;
        },
        20000);
    return held_after(after);
  }

  // A device upload's parameters towards the simulator.
  vs_upload_param vs_param(const char *dev_id, const std::string &filename) {
    vs_upload_param p{};
    snprintf(p.dev_id, sizeof p.dev_id, "%s", dev_id);
    snprintf(p.client_sup_id, sizeof p.client_sup_id, "CS");
    snprintf(p.ip, sizeof p.ip, "127.0.0.1");
    p.port = uint16_t(sim.port());
    snprintf(p.dev_sup_id, sizeof p.dev_sup_id, "DS");
    snprintf(p.filename, sizeof p.filename, "%s", filename.c_str());
    return p;
  }
  // The nth link the receivers saw, once accepted.
  zovsim::UploadLink accepted_link(size_t nth = 1) {
    zovsim::UploadLink l;
    EXPECT_TRUE(wait([&] {
      auto ls = up.brief_links();
      if (ls.size() < nth) return false;
      l = ls[nth - 1];
      return l.accepted;
    }));
    return up.link(l.conn);
  }
  zovsim::UploadLink link_of(int conn) { return up.link(conn); }
  // The link an upload goes on with once it was asked for again after the
  // first `before` links: the newest accepted one, given its first data by
  // feed, once it has taken `bytes` bytes. While a new link has brought no
  // data the library asks again every ten passes of its timer, and on a busy
  // machine fast passes can run out before the test sees the link: the link
  // left behind takes nothing more, and the newer one is fed in its turn.
  // Megabytes through both sanitized ends may take a busy machine minutes.
  zovsim::UploadLink going_on_link(size_t before, const std::function<bool(int conn)> &feed, size_t bytes) {
    zovsim::UploadLink l;
    EXPECT_TRUE(wait_moving(
        [&] {
          auto ls = up.brief_links();
          if (ls.size() <= before || !ls.back().accepted) return false;
          if (ls.back().conn != l.conn) {
            l = ls.back();
            feed(l.conn);
          }
          return ls.back().received_size >= bytes;
        },
        [&] { return held_after(0); }));
    return link_of(l.conn);
  }

  zovsim::PlatformSim sim;
  zovsim::UploadSim up{sim};
  Recorder rec;
  std::string dir;
  std::vector<std::string> files;
};

#endif
