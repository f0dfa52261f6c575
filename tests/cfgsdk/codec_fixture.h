// JSON text builders, caller memory filled with a marker pattern, and a log
// reader for the record codec's tests.
#ifndef ZOV_TESTS_CODEC_FIXTURE_H
#define ZOV_TESTS_CODEC_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cfgsdk/cfgsdk.h"
#include "client_internal.h"
#include "zovos.h"

namespace codec {

// One member of a JSON object text; kDrop as value leaves the key out.
struct KV {
  // v is raw JSON text, so a string value brings its own quotes; k is put between quotes without
  // escaping.
  std::string k, v;
};
// A control character cannot begin a JSON value, so no real value is mistaken for it.
inline const std::string kDrop = "\x01";

// An object text from base members, with over replacing, dropping or adding.
inline std::string obj(std::vector<KV> base, const std::vector<KV> &over = {}) {
  for (const KV &o : over) {
    bool found = false;
    for (KV &b : base)
      if (b.k == o.k) {
        b.v = o.v;
        found = true;
      }
    if (!found) base.push_back(o);
  }
  std::string s = "{";
  bool first = true;
  for (const KV &b : base) {
    // Skipped before the comma is written, so dropping the first member leaves no stray comma.
    // Dropping a key that base lacks is harmless for the same reason.
    if (b.v == kDrop) continue;
    if (!first) s += ",";
    first = false;
    s += "\"" + b.k + "\":" + b.v;
  }
  return s + "}";
}

// Items are raw JSON texts and are joined as they are; no items give "[]".
inline std::string arr(const std::vector<std::string> &items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); i++) s += (i ? "," : "") + items[i];
  return s + "]";
}

// n must not be negative, since the cast to size_t would turn it into a huge count.
inline std::string repeat(const std::string &item, int n) {
  return arr(std::vector<std::string>(size_t(n), item));
}

// A JSON string of n characters.
inline std::string str(int n, char c = 'a') {
  return "\"" + std::string(size_t(n), c) + "\"";
}

// The members from conn_type to baudrate all differ, so a value decoded into the wrong one of them
// shows up.
inline std::string channel(int num, const std::vector<KV> &over = {}) {
  return obj({{"num", std::to_string(num)},
              {"conn_type", "1"},
              {"data_type", "2"},
              {"buf_num", "3"},
              {"delay_num", "4"},
              {"protocol_type", "5"},
              {"ptz_addr", "6"},
              {"com_port", "7"},
              {"baudrate", "9600"}},
             over);
}

// A complete host with one channel; an override of "channels" replaces the whole array. Both
// password values begin with SECRET, so one search finds either of them in a text.
inline std::string host(const std::vector<KV> &over = {}) {
  return obj({{"id", "\"vs-1\""},
              {"type", "1"},
              {"apply_type", "2"},
              {"ip", "\"10.0.0.5\""},
              {"port", "8000"},
              {"username", "\"admin\""},
              {"password", "\"SECRETpw\""},
              {"dns", "\"dns.example\""},
              {"dns_ip", "\"10.0.0.1\""},
              {"dns_port", "53"},
              {"dns_type", "0"},
              {"product_id", "\"p-1\""},
              {"dynamic_username", "\"du\""},
              {"dynamic_password", "\"SECRETdyn\""},
              {"channels", arr({channel(1)})}},
             over);
}

inline std::string nvr_channel(int num, const std::vector<KV> &over = {}) {
  return obj({{"num", std::to_string(num)}, {"data_type", "1"}, {"template_id", "\"t-1\""}}, over);
}

// The two media ids differ, ms-1 for the device and ms-2 for the recorder, so mixing them up is
// visible.
inline std::string nvr_host(const std::vector<KV> &over = {}) {
  return obj({{"dev_id", "\"vs-9\""},
              {"dev_username", "\"admin\""},
              {"dev_password", "\"SECRETnvr\""},
              {"dev_ms_id", "\"ms-1\""},
              {"rec_ms_id", "\"ms-2\""},
              {"rec_ms_ip", "\"10.0.0.7\""},
              {"rec_ms_port", "9000"},
              {"is_static_link", "0"},
              {"rec_channels", arr({nvr_channel(1)})}},
             over);
}

// i has to stay within 0 to 9 because a "0" is put in front: 3 gives "03:00:00", while 10 would
// give "010:00:00".
inline std::string range(int i, const std::vector<KV> &over = {}) {
  return obj({{"enabled", "1"}, {"begin", "\"0" + std::to_string(i) + ":00:00\""}, {"end", "\"23:59:59\""}}, over);
}

// Carries ten ranges that begin at 00:00:00 through 09:00:00, so the order of the decoded entries
// can be checked.
inline std::string tmpl(const std::vector<KV> &over = {}) {
  std::vector<std::string> ranges;
  for (int i = 0; i < 10; i++) ranges.push_back(range(i));
  return obj({{"id", "\"tpl-1\""},
              {"month", "\"111111111111\""},
              {"week_day", "\"1111100\""},
              {"package_time", "30"},
              {"times", arr(ranges)}},
             over);
}

// Unlike `range`, each entry has its own days, months and package time. The package time follows
// i, so entry 3 has 13 and a shifted entry is noticed.
inline std::string range_ex(int i, const std::vector<KV> &over = {}) {
  return obj({{"enabled", "1"},
              {"begin", "\"0" + std::to_string(i) + ":00:00\""},
              {"end", "\"23:00:00\""},
              {"week_day", "\"0111110\""},
              {"month", "\"011111111110\""},
              {"package_time", std::to_string(10 + i)},
              {"save_days", "7"}},
             over);
}

// The caller passes the ranges, so their number can be varied from none upward.
inline std::string tmpl_ex(const std::vector<std::string> &ranges, const std::vector<KV> &over = {}) {
  return obj({{"id", "\"tpx-1\""}, {"month", "\"111111111111\""}, {"week_day", "\"1111111\""}, {"times", arr(ranges)}},
             over);
}

inline std::string adapter(const std::vector<KV> &over = {}) {
  return obj({{"IP_Address", "\"10.1.1.2\""},
              {"IP_Mask", "\"255.255.255.0\""},
              {"GateWay", "\"10.1.1.1\""},
              {"MAC", "\"00:11:22:33:44:55\""},
              {"AdapterName", "\"eth0\""},
              {"AdapterName_Num", "\"{guid-0}\""},
              {"AdapterDesc", "\"Intel\""},
              {"Bond_Status", "0"}},
             over);
}

inline std::string link(const std::vector<KV> &over = {}) {
  return obj({{"id", "\"ms-1\""}, {"ip", "\"10.2.0.1\""}, {"port", "6000"}}, over);
}

inline std::string rec_status(const std::vector<KV> &over = {}) {
  return obj({{"host_id", "\"vs-1\""},
              {"ch", "2"},
              {"data_type", "0"},
              {"vs_id", "\"vs-svc\""},
              {"ms_id", "\"ms-1\""},
              {"ms_ip", "\"10.2.0.1\""},
              {"ms_port", "6000"},
              {"file_type", "1"},
              {"is_rec", "1"},
              {"rec_error_type", "0"}},
             over);
}

// The three channel arrays hold different patterns, so taking one for another changes the result.
inline std::string alarm(const std::vector<KV> &over = {}) {
  return obj({{"host_id", "\"vs-1\""},
              {"video_channel_move", "[1,0,1]"},
              {"video_channel_lost", "[0,1,0]"},
              {"video_channel_vca", "[1,1,0]"},
              {"alarm_in", "[0,1]"}},
             over);
}

// The caller's memory: every byte starts as kFill so that untouched slots
// can be told from zero-filled ones.
constexpr unsigned char kFill = 0xAB;

// Has no initial values of its own; a test has to fill it with kFill before `untouched` means
// anything. Most members are arrays, so slots past the decoded ones can be checked as well.
struct Mem {
  video_channel vc[4];
  video_host vh[3];
  dsm_register_info dsm[6];
  nvr_video_channel nc[3];
  nvr_video_host nh[3];
  nvr_rec_template tp[3];
  nvr_rec_template_ex tx[3];
  vs_performance vp[3];
  nvr_performance np[3];
  tv_performance tvp[3];
  nvr_disk_info di;
  net_adapter_info na[3];
  link_info li[3];
  sys_info si;
  char date[MAX_DATE_TIME_LEN];
  char time[MAX_DATE_TIME_LEN];
  char ms_id[MP_MAX_DEVID_LEN];
  int ms_port;
  cms_info cms;
  gps_info gps;
  dsm_info dsmi;
  dev_info dev;
  nvr_rec_channel_status rs[3];
  nvr_disk_status ds[3];
  alarm_control_info ac[3];
};

// Compares all bytes, padding included. Pass the record or array itself: with a pointer, just the
// bytes of the pointer would be looked at.
template <typename T>
bool untouched(const T &rec) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(&rec);
  for (size_t i = 0; i < sizeof rec; i++)
    if (p[i] != kFill) return false;
  return true;
}

// Padding counts here too, so a record cleared member by member over kFill can fail; clearing it
// as a whole passes.
template <typename T>
bool zeroed(const T &rec) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(&rec);
  for (size_t i = 0; i < sizeof rec; i++)
    if (p[i] != 0) return false;
  return true;
}

// The lines the library's log gained since the last call.
class LogTail {
 public:
  LogTail() {
    // The process id keeps test programs running side by side apart. Two objects within one
    // process would share the folder and the log file.
    dir_ = std::filesystem::temp_directory_path() / ("cfgsdk-log-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    log_set_path(dir_.c_str());
    // The name given here makes the file codec.log, which next() opens.
    log_start("codec", 1);
  }
  ~LogTail() { std::filesystem::remove_all(dir_); }
  // Reads the whole file and returns what lies beyond seen_, so the first call gives everything
  // logged so far. A missing file reads as empty.
  std::string next() {
    std::ifstream f(dir_ / "codec.log");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string all = ss.str();
    std::string fresh = all.size() > seen_ ? all.substr(seen_) : std::string();
    seen_ = all.size();
    return fresh;
  }

 private:
  std::filesystem::path dir_;
  // Length of the log in bytes at the last call of next().
  size_t seen_ = 0;
};

// The error code a case starts with, to see whether the codec set one.
constexpr int kKept = 0x5A5A;

// The object stays with the caller. json-c keeps the printed text inside the object, so the copy
// into a std::string lets the result outlive it. json-c represents a JSON null as a null pointer,
// which therefore prints as "(null)" too.
inline std::string plain(json_object *jso) {
  return jso ? json_object_to_json_string_ext(jso, JSON_C_TO_STRING_PLAIN) : "(null)";
}

}  // namespace codec

#endif
