// Download throughput: the platform simulator sends a recording as data
// packages on loopback, as fast as they are taken, into a download by file
// that appends them to its save file, beside a plain TCP socket copy of the
// same bytes into a file.
//
//   download_bench [MiB, default 1024]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client_download.h"
#include "loopback.h"
#include "sim_download.h"
#include "sim_platform.h"
#include "zovmedia.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPayload = 64000;

// MB/s of copying n payloads (with the package bytes around them) from a
// blocking sender over loopback into a file.
double plain_copy(int n, const std::string &file) {
  size_t package = MP_HEAD_LEN + 2 * MP_ATTR_HEAD_LEN + 4 + kPayload;
  sockaddr_in addr;
  int ls = listen_loopback(&addr);
  if (ls < 0) return 0;
  std::thread sender([ls, n, package] {
    int fd = accept(ls, nullptr, nullptr);
    std::vector<char> buf(package, 'd');
    for (int i = 0; i < n; i++) {
      size_t done = 0;
      while (done < package) {
        ssize_t r = send(fd, buf.data() + done, package - done, MSG_NOSIGNAL);
        if (r <= 0) break;
        done += size_t(r);
      }
    }
    close(fd);
  });
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return 0;
  FILE *out = fopen(file.c_str(), "wb");
  if (out == nullptr) return 0;
  std::vector<char> buf(256 * 1024);
  int64_t total = int64_t(n) * int64_t(package), got = 0;
  auto t0 = Clock::now();
  while (got < total) {
    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    fwrite(buf.data(), 1, size_t(r), out);
    got += r;
  }
  fclose(out);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  sender.join();
  close(ls);
  return double(int64_t(n) * kPayload) / s / 1e6;
}

// MB/s of payload from the first package sent to the last byte in the file.
double download_run(zovsim::PlatformSim &sim, zovsim::DownloadSim &server, int n, const std::string &file) {
  server.set_accept({"", 0});
  // Each run's link is a new one: wait for it, not for the last run's.
  int before = server.count();
  file_info f{};
  f.ch = 1;
  snprintf(f.filename, sizeof f.filename, "bench.dat");
  handle_qk h = client_sdk_download3_by_file_ex("dev", "u", "p", "client", "sup", &f, file.c_str(), 131, "127.0.0.1",
                                                uint16_t(sim.port()), 0);
  if (h == -1) return 0;
  if (!zovsim::PlatformSim::wait_until([&] { return server.count() > before && server.last().answers >= 1; }, 10000))
    return 0;
  int conn = server.last().conn;
  // One package built once, its progress changed in place: the sender costs
  // what the plain sender costs, so the figure is the library's.
  std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
  MpPackage pkg;
  std::string payload(kPayload, 'd');
  mp_build_package(buf.data(), int(buf.size()), MP_CODE_SEND_RES, 130, 0, &pkg);
  mp_add_attr(&pkg, MP_TYPE_DATA, payload.data(), kPayload);
  uint8_t *progress = mp_add_attr_u32(&pkg, MP_TYPE_SESSION_ID, 0) + MP_ATTR_HEAD_LEN;
  size_t size = size_t(mp_get_length(&pkg));
  int64_t total = int64_t(n) * kPayload;
  auto t0 = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < n; i++) {
      progress[0] = uint8_t(int64_t(i + 1) * 99 / n);
      if (!sim.send_to(conn, pkg.head, size)) break;
    }
  });
  while (client_sdk_get_download_filesize_ex(h) < total && Clock::now() - t0 < std::chrono::seconds(300))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  sender.join();
  int64_t got = client_sdk_get_download_filesize_ex(h);
  client_sdk_stop_download(h);
  if (got != total) {
    fprintf(stderr, "download short: %lld of %lld bytes\n", (long long)got, (long long)total);
    return 0;
  }
  return double(total) / s / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
  int64_t mib = argc > 1 ? atoll(argv[1]) : 1024;
  if (mib < 1) mib = 1;
  int n = int(mib * 1024 * 1024 / kPayload);
  client_sdk_set_local_id("download-bench");
  if (!client_sdk_startup()) return 1;
  zovsim::PlatformSim sim;
  if (!sim.start()) return 1;
  zovsim::DownloadSim server(sim);
  std::string dir = "/tmp/zov-download-bench-" + std::to_string(getpid());
  std::string mk = "mkdir -p " + dir;
  if (system(mk.c_str()) != 0) return 1;
  // Two rounds, each side best of two; the page cache is written back before
  // every run so that one run's dirty pages do not slow the next.
  double plain = 0, down = 0;
  for (int round = 0; round < 2; round++) {
    sync();
    plain = std::max(plain, plain_copy(n, dir + "/plain.dat"));
    unlink((dir + "/plain.dat").c_str());
    sync();
    down = std::max(down, download_run(sim, server, n, dir + "/download.dat"));
    unlink((dir + "/download.dat").c_str());
  }
  rmdir(dir.c_str());
  printf("download by file, %d packages of %d bytes (%lld MiB) on loopback into a file\n", n, kPayload, (long long)mib);
  printf("  plain TCP copy into a file  %9.1f MB/s\n", plain);
  printf("  download by file            %9.1f MB/s  ratio %.2f\n", down, plain > 0 ? down / plain : 0);
  sim.stop();
  return down > 0 ? 0 : 2;
}
