// Every command text of the recording commands, byte for byte as the
// platform receives it (each text travels with its terminating zero).
#include <string.h>

#include <functional>

#include "client_archive.h"
#include "client_nvr_download.h"
#include "comm_func.h"
#include "net_findfile.h"
#include "record_server.h"

namespace {

using GoldenText = RecordServer;

// Each macro is the indent of one template: the number after T counts tabs, the one after S
// spaces. They are macros rather than constants so that the compiler can join them with the
// neighbouring literals. The indent is part of what is compared, so a changed tab fails a row.
#define T7S3 "\t\t\t\t\t\t\t   "
#define T9 "\t\t\t\t\t\t\t\t\t"
#define T10S3 "\t\t\t\t\t\t\t\t\t\t   "
#define T10 "\t\t\t\t\t\t\t\t\t\t"
#define T10S2 "\t\t\t\t\t\t\t\t\t\t  "
#define T11 "\t\t\t\t\t\t\t\t\t\t\t"
#define T13 "\t\t\t\t\t\t\t\t\t\t\t\t\t"
#define T13S1 T13 " "
#define T13S2 "\t\t\t\t\t\t\t\t\t\t\t\t\t  "

// The text stops right after the opening field tag; the test appends the 650 zeros and the closing
// tags. The card bytes 0x0a, 0xff and 'A' appear as hex, and the markup characters of the host id
// as XML entities.
const char kFindFile[] =
    T7S3 "<?xml version=\"1.0\"?>\n" T7S3 "<command name=\"find_file\">\n" T7S3 "<ch>3</ch>\n" T7S3
         "<filetype>2</filetype>\n" T7S3 "<start_time>\n" T7S3 "<year>2024</year>\n" T7S3 "<month>3</month>\n" T7S3
         "<day>1</day>\n" T7S3 "<hour>8</hour>\n" T7S3 "<minute>5</minute>\n" T7S3 "<second>9</second>\n" T7S3
         "</start_time>\n" T7S3 "<end_time>\n" T7S3 "<year>2024</year>\n" T7S3 "<month>3</month>\n" T7S3
         "<day>2</day>\n" T7S3 "<hour>0</hour>\n" T7S3 "<minute>0</minute>\n" T7S3 "<second>0</second>\n" T7S3
         "</end_time>\n" T7S3 "<card>0AFF41</card>\n" T7S3 "<host_id>cam&lt;1&gt;&amp;&quot;x&quot;</host_id>\n" T7S3
         "<atm>\n" T7S3 "<atm_find_type>-1</atm_find_type>\n" T7S3 "<card_id></card_id>\n" T7S3
         "<operate>0</operate>\n" T7S3 "<quantity>0</quantity>\n" T7S3 "<abnormity>0</abnormity>\n" T7S3 "<field>";

// The order carries the id it took, so its text is made for that id.
std::string nvr_order(int id) {
  // Unlike the XML templates, the JSON ones have no line breaks: each piece is set apart by its
  // indent alone.
  std::string t =
      T10S2 "{" T10S2 "\"cmd\":\"nvr_download_record\"," T10S2 "\"param\":{" T10S2 "\"client_download_id\":\"";
  t += std::to_string(id);
  // The quote in the device id and the backslash in the file name must arrive escaped, or the
  // order would not parse. The port, file size and module travel as strings, while channel, dates
  // and lock fields are plain numbers.
  t += "\"," T10S2 "\"devid\":\"d\\\"1\"," T10S2 "\"ch\":2," T10S2 "\"storeid\":\"s1\"," T10S2
       "\"client_sup_id\":\"cs\"," T10S2 "\"client_sup_ip\":\"127.0.0.1\"," T10S2 "\"client_sup_port\":\"9000\"," T10S2
       "\"dev_sup_id\":\"ds\"," T10S2 "\"filename\":\"a\\\\b.mp4\"," T10S2 "\"filesize\":\"77\"," T10S2
       "\"module\":\"136\"," T10S2 "\"start_year\":2024," T10S2 "\"start_month\":1," T10S2 "\"start_day\":2," T10S2
       "\"start_hour\":3," T10S2 "\"start_minute\":4," T10S2 "\"start_second\":5," T10S2 "\"stop_year\":2024," T10S2
       "\"stop_month\":1," T10S2 "\"stop_day\":2," T10S2 "\"stop_hour\":4," T10S2 "\"stop_minute\":5," T10S2
       "\"stop_second\":6," T10S2 "\"lock_year\":2025," T10S2 "\"lock_month\":6," T10S2 "\"lock_day\":7," T10S2
       "\"lock_hour\":8," T10S2 "\"lock_minute\":9," T10S2 "\"lock_second\":10," T10S2 "\"lock_level\":4," T10S2
       "\"is_lock\":1," T10S2 "\"file_type\":3" T10S2 "}" T10S2 "}";
  return t;
}

// The record form prints its two times with the library's time texts.
std::string archive_v3() {
  // Using the library's own conversion here means this text pins where the times go, not how they
  // are formatted. The two values are one hour apart and must equal those the test puts in its
  // record.
  char a[32], b[32];
  time_t_to_string(1700000000, a, sizeof a);
  time_t_to_string(1700003600, b, sizeof b);
  // Adjacent literals are joined before any +, so the first operand is one long literal. Wrapping
  // a in std::string is what makes the following + operators concatenate instead of adding
  // pointers.
  return T13S1 "{" T13S1 "\"cmd\":\"start_archive_by_time\"," T13S1 "\"param\":{" T13S1 "\"uuid\":\"u2\"," T13S1
               "\"url\":\"u\"," T13S1 "\"type\":1," T13S1 "\"devid\":\"dv\"," T13S1 "\"ch\":0," T13S1
               "\"starttime\":\"" +
         std::string(a) + "\"," T13S1 "\"endtime\":\"" + b +
         "\"," T13S1 "\"client_sup_id\":\"cs\"," T13S1 "\"client_sup_ip\":\"ip\"," T13S1 "\"client_sup_port\":1," T13S1
         "\"file_type\":4," T13S1 "\"path\":\"/a/b\"" T13S1 "}" T13S1 "}";
}

// One row: an action that makes the client send, and the text the simulator must then hold as its
// last command. An empty text marks a row whose expectation is built after the action has run.
struct Golden {
  const char *what;
  std::function<void()> act;
  std::string text;
  // Closing a find sends two commands from one call, so that row waits for 2. With 1 the
  // comparison could run on the first of them.
  size_t sends = 1;  // commands the row sends; the last one is compared
};

TEST_F(GoldenText, EachTemplateAsReceived) {
  vod_time a{2024, 3, 1, 8, 5, 9}, b{2024, 3, 2, 0, 0, 0};
  // The field element is filled with 650 '0' characters although the call passes nothing for it.
  std::string zeros650(650, '0');
  std::string find_file = std::string(kFindFile) + zeros650 +
                          "</field>\n" T7S3 "</atm>\n" T7S3 "<data_type>-1</data_type>\n" T7S3
                          "<findfile_location>0</findfile_location>\n" T7S3 "</command>";
  // These handles outlive their rows: the lambdas capture them by reference, the first row fills
  // fd for the three after it, and the archive pair shares its own. Reordering the rows would send
  // calls on -1.
  handle_qk fd = -1;
  int nvr_id = -1;
  handle_qk archive = -1;
  const Golden rows[] = {
      {"find_file",
       [&]() {
         // The card literal is split because a hex escape takes every hex digit that follows, so
         // an unbroken \xffA would be read as one character.
         fd = client_sdk_find_file_ex(login, 3, 2, &a, &b,
                                      "\x0a\xff"
                                      "A",
                                      1, "cam<1>&\"x\"");
         // A fatal assertion leaves only this lambda, so the remaining rows still run, with fd at
         // -1.
         ASSERT_NE(fd, -1);
       },
       find_file},
      {"find_next_file",
       [&]() {
         file_info fi{};
         // No file is left to return, so the result is 0, but the command has been sent and can be
         // compared.
         EXPECT_EQ(client_sdk_find_next_file(fd, &fi), 0);
       },
       T9 "<?xml version=\"1.0\"?>\n" T9 "<command name=\"find_next_file\">\n" T9 "<session>77</session>\n" T9
          "</command>"},
      {"find_next_file page",
       [&]() {
         file_info_ex3 fi[5];
         // The room for files goes out as the count element, which the single-file form above does
         // not have.
         int n = 5;
         EXPECT_EQ(client_sdk_find_next_file_v3(fd, &n, fi), 0);
       },
       T9 "<?xml version=\"1.0\"?>\n" T9 "<command name=\"find_next_file\">\n" T9 "<session>77</session>\n" T9
          "<count>5</count>\n" T9 "</command>"},
      {"findfile_close after find_close", [&]() { EXPECT_EQ(client_sdk_find_close(fd), 1); },
       "\t\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n\t\t\t\t\t\t\t\t <command name=\"findfile_close\">\n"
       "\t\t\t\t\t\t\t\t <session>77</session>\n\t\t\t\t\t\t\t\t </command>",
       2},
      {"get_record_time_span",
       [&]() {
         // The reply is set before the call because the call waits for it.
         reply_to("get_record_time_span",
                  R"({"ret":0,"begin_time":"2024-01-02 03:04:05","end_time":"2024-02-03 04:05:06"})");
         record_timespan span{};
         // The fourth argument picks the protocol: 0 sends this JSON command with the host id, 1
         // sends the XML config query further down, which carries only the channel.
         EXPECT_EQ(client_sdk_get_record_timespan(login, "nvr\"1", 4, 0, &span), 1);
       },
       T10S3 "{" T10S3 "\"cmd\":\"get_record_time_span\"," T10S3 "\"param\":{" T10S3 "\"host_id\":\"nvr\\\"1\"," T10S3
             "\"ch\":4" T10S3 "}" T10S3 "}"},
      {"get_record_month_distribution",
       [&]() {
         reply_to("get_record_month_distribution", R"({"ret":0,"result":[1,0,1]})");
         int32_t v[96] = {};
         // The 0 before the output array plays the same part here: it selects the JSON form, and
         // the 1 used later selects config query 50001.
         EXPECT_EQ(client_sdk_get_record_month_distribution(login, "h1", 2, 2024, 7, 0, v), 1);
       },
       "{\"cmd\":\"get_record_month_distribution\",\"param\":{\"host_id\":\"h1\",\"ch\":2,\"year\":2024,\"month\":7,}"
       "}"},
      {"get_dvr_config 20011",
       [&]() {
         // An all-zero block of the right size is enough for success, since this row is about the
         // request.
         reply_to("config", zovsim::config_reply(20011, std::string(28, '\0')));
         record_timespan span{};
         EXPECT_EQ(client_sdk_get_record_timespan(login, "h1", 6, 1, &span), 1);
       },
       T7S3 "<?xml version=\"1.0\"?>\n" T7S3 "<command name=\"config\">\n" T7S3
            "<function>get_dvr_config</function>\n" T7S3 "<command_type>20011</command_type>\n" T7S3
            "<channel>6</channel>\n" T7S3 "</command>"},
      {"get_dvr_config 50001",
       [&]() {
         // 384 bytes are 96 values of 4 bytes, the size of the array that receives them.
         reply_to("config", zovsim::config_reply(50001, std::string(384, '\0')));
         int32_t v[96] = {};
         EXPECT_EQ(client_sdk_get_record_month_distribution(login, "h1", 5, 2023, 12, 1, v), 1);
       },
       "<?xml version=\"1.0\"?>\n<command name=\"config\">\n<function>get_dvr_config</function>\n"
       "<command_type>50001</command_type>\n<channel>5</channel>\n<year>2023</year>\n<month>12</month>\n</command>"},
      {"nvr_download_record",
       [&]() {
         reply_to("nvr_download_record", R"({"filename":"n.mp4"})");
         // Zeroing the record first leaves every text terminated and every field not set below at
         // 0.
         nvr_download_info i{};
         // This quote and the backslash in the file name are there to exercise escaping.
         strcpy(i.devid, "d\"1");
         i.ch = 2;
         strcpy(i.storeid, "s1");
         strcpy(i.filename, "a\\b.mp4");
         i.filesize = 77;
         i.start_time = {2024, 1, 2, 3, 4, 5};
         i.stop_time = {2024, 1, 2, 4, 5, 6};
         i.filetype = 3;
         i.lock_time = {2025, 6, 7, 8, 9, 10};
         strcpy(i.client_sup_id, "cs");
         strcpy(i.client_sup_ip, "127.0.0.1");
         i.client_sup_port = 9000;
         strcpy(i.dev_sup_id, "ds");
         i.lock_level = 4;
         i.is_lock = 1;
         i.module = 136;
         char name[NVR_FILENAME_LEN];
         // The returned id is the one written into the order as client_download_id, so it is kept
         // for nvr_order() to build the expected text.
         nvr_id = client_sdk_nvr_download_record(login, i, name);
         ASSERT_GE(nvr_id, 0);
       },
       ""},
      {"nvr_download_get_pos", [&]() { EXPECT_EQ(client_sdk_nvr_download_get_pos(login, 7), 1); },
       T10S3 "{" T10S3 "\"cmd\":\"nvr_download_get_pos\"," T10S3 "\"param\":{" T10S3 "\"downloadfd\":\"7\"" T10S3
             "}" T10S3 "}"},
      {"nvr_download_stop", [&]() { EXPECT_EQ(client_sdk_nvr_download_record_stop(login, 12), 1); },
       T10 "{" T10 "\"cmd\":\"nvr_download_stop\"," T10 "\"param\":{" T10 "\"downloadfd\":\"12\"" T10 "}" T10 "}"},
      {"start_archive_by_time",
       [&]() {
         // The reply must name the uuid of the request, or the call would return 0.
         reply_to("start_archive_by_time", R"({"ret":0,"uuid":"u1"})");
         // This form takes its times as ready text and has no path argument, so the path goes out
         // empty. The quotes inside the URL must arrive escaped.
         EXPECT_EQ(client_sdk_start_record_archive_by_time(login, 2, "u1", "dv", 3, "2024-01-01 00:00:00",
                                                           "2024-01-02 00:00:00", "rtsp://h/a?b=\"c\"", "cs",
                                                           "127.0.0.1", 554, 1),
                   1);
       },
       T13S1 "{" T13S1 "\"cmd\":\"start_archive_by_time\"," T13S1 "\"param\":{" T13S1 "\"uuid\":\"u1\"," T13S1
             "\"url\":\"rtsp://h/a?b=\\\"c\\\"\"," T13S1 "\"type\":2," T13S1 "\"devid\":\"dv\"," T13S1 "\"ch\":3," T13S1
             "\"starttime\":\"2024-01-01 00:00:00\"," T13S1 "\"endtime\":\"2024-01-02 00:00:00\"," T13S1
             "\"client_sup_id\":\"cs\"," T13S1 "\"client_sup_ip\":\"127.0.0.1\"," T13S1 "\"client_sup_port\":554," T13S1
             "\"file_type\":1," T13S1 "\"path\":\"\"" T13S1 "}" T13S1 "}"},
      {"start_archive_by_time from records",
       [&]() {
         // The task is spread over two records: p holds the device, URL and client side, e the
         // times, file type and path. archive_v3() repeats these values, so the two must be
         // changed together.
         record_archive_parm p{};
         record_archive_parm_ex e{};
         p.type = 1;
         strcpy(p.uuid, "u2");
         strcpy(p.devid, "dv");
         p.ch = 0;
         strcpy(p.url, "u");
         strcpy(p.client_sup_id, "cs");
         strcpy(p.client_sup_ip, "ip");
         p.client_sup_port = 1;
         e.start_time = 1700000000;
         e.end_time = 1700003600;
         e.file_type = 4;
         strcpy(e.path, "/a/b");
         reply_to("start_archive_by_time", R"({"ret":0,"uuid":"u2"})");
         EXPECT_EQ(client_sdk_start_record_archive_by_time_v3(login, &p, &e), 1);
       },
       ""},
      {"start_archive_by_file",
       [&]() {
         record_archive_file f{};
         // Single digits test the padding: 2, 3, 4, 5, 6 must be sent as 02-03 04:05:06. The end
         // time has two digits throughout.
         f.start_time = {2024, 2, 3, 4, 5, 6};
         f.end_time = {2024, 12, 31, 23, 59, 58};
         f.file_type = 7;
         f.filesize = 1234;
         strcpy(f.filename, "f1.mp4");
         reply_to("start_archive_by_file", R"({"ret":0,"uuid":"u3"})");
         EXPECT_EQ(client_sdk_start_record_archive_by_file(login, 5, "u3", "dv", 9, &f, "url", "cs", "ip", 80), 1);
       },
       T13 "{" T13 "\"cmd\":\"start_archive_by_file\"," T13 "\"param\":{" T13 "\"uuid\":\"u3\"," T13
           "\"url\":\"url\"," T13 "\"type\":5," T13 "\"devid\":\"dv\"," T13 "\"ch\":9," T13 "\"file_type\":7," T13
           "\"filename\":\"f1.mp4\"," T13 "\"starttime\":\"2024-02-03 04:05:06\"," T13
           "\"endtime\":\"2024-12-31 23:59:58\"," T13 "\"filesize\":1234, " T13 "\"client_sup_id\":\"cs\"," T13
           "\"client_sup_ip\":\"ip\"," T13 "\"client_sup_port\":80" T13 "}" T13 "}"},
      {"stop_archive",
       [&]() {
         reply_to("stop_archive", R"({"ret":0,"uuid":"u4"})");
         EXPECT_EQ(client_sdk_stop_record_archive(login, "u4"), 1);
       },
       T11 "{" T11 "\"cmd\":\"stop_archive\"," T11 "\"param\":{" T11 "\"uuid\":\"u4\"" T11 "}" T11 "}"},
      {"delete_archive_file",
       [&]() {
         reply_to("delete_archive_file", R"({"ret":0})");
         // Angle brackets pass through unchanged in JSON, whereas find_file turns them into
         // entities. The type 3 is sent as a string.
         EXPECT_EQ(client_sdk_delete_record_archive(login, 3, "a<b>.mp4"), 1);
       },
       "{\"cmd\":\"delete_archive_file\",\"param\":{\"type\":\"3\",\"filename\":\"a<b>.mp4\"}}"},
      {"get_next_archive",
       [&]() {
         // The four bytes read as 42 in little-endian order, and this is the find_fd that both
         // archive commands must carry. The length is given because the literal contains zeros.
         sim.set_accept_data([](int, int) { return std::string("\x2a\0\0\0", 4); });
         archive = client_sdk_start_get_record_archive("dev1", "sup1", "dsup1", "127.0.0.1", sim.port());
         ASSERT_NE(archive, -1);
         // One entry is 384 bytes, so this reply fills the single slot asked for and the call
         // returns 1.
         reply_to("get_next_archive", std::string(384, 'e'));
         char entry[384];
         int n = 1;
         EXPECT_EQ(client_sdk_get_next_record_archive(archive, &n, entry), 1);
       },
       "{\"cmd\":\"get_next_archive\",\"param\":{\"count\":1,\"find_fd\":42}}"},
      {"stop_record_archive", [&]() { EXPECT_EQ(client_sdk_stop_get_record_archive(archive), 1); },
       "{\"cmd\":\"stop_record_archive\",\"param\":{\"find_fd\":42}}"},
  };
  for (const Golden &g : rows) {
    SCOPED_TRACE(g.what);
    // The count is taken before the action so that the wait below sees only this row's commands.
    size_t before = sim.commands().size();
    g.act();
    // Commands without a reply may still be on their way.
    EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.commands().size() >= before + g.sends; }, 5000));
    std::string expect = g.text;
    // The expected text is chosen only now because the download id exists only after the order was
    // sent. The row's name decides between the two builders, so renaming nvr_download_record here
    // would select the archive text.
    if (expect.empty()) expect = strcmp(g.what, "nvr_download_record") == 0 ? nvr_order(nvr_id) : archive_v3();
    EXPECT_EQ(last_text(), expect);
  }
  // The loop compares just the last command of each row, so the first of the two close commands is
  // checked here. Its text ends in an explicit zero because the raw received bytes are compared.
  auto closes = received("find_close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].text, std::string("\t\t\t\t\t\t\t\t<?xml version=\"1.0\"?>\n\t\t\t\t\t\t\t\t<command "
                                        "name=\"find_close\">\n\t\t\t\t\t\t\t\t<session>77</session>\n"
                                        "\t\t\t\t\t\t\t\t</command>") +
                                '\0');
  EXPECT_EQ(closes[0].session, 0u);  // sent without a reply wanted
}

// The time-scale query travels behind start_send_buf: the template is the
// request body after the transfer command's zero.
TEST_F(GoldenText, TimeScaleTextIsTheTransferBody) {
  // The reply is JSON, a zero, then the data. Adding '\0' as a character appends it, where a "\0"
  // literal would append nothing.
  reply_to("start_send_buf", std::string("{\"ret\":3}") + '\0' + "abc");
  vod_time a{2024, 1, 2, 3, 4, 5}, b{2024, 1, 3, 0, 0, 0};
  char *out = nullptr;
  int len = 0;
  ASSERT_EQ(client_sdk_get_record_type_and_time_scale_ex2(login, "h<1>", 3, 2, 1, &a, &b, 40, &out, &len), 1);
  // The result is measured by len and need not end in a zero, so the string is built from pointer
  // and length.
  EXPECT_EQ(std::string(out, size_t(len)), "abc");
  // A char ** does not convert to void **, so the pointer is copied into a void * first. The
  // buffer belongs to the library and has to go back through its own release call.
  void *p = out;
  client_sdk_free_inner_buf(&p);
  auto cmds = received("start_send_buf");
  ASSERT_EQ(cmds.size(), 1u);
  // The 40 passed to the call appears as the module of the transfer command, not in the query
  // itself.
  std::string head = "{\"cmd\":\"start_send_buf\",\"param\":{\"module\":40,\"size\":";
  std::string body = T13S2
      "{" T13S2 "\"cmd\":\"get_record_type_and_time_scale\"," T13S2 "\"param\":{" T13S2 "\"host_id\":\"h<1>\"," T13S2
      "\"ch\":3," T13S2 "\"start_time\":\"2024-01-02 03:04:05\"," T13S2 "\"stop_time\":\"2024-01-03 00:00:00\"," T13S2
      "\"data_type\":2," T13S2 "\"findfile_location\":1" T13S2 "}" T13S2 "}";
  // The announced size includes the body's terminating zero, hence the + 1. The whole transfer is
  // the head, a zero, the body and another zero; std::string compares by length, so both zeros are
  // checked too.
  std::string expect = head + std::to_string(body.size() + 1) + ",\"ret_size\":5242880}}" + '\0' + body + '\0';
  EXPECT_EQ(cmds[0].text, expect);
}

}  // namespace
