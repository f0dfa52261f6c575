// Device command texts byte for byte: every export's text, destination
// module, session and reply flag against texts written out by hand.
#include <string.h>

#include <functional>

#include "vs_fixture.h"

namespace {

// The bytes on the wire: the text and its terminating zero.
#define WIRE(lit) std::string(lit, sizeof(lit))

// Month to second are all different, so two swapped fields would show in the text. Single digits
// also pin that numbers are written without padding: month 1 gives "1", not "01".
const vod_time k_from = {2026, 1, 2, 3, 4, 5};
// Differs from k_from in every field but the year, so a start time written in place of the end
// time shows.
const vod_time k_to = {2026, 12, 31, 23, 59, 58};
// Covers the leading zero and the letter digits: the text must read 01ABFF, in capitals and with
// no separators.
const uint8_t k_serial[] = {0x01, 0xAB, 0xFF};
// Tells hex from decimal: 0x10 must be sent as 10, not as 16.
const uint8_t k_serial_one[] = {0x10};

// The three ways a command goes out, as they show on the wire. A told command has no session and
// asks for no reply; asked_unawaited asks for a reply but carries session 0, as the caller does
// not wait; waited asks for one and carries a session that is not zero.
enum Transport { told, asked_unawaited, waited };

// One export with fixed arguments and all that the simulator should see of it. A new export needs
// a row here, as nothing else in the test finds exports by itself.
struct GoldenRow {
  const char *what;
  // Run later by the test with the fixture's login, not while the table is being built.
  std::function<int(handle_qk)> call;
  // What the export returns when the device answers ok. That is 1 except for
  // vca_pic_stream_enable, which gives 0 for success.
  int result;
  // Module 1 for the video server commands; the two customer text commands go to 128, the login's
  // module.
  int module;
  // Checked through two fields of the received command, its session and its reply flag.
  Transport transport;
  // Includes the terminating zero, which is why the rows use WIRE: it passes sizeof as the length,
  // so a literal of two characters gives a string of three bytes. Built from the literal alone,
  // the string would stop before the zero.
  std::string wire;
};

// Takes outputs that these rows do not look at. One variable serves several outputs of the same
// call, so its value afterwards means nothing. It lives outside the function so that lambdas
// without captures can pass its address.
int ignore_int;

// Builds the whole table at once. The lambdas run only after this function has returned, so each
// buffer they write to must be static; a plain local would be gone by then. It also lets them name
// the buffers without capturing them. The rows go from told through asked_unawaited to waited, but
// each stands alone and may be moved.
std::vector<GoldenRow> golden_rows() {
  static client_vs_channel_names names;
  // Used both ways round by its row: it hands in the device id, and it has the full size that
  // dev_query may look through for the terminating zero.
  static char query[CLIENT_VS_QUERY_LEN];
  static char channel_id[CLIENT_VS_PIP_CHANNEL_ID_LEN];
  // Its row passes sizeof of this array as the size, so the two stay in step if the length
  // changes.
  static char serial[32];
  static uint8_t outs[CLIENT_VS_ALARM_OUTS];
  // The expected texts are written out rather than built by a helper, so a mistake in shared
  // formatting code cannot hide on both sides. The indentation differs from command to command,
  // runs before each line, and is part of what is compared. The last line has no newline after it.
  // Names are kept as sent, such as rec_postion, or "format" for formatdisk; correcting the
  // spelling here would break the match.
  return {
      {"make_key_frame", [](handle_qk l) { return client_sdk_make_key_frame(l, 2); }, 1, 1, told,
       WIRE("\t\t\t\t\t\t\t\t\t<?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t<command name=\"make_key_frame\">\n"
            "\t\t\t\t\t\t\t\t\t<ch>2</ch>\n"
            "\t\t\t\t\t\t\t\t\t</command>")},
      {"make_key_frame_sub", [](handle_qk l) { return client_sdk_make_key_frame_sub(l, 3); }, 1, 1, told,
       WIRE("\t\t\t\t\t\t\t\t\t\t<?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t\t<command name=\"make_key_frame_sub\">\n"
            "\t\t\t\t\t\t\t\t\t\t<ch>3</ch>\n"
            "\t\t\t\t\t\t\t\t\t\t</command>")},
      {"alarm_clear", [](handle_qk l) { return client_sdk_alarm_clear(l, 4, 7); }, 1, 1, told,
       WIRE("\t\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t <command name=\"alarm_clear\">\n"
            "\t\t\t\t\t\t\t\t <ch>4</ch>\n"
            "\t\t\t\t\t\t\t\t <type>7</type>\n"
            "\t\t\t\t\t\t\t\t </command>")},
      {"serial_send_ex", [](handle_qk l) { return client_sdk_serial_send_ex(l, 1, 2, k_serial, 3); }, 1, 1, told,
       WIRE("\t\t\t\t\t\t\t\t\t  <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t  <command name=\"send_serial_data\">\n"
            "\t\t\t\t\t\t\t\t\t  <ch>1</ch>\n"
            "\t\t\t\t\t\t\t\t\t  <port>2</port>\n"
            "\t\t\t\t\t\t\t\t\t  <data>01ABFF</data>\n"
            "\t\t\t\t\t\t\t\t\t  </command>")},
      {"serial_send", [](handle_qk l) { return client_sdk_serial_send(l, 5, k_serial_one, 1); }, 1, 1, told,
       WIRE("\t\t\t\t\t\t\t\t\t  <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t  <command name=\"send_serial_data\">\n"
            "\t\t\t\t\t\t\t\t\t  <ch>-1</ch>\n"
            "\t\t\t\t\t\t\t\t\t  <port>5</port>\n"
            "\t\t\t\t\t\t\t\t\t  <data>10</data>\n"
            "\t\t\t\t\t\t\t\t\t  </command>")},
      {"hardplay_clear_connect", [](handle_qk l) { return client_sdk_hardplay_clear_connect(l); }, 1, 1, told,
       WIRE("\t\t\t\t\t\t\t<?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t<command name=\"clear_connect\">\n"
            "\t\t\t\t\t\t\t</command>")},
      {"subscribe_alarm",
       [](handle_qk l) { return client_sdk_subscribe_alarm(l, "host-9", "all", 1, 5, &k_from, &k_to); }, 1, 1,
       asked_unawaited,
       WIRE("\t\t\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t <command name=\"subscribe_alarm\">\n"
            "\t\t\t\t\t\t\t\t\t <host_id>host-9</host_id>\n"
            "\t\t\t\t\t\t\t\t\t <start_priority>1</start_priority>\n"
            "\t\t\t\t\t\t\t\t\t <end_priority>5</end_priority>\n"
            "\t\t\t\t\t\t\t\t\t <alarm_method>all</alarm_method>\n"
            "\t\t\t\t\t\t\t\t\t <start_time>\n"
            "\t\t\t\t\t\t\t\t\t <year>2026</year>\n"
            "\t\t\t\t\t\t\t\t\t <month>1</month>\n"
            "\t\t\t\t\t\t\t\t\t <day>2</day>\n"
            "\t\t\t\t\t\t\t\t\t <hour>3</hour>\n"
            "\t\t\t\t\t\t\t\t\t <minute>4</minute>\n"
            "\t\t\t\t\t\t\t\t\t <second>5</second>\n"
            "\t\t\t\t\t\t\t\t\t </start_time>\n"
            "\t\t\t\t\t\t\t\t\t <end_time>\n"
            "\t\t\t\t\t\t\t\t\t <year>2026</year>\n"
            "\t\t\t\t\t\t\t\t\t <month>12</month>\n"
            "\t\t\t\t\t\t\t\t\t <day>31</day>\n"
            "\t\t\t\t\t\t\t\t\t <hour>23</hour>\n"
            "\t\t\t\t\t\t\t\t\t <minute>59</minute>\n"
            "\t\t\t\t\t\t\t\t\t <second>58</second>\n"
            "\t\t\t\t\t\t\t\t\t </end_time>\n"
            "\t\t\t\t\t\t\t\t\t </command>")},
      {"set_guard 1", [](handle_qk l) { return client_sdk_set_guard(l, 6, 1); }, 1, 1, asked_unawaited,
       WIRE("\t\t\t\t\t\t\t\t<?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t<command name=\"set_guard\">\n"
            "\t\t\t\t\t\t\t\t<ch>6</ch>\n"
            "\t\t\t\t\t\t\t\t</command>")},
      {"set_guard 2 resets", [](handle_qk l) { return client_sdk_set_guard(l, 6, 2); }, 1, 1, asked_unawaited,
       WIRE("\t\t\t\t\t\t\t\t<?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t<command name=\"reset_guard\">\n"
            "\t\t\t\t\t\t\t\t<ch>6</ch>\n"
            "\t\t\t\t\t\t\t\t</command>")},
      {"subscribe_dev_dir, markup in the host id",
       [](handle_qk l) { return client_sdk_subscribe_dev_dir(l, "a&b<c>", &k_from, &k_to); }, 1, 1, asked_unawaited,
       WIRE("\t\t\t\t\t\t\t\t\t   <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t   <command name=\"subscribe_dev_dir\">\n"
            "\t\t\t\t\t\t\t\t\t   <host_id>a&amp;b&lt;c&gt;</host_id>\n"
            "\t\t\t\t\t\t\t\t\t   <start_time>\n"
            "\t\t\t\t\t\t\t\t\t   <year>2026</year>\n"
            "\t\t\t\t\t\t\t\t\t   <month>1</month>\n"
            "\t\t\t\t\t\t\t\t\t   <day>2</day>\n"
            "\t\t\t\t\t\t\t\t\t   <hour>3</hour>\n"
            "\t\t\t\t\t\t\t\t\t   <minute>4</minute>\n"
            "\t\t\t\t\t\t\t\t\t   <second>5</second>\n"
            "\t\t\t\t\t\t\t\t\t   </start_time>\n"
            "\t\t\t\t\t\t\t\t\t   <end_time>\n"
            "\t\t\t\t\t\t\t\t\t   <year>2026</year>\n"
            "\t\t\t\t\t\t\t\t\t   <month>12</month>\n"
            "\t\t\t\t\t\t\t\t\t   <day>31</day>\n"
            "\t\t\t\t\t\t\t\t\t   <hour>23</hour>\n"
            "\t\t\t\t\t\t\t\t\t   <minute>59</minute>\n"
            "\t\t\t\t\t\t\t\t\t   <second>58</second>\n"
            "\t\t\t\t\t\t\t\t\t   </end_time>\n"
            "\t\t\t\t\t\t\t\t\t   </command>")},
      {"dev_is_online", [](handle_qk l) { return client_sdk_dev_is_online(l); }, 1, 1, waited,
       WIRE("\t\t\t\t\t\t\t\t   <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t   <command name=\"dev_is_online\">\n"
            "\t\t\t\t\t\t\t\t   </command>")},
      {"set_pip", [](handle_qk l) { return client_sdk_set_pip(l, 3, 4, 1, "cam01", 2, 1); }, 1, 1, waited,
       WIRE("\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t <command name=\"set_pip\">\n"
            "\t\t\t\t\t\t\t <ch>3</ch>\n"
            "\t\t\t\t\t\t\t <pic_num>4</pic_num>\n"
            "\t\t\t\t\t\t\t <rec_postion>1</rec_postion>\n"
            "\t\t\t\t\t\t\t <channel_id>cam01</channel_id>\n"
            "\t\t\t\t\t\t\t <size>2</size>\n"
            "\t\t\t\t\t\t\t <enable>1</enable>\n"
            "\t\t\t\t\t\t\t </command>")},
      {"set_pip_ex", [](handle_qk l) { return client_sdk_set_pip_ex(l, 3, 4, 1, "cam01", 2, 1, 7); }, 1, 1, waited,
       WIRE("\t\t\t\t\t\t\t\t<?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t<command name=\"set_pip_ex\">\n"
            "\t\t\t\t\t\t\t\t<ch>3</ch>\n"
            "\t\t\t\t\t\t\t\t<pic_num>4</pic_num>\n"
            "\t\t\t\t\t\t\t\t<rec_postion>1</rec_postion>\n"
            "\t\t\t\t\t\t\t\t<channel_id>cam01</channel_id>\n"
            "\t\t\t\t\t\t\t\t<size>2</size>\n"
            "\t\t\t\t\t\t\t\t<enable>1</enable>\n"
            "\t\t\t\t\t\t\t\t<vodevid>7</vodevid>\n"
            "\t\t\t\t\t\t\t\t</command>")},
      {"close_format_handle", [](handle_qk l) { return client_sdk_close_format_handle(l, 11); }, 1, 1, waited,
       WIRE("\t\t\t\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t\t <command name=\"close_format_handle\">\n"
            "\t\t\t\t\t\t\t\t\t\t <format_handle>11</format_handle>\n"
            "\t\t\t\t\t\t\t\t\t\t </command>")},
      {"reboot", [](handle_qk l) { return client_sdk_reboot(l); }, 1, 1, waited,
       WIRE("\t\t\t\t\t\t\t<?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t<command name=\"reboot\">\n"
            "\t\t\t\t\t\t\t</command>")},
      {"shutdown", [](handle_qk l) { return client_sdk_shutdown(l); }, 1, 1, waited,
       WIRE("\t\t\t\t\t\t\t  <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t  <command name=\"shutdown\">\n"
            "\t\t\t\t\t\t\t  </command>")},
      {"snapshot", [](handle_qk l) { return client_sdk_snapshot(l, 2, 100); }, 1, 1, waited,
       WIRE("\t\t\t\t\t\t\t  <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t  <command name=\"snapshot\">\n"
            "\t\t\t\t\t\t\t  <ch>2</ch>\n"
            "\t\t\t\t\t\t\t  <quality>100</quality>\n"
            "\t\t\t\t\t\t\t  </command>")},
      {"start_remote_record", [](handle_qk l) { return client_sdk_start_remote_record(l, 2, 3, 0); }, 1, 1, waited,
       WIRE("\t\t\t\t\t\t\t\t   <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t   <command name=\"remote_record\">\n"
            "\t\t\t\t\t\t\t\t   <ch>2</ch>\n"
            "\t\t\t\t\t\t\t\t   <type>3</type>\n"
            "\t\t\t\t\t\t\t\t   <action>0</action>\n"
            "\t\t\t\t\t\t\t\t   </command>")},
      {"set_code_format", [](handle_qk l) { return client_sdk_set_code_format(l, 2, 1, 3); }, 1, 1, waited,
       WIRE("\t\t\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t <command name=\"set_code_format\">\n"
            "\t\t\t\t\t\t\t\t\t <ch>2</ch>\n"
            "\t\t\t\t\t\t\t\t\t <enctype>3</enctype>\n"
            "\t\t\t\t\t\t\t\t\t <data_type>1</data_type>\n"
            "\t\t\t\t\t\t\t\t\t </command>")},
      {"set_dev_time", [](handle_qk l) { return client_sdk_set_dev_time(l, 2026, 12, 13, 8, 5, 9); }, 1, 1, waited,
       WIRE("\t\t\t\t\t\t\t\t  <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t  <command name=\"set_dev_time\">\n"
            "\t\t\t\t\t\t\t\t  <year>2026</year>\n"
            "\t\t\t\t\t\t\t\t  <month>12</month>\n"
            "\t\t\t\t\t\t\t\t  <day>13</day>\n"
            "\t\t\t\t\t\t\t\t  <hour>8</hour>\n"
            "\t\t\t\t\t\t\t\t  <minute>5</minute>\n"
            "\t\t\t\t\t\t\t\t  <second>9</second>\n"
            "\t\t\t\t\t\t\t\t  </command>")},
      {"set_alarm_out", [](handle_qk l) { return client_sdk_set_alarm_out(l, 3, 1); }, 1, 1, waited,
       WIRE("\t\t\t\t\t\t\t\t   <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t   <command name=\"set_alarm_out\">\n"
            "\t\t\t\t\t\t\t\t   <port>3</port>\n"
            "\t\t\t\t\t\t\t\t   <status>1</status>\n"
            "\t\t\t\t\t\t\t\t   </command>")},
      {"get_all_channel_name", [](handle_qk l) { return client_sdk_get_all_channel_name(l, &names); }, 1, 1, waited,
       WIRE("\t\t\t\t\t\t\t\t\t\t  <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t\t  <command name=\"get_all_channel_name\">\n"
            "\t\t\t\t\t\t\t\t\t\t  </command>")},
      {"dev_query",
       [](handle_qk l) {
         // Written inside the call and not at table setup, so the id is in place right before it
         // is read, whatever the buffer held earlier.
         strcpy(query, "dev-7");
         return client_sdk_dev_query(l, 4, query);
       },
       1, 1, waited,
       WIRE("\t\t\t\t\t\t\t   <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t   <command name=\"dev_query\">\n"
            "\t\t\t\t\t\t\t   <type>4</type>\n"
            "\t\t\t\t\t\t\t   <dev_id>dev-7</dev_id>\n"
            "\t\t\t\t\t\t\t   </command>")},
      {"vca_pic_stream_enable gives 0 for success", [](handle_qk l) { return client_sdk_vca_pic_stream_enable(l, 1); },
       0, 1, waited,
       WIRE("\t\t\t\t\t\t\t\t\t\t   <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t\t   <command name=\"vca_pic_stream_enable\">\n"
            "\t\t\t\t\t\t\t\t\t\t   <enable>1</enable>\n"
            "\t\t\t\t\t\t\t\t\t\t   </command>")},
      {"formatdisk", [](handle_qk l) { return client_sdk_formatdisk(l, &ignore_int); }, 1, 1, waited,
       WIRE("\t\t\t\t\t\t\t\t <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t <command name=\"format\">\n"
            "\t\t\t\t\t\t\t\t <disknumber>255</disknumber>\n"
            "\t\t\t\t\t\t\t\t </command>")},
      {"get_format_pos",
       [](handle_qk l) { return client_sdk_get_format_pos(l, 11, &ignore_int, &ignore_int, &ignore_int); }, 1, 1,
       waited,
       WIRE("\t\t\t\t\t\t\t\t\t<?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t<command name=\"get_format_pos\">\n"
            "\t\t\t\t\t\t\t\t\t<format_handle>11</format_handle>\n"
            "\t\t\t\t\t\t\t\t\t</command>")},
      {"get_pip_ex sends the caller's vo_dev_id",
       [](handle_qk l) {
         // A local is enough here, because the call waits for its reply before it returns. The
         // value matters on the way in: 5 has to appear as the vodevid.
         int vo = 5;
         // Sends the same command as get_pip in the next row; the only difference on the wire is
         // vodevid, which get_pip fills with -1 as its caller has none to give.
         return client_sdk_get_pip_ex(l, 3, &ignore_int, &ignore_int, channel_id, &ignore_int, &vo);
       },
       1, 1, waited,
       WIRE("\t\t\t\t\t\t\t\t<?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t<command name=\"get_pip_ex\">\n"
            "\t\t\t\t\t\t\t\t<ch>3</ch>\n"
            "\t\t\t\t\t\t\t\t<vodevid>5</vodevid>\n"
            "\t\t\t\t\t\t\t\t</command>")},
      {"get_pip sends vodevid -1",
       [](handle_qk l) { return client_sdk_get_pip(l, 3, &ignore_int, &ignore_int, channel_id, &ignore_int); }, 1, 1,
       waited,
       WIRE("\t\t\t\t\t\t\t\t<?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t<command name=\"get_pip_ex\">\n"
            "\t\t\t\t\t\t\t\t<ch>3</ch>\n"
            "\t\t\t\t\t\t\t\t<vodevid>-1</vodevid>\n"
            "\t\t\t\t\t\t\t\t</command>")},
      {"get_code_format", [](handle_qk l) { return client_sdk_get_code_format(l, 2, 1, &ignore_int); }, 1, 1, waited,
       WIRE("\t\t\t\t\t\t\t\t\t  <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t  <command name=\"get_code_format\">\n"
            "\t\t\t\t\t\t\t\t\t  <ch>2</ch>\n"
            "\t\t\t\t\t\t\t\t\t  <data_type>1</data_type>\n"
            "\t\t\t\t\t\t\t\t\t  </command>")},
      {"get_dev_serial_no", [](handle_qk l) { return client_sdk_get_dev_serial_no(l, serial, sizeof serial); }, 1, 1,
       waited,
       WIRE("\t\t\t\t\t\t\t\t\t   <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t   <command name=\"get_dev_serial_no\">\n"
            "\t\t\t\t\t\t\t\t\t   </command>")},
      {"get_alarm_out", [](handle_qk l) { return client_sdk_get_alarm_out(l, outs); }, 1, 1, waited,
       WIRE("\t\t\t\t\t\t\t\t   <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t   <command name=\"get_alarm_out\">\n"
            "\t\t\t\t\t\t\t\t   </command>")},
      {"set_customer_text goes to the login's module, markup escaped",
       [](handle_qk l) { return client_sdk_set_customer_text(l, 1, 0, 10, 20, "Gate <A> & B", 1); }, 1, 128, waited,
       WIRE("\t\t\t\t\t\t\t\t\t   <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t   <command name=\"set_customer_text\">\n"
            "\t\t\t\t\t\t\t\t\t   <ch>1</ch>\n"
            "\t\t\t\t\t\t\t\t\t   <data_type>0</data_type>\n"
            "\t\t\t\t\t\t\t\t\t   <content>Gate &lt;A&gt; &amp; B</content>\n"
            "\t\t\t\t\t\t\t\t\t   <x>10</x>\n"
            "\t\t\t\t\t\t\t\t\t   <y>20</y>\n"
            "\t\t\t\t\t\t\t\t\t   <store>1</store>\n"
            "\t\t\t\t\t\t\t\t\t   </command>")},
      {"set_customer_text_ex",
       [](handle_qk l) { return client_sdk_set_customer_text_ex(l, 1, 0, 10, 20, "Gate A", 1, 30); }, 1, 128, waited,
       WIRE("\t\t\t\t\t\t\t\t\t\t  <?xml version=\"1.0\"?>\n"
            "\t\t\t\t\t\t\t\t\t\t  <command name=\"set_customer_text_ex\">\n"
            "\t\t\t\t\t\t\t\t\t\t  <ch>1</ch>\n"
            "\t\t\t\t\t\t\t\t\t\t  <data_type>0</data_type>\n"
            "\t\t\t\t\t\t\t\t\t\t  <content>Gate A</content>\n"
            "\t\t\t\t\t\t\t\t\t\t  <x>10</x>\n"
            "\t\t\t\t\t\t\t\t\t\t  <y>20</y>\n"
            "\t\t\t\t\t\t\t\t\t\t  <store>1</store>\n"
            "\t\t\t\t\t\t\t\t\t\t  <time_out>30</time_out>\n"
            "\t\t\t\t\t\t\t\t\t\t  </command>")},
  };
}

using Golden = VsDevice;

// Runs the rows one after another on a single login. The fixture's responders answer each command
// with "ok" under its own name, except that set_customer_text_ex is answered as set_customer_text.
// Its fixed children give the reading calls something to parse, so the waited rows return success
// without a script of their own.
TEST_F(Golden, EveryExportSendsItsTextToItsModule) {
  // The table is a temporary, but the range loop keeps it alive to its end, so the references to
  // its rows stay good.
  for (const GoldenRow &row : golden_rows()) {
    SCOPED_TRACE(row.what);
    // Earlier rows are still in the simulator's list, so the row's own command is found by
    // counting on from here.
    size_t before = sim.commands().size();
    // For told and asked_unawaited rows this returns without waiting for the device, so a result
    // of 1 does not yet mean that the command has arrived.
    EXPECT_EQ(row.call(login), row.result);
    // Needed for the rows that do not wait for a reply; without it the list could be read before
    // the command is in it. It stops the test on failure, since the checks below would otherwise
    // look at an earlier row's command.
    ASSERT_TRUE(wait_commands(before + 1));
    auto cmds = sim.commands();
    // The wait above accepts more than one new command; this does not, so an export that sends
    // twice fails here.
    ASSERT_EQ(cmds.size(), before + 1);
    // Refers into cmds, which is why the list is held in a local for the length of the row.
    const zovsim::SimCommand &c = cmds.back();
    EXPECT_EQ(c.module_d, row.module);
    // Holds in both directions: a waited command must have a session, and the other two kinds must
    // not have one.
    EXPECT_EQ(c.session != 0, row.transport == waited);
    // Together with the session this tells all three kinds apart: asked_unawaited is the one with
    // the flag set and session 0.
    EXPECT_EQ(c.need_return, row.transport != told);
    // Compares length as well as bytes, so a missing or doubled terminating zero fails too.
    EXPECT_EQ(c.text, row.wire);
    // These texts are all short, so each must arrive in one piece.
    EXPECT_EQ(c.fragments, 1);
    // Nothing may travel beside the text.
    EXPECT_TRUE(c.extra.empty());
  }
}

}  // namespace
