// Record -> writer -> printed text, keys in the order the services expect.
#include <cstddef>
#include <functional>
#include <memory>

#include "codec_fixture.h"

using namespace codec;

// Where applications and the services' readers find the fields.
static_assert(offsetof(tvlayout_info, top) == 8 && offsetof(tvlayout_info, height) == 32);
static_assert(offsetof(nvr_disk_info, all_space) == 8 && offsetof(nvr_disk_info, free_drive) == 32);
// The channel array lies in the 23044 bytes between 348 and 23392, so a change to the size of a
// channel or to the number of channels would move dynamic_username and stop the build here.
static_assert(offsetof(video_host, port) == 84 && offsetof(video_host, channels) == 348 &&
              offsetof(video_host, dynamic_username) == 23392);
static_assert(offsetof(nvr_rec_template, times) == 104 && offsetof(nvr_rec_template, package_time) == 368);
static_assert(offsetof(nvr_rec_time_ex, package_time) == 36 && offsetof(nvr_rec_time_ex, week_day) == 44);
static_assert(offsetof(alarm_control_info, alarm_in_count) == 3904);

namespace {

// make builds its record, calls one writer and returns the result, which the test owns and must
// release. The record is a local or a temporary that is gone before the result is printed, so the
// writers have to copy its texts rather than point at them.
struct WriteCase {
  const char *name;
  std::function<json_object *()> make;
  std::string text;  // kRefused: the writer must give NULL
};

// The same text that plain gives for a NULL object, which lets refused and printed cases share one
// comparison. A case that expects an empty array uses "[]" instead: the two results must not be
// mixed up.
const std::string kRefused = "(null)";

const char kChannel[] =
    R"({"num":1,"conn_type":2,"data_type":3,"buf_num":4,"delay_num":5,"protocol_type":6,"ptz_addr":7,"com_port":8,)"
    R"("baudrate":9600})";

video_channel a_channel() {
  return video_channel{1, 2, 3, 4, 5, 6, 7, 8, 9600};
}

// make_unique zeroes the record, so a field not set below is empty or 0. The offset checks put
// video_host at more than 23 KB, which is a lot for the stack. The cases start from this valid
// host and change what they need.
std::unique_ptr<video_host> a_host() {
  auto h = std::make_unique<video_host>();
  strcpy(h->id, "vs-1");
  h->type = 1;
  h->apply_type = 2;
  strcpy(h->ip, "10.0.0.5");
  // The largest 16-bit value must come out as 65535; a writer that took it as signed would print
  // -1.
  h->port = 65535;
  strcpy(h->username, "admin");
  strcpy(h->password, "pw");
  strcpy(h->dns, "dns.example");
  strcpy(h->dns_ip, "10.0.0.1");
  h->dns_port = 53;
  h->dns_type = 0;
  strcpy(h->product_id, "p-1");
  h->channels[0] = a_channel();
  h->channels_count = 1;
  // Filled so that a writer that sent this field would add a key and fail against kHostText, where
  // it has no place.
  strcpy(h->dynamic_username, "never-written");
  return h;
}

const std::string kHostText = std::string(R"({"apply_type":2,"id":"vs-1","type":1,"ip":"10.0.0.5","port":65535,)") +
                              R"("username":"admin","password":"pw","dns":"dns.example","dns_ip":"10.0.0.1",)" +
                              R"("dns_port":53,"dns_type":0,"product_id":"p-1","channels":[)" + kChannel + "]}";

std::unique_ptr<nvr_video_host> an_nvr_host() {
  auto h = std::make_unique<nvr_video_host>();
  strcpy(h->dev_id, "vs-9");
  strcpy(h->dev_username, "admin");
  strcpy(h->dev_password, "pw");
  strcpy(h->dev_ms_id, "ms-1");
  strcpy(h->rec_ms_id, "ms-2");
  strcpy(h->rec_ms_ip, "10.0.0.7");
  h->rec_ms_port = 9000;
  h->is_static_link = 1;
  h->rec_channels[0] = nvr_video_channel{3, 1, "t-1"};
  h->channels_count = 1;
  return h;
}

nvr_rec_template a_template() {
  nvr_rec_template t{};
  strcpy(t.id, "tpl-1");
  strcpy(t.week_day, "1111100");
  strcpy(t.month, "111111111111");
  t.package_time = 30;
  for (int i = 0; i < 10; i++) {
    // The flag alternates, 0 for even and 1 for odd ranges, because this writer sends disabled
    // ranges too, unlike the extended one.
    t.times[i].enabled = i % 2;
    // One digit after the fixed 0 is enough for i up to 9: range 7 begins at "07:00:00".
    snprintf(t.times[i].begin, sizeof t.times[i].begin, "0%d:00:00", i);
    strcpy(t.times[i].end, "23:59:59");
  }
  return t;
}

// Rebuilds the expected text with the same formulas as a_template, so the two loops must be
// changed together. Range 7 becomes {"enabled":1,"begin":"07:00:00","end":"23:59:59"}.
std::string template_text() {
  std::string s = R"({"id":"tpl-1","month":"111111111111","week_day":"1111100","package_time":30,"times":[)";
  for (int i = 0; i < 10; i++)
    s += std::string(i ? "," : "") + R"({"enabled":)" + std::to_string(i % 2) + R"(,"begin":"0)" + std::to_string(i) +
         R"(:00:00","end":"23:59:59"})";
  return s + "]}";
}

// The arguments are the values the extended writer filters on. A range made with (1, 10, 0) is
// sent; one with enabled 0 or 2, package_time 0 or save_days -1 is left out.
nvr_rec_time_ex a_range(int enabled, int package_time, int save_days) {
  nvr_rec_time_ex r{};
  r.enabled = enabled;
  strcpy(r.begin, "08:00:00");
  strcpy(r.end, "18:00:00");
  strcpy(r.month, "011111111110");
  r.package_time = package_time;
  r.save_days = save_days;
  strcpy(r.week_day, "0111110");
  return r;
}

nvr_rec_template_ex an_ex_template() {
  nvr_rec_template_ex t{};
  strcpy(t.id, "tpx-1");
  strcpy(t.week_day, "1111111");
  strcpy(t.month, "111111111111");
  // Has no key in the expected texts of the extended template; there, package_time is sent inside
  // the ranges alone. A 99 in the output would be this field leaking.
  t.package_time = 99;
  return t;
}

// What a_range(1, 10, 0) prints as. The keys come in alphabetical order, not in the order a_range
// fills the fields.
const char kRangeText[] =
    R"({"begin":"08:00:00","enabled":1,"end":"18:00:00","month":"011111111110","package_time":10,"save_days":0,)"
    R"("week_day":"0111110"})";

std::unique_ptr<alarm_control_info> an_alarm() {
  auto a = std::make_unique<alarm_control_info>();
  strcpy(a->host_id, "vs-1");
  // The three video_channel arrays share this count, so each prints two flags: move [1,0], lost
  // [0,1], vca [1,0]. alarm_in has a count of its own.
  a->channel_count = 2;
  a->video_channel_move[0] = 1;
  a->video_channel_lost[1] = 1;
  a->video_channel_vca[0] = 1;
  a->video_channel_vca[2] = 7;  // past channel_count: not written
  a->alarm_in_count = 1;
  a->alarm_in[0] = 1;
  return a;
}

// The numbers stand in the order top, left, width, height, while the writer prints left before
// top. The second region shows it: 0.5, 0.25 becomes "left":0.25,"top":0.5. In the first both are
// 0.0 and a swap would not show.
const tvlayout_info kLayouts[] = {{1, 0.0, 0.0, 0.5, 0.5}, {2, 0.5, 0.25, 0.5, 1.0}};

// What an empty input gives depends on the writer: links accept NULL with count 0 and print "[]",
// video hosts refuse the same arguments, and a saved template without regions is refused as well.
// Making the writers alike in this would break cases below.
std::vector<WriteCase> cases() {
  return {
      {"video channel",
       [] {
         video_channel c = a_channel();
         return json_create_video_channel(&c);
       },
       kChannel},
      {"video channels: none",
       [] {
         video_channel c = a_channel();
         return json_create_video_channels(&c, 0);
       },
       "[]"},
      {"video host: apply_type first, no dynamic login", [] { return json_create_video_host(a_host().get()); },
       kHostText.c_str()},
      {"video host: the longest id",
       [] {
         auto h = a_host();
         // Leaves the last byte alone, which is still 0 from a_host, so the id is one short of the
         // field size and stays terminated. One more byte and RefusesTextsFillingTheirField
         // applies.
         memset(h->id, 'z', sizeof h->id - 1);
         h->channels_count = 0;
         return json_create_video_host(h.get());
       },
       R"({"apply_type":2,"id":")" + std::string(MP_MAX_DEVID_LEN - 1, 'z') +
           R"(","type":1,"ip":"10.0.0.5","port":65535,"username":"admin","password":"pw","dns":"dns.example",)"
           R"("dns_ip":"10.0.0.1","dns_port":53,"dns_type":0,"product_id":"p-1","channels":[]})"},
      {"video host: 641 channels",
       [] {
         auto h = a_host();
         h->channels_count = 641;
         return json_create_video_host(h.get());
       },
       kRefused},
      {"video host: negative channel count",
       [] {
         auto h = a_host();
         // A negative count must not pass for an empty list, which would print "channels":[] and
         // look like a host without channels.
         h->channels_count = -1;
         return json_create_video_host(h.get());
       },
       kRefused},
      {"video hosts: a refused host drops the array",
       [] {
         std::unique_ptr<video_host[]> hosts(new video_host[2]());
         hosts[0] = *a_host();
         hosts[1] = *a_host();
         // The first host is valid, yet the result must be NULL: a shorter array would hide from
         // the reader that a host was lost.
         hosts[1].channels_count = 700;
         return json_create_video_hosts(hosts.get(), 2);
       },
       kRefused},
      {"video hosts: NULL", [] { return json_create_video_hosts(nullptr, 0); }, kRefused},
      {"nvr host", [] { return json_create_nvr_video_host(an_nvr_host().get()); },
       R"({"dev_id":"vs-9","dev_username":"admin","dev_password":"pw","dev_ms_id":"ms-1","rec_ms_id":"ms-2",)"
       R"("rec_ms_ip":"10.0.0.7","rec_ms_port":9000,"is_static_link":1,)"
       R"("rec_channels":[{"num":3,"data_type":1,"template_id":"t-1"}]})"},
      {"nvr hosts: count 0", [] { return json_create_nvr_video_hosts(an_nvr_host().get(), 0); }, "[]"},
      {"nvr host: 641 channels",
       [] {
         auto h = an_nvr_host();
         h->channels_count = 641;
         return json_create_nvr_video_host(h.get());
       },
       kRefused},
      {"template: all ten ranges",
       [] {
         nvr_rec_template t = a_template();
         return json_create_nvr_rec_template(&t);
       },
       template_text()},
      {"extended template: only ranges the service can use, times first",
       [] {
         nvr_rec_template_ex t = an_ex_template();
         t.times[0] = a_range(1, 10, 0);
         t.times[1] = a_range(0, 10, 7);   // disabled
         t.times[2] = a_range(1, 0, 7);    // no package time
         t.times[3] = a_range(1, 10, -1);  // no save days
         t.times[4] = a_range(2, 10, 7);   // enabled only when 1
         // Comes after ranges that are disabled or unusable, so the writer must go on past them.
         // Kept ranges are joined without gaps: ranges 0 and 9 print as the two elements of times.
         t.times[9] = a_range(1, 10, 0);
         return json_create_nvr_rec_template_ex(&t);
       },
       std::string(R"({"times":[)") + kRangeText + "," + kRangeText +
           R"(],"id":"tpx-1","month":"111111111111","week_day":"1111111"})"},
      {"extended template: nothing enabled",
       [] {
         nvr_rec_template_ex t = an_ex_template();
         return json_create_nvr_rec_template_ex(&t);
       },
       R"({"times":[],"id":"tpx-1","month":"111111111111","week_day":"1111111"})"},
      {"links: none from NULL", [] { return json_create_link_info(nullptr, 0); }, "[]"},
      {"links: NULL with a count", [] { return json_create_link_info(nullptr, 1); }, kRefused},
      {"links: two",
       [] {
         link_info l[2] = {{"ms-1", "10.2.0.1", 6000}, {"ms-2", "10.2.0.2", 6001}};
         return json_create_link_info(l, 2);
       },
       R"([{"id":"ms-1","ip":"10.2.0.1","port":6000},{"id":"ms-2","ip":"10.2.0.2","port":6001}])"},
      {"rec status",
       [] {
         // The writer prints the four texts first and then the numbers, so the expected keys do
         // not follow these initializers: ch is the second value here and the fifth key.
         nvr_rec_channel_status s{"vs-1", 2, 0, "vs-svc", "ms-1", "10.2.0.1", 6000, 1, 1, 3};
         return json_create_rec_channel_status(&s, 1);
       },
       R"([{"host_id":"vs-1","ms_ip":"10.2.0.1","ms_id":"ms-1","vs_id":"vs-svc","ch":2,"data_type":0,"file_type":1,)"
       R"("ms_port":6000,"is_rec":1,"rec_error_type":3}])"},
      {"disk status",
       [] {
         nvr_disk_status d{"D:", 100, 40};
         return json_create_disk_status(&d, 1);
       },
       R"([{"free_driver":"D:","all_space":100,"free_space":40}])"},
      {"remain time", [] { return json_create_remain_time(3600); }, R"({"remain_time":3600})"},
      {"alarm control", [] { return json_create_alarm_control_info(an_alarm().get()); },
       R"({"host_id":"vs-1","video_channel_move":[1,0],"video_channel_lost":[0,1],"video_channel_vca":[1,0],)"
       R"("alarm_in":[1]})"},
      {"alarm control: 321 channels",
       [] {
         auto a = an_alarm();
         // Channels and inputs are checked apart: the input count stays at 1 here, and in the next
         // case the channel count stays at 2.
         a->channel_count = 321;
         return json_create_alarm_control_info(a.get());
       },
       kRefused},
      {"alarm control: 385 inputs",
       [] {
         auto a = an_alarm();
         a->alarm_in_count = 385;
         return json_create_alarm_control_info(a.get());
       },
       kRefused},
      {"alarm controls", [] { return json_create_alarm_control_infos(an_alarm().get(), 1); },
       R"([{"host_id":"vs-1","video_channel_move":[1,0],"video_channel_lost":[0,1],"video_channel_vca":[1,0],)"
       R"("alarm_in":[1]}])"},
      {"alarm controls: NULL", [] { return json_create_alarm_control_infos(nullptr, 1); }, kRefused},
      {"save template",
       [] {
         // The caption holds plain quotes; the backslashes in the expected text are added when the
         // object is printed. In a raw string they stand for themselves, so the comparison sees \"
         // as two characters.
         tv_template_info t{"wall \"A\"", "two regions"};
         return json_create_save_template("dec-1", 2, &t, kLayouts, 2);
       },
       R"({"cmd":"save_template","param":{"decoder_id":"dec-1","decoder_out":2,"caption":"wall \"A\"",)"
       R"("description":"two regions","layouts":[{"region_no":1,"left":0.0,"top":0.0,"width":0.5,"height":0.5},)"
       R"({"region_no":2,"left":0.25,"top":0.5,"width":0.5,"height":1.0}]}})"},
      {"save template: no regions",
       [] {
         tv_template_info t{"c", "d"};
         return json_create_save_template("dec-1", 2, &t, kLayouts, 0);
       },
       kRefused},
      {"save template: negative output",
       [] {
         tv_template_info t{"c", "d"};
         return json_create_save_template("dec-1", -1, &t, kLayouts, 1);
       },
       kRefused},
      {"save template: no decoder",
       [] {
         tv_template_info t{"c", "d"};
         return json_create_save_template(nullptr, 0, &t, kLayouts, 1);
       },
       kRefused},
      {"save template: no template", [] { return json_create_save_template("dec-1", 0, nullptr, kLayouts, 1); },
       kRefused},
  };
}

}  // namespace

TEST(CodecWriter, PrintsKeysInOrder) {
  LogTail tail;
  for (const WriteCase &c : cases()) {
    SCOPED_TRACE(c.name);
    json_object *j = c.make();
    // Comparing the printed text rather than parsed objects is what makes the key order count.
    EXPECT_EQ(plain(j), c.text);
    // Refused cases come here with NULL, which json_object_put accepts.
    json_object_put(j);
  }
}

// A template read over an older one must not send the older ranges back.
TEST(CodecWriter, ReadTemplateSendsOnlyItsOwnRanges) {
  nvr_rec_template_ex t = an_ex_template();
  // Every old range is usable, so one left over from before the read would be printed and break
  // the match.
  for (nvr_rec_time_ex &r : t.times) r = a_range(1, 10, 0);
  // The second range has a month of "1", and the expected output holds the first range alone
  // although the read returns 1: such a range is dropped without failing the template.
  json_object *j = json_tokener_parse(tmpl_ex({range_ex(0), range_ex(1, {{"month", "\"1\""}})}).c_str());
  ASSERT_EQ(json_parse_nvr_rec_template_ex(j, &t), 1);
  json_object_put(j);
  json_object *out = json_create_nvr_rec_template_ex(&t);
  EXPECT_EQ(plain(out),
            R"({"times":[{"begin":"00:00:00","enabled":1,"end":"23:00:00","month":"011111111110","package_time":10,)"
            R"("save_days":7,"week_day":"0111110"}],"id":"tpx-1","month":"111111111111","week_day":"1111111"})");
  json_object_put(out);
}

// A text that fills its whole field has no terminator: the services and the
// readers refuse it, and cutting it would send another text. Refused before
// anything is built, with the bad-argument code.
TEST(CodecWriter, RefusesTextsFillingTheirField) {
  LogTail tail;
  // Overwrites the whole array, terminator included, so size must be the sizeof of the array
  // member and not of a pointer.
  auto fill = [](char *field, size_t size) { memset(field, 'z', size); };
  // There is no expected text, since each case must give NULL and the same error code. The cases
  // go through single and array writers, because both have to pass on the refusal, even of a
  // nested text such as a channel's template id.
  struct Case {
    const char *name;
    std::function<json_object *()> make;
  } cases[] = {
      {"video host id",
       [&] {
         auto h = a_host();
         fill(h->id, sizeof h->id);
         return json_create_video_host(h.get());
       }},
      {"video host product_id",
       [&] {
         auto h = a_host();
         fill(h->product_id, sizeof h->product_id);
         return json_create_video_hosts(h.get(), 1);
       }},
      {"nvr host dev_id",
       [&] {
         auto h = an_nvr_host();
         fill(h->dev_id, sizeof h->dev_id);
         return json_create_nvr_video_host(h.get());
       }},
      {"nvr host rec_ms_ip",
       [&] {
         auto h = an_nvr_host();
         fill(h->rec_ms_ip, sizeof h->rec_ms_ip);
         return json_create_nvr_video_host(h.get());
       }},
      {"a channel's template id inside an nvr host",
       [&] {
         auto h = an_nvr_host();
         fill(h->rec_channels[0].template_id, sizeof h->rec_channels[0].template_id);
         return json_create_nvr_video_hosts(h.get(), 1);
       }},
      {"template id",
       [&] {
         nvr_rec_template t = a_template();
         fill(t.id, sizeof t.id);
         return json_create_nvr_rec_template(&t);
       }},
      {"template week_day",
       [&] {
         nvr_rec_template t = a_template();
         fill(t.week_day, sizeof t.week_day);
         return json_create_nvr_rec_templates(&t, 1);
       }},
      {"template range end",
       [&] {
         nvr_rec_template t = a_template();
         fill(t.times[9].end, sizeof t.times[9].end);
         return json_create_nvr_rec_template(&t);
       }},
      {"extended template month",
       [&] {
         nvr_rec_template_ex t = an_ex_template();
         fill(t.month, sizeof t.month);
         return json_create_nvr_rec_template_ex(&t);
       }},
      {"extended template: a sent range's week_day",
       [&] {
         nvr_rec_template_ex t = an_ex_template();
         // Must be made a usable range first: the writer skips the others without looking at their
         // texts, as the end of this test shows.
         t.times[3] = a_range(1, 10, 0);
         fill(t.times[3].week_day, sizeof t.times[3].week_day);
         return json_create_nvr_rec_templates_ex(&t, 1);
       }},
      {"link id",
       [&] {
         link_info l[2] = {{"ms-1", "10.2.0.1", 6000}, {"ms-2", "10.2.0.2", 6001}};
         fill(l[1].id, sizeof l[1].id);
         return json_create_link_info(l, 2);
       }},
      {"rec status vs_id",
       [&] {
         nvr_rec_channel_status s{"vs-1", 2, 0, "vs-svc", "ms-1", "10.2.0.1", 6000, 1, 1, 3};
         fill(s.vs_id, sizeof s.vs_id);
         return json_create_rec_channel_status(&s, 1);
       }},
      {"disk status drive",
       [&] {
         nvr_disk_status d{"D:", 100, 40};
         fill(d.free_driver, sizeof d.free_driver);
         return json_create_disk_status(&d, 1);
       }},
      {"alarm control host_id",
       [&] {
         auto a = an_alarm();
         fill(a->host_id, sizeof a->host_id);
         return json_create_alarm_control_infos(a.get(), 1);
       }},
      {"save template caption",
       [&] {
         tv_template_info t{"c", "d"};
         fill(t.caption, sizeof t.caption);
         return json_create_save_template("dec-1", 2, &t, kLayouts, 2);
       }},
      {"save template description",
       [&] {
         tv_template_info t{"c", "d"};
         fill(t.description, sizeof t.description);
         return json_create_save_template("dec-1", 2, &t, kLayouts, 2);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the code left by the case before, so that QK_ERROR_PARAM below has to come from this
    // call.
    client_set_error(0);
    json_object *j = c.make();
    EXPECT_EQ(j, nullptr);
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
    // Reached with an object when the expectation above has failed; releasing it lets the
    // remaining cases run without a leak.
    if (j) json_object_put(j);
  }
  // A range the extended writer leaves out is not looked at.
  nvr_rec_template_ex t = an_ex_template();
  // Range 5 is zeroed and so not enabled. Its week_day has no terminator, yet the template is
  // written; checking texts before usability would refuse it.
  fill(t.times[5].week_day, sizeof t.times[5].week_day);
  json_object *j = json_create_nvr_rec_template_ex(&t);
  EXPECT_EQ(plain(j), R"({"times":[],"id":"tpx-1","month":"111111111111","week_day":"1111111"})");
  json_object_put(j);
}
