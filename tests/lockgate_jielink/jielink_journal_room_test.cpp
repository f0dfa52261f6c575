// The journal alone on a small file system, or under a small file-size
// limit: the service's own records, settled, never hold the room for good.
// Each row runs in a process of its own (ctest runs each test alone), since
// the plugin starts once per process from a folder made for the row.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "jielink_env.h"
#include "support/file_size_limit.h"

using jielinksim::Picture;
using jielinksim::Platform;

namespace {

const char OK_REPLY[] = R"({"code":0, "msg":""})";
constexpr size_t k_room = 32 * 1024;

enum class Bound { kSmallDisk, kFileSizeLimit };

struct BoundRow {
  const char *name;
  Bound bound;
};

void PrintTo(const BoundRow &row, std::ostream *os) {
  *os << row.name;
}

std::string &why_not_mounted() {
  static std::string why;
  return why;
}

// The folder becomes a file system of k_room bytes holding only the
// library links (no data blocks) and the journal; the log goes elsewhere.
std::string on_small_disk(const zovtest::ServiceFolder &svc) {
  namespace fs = std::filesystem;
  static std::string dir, log;
  dir = svc.dir();
  log = dir.substr(0, dir.size() - 1) + "-log/";
  fs::create_directories(log);
  const std::string options = "size=" + std::to_string(k_room) + ",mode=0700";
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_not_mounted() = std::string("a tmpfs cannot be mounted here (") + strerror(errno) + "; it needs root)";
    return log;
  }
  for (auto &e : fs::directory_iterator(svc.build_dir())) {
    std::string name = e.path().filename().string();
    if (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos)
      fs::create_symlink(fs::absolute(e.path()), fs::path(dir) / name);
  }
  std::atexit([] {
    umount2(dir.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(log, ec);
  });
  return log;
}

std::string entry_body(const Platform &sim, int n, const char *picture) {
  return R"({"inRecordId":"in-)" + std::to_string(n) +
         R"(","parkId":"P1","inDeviceId":"dev-in","inDeviceName":"east","inTime":"08:00","inImage":")" +
         sim.url(picture) + R"(","plateNumber":"B)" + std::to_string(10000 + n) + R"(","plateColor":"blue"})";
}

std::vector<std::string> plates(const std::vector<Captured> &calls) {
  std::vector<std::string> out;
  for (const Captured &c : calls) {
    if (c.cb != "data") continue;
    json_object *rec = json_tokener_parse(c.text.c_str());
    const char *v = rec ? json_object_get_field_string(rec, "plate_number") : nullptr;
    out.push_back(v ? v : "<none>");
    json_object_put(rec);
  }
  return out;
}

class JournalRoom : public ::testing::TestWithParam<BoundRow> {};

}  // namespace

// Filled by records that are settled, then by records that wait behind a
// picture that does not come: the room of the settled ones is given back
// before a push is refused. Once the picture comes every acknowledged
// record is handed over, in order, and the journal keeps taking pushes
// however many pass through it.
TEST_P(JournalRoom, SettledRecordsGiveTheirRoomBack) {
  const BoundRow &row = GetParam();
  static bool made = false;
  if (made) GTEST_SKIP() << "one row per process: run the rows apart, as ctest does";
  made = true;
  auto &env = JieLinkEnv::get({}, false, row.bound == Bound::kSmallDisk ? on_small_disk : nullptr);
  if (!why_not_mounted().empty()) GTEST_SKIP() << why_not_mounted();
  Platform sim("127.0.0.1");
  sim.set_picture("/pic/in.jpg", {"picture", 200, "", false});
  sim.set_picture("/pic/held.jpg", {"held", 200, "", true});
  lockgate_server *s = env.make_server(sim);
  std::unique_ptr<zovtest::FileSizeLimit> limit;
  if (row.bound == Bound::kFileSizeLimit) {
    limit = std::make_unique<zovtest::FileSizeLimit>(k_room);
    ASSERT_TRUE(limit->ok());
  }
  const std::string journal = env.svc.path("jielink_journal.bin");
  int n = 0;
  // The platform sends a record again until it is acknowledged.
  auto push = [&](const char *picture) {
    for (int i = 0; i < 400; i++) {
      if (sim.push(env.listener_port, "/api/park/carin", entry_body(sim, n, picture)).body == OK_REPLY) {
        n++;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };

  // Settled records up to most of the room.
  while (std::filesystem::file_size(journal) < k_room * 3 / 4) ASSERT_TRUE(push("/pic/in.jpg")) << env.log_text();
  ASSERT_EQ(wait_calls(s, 2 * static_cast<size_t>(n)).size(), 2 * static_cast<size_t>(n));
  const int settled = n;

  // Records that wait, until a push is refused.
  const size_t record_bytes = 32 + entry_body(sim, n, "/pic/held.jpg").size();
  while (sim.push(env.listener_port, "/api/park/carin", entry_body(sim, n, "/pic/held.jpg")).body == OK_REPLY) {
    n++;
    ASSERT_LT(n - settled, 1000) << "never refused";
  }
  // The waiting records had the room of the settled ones.
  EXPECT_GE(static_cast<size_t>(n - settled) * record_bytes, k_room / 2) << n - settled << " waited";

  sim.release_held();
  // Pushes again, three times the room's worth.
  const int later = n + static_cast<int>(3 * k_room / record_bytes);
  while (n < later) ASSERT_TRUE(push("/pic/in.jpg")) << env.log_text();
  auto calls = wait_calls(s, 2 * static_cast<size_t>(n));
  std::vector<std::string> want;
  for (int i = 0; i < n; i++) want.push_back("B" + std::to_string(10000 + i));
  EXPECT_EQ(plates(calls), want) << env.log_text();
  s->func->destroy(s);
}

INSTANTIATE_TEST_SUITE_P(JieLinkJournal, JournalRoom,
                         ::testing::Values(BoundRow{"SmallDisk", Bound::kSmallDisk},
                                           BoundRow{"FileSizeLimit", Bound::kFileSizeLimit}),
                         [](const ::testing::TestParamInfo<BoundRow> &info) { return std::string(info.param.name); });
