// JSON text -> reader -> fields, result, thread error code and log line.
#include <functional>
#include <memory>

#include "codec_fixture.h"

using namespace codec;

namespace {

// Tables of cases feed JSON text to the config readers, and run() checks what each reader leaves
// behind. A case pairs one JSON text with one reader call and the four things that call may
// affect: its return value, the thread's error code, the log and the records in Mem. The *_cases()
// functions build the tables from sample JSON with single fields replaced or dropped, and each
// TEST hands one table to run(). Records are filled with a known byte before the call, so a check
// can tell a field that was written from one that was left alone.
struct ReadCase {
  // Shown through SCOPED_TRACE with each failure of the case, so it should say which input and
  // which limit is being tried.
  const char *name;
  // The text "null" is a special value: json-c parses it to a null pointer, which is how a case
  // hands a reader a NULL object.
  std::string json;
  // Gets the parsed object and the prefilled records, and returns the reader's own int. Readers
  // with no output record ignore the second argument.
  std::function<int(json_object *, Mem &)> read;
  // The meaning depends on the reader. Single records give 1 or 0, arrays give a number of
  // elements or -1, disk info gives 0 or -1, and the remaining time is returned as the value
  // itself.
  int result;
  // Array readers that refuse a list for its length set QK_ERROR_PARAM. The replies with a ret
  // field pass it on: ret 5 gives 5, and a missing ret or Count gives -1.
  int error;        // kKept: the reader must leave the thread's code alone
  const char *log;  // a text the log must gain, or nullptr
  // May be nullptr when the result, code and log say enough. An ASSERT inside it only leaves this
  // function, so run() still releases the JSON object and goes on to the next case.
  std::function<void(const Mem &)> check;
};

// Wraps a reader call in a lambda without captures, where j and m are the names the expression
// must use. Commas are fine inside the call's own parentheses, but one outside them would split
// the macro argument. The maybe_unused mark is needed for calls that store nothing, such as
// json_parse_remain_time(j).
#define RD(expr) [](json_object *j, [[maybe_unused]] Mem &m) { return expr; }

// The lists in this table follow different rules for a bad element, and the cases pin each one.
// Video channels are packed, so refused and null ones vanish. Host lists and NVR channels
// zero-fill a null but fail on a refused element. The dsm list zero-fills both kinds and goes on.
// A list that is too long is refused with QK_ERROR_PARAM, except for dsm, which cuts it.
std::vector<ReadCase> registry_cases() {
  return {
      {"host: every field", host(), RD(json_parse_video_host(j, &m.vh[0])), 1, kKept, nullptr,
       [](const Mem &m) {
         // Every value here differs from the fill pattern, so a field the reader forgot to store
         // would show up as a mismatch.
         const video_host &h = m.vh[0];
         EXPECT_STREQ(h.id, "vs-1");
         EXPECT_EQ(h.type, 1);
         EXPECT_EQ(h.apply_type, 2);
         EXPECT_STREQ(h.ip, "10.0.0.5");
         EXPECT_EQ(h.port, 8000);
         EXPECT_STREQ(h.password, "SECRETpw");
         EXPECT_EQ(h.dns_port, 53);
         EXPECT_STREQ(h.product_id, "p-1");
         EXPECT_STREQ(h.dynamic_username, "du");
         EXPECT_STREQ(h.dynamic_password, "SECRETdyn");
         // ASSERT rather than EXPECT, because channels[0] holds only fill bytes if no channel was
         // stored, and the two checks below would add noise to the real failure.
         ASSERT_EQ(h.channels_count, 1);
         EXPECT_EQ(h.channels[0].num, 1);
         EXPECT_EQ(h.channels[0].baudrate, 9600);
       }}  // namespace
      ,
      {"host: port 65535 is a real port", host({{"port", "65535"}, {"dns_port", "65535"}}),
       RD(json_parse_video_host(j, &m.vh[0])), 1, kKept, nullptr,
       [](const Mem &m) {
         // The reader uses -1 for a missing number, and -1 cut to 16 bits is 65535. The test for
         // -1 therefore has to be made on the wide value: if it were made on the stored field,
         // this valid port would be refused as missing.
         EXPECT_EQ(m.vh[0].port, 65535);
         EXPECT_EQ(m.vh[0].dns_port, 65535);
       }},
      {"host: port 0", host({{"port", "0"}}), RD(json_parse_video_host(j, &m.vh[0])), 1, kKept, nullptr,
       [](const Mem &m) { EXPECT_EQ(m.vh[0].port, 0); }},
      {"host: port missing", host({{"port", kDrop}}), RD(json_parse_video_host(j, &m.vh[0])), 0, kKept,
       "host->port == -1", nullptr},
      {"host: port -1", host({{"port", "-1"}}), RD(json_parse_video_host(j, &m.vh[0])), 0, kKept, "host->port == -1",
       nullptr},
      // 65536 would wrap to 0 and 65537 to 1 if the value were cut first.
      {"host: port 65536", host({{"port", "65536"}}), RD(json_parse_video_host(j, &m.vh[0])), 0, kKept,
       "host->port > 65535", [](const Mem &m) { EXPECT_EQ(m.vh[0].port, 0xABAB); }},
      {"host: dns_port 65537", host({{"dns_port", "65537"}}), RD(json_parse_video_host(j, &m.vh[0])), 0, kKept,
       "host->dns_port > 65535", nullptr},
      {"host: port -2", host({{"port", "-2"}}), RD(json_parse_video_host(j, &m.vh[0])), 0, kKept, "host->port < 0",
       nullptr},
      {"host: port as a numeric text", host({{"port", "\"8001\""}}), RD(json_parse_video_host(j, &m.vh[0])), 1, kKept,
       nullptr, [](const Mem &m) { EXPECT_EQ(m.vh[0].port, 8001); }},
      {"host: id of 59", host({{"id", str(59)}}), RD(json_parse_video_host(j, &m.vh[0])), 1, kKept, nullptr,
       [](const Mem &m) { EXPECT_EQ(strlen(m.vh[0].id), 59u); }},
      {"host: id of 60", host({{"id", str(60)}}), RD(json_parse_video_host(j, &m.vh[0])), 0, kKept,
       "strlen(id) >= MP_MAX_DEVID_LEN", [](const Mem &m) { EXPECT_EQ(m.vh[0].id[0], char(kFill)); }},
      {"host: id with a zero inside", host({{"id", "\"vs-1\\u0000vs-2\""}}), RD(json_parse_video_host(j, &m.vh[0])), 0,
       kKept, "id == NULL", nullptr},
      {"host: ip of 15", host({{"ip", str(15, '1')}}), RD(json_parse_video_host(j, &m.vh[0])), 1, kKept, nullptr,
       nullptr},
      {"host: ip of 16", host({{"ip", str(16, '1')}}), RD(json_parse_video_host(j, &m.vh[0])), 0, kKept,
       "strlen(ip) >= MAX_IP_LEN", nullptr},
      // The fields before the refused one keep what was read.
      {"host: password of 60, log without it", host({{"password", "\"SECRET" + std::string(54, 'x') + "\""}}),
       RD(json_parse_video_host(j, &m.vh[0])), 0, kKept, "strlen(password) >= MAX_PASSWORD_LEN",
       [](const Mem &m) {
         // username is read before password, so it is already stored when the password is refused.
         // The password has 6 + 54 = 60 characters, one more than the field takes, and its first
         // byte is still the fill byte, which shows that the length is checked before anything is
         // copied.
         EXPECT_STREQ(m.vh[0].username, "admin");
         EXPECT_EQ(m.vh[0].password[0], char(kFill));
       }},
      {"host: type -1 present", host({{"type", "-1"}}), RD(json_parse_video_host(j, &m.vh[0])), 0, kKept,
       "host->type == -1", nullptr},
      {"host: apply_type missing", host({{"apply_type", kDrop}}), RD(json_parse_video_host(j, &m.vh[0])), 0, kKept,
       "host->apply_type == -1", nullptr},
      {"host: no dynamic login", host({{"dynamic_username", kDrop}, {"dynamic_password", kDrop}}),
       RD(json_parse_video_host(j, &m.vh[0])), 1, kKept, "dynamic_username == NULL",
       [](const Mem &m) {
         // A missing dynamic login is allowed: the reader logs it, still returns 1 and stores
         // empty strings. Without that store the fields would keep the fill bytes, and a caller
         // would read garbage as a login.
         EXPECT_STREQ(m.vh[0].dynamic_username, "");
         EXPECT_STREQ(m.vh[0].dynamic_password, "");
       }},
      {"host: dynamic_username of 60", host({{"dynamic_username", str(60)}}), RD(json_parse_video_host(j, &m.vh[0])), 0,
       kKept, "strlen(dynamic_username) >= MAX_USERNAME_LEN", nullptr},
      {"host: channels missing", host({{"channels", kDrop}}), RD(json_parse_video_host(j, &m.vh[0])), 0, kKept,
       "is_error(jso_channels)", nullptr},
      {"host: channels an object", host({{"channels", channel(1)}}), RD(json_parse_video_host(j, &m.vh[0])), 0, kKept,
       "!json_object_is_type(json_type_array)", nullptr},
      {"host: refused and null channels are packed out",
       host({{"channels", arr({channel(1), channel(2, {{"baudrate", kDrop}}), "null", channel(3)})}}),
       RD(json_parse_video_host(j, &m.vh[0])), 1, kKept, "channel->baudrate == -1",
       [](const Mem &m) {
         // Four elements go in: channel 1, channel 2 without baudrate, null, and channel 3. The
         // second is refused and the third is skipped, so channel 3 lands in slot 1 and the count
         // is 2. A slot's index is therefore not the element's position in the JSON.
         const video_host &h = m.vh[0];
         ASSERT_EQ(h.channels_count, 2);
         EXPECT_EQ(h.channels[0].num, 1);
         EXPECT_EQ(h.channels[1].num, 3);
         EXPECT_EQ(h.channels[1].baudrate, 9600);
       }},
      {"host: a refused last channel leaves no half-read slot",
       host({{"channels", arr({channel(1), channel(2, {{"com_port", kDrop}})})}}),
       RD(json_parse_video_host(j, &m.vh[0])), 1, kKept, "channel->com_port == -1",
       [](const Mem &m) {
         // Channel 2 is refused after the reader has begun on slot 1. No later channel overwrites
         // that slot, so the reader has to clear it itself. Slot 2 was never reached and still
         // holds the fill bytes.
         ASSERT_EQ(m.vh[0].channels_count, 1);
         EXPECT_TRUE(zeroed(m.vh[0].channels[1]));
         EXPECT_TRUE(untouched(m.vh[0].channels[2]));
       }},
      {"host: 640 channels", host({{"channels", repeat(channel(5), 640)}}), RD(json_parse_video_host(j, &m.vh[0])), 1,
       kKept, nullptr,
       [](const Mem &m) {
         // 640 channels fill the array exactly, up to index 639. With one more the whole host is
         // refused, as the next case shows, and channels_count is then -1 rather than a cut 640.
         EXPECT_EQ(m.vh[0].channels_count, 640);
         EXPECT_EQ(m.vh[0].channels[639].num, 5);
       }},
      {"host: 641 channels", host({{"channels", repeat(channel(5), 641)}}), RD(json_parse_video_host(j, &m.vh[0])), 0,
       QK_ERROR_PARAM, "len > size, len:641, size:640", [](const Mem &m) { EXPECT_EQ(m.vh[0].channels_count, -1); }},
      {"channels: packing stops at the capacity", repeat(channel(4), 3), RD(json_parse_video_channels(j, m.vc, 2)), -1,
       QK_ERROR_PARAM, "len > size, len:3, size:2", [](const Mem &m) { EXPECT_TRUE(untouched(m.vc[0])); }},
      {"channels: not an array", channel(1), RD(json_parse_video_channels(j, m.vc, 4)), -1, kKept,
       "!json_object_is_type(json_type_array)", nullptr},
      {"channel: NULL object", "null", RD(json_parse_video_channel(j, &m.vc[0])), 0, kKept, "is_error(jso)", nullptr},
      {"channel: NULL record", channel(1), RD(json_parse_video_channel(j, nullptr)), 0, kKept, "channel == NULL",
       nullptr},
      {"hosts: null element zero-fills its slot", arr({host(), "null", host({{"id", "\"vs-3\""}})}),
       RD(json_parse_video_hosts(j, m.vh, 3)), 3, kKept, nullptr,
       [](const Mem &m) {
         // Unlike a null channel in a video host, a null host keeps its place: slot 1 is zeroed,
         // vs-3 stays at index 2, and the return value of 3 counts the empty slot. Callers have to
         // expect a zeroed record among the counted ones.
         EXPECT_STREQ(m.vh[0].id, "vs-1");
         EXPECT_TRUE(zeroed(m.vh[1]));
         EXPECT_STREQ(m.vh[2].id, "vs-3");
       }},
      {"hosts: refused element ends the reading", arr({host(), host({{"type", kDrop}}), host()}),
       RD(json_parse_video_hosts(j, m.vh, 3)), -1, kKept, "host->type == -1",
       [](const Mem &m) {
         // A refused host stops the loop and turns the result into -1, but nothing is rolled back.
         // The first host stays stored and the third slot is never touched, so after -1 the array
         // holds a partial result.
         EXPECT_STREQ(m.vh[0].id, "vs-1");
         EXPECT_TRUE(untouched(m.vh[2]));
       }},
      {"hosts: a number as element", arr({"5"}), RD(json_parse_video_hosts(j, m.vh, 3)), -1, kKept, "id == NULL",
       nullptr},
      {"hosts: longer than the array", repeat(host(), 3), RD(json_parse_video_hosts(j, m.vh, 2)), -1, QK_ERROR_PARAM,
       "len > size, len:3, size:2", [](const Mem &m) { EXPECT_TRUE(untouched(m.vh[0])); }},
      {"hosts: empty", "[]", RD(json_parse_video_hosts(j, m.vh, 0)), 0, kKept, nullptr, nullptr},
      {"hosts: NULL records", "[]", RD(json_parse_video_hosts(j, nullptr, 3)), -1, kKept, "hosts == NULL", nullptr},

      {"nvr host: every field", nvr_host(), RD(json_parse_nvr_video_host(j, &m.nh[0])), 1, kKept, nullptr,
       [](const Mem &m) {
         // NVR hosts check their port differently from video hosts. A rec_ms_port of 0 is refused,
         // and a missing one is reported in the same way, while a video host may have port 0.
         const nvr_video_host &h = m.nh[0];
         EXPECT_STREQ(h.dev_id, "vs-9");
         EXPECT_STREQ(h.dev_password, "SECRETnvr");
         EXPECT_STREQ(h.rec_ms_ip, "10.0.0.7");
         EXPECT_EQ(h.rec_ms_port, 9000);
         // 0 is a real value for this flag. Only -1, which also stands for a missing field, makes
         // the reader refuse the host.
         EXPECT_EQ(h.is_static_link, 0);
         ASSERT_EQ(h.channels_count, 1);
         EXPECT_STREQ(h.rec_channels[0].template_id, "t-1");
       }},
      {"nvr host: rec_ms_port 0", nvr_host({{"rec_ms_port", "0"}}), RD(json_parse_nvr_video_host(j, &m.nh[0])), 0,
       kKept, "host->rec_ms_port == 0", nullptr},
      {"nvr host: rec_ms_port missing", nvr_host({{"rec_ms_port", kDrop}}), RD(json_parse_nvr_video_host(j, &m.nh[0])),
       0, kKept, "host->rec_ms_port == 0", nullptr},
      {"nvr host: is_static_link -1", nvr_host({{"is_static_link", "-1"}}), RD(json_parse_nvr_video_host(j, &m.nh[0])),
       0, kKept, "host->is_static_link == -1", nullptr},
      {"nvr host: null channel keeps its position",
       nvr_host({{"rec_channels", arr({nvr_channel(1), "null", nvr_channel(3)})}}),
       RD(json_parse_nvr_video_host(j, &m.nh[0])), 1, kKept, nullptr,
       [](const Mem &m) {
         // NVR channels are not packed. The null in the middle counts towards the 3 and leaves a
         // zeroed slot 1, so channel 3 is found at index 2, where the JSON has it. Code that walks
         // the array must skip zeroed slots itself.
         ASSERT_EQ(m.nh[0].channels_count, 3);
         EXPECT_TRUE(zeroed(m.nh[0].rec_channels[1]));
         EXPECT_EQ(m.nh[0].rec_channels[2].num, 3);
       }},
      {"nvr host: refused channel", nvr_host({{"rec_channels", arr({nvr_channel(1, {{"template_id", str(60)}})})}}),
       RD(json_parse_nvr_video_host(j, &m.nh[0])), 0, kKept, "strlen(template_id) >= MP_MAX_DEVID_LEN",
       [](const Mem &m) { EXPECT_EQ(m.nh[0].channels_count, -1); }},
      {"nvr host: 641 channels", nvr_host({{"rec_channels", repeat(nvr_channel(2), 641)}}),
       RD(json_parse_nvr_video_host(j, &m.nh[0])), 0, QK_ERROR_PARAM, "len > size, len:641, size:640", nullptr},
      {"nvr channel: template_id of 59", nvr_channel(1, {{"template_id", str(59)}}),
       RD(json_parse_nvr_video_channel(j, &m.nc[0])), 1, kKept, nullptr, nullptr},
      {"nvr hosts: longer than the array", repeat(nvr_host(), 2), RD(json_parse_nvr_video_hosts(j, m.nh, 1)), -1,
       QK_ERROR_PARAM, "len > size, len:2, size:1", nullptr},
      {"nvr hosts: null element", arr({"null", nvr_host()}), RD(json_parse_nvr_video_hosts(j, m.nh, 2)), 2, kKept,
       nullptr,
       [](const Mem &m) {
         // The null comes first here, so this also shows that an empty element does not end the
         // reading: the host after it is stored at its own index.
         EXPECT_TRUE(zeroed(m.nh[0]));
         EXPECT_STREQ(m.nh[1].dev_id, "vs-9");
       }},

      {"dsm: longer than the array is cut, no error code",
       repeat(obj({{"host_id", "\"h\""}, {"factory_id", "\"f\""}, {"is_register", "1"}}), 5),
       RD(json_parse_dsm_register_infos(j, m.dsm, 3)), 3, kKept, "len > size, len:5, size:3",
       [](const Mem &m) {
         // Five entries meet a size of 3. The reader fills slots 0 to 2, returns 3 and logs the
         // cut, but leaves the thread's error code alone. The array in Mem is longer than the size
         // passed in, so slot 3 can prove that nothing was written past the limit.
         EXPECT_STREQ(m.dsm[2].factory_id, "f");
         EXPECT_EQ(m.dsm[2].is_register, 1);
         EXPECT_TRUE(untouched(m.dsm[3]));
       }},
      {"dsm: bad entries are zero-filled and reading goes on",
       arr({obj({{"host_id", "\"h0\""}, {"factory_id", "\"f0\""}}), "null",
            obj({{"host_id", str(60)}, {"factory_id", "\"f2\""}}), obj({{"host_id", "\"h3\""}}),
            obj({{"host_id", "\"h4\""}, {"factory_id", "\"f4\""}, {"is_register", "1"}})}),
       RD(json_parse_dsm_register_infos(j, m.dsm, 6)), 5, kKept, "factory_id == NULL",
       [](const Mem &m) {
         // Five entries give a result of 5 although only entries 0 and 4 carry data. The null, the
         // host_id of 60 characters and the entry without factory_id each leave a zeroed slot.
         // Entry 0 has no is_register, which is read as 0 and does not count as an error.
         EXPECT_STREQ(m.dsm[0].host_id, "h0");
         EXPECT_EQ(m.dsm[0].is_register, 0);
         EXPECT_TRUE(zeroed(m.dsm[1]));
         EXPECT_TRUE(zeroed(m.dsm[2]));
         EXPECT_TRUE(zeroed(m.dsm[3]));
         EXPECT_STREQ(m.dsm[4].factory_id, "f4");
         EXPECT_TRUE(untouched(m.dsm[5]));
       }},
      {"dsm: not an array", "{}", RD(json_parse_dsm_register_infos(j, m.dsm, 3)), -1, kKept,
       "!json_object_is_type(json_type_array)", nullptr},
  };
}

// The two template formats treat their ranges differently. The plain one wants exactly ten ranges
// and fails on any bad one. The extended one takes up to ten, skips a range whose masks have the
// wrong length or whose save_days is missing, and fails on a bad begin, enabled or package_time.
// In both, a null range leaves a zeroed slot.
std::vector<ReadCase> template_cases() {
  // Lists one short of and one over the required ten, to show that the reader tests for equality
  // and not just for an upper limit.
  std::vector<std::string> nine, eleven;
  for (int i = 0; i < 9; i++) nine.push_back(range(i));
  // The remainder makes the eleventh entry range(0) again, an entry that is accepted elsewhere in
  // this table, so the length of the list is the only thing wrong with it.
  for (int i = 0; i < 11; i++) eleven.push_back(range(i % 10));
  std::vector<std::string> with_null;
  // The null replaces range 4 instead of being added, so the list still has ten elements and
  // passes the length check.
  for (int i = 0; i < 10; i++) with_null.push_back(i == 4 ? "null" : range(i));
  // Builds ten ranges with the one at position at replaced by r. Keeping the length at ten
  // matters: with any other length the reader would stop at the count check and never reach the
  // fault in the range. The cases put the fault at positions 0, 3 and 9, so the first and last
  // ranges are covered too.
  auto ten_with = [](int at, const std::string &r) {
    std::vector<std::string> v;
    for (int i = 0; i < 10; i++) v.push_back(i == at ? r : range(i));
    return arr(v);
  };
  // The text limits of a plain template are inclusive: an id of 100 characters is accepted and 101
  // is refused. The log texts show the same "greater than" test for month, week_day and the range
  // times, unlike the device ids above, where the length must stay below the limit.
  return {
      {"template: every field", tmpl(), RD(json_parse_nvr_rec_template(j, &m.tp[0])), 1, kKept, nullptr,
       [](const Mem &m) {
         // The masks have their full length here, 12 characters for month and 7 for week_day.
         // Later cases add one character to each, 13 and 8, and expect a refusal.
         const nvr_rec_template &t = m.tp[0];
         EXPECT_STREQ(t.id, "tpl-1");
         EXPECT_STREQ(t.month, "111111111111");
         EXPECT_STREQ(t.week_day, "1111100");
         EXPECT_EQ(t.package_time, 30);
         // Index 9 is the last of the ten ranges, so these checks show that the loop runs to the
         // end of the list.
         EXPECT_EQ(t.times[9].enabled, 1);
         EXPECT_STREQ(t.times[9].begin, "09:00:00");
         EXPECT_STREQ(t.times[9].end, "23:59:59");
       }},
      {"template: nine ranges", tmpl({{"times", arr(nine)}}), RD(json_parse_nvr_rec_template(j, &m.tp[0])), 0, kKept,
       "json_object_array_length(jso_times) != MAX_REC_TEMPLATE_TIME_NUM", nullptr},
      {"template: eleven ranges", tmpl({{"times", arr(eleven)}}), RD(json_parse_nvr_rec_template(j, &m.tp[0])), 0,
       kKept, "json_object_array_length(jso_times) != MAX_REC_TEMPLATE_TIME_NUM", nullptr},
      {"template: times a string", tmpl({{"times", "\"all\""}}), RD(json_parse_nvr_rec_template(j, &m.tp[0])), 0, kKept,
       "is_error(jso_times)", nullptr},
      {"template: range without begin", tmpl({{"times", ten_with(3, range(3, {{"begin", kDrop}}))}}),
       RD(json_parse_nvr_rec_template(j, &m.tp[0])), 0, kKept, "begin == NULL", nullptr},
      {"template: end of 9", tmpl({{"times", ten_with(0, range(0, {{"end", str(9, '1')}}))}}),
       RD(json_parse_nvr_rec_template(j, &m.tp[0])), 0, kKept, "strlen(end) > MAX_TIME_STRING_LEN", nullptr},
      {"template: range enabled -1", tmpl({{"times", ten_with(9, range(9, {{"enabled", "-1"}}))}}),
       RD(json_parse_nvr_rec_template(j, &m.tp[0])), 0, kKept, "enable == -1", nullptr},
      {"template: null range is zero-filled", tmpl({{"times", arr(with_null)}}),
       RD(json_parse_nvr_rec_template(j, &m.tp[0])), 1, kKept, nullptr,
       [](const Mem &m) {
         // A null range still counts as one of the ten. Slot 4 is zeroed and range 5 stays at
         // index 5, which its begin of 05:00:00 confirms.
         EXPECT_TRUE(zeroed(m.tp[0].times[4]));
         EXPECT_STREQ(m.tp[0].times[5].begin, "05:00:00");
       }},
      {"template: id of 100", tmpl({{"id", str(100)}}), RD(json_parse_nvr_rec_template(j, &m.tp[0])), 1, kKept, nullptr,
       [](const Mem &m) { EXPECT_EQ(strlen(m.tp[0].id), 100u); }},
      {"template: id of 101", tmpl({{"id", str(101)}}), RD(json_parse_nvr_rec_template(j, &m.tp[0])), 0, kKept,
       "strlen(id) > MAX_REC_TEMPLATE_NAME_LEN", nullptr},
      {"template: week_day of 8", tmpl({{"week_day", str(8, '1')}}), RD(json_parse_nvr_rec_template(j, &m.tp[0])), 0,
       kKept, "strlen(week_day) > MAX_WEEKDAY", nullptr},
      {"template: month of 13", tmpl({{"month", str(13, '1')}}), RD(json_parse_nvr_rec_template(j, &m.tp[0])), 0, kKept,
       "strlen(month) > MAX_MONTH", nullptr},
      {"template: package_time missing", tmpl({{"package_time", kDrop}}), RD(json_parse_nvr_rec_template(j, &m.tp[0])),
       0, kKept, "tmpl->package_time == -1", nullptr},
      {"templates: null element", arr({tmpl(), "null"}), RD(json_parse_nvr_rec_templates(j, m.tp, 3)), 2, kKept,
       nullptr,
       [](const Mem &m) {
         EXPECT_STREQ(m.tp[0].id, "tpl-1");
         EXPECT_TRUE(zeroed(m.tp[1]));
       }},
      {"templates: longer than the array", repeat(tmpl(), 4), RD(json_parse_nvr_rec_templates(j, m.tp, 3)), -1,
       QK_ERROR_PARAM, "len > size, len:4, size:3", nullptr},

      {"extended: ranges and the slots past them", tmpl_ex({range_ex(0), range_ex(1)}),
       RD(json_parse_nvr_rec_template_ex(j, &m.tx[0])), 1, kKept, nullptr,
       [](const Mem &m) {
         // An extended template keeps masks, save_days and package_time in each range, and also
         // has a package_time of its own that the reader fills from the ranges.
         const nvr_rec_template_ex &t = m.tx[0];
         EXPECT_STREQ(t.id, "tpx-1");
         EXPECT_STREQ(t.times[0].begin, "00:00:00");
         EXPECT_STREQ(t.times[1].week_day, "0111110");
         EXPECT_STREQ(t.times[1].month, "011111111110");
         EXPECT_EQ(t.times[1].save_days, 7);
         // The template's own value follows the last range that was read. The sample ranges 0 and
         // 1 carry 10 and 11, so it ends at 11.
         EXPECT_EQ(t.package_time, 11);
         // The reader has to clear the slots after the last range, because the record arrives
         // filled with other bytes and a caller could take them for ranges. The index is added to
         // the message since all eight checks share one line.
         for (int i = 2; i < 10; i++) EXPECT_TRUE(zeroed(t.times[i])) << i;
       }},
      {"extended: eleven ranges", tmpl_ex(std::vector<std::string>(11, range_ex(1))),
       RD(json_parse_nvr_rec_template_ex(j, &m.tx[0])), 0, kKept,
       "json_object_array_length(jso_times) > MAX_REC_TEMPLATE_TIME_NUM", nullptr},
      {"extended: ten ranges", tmpl_ex(std::vector<std::string>(10, range_ex(2))),
       RD(json_parse_nvr_rec_template_ex(j, &m.tx[0])), 1, kKept, nullptr,
       [](const Mem &m) { EXPECT_EQ(m.tx[0].times[9].package_time, 12); }},
      {"extended: six-day week_day skips the range", tmpl_ex({range_ex(0), range_ex(1, {{"week_day", "\"111111\""}})}),
       RD(json_parse_nvr_rec_template_ex(j, &m.tx[0])), 1, kKept, "strlen(week_day) != MAX_WEEKDAY",
       [](const Mem &m) {
         // A mask of six characters costs only its own range: the template still returns 1 and
         // slot 1 is zeroed. The skipped range must not pass on its package_time either, so the
         // template keeps the 10 of range 0 and does not get 11.
         EXPECT_EQ(m.tx[0].times[0].package_time, 10);
         EXPECT_TRUE(zeroed(m.tx[0].times[1]));
         EXPECT_EQ(m.tx[0].package_time, 10);
       }},
      {"extended: month of 11 skips", tmpl_ex({range_ex(0, {{"month", str(11, '1')}})}),
       RD(json_parse_nvr_rec_template_ex(j, &m.tx[0])), 1, kKept, "strlen(month) != MAX_MONTH",
       [](const Mem &m) {
         EXPECT_TRUE(zeroed(m.tx[0].times[0]));
         // With its only range skipped, the template has nothing to take package_time from, and
         // the field keeps whatever the caller had in it, although the result is 1. A caller that
         // needs a defined value has to set it before the call.
         EXPECT_EQ(m.tx[0].package_time, int32_t(0xABABABAB));
       }},
      {"extended: save_days missing skips", tmpl_ex({range_ex(0, {{"save_days", kDrop}}), range_ex(3)}),
       RD(json_parse_nvr_rec_template_ex(j, &m.tx[0])), 1, kKept, "save_days == -1",
       [](const Mem &m) {
         // The skipped range leaves slot 0 empty, and the template's value comes from the next
         // one, sample range 3, which carries 13.
         EXPECT_TRUE(zeroed(m.tx[0].times[0]));
         EXPECT_EQ(m.tx[0].package_time, 13);
       }},
      {"extended: null range skips", tmpl_ex({"null", range_ex(4)}), RD(json_parse_nvr_rec_template_ex(j, &m.tx[0])), 1,
       kKept, nullptr,
       [](const Mem &m) {
         // Ranges are not packed: the one after the null is stored at index 1, its position in the
         // JSON.
         EXPECT_TRUE(zeroed(m.tx[0].times[0]));
         EXPECT_EQ(m.tx[0].times[1].package_time, 14);
       }},
      {"extended: masks default to every day", tmpl_ex({range_ex(0, {{"week_day", kDrop}, {"month", kDrop}})}),
       RD(json_parse_nvr_rec_template_ex(j, &m.tx[0])), 1, kKept, nullptr,
       [](const Mem &m) {
         // A mask that is left out becomes all ones, 7 for the week and 12 for the year. That
         // differs from a mask that is present with the wrong length, which drops the range.
         EXPECT_STREQ(m.tx[0].times[0].week_day, "1111111");
         EXPECT_STREQ(m.tx[0].times[0].month, "111111111111");
       }},
      {"extended: package_time missing fails", tmpl_ex({range_ex(0, {{"package_time", kDrop}})}),
       RD(json_parse_nvr_rec_template_ex(j, &m.tx[0])), 0, kKept, "package_time == -1", nullptr},
      {"extended: enabled missing fails", tmpl_ex({range_ex(0, {{"enabled", kDrop}})}),
       RD(json_parse_nvr_rec_template_ex(j, &m.tx[0])), 0, kKept, "enable == -1", nullptr},
      {"extended: begin of 9 fails", tmpl_ex({range_ex(0, {{"begin", str(9, '0')}})}),
       RD(json_parse_nvr_rec_template_ex(j, &m.tx[0])), 0, kKept, "strlen(begin) > MAX_TIME_STRING_LEN", nullptr},
      {"extended: times missing", tmpl_ex({}, {{"times", kDrop}}), RD(json_parse_nvr_rec_template_ex(j, &m.tx[0])), 0,
       kKept, "is_error(jso_times)", nullptr},
      {"extended templates: null element", arr({"null", tmpl_ex({range_ex(0)})}),
       RD(json_parse_nvr_rec_templates_ex(j, m.tx, 2)), 2, kKept, nullptr,
       [](const Mem &m) {
         EXPECT_TRUE(zeroed(m.tx[0]));
         EXPECT_STREQ(m.tx[1].id, "tpx-1");
       }},
      {"extended templates: longer than the array", repeat(tmpl_ex({}), 2),
       RD(json_parse_nvr_rec_templates_ex(j, m.tx, 1)), -1, QK_ERROR_PARAM, "len > size, len:2, size:1", nullptr},
  };
}

// In these lists a null element makes the whole call fail with -1 instead of leaving a zeroed
// slot. The disk info reader returns 0 for success and -1 for failure, so its result must not be
// tested like the 1 or 0 of the other single records. It also stores nothing until all checks have
// passed: a free_drive of 260 characters leaves the entire record untouched.
std::vector<ReadCase> performance_cases() {
  return {
      {"vs performance: numbers default to 0", arr({obj({{"host_id", "\"vs-1\""}, {"io_speed", "300"}})}),
       RD(json_parse_vs_performance(j, m.vp, 3)), 1, kKept, nullptr,
       [](const Mem &m) {
         // Only host_id has to be present. The numbers left out are stored as 0, so a caller
         // cannot tell a reported 0 from one that was not sent.
         EXPECT_STREQ(m.vp[0].host_id, "vs-1");
         EXPECT_EQ(m.vp[0].channel_count, 0);
         EXPECT_EQ(m.vp[0].io_speed, 300);
       }},
      {"vs performance: null element fails", arr({obj({{"host_id", "\"vs-1\""}}), "null"}),
       RD(json_parse_vs_performance(j, m.vp, 3)), -1, kKept, nullptr, nullptr},
      {"vs performance: longer than the array", repeat(obj({{"host_id", "\"a\""}}), 4),
       RD(json_parse_vs_performance(j, m.vp, 3)), -1, QK_ERROR_PARAM, "len > size, len:4, size:3", nullptr},
      {"nvr performance: every field",
       arr({obj({{"host_id", "\"n\""}, {"ch", "3"}, {"data_type", "1"}, {"io_speed", "9"}})}),
       RD(json_parse_nvr_performance(j, m.np, 3)), 1, kKept, nullptr,
       [](const Mem &m) {
         EXPECT_EQ(m.np[0].ch, 3);
         EXPECT_EQ(m.np[0].data_type, 1);
         EXPECT_EQ(m.np[0].io_speed, 9);
       }},
      {"nvr performance: host_id missing", arr({obj({{"ch", "1"}})}), RD(json_parse_nvr_performance(j, m.np, 3)), -1,
       kKept, "host_id == NULL", nullptr},
      {"tv performance: decoder_id of 60", arr({obj({{"decoder_id", str(60)}})}),
       RD(json_parse_tv_performance(j, m.tvp, 3)), -1, kKept, "strlen(decoder_id) >= MP_MAX_DEVID_LEN", nullptr},
      {"tv performance: null element fails", arr({"null"}), RD(json_parse_tv_performance(j, m.tvp, 3)), -1, kKept,
       nullptr, nullptr},

      // Spaces of real disks pass 2^31 bytes.
      {"disk info: 64-bit spaces",
       obj({{"is_free", "1"},
            {"all_space", "8000000000000"},
            {"cfg_space", "4294967296"},
            {"free_space", "2147483648"},
            {"free_drive", "\"/data\""}}),
       RD(json_parse_nvr_disk_info(j, &m.di)), 0, kKept, nullptr,
       [](const Mem &m) {
         // Each number is chosen to break in 32 bits: 4294967296 is 2^32 and would be cut to 0,
         // and 2147483648 is 2^31 and would turn negative.
         EXPECT_EQ(m.di.is_free, 1);
         EXPECT_EQ(m.di.all_space, 8000000000000LL);
         EXPECT_EQ(m.di.cfg_space, 4294967296LL);
         EXPECT_EQ(m.di.free_space, 2147483648LL);
         EXPECT_STREQ(m.di.free_drive, "/data");
       }},
      {"disk info: free_drive missing is kept",
       obj({{"is_free", "0"}, {"all_space", "10"}, {"cfg_space", "5"}, {"free_space", "-2"}}),
       RD(json_parse_nvr_disk_info(j, &m.di)), 0, kKept, nullptr,
       [](const Mem &m) {
         // Only -1 stands for a missing space, so -2 is stored as it is. A missing free_drive is
         // no error either, but the buffer is not cleared: it keeps the caller's bytes, here the
         // fill, and should be set before the call if it will be read.
         EXPECT_EQ(m.di.free_space, -2);
         EXPECT_EQ(m.di.free_drive[0], char(kFill));
       }},
      {"disk info: free_drive of 259",
       obj({{"is_free", "0"}, {"all_space", "1"}, {"cfg_space", "1"}, {"free_space", "1"}, {"free_drive", str(259)}}),
       RD(json_parse_nvr_disk_info(j, &m.di)), 0, kKept, nullptr, nullptr},
      {"disk info: free_drive of 260 stores nothing",
       obj({{"is_free", "0"}, {"all_space", "1"}, {"cfg_space", "1"}, {"free_space", "1"}, {"free_drive", str(260)}}),
       RD(json_parse_nvr_disk_info(j, &m.di)), -1, kKept, "strlen(free_drive) >= MAX_PATH",
       [](const Mem &m) { EXPECT_TRUE(untouched(m.di)); }},
      {"disk info: cfg_space missing", obj({{"is_free", "0"}, {"all_space", "1"}, {"free_space", "1"}}),
       RD(json_parse_nvr_disk_info(j, &m.di)), -1, kKept, "cfg_space == -1", nullptr},
      {"disk info: is_free -1", obj({{"is_free", "-1"}}), RD(json_parse_nvr_disk_info(j, &m.di)), -1, kKept,
       "is_free == -1", nullptr},
  };
}

// Builds the envelope of a platform reply: ret 0, a Count and, if key is not empty, one list under
// that key. The arguments are raw JSON text and are not compared with each other, so a case can
// state a Count that disagrees with the number of items.
std::string reply(const std::string &count, const std::string &key, const std::string &items) {
  std::vector<KV> kv{{"ret", "0"}, {"Count", count}};
  if (!key.empty()) kv.push_back({key, items});
  return obj(kv);
}

// For adapters and links, Count decides the result and the number of slots filled, while the item
// list only supplies data. Both are compared with the caller's array separately: too large a Count
// sets QK_ERROR_PARAM, but too many items only gives -1 and a log line. A Count of 0 returns 0 and
// sets the thread's code to 0.
std::vector<ReadCase> platform_cases() {
  return {
      {"net: Count without items", reply("3", "", ""), RD(parse_json_net_info(j, m.na, 3)), 3, kKept, nullptr,
       [](const Mem &m) {
         // Count says 3 and there are no items, so all three slots are zeroed and 3 is returned.
         // None of them may keep the fill bytes.
         for (const net_adapter_info &a : m.na) EXPECT_TRUE(zeroed(a));
       }},
      {"net: Count 2 with one adapter", reply("2", "IP_items", arr({adapter()})), RD(parse_json_net_info(j, m.na, 3)),
       2, kKept, nullptr,
       [](const Mem &m) {
         // Three kinds of slot appear side by side: slot 0 has an item, slot 1 is within Count but
         // has none and is zeroed, and slot 2 lies past Count and is not touched.
         EXPECT_STREQ(m.na[0].IP_Address, "10.1.1.2");
         EXPECT_STREQ(m.na[0].AdapterName_Num, "{guid-0}");
         EXPECT_EQ(m.na[0].Bond_Status, 0);
         EXPECT_TRUE(zeroed(m.na[1]));
         EXPECT_TRUE(untouched(m.na[2]));
       }},
      {"net: ret 5", obj({{"ret", "5"}, {"Count", "1"}}), RD(parse_json_net_info(j, m.na, 3)), -1, 5, nullptr, nullptr},
      {"net: ret missing", obj({{"Count", "1"}}), RD(parse_json_net_info(j, m.na, 3)), -1, -1, nullptr, nullptr},
      {"net: Count 0", reply("0", "IP_items", arr({adapter()})), RD(parse_json_net_info(j, m.na, 3)), 0, 0,
       "iCount == 0", [](const Mem &m) { EXPECT_TRUE(untouched(m.na[0])); }},
      {"net: Count missing", obj({{"ret", "0"}}), RD(parse_json_net_info(j, m.na, 3)), -1, -1, "iCount == -1", nullptr},
      {"net: Count below -1", reply("-7", "", ""), RD(parse_json_net_info(j, m.na, 3)), -1, -1, nullptr, nullptr},
      {"net: Count past the caller's array", reply("4", "", ""), RD(parse_json_net_info(j, m.na, 3)), -1,
       QK_ERROR_PARAM, "iCount > iMax_adapter_num", nullptr},
      {"net: more items than the array", reply("2", "IP_items", repeat(adapter(), 3)),
       RD(parse_json_net_info(j, m.na, 2)), -1, kKept, "items_len > iMax_adapter_num, items_len:3, iMax_adapter_num:2",
       [](const Mem &m) { EXPECT_TRUE(untouched(m.na[0])); }},
      {"net: IP_Address of 16", reply("1", "IP_items", arr({adapter({{"IP_Address", str(16, '1')}})})),
       RD(parse_json_net_info(j, m.na, 3)), -1, kKept, "strlen(IP_Address) >= MAX_IP_LEN", nullptr},
      {"net: AdapterDesc of 259", reply("1", "IP_items", arr({adapter({{"AdapterDesc", str(259)}})})),
       RD(parse_json_net_info(j, m.na, 3)), 1, kKept, nullptr, nullptr},
      {"net: AdapterDesc of 260", reply("1", "IP_items", arr({adapter({{"AdapterDesc", str(260)}})})),
       RD(parse_json_net_info(j, m.na, 3)), -1, kKept, "strlen(AdapterDesc) >= MAX_PATH", nullptr},
      {"net: null adapter zero-filled", reply("2", "IP_items", arr({"null", adapter()})),
       RD(parse_json_net_info(j, m.na, 3)), 2, kKept, nullptr,
       [](const Mem &m) {
         // A null item keeps its position here as well, and the adapter after it is read into slot
         // 1.
         EXPECT_TRUE(zeroed(m.na[0]));
         EXPECT_STREQ(m.na[1].GateWay, "10.1.1.1");
       }},
      {"net: items not an array", reply("1", "IP_items", adapter()), RD(parse_json_net_info(j, m.na, 3)), 1, kKept,
       nullptr,
       [](const Mem &m) {
         // An object in place of the list is treated as if there were no items: the call succeeds,
         // and the one slot that Count promises is zeroed.
         EXPECT_TRUE(zeroed(m.na[0]));
         EXPECT_TRUE(untouched(m.na[1]));
       }},
      {"net: NULL object", "null", RD(parse_json_net_info(j, m.na, 3)), -1, kKept, "is_error(jso_net_info)", nullptr},

      {"links: two links", reply("2", "links", arr({link(), link({{"id", "\"ms-2\""}})})),
       RD(parse_json_link_info(j, m.li, 3)), 2, kKept, nullptr,
       [](const Mem &m) {
         // The second link overrides only its id, so its port is the sample's 6000. Checking index
         // 1 shows that the loop moves on through both arrays together.
         EXPECT_STREQ(m.li[1].id, "ms-2");
         EXPECT_EQ(m.li[1].port, 6000);
       }},
      {"links: Count past the caller's array", reply("9", "links", arr({link()})), RD(parse_json_link_info(j, m.li, 3)),
       -1, QK_ERROR_PARAM, "iCount > iMax_link_num", [](const Mem &m) { EXPECT_TRUE(untouched(m.li[0])); }},
      {"links: port missing", reply("1", "links", arr({link({{"port", kDrop}})})), RD(parse_json_link_info(j, m.li, 3)),
       -1, kKept, "pLinkInfo->port == -1", nullptr},
      {"links: more items than the array", reply("1", "links", repeat(link(), 4)), RD(parse_json_link_info(j, m.li, 3)),
       -1, kKept, "items_len > iMax_link_num", nullptr},

      {"sys: versions of 16 and devid of 60",
       obj({{"versioninfo", str(16, '1')}, {"video_versioninfo", str(16, '2')}, {"devid", str(60, 'd')}}),
       RD(parse_json_sys_info(j, &m.si)), 1, kKept, nullptr,
       [](const Mem &m) {
         // These limits are inclusive, so the buffers need one more byte for the terminator. A
         // devid of 60 characters is accepted here and 61 is refused, while the id readers for
         // hosts and the media server already refuse 60.
         EXPECT_EQ(strlen(m.si.versioninfo), 16u);
         EXPECT_EQ(strlen(m.si.devid), 60u);
       }},
      {"sys: versioninfo of 17", obj({{"versioninfo", str(17)}, {"video_versioninfo", "\"1\""}, {"devid", "\"d\""}}),
       RD(parse_json_sys_info(j, &m.si)), 0, kKept, "strlen(versioninfo) > MAX_VERSION_TEXT_LEN", nullptr},
      {"sys: devid of 61", obj({{"versioninfo", "\"1\""}, {"video_versioninfo", "\"1\""}, {"devid", str(61)}}),
       RD(parse_json_sys_info(j, &m.si)), 0, kKept, "strlen(devid) > MP_MAX_DEVID_LEN", nullptr},

      {"time: both texts", obj({{"date", "\"2026-12-13\""}, {"time", "\"12:30:00\""}}),
       RD(parse_json_time_info(j, m.date, m.time)), 1, kKept, nullptr,
       [](const Mem &m) {
         // The two texts go to two separate buffers that the caller supplies, and both must be
         // present. Each may have up to 63 characters, and 64 is refused.
         EXPECT_STREQ(m.date, "2026-12-13");
         EXPECT_STREQ(m.time, "12:30:00");
       }},
      {"time: time missing", obj({{"date", "\"2026-12-13\""}}), RD(parse_json_time_info(j, m.date, m.time)), 0, kKept,
       "temp_date == NULL||temp_time == NULL", [](const Mem &m) { EXPECT_EQ(m.date[0], char(kFill)); }},
      {"time: date of 63", obj({{"date", str(63)}, {"time", "\"t\""}}), RD(parse_json_time_info(j, m.date, m.time)), 1,
       kKept, nullptr, nullptr},
      {"time: time of 64 leaves both buffers", obj({{"date", "\"d\""}, {"time", str(64)}}),
       RD(parse_json_time_info(j, m.date, m.time)), 0, kKept, "MAX_DATE_TIME_LEN",
       [](const Mem &m) {
         // The date "d" is valid, yet it is not stored, because the time next to it is too long.
         // Both lengths are checked before the first copy, so a refusal never leaves a new date
         // beside an old time.
         EXPECT_EQ(m.date[0], char(kFill));
         EXPECT_EQ(m.time[0], char(kFill));
       }},
      {"time: NULL buffer", obj({{"date", "\"d\""}, {"time", "\"t\""}}), RD(parse_json_time_info(j, m.date, nullptr)),
       0, kKept, "time == NULL", nullptr},

      {"ms: id and port", obj({{"id", "\"ms-1\""}, {"port", "7000"}}), RD(json_parse_ms_info(j, m.ms_id, &m.ms_port)),
       1, kKept, nullptr,
       [](const Mem &m) {
         // The id and port go to separate outputs instead of a record, and the reader checks the
         // port pointer too: a NULL gives 0 and a log line.
         EXPECT_STREQ(m.ms_id, "ms-1");
         EXPECT_EQ(m.ms_port, 7000);
       }},
      {"ms: id of 60", obj({{"id", str(60)}, {"port", "7000"}}), RD(json_parse_ms_info(j, m.ms_id, &m.ms_port)), 0,
       kKept, "strlen(id) >= MP_MAX_DEVID_LEN", nullptr},
      {"ms: port missing", obj({{"id", "\"m\""}}), RD(json_parse_ms_info(j, m.ms_id, &m.ms_port)), 0, kKept,
       "*ms_port == -1", nullptr},
      {"ms: NULL port", obj({{"id", "\"m\""}}), RD(json_parse_ms_info(j, m.ms_id, nullptr)), 0, kKept,
       "ms_port == NULL", nullptr},

      {"cms: url of 64512",
       obj({{"driver", "\"odbc\""},
            {"username", "\"u\""},
            {"password", "\"SECRETcms\""},
            {"testTable", "\"t\""},
            {"url", str(MP_MAX_DATA_LEN)}}),
       RD(json_parse_cms_info(j, &m.cms)), 1, kKept, nullptr,
       [](const Mem &m) {
         // The url limit is inclusive at MP_MAX_DATA_LEN, and the next case adds one character to
         // be refused. The cast gives both sides the unsigned type of strlen, which avoids a
         // comparison of mixed signs.
         EXPECT_EQ(strlen(m.cms.url), size_t(MP_MAX_DATA_LEN));
         EXPECT_STREQ(m.cms.password, "SECRETcms");
       }},
      {"cms: url of 64513",
       obj({{"driver", "\"odbc\""},
            {"username", "\"u\""},
            {"password", "\"p\""},
            {"testTable", "\"t\""},
            {"url", str(MP_MAX_DATA_LEN + 1)}}),
       RD(json_parse_cms_info(j, &m.cms)), 0, kKept, "strlen(url) > MP_MAX_DATA_LEN", nullptr},
      {"cms: password of 60",
       obj({{"driver", "\"odbc\""},
            {"username", "\"u\""},
            {"password", "\"SECRET" + std::string(54, 'c') + "\""},
            {"testTable", "\"t\""},
            {"url", "\"dsn\""}}),
       RD(json_parse_cms_info(j, &m.cms)), 0, kKept, "strlen(password) >= MAX_PASSWORD_LEN", nullptr},

      {"gps: url of 259", obj({{"url", str(259)}, {"interval", "5"}}), RD(json_parse_gps_info(j, &m.gps)), 1, kKept,
       nullptr, [](const Mem &m) { EXPECT_EQ(m.gps.interval, 5); }},
      {"gps: url of 260", obj({{"url", str(260)}, {"interval", "5"}}), RD(json_parse_gps_info(j, &m.gps)), 0, kKept,
       "strlen(url) >= MAX_PATH", nullptr},
      {"gps: interval missing", obj({{"url", "\"u\""}}), RD(json_parse_gps_info(j, &m.gps)), 0, kKept,
       "pGpsInfo->interval == -1", nullptr},

      {"dsm settings: reserved is not touched",
       obj({{"enabled", "1"},
            {"ip", "\"10.3.0.1\""},
            {"port", "5060"},
            {"username", "\"d\""},
            {"password", "\"SECRETdsm\""}}),
       RD(json_parse_dsm_info(j, &m.dsmi)), 1, kKept, nullptr,
       [](const Mem &m) {
         // The reader does not write reserved, not even a zero, so the field still shows the fill
         // pattern. A caller that passes the record on has to initialise it first.
         EXPECT_EQ(m.dsmi.reserved, int32_t(0xABABABAB));
         EXPECT_EQ(m.dsmi.port, 5060);
         EXPECT_STREQ(m.dsmi.password, "SECRETdsm");
       }},
      {"dsm settings: password missing",
       obj({{"enabled", "1"}, {"ip", "\"10.3.0.1\""}, {"port", "5060"}, {"username", "\"d\""}}),
       RD(json_parse_dsm_info(j, &m.dsmi)), 0, kKept, "password == NULL", nullptr},

      {"device: id of 63",
       obj({{"ip", "\"1\""},
            {"mask", "\"2\""},
            {"gateway", "\"3\""},
            {"dns", "\"4\""},
            {"mac", "\"5\""},
            {"id", str(63)},
            {"type_used_by_client", "1"},
            {"type", "2"},
            {"port", "3"},
            {"channel_num", "4"}}),
       RD(json_parse_dev_info(j, &m.dev)), 1, kKept, nullptr,
       [](const Mem &m) {
         // Device ids have a larger limit than the host ids: 63 characters plus the terminator
         // fit, and 64 is refused.
         EXPECT_EQ(strlen(m.dev.id), 63u);
         EXPECT_EQ(m.dev.channel_num, 4);
       }},
      {"device: id of 64",
       obj({{"ip", "\"1\""},
            {"mask", "\"2\""},
            {"gateway", "\"3\""},
            {"dns", "\"4\""},
            {"mac", "\"5\""},
            {"id", str(64)},
            {"type_used_by_client", "1"},
            {"type", "2"},
            {"port", "3"},
            {"channel_num", "4"}}),
       RD(json_parse_dev_info(j, &m.dev)), 0, kKept, "strlen(id) >= MAX_DEV_ID_LEN", nullptr},
  };
}

// In the alarm records the length of video_channel_move sets channel_count, and the lost and vca
// arrays are fitted to it. alarm_in has a count and a limit of its own. All four arrays must be
// present and be arrays, or the record is refused.
std::vector<ReadCase> status_cases() {
  return {
      {"rec status: every field", arr({rec_status()}), RD(json_parse_rec_channel_status(j, m.rs, 3)), 1, kKept, nullptr,
       [](const Mem &m) {
         EXPECT_STREQ(m.rs[0].vs_id, "vs-svc");
         EXPECT_EQ(m.rs[0].ch, 2);
         EXPECT_EQ(m.rs[0].ms_port, 6000);
         EXPECT_EQ(m.rs[0].rec_error_type, 0);
       }},
      {"rec status: host_id of 60", arr({rec_status({{"host_id", str(60)}})}),
       RD(json_parse_rec_channel_status(j, m.rs, 3)), -1, kKept, "strlen(host_id) >= MP_MAX_DEVID_LEN", nullptr},
      {"rec status: null element", arr({"null", rec_status()}), RD(json_parse_rec_channel_status(j, m.rs, 3)), 2, kKept,
       nullptr, [](const Mem &m) { EXPECT_TRUE(zeroed(m.rs[0])); }},
      {"rec status: longer than the array", repeat(rec_status(), 4), RD(json_parse_rec_channel_status(j, m.rs, 3)), -1,
       QK_ERROR_PARAM, "len > size, len:4, size:3", nullptr},
      {"disk status: every field", arr({obj({{"free_driver", "\"D:\""}, {"all_space", "100"}, {"free_space", "40"}})}),
       RD(json_parse_disk_status(j, m.ds, 3)), 1, kKept, nullptr,
       [](const Mem &m) {
         // all_space and free_space belong to the required fields here: leaving out all_space
         // fails the whole list with -1, unlike the performance numbers that default to 0.
         EXPECT_STREQ(m.ds[0].free_driver, "D:");
         EXPECT_EQ(m.ds[0].free_space, 40);
       }},
      {"disk status: all_space missing", arr({obj({{"free_driver", "\"D:\""}, {"free_space", "40"}})}),
       RD(json_parse_disk_status(j, m.ds, 3)), -1, kKept, "info->all_space == -1", nullptr},
      {"disk status: longer than the array", repeat(obj({}), 4), RD(json_parse_disk_status(j, m.ds, 3)), -1,
       QK_ERROR_PARAM, "len > size", nullptr},
      {"remain time", obj({{"remain_time", "3600"}}), RD(json_parse_remain_time(j)), 3600, kKept, nullptr, nullptr},
      {"remain time missing", obj({{"ret", "0"}}), RD(json_parse_remain_time(j)), -1, kKept, nullptr, nullptr},

      {"alarm: every array", alarm(), RD(json_parse_get_alarm_control_info(j, &m.ac[0])), 1, kKept, nullptr,
       [](const Mem &m) {
         const alarm_control_info &a = m.ac[0];
         EXPECT_STREQ(a.host_id, "vs-1");
         // The count comes from the three entries of the move array. The asserts on both counts
         // guard the indexed checks that follow them.
         ASSERT_EQ(a.channel_count, 3);
         EXPECT_EQ(a.video_channel_move[2], 1);
         EXPECT_EQ(a.video_channel_lost[1], 1);
         EXPECT_EQ(a.video_channel_vca[1], 1);
         ASSERT_EQ(a.alarm_in_count, 2);
         EXPECT_EQ(a.alarm_in[1], 1);
         // Entry 3 is the first one past channel_count and still holds the fill. The reader does
         // not clear the rest of the array, so only entries below the count may be read.
         EXPECT_EQ(a.video_channel_move[3], int32_t(0xABABABAB));
       }},
      {"alarm: short lost array and null entries read as 0",
       alarm({{"video_channel_move", "[5,null,7,8]"},
              {"video_channel_lost", "[9]"},
              {"video_channel_vca", "[1,2,3,4,5,6]"}}),
       RD(json_parse_get_alarm_control_info(j, &m.ac[0])), 1, kKept, nullptr,
       [](const Mem &m) {
         // move has four entries, so channel_count is 4. Its null reads as 0, the single lost
         // entry is followed by zeros up to index 3, and of the six vca entries the last two are
         // dropped, which leaves index 4 untouched.
         const alarm_control_info &a = m.ac[0];
         ASSERT_EQ(a.channel_count, 4);
         EXPECT_EQ(a.video_channel_move[1], 0);
         EXPECT_EQ(a.video_channel_move[3], 8);
         EXPECT_EQ(a.video_channel_lost[0], 9);
         EXPECT_EQ(a.video_channel_lost[3], 0);
         EXPECT_EQ(a.video_channel_vca[3], 4);
         EXPECT_EQ(a.video_channel_vca[4], int32_t(0xABABABAB));
       }},
      {"alarm: 320 channels and 384 inputs",
       alarm({{"video_channel_move", repeat("1", 320)}, {"alarm_in", repeat("2", 384)}}),
       RD(json_parse_get_alarm_control_info(j, &m.ac[0])), 1, kKept, nullptr,
       [](const Mem &m) {
         // Both limits are reached in one record, and index 383 shows that the last input is
         // stored. One entry more in either array is refused, and for the move array this happens
         // before any entry is written.
         EXPECT_EQ(m.ac[0].channel_count, 320);
         EXPECT_EQ(m.ac[0].alarm_in_count, 384);
         EXPECT_EQ(m.ac[0].alarm_in[383], 2);
       }},
      {"alarm: 321 channels", alarm({{"video_channel_move", repeat("1", 321)}}),
       RD(json_parse_get_alarm_control_info(j, &m.ac[0])), 0, kKept, "channel_count > MAX_ALARM_CONTROL_CHANNEL_NUM",
       [](const Mem &m) { EXPECT_EQ(m.ac[0].video_channel_move[0], int32_t(0xABABABAB)); }},
      {"alarm: 385 inputs", alarm({{"alarm_in", repeat("1", 385)}}), RD(json_parse_get_alarm_control_info(j, &m.ac[0])),
       0, kKept, "alarm_in_count > MAX_ALARM_CONTROL_IN_NUM", nullptr},
      {"alarm: move missing", alarm({{"video_channel_move", kDrop}}),
       RD(json_parse_get_alarm_control_info(j, &m.ac[0])), 0, kKept, "is_error(jso_move_array)", nullptr},
      {"alarm: vca not an array", alarm({{"video_channel_vca", "1"}}),
       RD(json_parse_get_alarm_control_info(j, &m.ac[0])), 0, kKept, "is_error(jso_vca_array)", nullptr},
      {"alarm: alarm_in missing", alarm({{"alarm_in", kDrop}}), RD(json_parse_get_alarm_control_info(j, &m.ac[0])), 0,
       kKept, "!json_object_is_type(jso_alarm_in_array, json_type_array)", nullptr},
      {"alarms: null element", arr({alarm(), "null"}), RD(json_parse_alarm_control_infos(j, m.ac, 3)), 2, kKept,
       nullptr, [](const Mem &m) { EXPECT_TRUE(zeroed(m.ac[1])); }},
      {"alarms: refused element", arr({alarm({{"host_id", kDrop}})}), RD(json_parse_alarm_control_infos(j, m.ac, 3)),
       -1, kKept, "host_id == NULL", nullptr},
      {"alarms: longer than the array", repeat(alarm(), 4), RD(json_parse_alarm_control_infos(j, m.ac, 3)), -1,
       QK_ERROR_PARAM, "len > size, len:4, size:3", nullptr},
  };
}

// Runs each case on fresh records. The order matters: fill the records, parse, drain the log and
// set the marker code, and only then call the reader, so that anything found afterwards was caused
// by that call.
void run(const std::vector<ReadCase> &cases) {
  // Static, so one tail is created at the first call and then serves all the tests in this program
  // that use run().
  static LogTail tail;
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(c.name);
    // On the heap, because the record arrays are large; a single video host alone has room for 640
    // channels.
    auto m = std::make_unique<Mem>();
    // The pattern is what makes "not written" visible: a 16-bit field left alone reads 0xABAB and
    // a 32-bit one 0xABABABAB. Zeros would not do, since zeroed slots are a result that the cases
    // have to recognise. The cast to void pointer states that overwriting the raw bytes is
    // intended.
    memset(static_cast<void *>(m.get()), kFill, sizeof *m);
    json_object *j = json_tokener_parse(c.json.c_str());
    // json_tokener_parse returns a null pointer both for the text "null" and for text it cannot
    // parse. Any other case must give an object, so a typing error in the JSON is reported here
    // instead of passing as a NULL object case. The ASSERT leaves run(), so the rest of the table
    // is not tried.
    if (c.json != "null") {
      ASSERT_NE(j, nullptr) << c.json;
    }
    // Discards what was logged before this case. Without it, a line from an earlier reader could
    // satisfy the search below.
    tail.next();
    // A marker rather than 0, because 0 is a code a reader may set itself, as the Count 0 case
    // expects. Only with a distinct value can "left alone" be told from "set to success".
    client_set_error(kKept);
    EXPECT_EQ(c.read(j, *m), c.result);
    EXPECT_EQ(client_sdk_get_last_error(), c.error);
    std::string log = tail.next();
    // nullptr means the log is not compared, not that it has to be empty. The text may appear
    // anywhere in what was gained.
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    // Applies to every case, including those that succeed. Many sample passwords contain SECRET,
    // so a reader that logs such a value, for instance while reporting that it is too long, fails
    // here.
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
    // Runs even if the result or the code was wrong, since those are EXPECTs, so one run shows all
    // the differences of a case.
    if (c.check) c.check(*m);
    // Releases the parsed object after the checks are done. For the "null" cases j is a null
    // pointer, which json_object_put accepts.
    json_object_put(j);
  }
}

}  // namespace

// Each table has its own test, so a parse failure that ends one table early does not keep the
// others from running.
TEST(CodecReader, DeviceRegistry) {
  run(registry_cases());
}

TEST(CodecReader, RecordTemplates) {
  run(template_cases());
}

TEST(CodecReader, PerformanceAndDisks) {
  run(performance_cases());
}

TEST(CodecReader, PlatformInformation) {
  run(platform_cases());
}

// Covers the recording, disk, remaining time and alarm readers, the last of which has the
// strictest rules about how its arrays relate.
TEST(CodecReader, StatusReports) {
  run(status_cases());
}
