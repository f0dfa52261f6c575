// A started library, the platform simulator with its download server, a
// temporary folder for save files and a recorder of the messages.
#ifndef ZOV_TESTS_DOWNLOAD_FIXTURE_H
#define ZOV_TESTS_DOWNLOAD_FIXTURE_H

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clientsdk/client_fixture.h"
#include "download_internal.h"
#include "sim_download.h"

class DownloadTest : public ClientWithPlatform {
 protected:
  void SetUp() override {
    ClientWithPlatform::SetUp();
    server = std::make_unique<zovsim::DownloadSim>(sim);
    client_sdk_set_mess_callback(Recorder::callback, reinterpret_cast<intptr_t>(&rec));
    dir = std::filesystem::temp_directory_path() / ("zov-down-" + std::to_string(getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    for (handle_qk fd : opened) client_sdk_stop_download(fd);
    client_download_set_timer_period(1000);
    server.reset();
    ClientWithPlatform::TearDown();
    std::filesystem::remove_all(dir);
  }

  static file_info recording() {
    file_info f{};
    f.ch = 3;
    snprintf(f.filename, sizeof f.filename, "rec-0001.dat");
    f.size = 0;  // unknown: any end is the recording's end
    f.start_time = {2024, 3, 1, 10, 0, 0};
    f.end_time = {2024, 3, 1, 10, 30, 0};
    f.filetype = 1;
    snprintf(f.devid, sizeof f.devid, "dev-9");
    return f;
  }

  std::string path(const std::string &name) { return (dir / name).string(); }

  handle_qk by_file(const file_info &f, const std::string &save, uint8_t module = 131, uint16_t find_location = 0) {
    handle_qk fd = client_sdk_download3_by_file_ex("dev-1", "user", "pw", "client-1", "sup-1", &f, save.c_str(), module,
                                                   "127.0.0.1", uint16_t(sim.port()), find_location);
    if (fd != -1) opened.push_back(fd);
    return fd;
  }

  handle_qk by_time(file_info &f, const std::string &save, uint8_t module, int data_type = 0,
                    uint16_t find_location = 0) {
    handle_qk fd = client_sdk_download4_by_time_ex("dev-1", "user", "pw", "client-1", "sup-1", &f, save.c_str(), module,
                                                   "127.0.0.1", uint16_t(sim.port()), data_type, find_location);
    if (fd != -1) opened.push_back(fd);
    return fd;
  }

  // The link of the n-th request (1-based), once it is there.
  zovsim::DownloadLink link_of(int n) {
    EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return server->count() >= n; }, 30000));
    auto links = server->links();
    return links.size() >= size_t(n) ? links[size_t(n) - 1] : zovsim::DownloadLink{};
  }
  bool accepted(int conn) {
    return zovsim::PlatformSim::wait_until([&] { return server->link(conn).answers >= 1; }, 30000);
  }
  // The link a download goes on with once the library asked for it again
  // after the first `before` links: the newest accepted one, given its data
  // by feed, once done() holds. A new link that brings no data for ten
  // passes of the timer is asked for again, and on a busy machine fast
  // passes can run out before the test feeds it: the link left behind takes
  // nothing more, and the newer one is fed in its turn.
  // With a channel (ch >= 0), only that channel's links count (link_on).
  zovsim::DownloadLink going_on_link(int before, const std::function<void(int conn)> &feed,
                                     const std::function<bool()> &done, int ch = -1) {
    zovsim::DownloadLink l;
    EXPECT_TRUE(zovsim::PlatformSim::wait_until(
        [&] {
          auto links = server->links();
          while (int(links.size()) > before && ch >= 0 && links.back().channel != ch) links.pop_back();
          if (int(links.size()) <= before) return false;
          if (links.back().conn != l.conn && links.back().answers >= 1) {
            l = links.back();
            feed(l.conn);
          }
          return l.conn != 0 && done();
        },
        60000));
    return l;
  }
  // The channel of a table's row `row`, apart from recording()'s (and so a
  // companion's). A table whose rows each download on a channel of their own
  // never takes a link of a download it stopped: one asked for again just
  // before its stop may reach the simulator after it.
  static uint32_t row_channel(ptrdiff_t row) { return uint32_t(10 + row); }
  // The first link after the first `before` on channel ch, other than the
  // link `besides` (a conn; 0 for none).
  zovsim::DownloadLink link_on(int before, int ch, int besides = 0) {
    zovsim::DownloadLink l;
    EXPECT_TRUE(zovsim::PlatformSim::wait_until(
        [&] {
          auto links = server->links();
          for (size_t i = size_t(before); i < links.size(); ++i)
            if (links[i].channel == ch && (besides == 0 || links[i].conn != besides)) {
              l = links[i];
              return true;
            }
          return false;
        },
        30000));
    return l;
  }

  // Drops the link conn of download fd and lets the lost-link wait's ten
  // passes go by: a companion download that loses its link just after it is
  // asked again, and the timer takes the downloads in the order they were
  // made, so any request of fd came first. The index of the first link made
  // after the companion's own; every later link is the companion's.
  size_t drop_and_wait_ten_passes(handle_qk fd, int conn) {
    file_info c = recording();
    snprintf(c.filename, sizeof c.filename, "companion.dat");
    int before = server->count();
    handle_qk cfd = by_file(c, path("companion.dat"));
    EXPECT_NE(cfd, -1);
    auto cl = link_of(before + 1);
    EXPECT_TRUE(accepted(cl.conn));
    EXPECT_TRUE(server->send_data(cl.conn, "c", 10));
    EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return client_sdk_get_fd_status(cfd) == 1; }, 30000));
    client_download_set_timer_period(20);
    server->drop(conn);
    EXPECT_TRUE(wait_message(fd, DOWN_MSG_LINK_LOST, 1, 30000));
    server->drop(cl.conn);
    EXPECT_TRUE(wait_message(cfd, DOWN_MSG_LINK_LOST, 1, 30000));
    EXPECT_TRUE(zovsim::PlatformSim::wait_until(
        [&] {
          auto links = server->links();
          for (size_t i = size_t(before) + 1; i < links.size(); ++i)
            if (zovsim::parse_download_record(links[i].param).filename == "companion.dat") return true;
          return false;
        },
        60000));
    client_download_set_timer_period(1000);
    return size_t(before) + 1;
  }
  // The record names of the links from index `from` on.
  std::vector<std::string> names_from(size_t from) {
    std::vector<std::string> out;
    auto links = server->links();
    for (size_t i = from; i < links.size(); ++i) out.push_back(zovsim::parse_download_record(links[i].param).filename);
    return out;
  }

  std::vector<Message> messages(handle_qk fd, int msg) {
    std::vector<Message> out;
    for (auto &m : rec.of(msg))
      if (m.fd == fd) out.push_back(m);
    return out;
  }
  bool wait_message(handle_qk fd, int msg, size_t n = 1, int ms = 5000) {
    return zovsim::PlatformSim::wait_until([&] { return messages(fd, msg).size() >= n; }, ms);
  }

  static void write_file(const std::string &p, const std::string &bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
  }
  static std::string read_all(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  bool file_is(const std::string &p, const std::string &want, int ms = 30000) {
    return zovsim::PlatformSim::wait_until([&] { return read_all(p) == want; }, ms);
  }

  std::unique_ptr<zovsim::DownloadSim> server;
  std::filesystem::path dir;
  std::vector<handle_qk> opened;
};

// The attributes of a request by type, in order.
inline std::vector<zovsim::SimAttr> attrs_of(const zovsim::DownloadLink &l, int type) {
  std::vector<zovsim::SimAttr> out;
  for (auto &a : l.attrs)
    if (a.type == type) out.push_back(a);
  return out;
}

inline uint32_t u32_of(const std::string &d, size_t at = 0) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(d.data()) + at;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

#endif
