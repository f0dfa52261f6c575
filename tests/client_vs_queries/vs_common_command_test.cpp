// The common commands and batch parameters: their XML texts, the common
// reply form with its checks, and the batch reply handed back unread.
#include <string.h>

#include "client_internal.h"
#include "vs_queries_fixture.h"

namespace {

// Wraps the children in a root element carrying a name attribute. The defaults give the form the
// calls accept; rows below swap in "command_return" as root or "other" as name, and either one
// turns a good answer into QK_ERROR_PARSE.
std::string common_reply(const std::string &children, const char *root = "command", const char *name = "command") {
  return std::string("<?xml version=\"1.0\"?>\n<") + root + " name=\"" + name + "\">" + children + "</" + root + ">";
}

// Both pieces leave out out_buffer, so a row can append one, or append a second, conflicting
// element. The type 5 has to match the command number passed by the calls below, or the reply is
// refused with QK_ERROR_REPLY.
const char k_set_ok[] = "<function>set_common_command</function><command_type>5</command_type><result>ok</result>";
const char k_get_ok[] = "<function>get_common_command</function><command_type>5</command_type><result>ok</result>";

TEST_F(VsQueries, CommonCommandTextCarriesTheCountedBytesEscaped) {
  dev.on_own("", common_reply(std::string(k_get_ok) + "<out_buffer>x</out_buffer>"));
  // Left unfilled on purpose of the last check: with a one-character reply, out[7] is zero only if
  // the call clears the rest of the buffer.
  char out[8];
  // Only in_buf_size bytes of the caller's buffer are taken.
  ASSERT_EQ(client_sdk_get_common_command(login, 5, "a<b&c>dTAIL", 7, out, sizeof out), 1);
  EXPECT_EQ(last().module_d, MODULE_VS);
  EXPECT_NE(last().session, 0u);
  // WIRE takes sizeof of the literal, so the expected text includes the closing NUL. The size
  // element gives the 7 bytes of a<b&c>d as the caller counted them, not the longer escaped form.
  EXPECT_EQ(last().text, WIRE("<?xml version=\"1.0\"?>\n"
                              "<command name=\"command\">\n"
                              "<function>get_common_command</function>\n"
                              "<command>5</command>\n"
                              "<in_buffer>a&lt;b&amp;c&gt;d</in_buffer>\n"
                              "<in_buffer_size>7</in_buffer_size>\n"
                              "</command>"));
  EXPECT_STREQ(out, "x");
  EXPECT_EQ(out[7], '\0');  // zero-filled to the end
}

TEST_F(VsQueries, CommonCommandReplies) {
  // Set as the last error before each call. Rows that succeed expect to find it again, which shows
  // that success leaves the error code alone.
  const int untouched = 0x5A5A;
  // The receiving buffer holds 8 bytes, terminator included: 7 characters fit, while 8 give
  // QK_ERROR_BUF_SMALL with nothing copied.
  std::string out8(8, 'o'), out7(7, 'o');
  struct Row {
    const char *what;
    bool get;
    // Tells whether a set call passes a buffer. With one, a reply lacking out_buffer is refused;
    // without one, the same reply succeeds. A get needs the element in either case.
    bool with_out;
    std::string reply;
    int result;
    int code;
    std::string out;  // "keep" when untouched
  } rows[] = {
      {"get without out_buffer", true, true, common_reply(k_get_ok), 0, QK_ERROR_REPLY, "keep"},
      {"set without out_buf or out_buffer", false, false, common_reply(k_set_ok), 1, untouched, "keep"},
      {"set with out_buf lacks out_buffer", false, true, common_reply(k_set_ok), 0, QK_ERROR_REPLY, "keep"},
      {"get complete", true, true, common_reply(std::string(k_get_ok) + "<out_buffer>v</out_buffer>"), 1, untouched,
       "v"},
      {"out_buffer of 7 fits", true, true,
       common_reply(std::string(k_get_ok) + "<out_buffer>" + out7 + "</out_buffer>"), 1, untouched, out7},
      {"out_buffer of 8 does not", true, true,
       common_reply(std::string(k_get_ok) + "<out_buffer>" + out8 + "</out_buffer>"), 0, QK_ERROR_BUF_SMALL, "keep"},
      {"set with an empty out_buffer", false, true, common_reply(std::string(k_set_ok) + "<out_buffer></out_buffer>"),
       1, untouched, "keep"},
      {"another function", true, true,
       common_reply("<function>set_common_command</function><command_type>5</command_type><result>ok</result>"
                    "<out_buffer>v</out_buffer>"),
       0, QK_ERROR_REPLY, "keep"},
      {"another command type", false, false,
       common_reply("<function>set_common_command</function><command_type>6</command_type><result>ok</result>"), 0,
       QK_ERROR_REPLY, "keep"},
      {"result not ok", false, false,
       common_reply("<function>set_common_command</function><command_type>5</command_type><result>no</result>"), 0,
       QK_ERROR_REPLY, "keep"},
      // A reply that says one thing twice and differently is no answer.
      {"result ok, then not", false, false, common_reply(std::string(k_set_ok) + "<result>no</result>"), 0,
       QK_ERROR_REPLY, "keep"},
      {"result not ok, then ok", false, false,
       common_reply("<function>set_common_command</function><command_type>5</command_type><result>no</result>"
                    "<result>ok</result>"),
       0, QK_ERROR_REPLY, "keep"},
      {"two command types", false, false, common_reply(std::string(k_set_ok) + "<command_type>6</command_type>"), 0,
       QK_ERROR_REPLY, "keep"},
      {"two out_buffers", true, true,
       common_reply(std::string(k_get_ok) + "<out_buffer>v</out_buffer><out_buffer>w</out_buffer>"), 0, QK_ERROR_REPLY,
       "keep"},
      {"the same result twice", false, false, common_reply(std::string(k_set_ok) + "<result>ok</result>"), 1, untouched,
       "keep"},
      {"another root", true, true, common_reply(k_get_ok, "command_return"), 0, QK_ERROR_PARSE, "keep"},
      {"another name", true, true, common_reply(k_get_ok, "command", "other"), 0, QK_ERROR_PARSE, "keep"},
      {"not XML", true, true, "{\"ret\":0}", 0, QK_ERROR_PARSE, "keep"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    dev.on_own("", r.reply);
    char out[8];
    // Five bytes take in the terminator, so a refused reply must leave exactly "keep" behind. A
    // set answered by an empty out_buffer succeeds and leaves it too.
    memcpy(out, "keep", 5);
    client_set_error(untouched);
    int got = r.get ? client_sdk_get_common_command(login, 5, "in", 2, out, sizeof out)
                    : client_sdk_set_common_command(login, 5, "in", 2, r.with_out ? out : nullptr, sizeof out);
    EXPECT_EQ(got, r.result);
    EXPECT_EQ(client_sdk_get_last_error(), r.code);
    // strnlen keeps the read within the 8 bytes even if a call left no terminator.
    EXPECT_EQ(std::string(out, strnlen(out, sizeof out)), r.out);
  }
  char out[8];
  // The refusals from here to the next count check happen before anything is sent, so the
  // simulator's command count must not move.
  size_t before = command_count();
  EXPECT_EQ(client_sdk_set_common_command(login, 5, nullptr, 2, out, 8), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(client_sdk_get_common_command(login, 5, "in", 2, nullptr, 8), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(client_sdk_get_common_command(-1, 5, "in", 2, out, 8), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  // Too long an input is refused on the client's side: the error is QK_ERROR_PARSE, yet no command
  // has reached the simulator.
  std::string huge(70000, 'h');
  EXPECT_EQ(client_sdk_set_common_command(login, 5, huge.c_str(), int(huge.size()), nullptr, 0), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARSE);
  EXPECT_EQ(command_count(), before);
  client_sdk_set_conn_time(100);
  // With this script the call ends in QK_ERROR_SEND_CMD, which keeps a failed exchange apart from
  // a reply that was read and refused.
  dev.on_own("", "", -1);
  EXPECT_EQ(client_sdk_set_common_command(login, 5, "in", 2, nullptr, 0), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_SEND_CMD);
  // The wait is set without naming a login, so the short value is raised again rather than left in
  // force.
  client_sdk_set_conn_time(10000);
}

TEST_F(VsQueries, BatchTextAndItsRawReply) {
  batch_info b;
  // Clears the fields and strings that are not set below, so the text depends on nothing left on
  // the stack.
  memset(&b, 0, sizeof b);
  b.channels[0] = 3;
  // A channel of -1 goes out as it stands; the list is bounded by the count and not by the values
  // in it.
  b.channels[1] = -1;
  b.channels[2] = 99;  // past the count: not sent
  b.channel_count = 2;
  // Not sent as 7: the expected text has 1, so a nonzero setting is reduced to a flag.
  b.ntp_set = 7;
  strcpy(b.ntp_svr_ip, "10.0.0.<1>");
  b.ntp_svr_port = 123;
  b.interval = 60;
  b.video_param_set = 0;
  b.video_size = 2;
  b.max_code_rate = 4096;
  b.encode_mode = 1;
  b.stream_type = 5;
  dev.on_own("", "<reply>raw</reply>");
  char buf[64];
  // Goes in as the room in buf and comes back as the length of the reply. Here that is 19, the 18
  // characters and the NUL that WIRE also counts.
  int size = sizeof buf;
  ASSERT_EQ(client_sdk_set_batch_info(login, &b, 5000, buf, &size), 1);
  EXPECT_EQ(std::string(buf, size_t(size)), WIRE("<reply>raw</reply>"));
  EXPECT_EQ(last().text, WIRE("<?xml version=\"1.0\"?>\n"
                              "<command name=\"set_batch_info\">\n"
                              "<ch>{ \"channels\": [ 3, -1 ] }</ch>\n"
                              "<stream_type>5</stream_type>\n"
                              "<ntp_set>1</ntp_set>\n"
                              "<ntp_svr_ip>10.0.0.&lt;1&gt;</ntp_svr_ip>\n"
                              "<ntp_svr_port>123</ntp_svr_port>\n"
                              "<interval>60</interval>\n"
                              "<video_param_set>0</video_param_set>\n"
                              "<video_size>2</video_size>\n"
                              "<max_code_rate>4096</max_code_rate>\n"
                              "<encode_mode>1</encode_mode>\n"
                              "</command>"));
  b.channel_count = 0;
  // The previous call replaced size with the reply's length, so the room has to be stated again
  // before each call that expects a reply.
  size = sizeof buf;
  ASSERT_EQ(client_sdk_set_batch_info(login, &b, 5000, buf, &size), 1);
  // No channels still gives a list, an empty one, instead of dropping the element or failing the
  // call.
  EXPECT_NE(last().text.find("<ch>{ \"channels\": [ ] }</ch>"), std::string::npos);

  size_t before = command_count();
  struct Row {
    int count;
    // One step outside each end of the range: 0 is accepted above, and 640 below gets as far as
    // its reply.
    int code;
  } rows[] = {{-1, QK_ERROR_PARAM}, {641, QK_ERROR_PARAM}};
  for (const Row &r : rows) {
    b.channel_count = r.count;
    EXPECT_EQ(client_sdk_set_batch_info(login, &b, 5000, buf, &size), 0);
    EXPECT_EQ(client_sdk_get_last_error(), r.code);
  }
  EXPECT_EQ(client_sdk_set_batch_info(login, nullptr, 5000, buf, &size), 0);
  // A missing batch_info is reported as QK_ERROR_BAD_HANDLE, unlike a bad count, although the
  // login is good.
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(command_count(), before);
  // A reply longer than the caller's buffer is refused, not cut.
  b.channel_count = 640;
  // Four bytes cannot hold the reply scripted above, so the count of 640 passes its check and the
  // call fails only on the reply.
  size = 4;
  EXPECT_EQ(client_sdk_set_batch_info(login, &b, 5000, buf, &size), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BUF_SMALL);
}

}  // namespace
