// Memory the alarm spool takes for the alarm texts it keeps while the broker
// is away (its bound is 10,000), measured as the heap the process holds
// before and after the texts are handed in through the alarm callback, and
// the size of the spool's file. The texts are as the alarm module sends
// them: every one about another zone, so that none merges.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "svr_manager_alarm_spool.h"
#include "svr_manager_internal.h"

namespace {

int link_down(intptr_t, const mq_msg *, mq_send_done, intptr_t) {
  return -1;
}

size_t heap_in_use() {
  return mallinfo2().uordblks;
}

}  // namespace

int main(int argc, char **argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : k_alarm_spool_max_texts;
  auto dir = std::filesystem::temp_directory_path() / ("zov-alarm-spool-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  svr_manager_set_service_dir(dir.c_str());
  static svr_mq_ops ops = [] {
    svr_mq_ops o{};
    o.producer_post = link_down;
    return o;
  }();
  svr_manager_set_mq_ops(&ops);
  svr_alarm_spool_open((dir / "alarm_spool.bin").string());
  svr_alarm_spool_set_producer(7);

  size_t before = heap_in_use();
  size_t bytes = 0;
  for (size_t i = 0; i < n; i++) {
    std::string text = "{\"event\":57,\"time\":" + std::to_string(1700000000 + i) +
                       ",\"obj\":{\"type\":2,\"idx\":" + std::to_string(i) + ",\"parent\":{\"id\":\"panel-0001\"}}}";
    bytes += text.size() + 1;
    SendBroadCastFunc(1, text.c_str(), 0, 2);
  }
  size_t after = heap_in_use();
  struct stat st {};
  stat((dir / "alarm_spool.bin").c_str(), &st);
  size_t kept = svr_alarm_spool_waiting();
  std::printf("alarm texts kept         : %zu (%.0f bytes each, with the zero)\n", kept,
              kept ? static_cast<double>(bytes) / static_cast<double>(n) : 0.0);
  std::printf("heap held for them       : %zu bytes (%.0f bytes per text)\n", after - before,
              kept ? static_cast<double>(after - before) / static_cast<double>(kept) : 0.0);
  std::printf("spool file               : %lld bytes\n", static_cast<long long>(st.st_size));
  svr_manager_reset_links_for_test();
  std::filesystem::remove_all(dir);
  return 0;
}
