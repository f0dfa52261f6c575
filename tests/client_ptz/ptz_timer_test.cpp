// The PTZ timer, pass by pass: the timer's own period is set out of reach
// and the passes are run by hand, so that "the tenth pass" is a count, not
// a time.
#include <string.h>

#include <string>
#include <vector>

#include "ptz_fixture.h"
#include "ptz_internal.h"

namespace {

// The link the sessions' commands went out on, as the sessions know it: only
// its address is compared.
mslink_t *link() {
  static char stands_for_a_link;
  return reinterpret_cast<mslink_t *>(&stands_for_a_link);
}
constexpr handle_qk kOwner = 0x7fff1001;

command_session *sent_session() {
  command_session *s = new_command_session();
  command_session_bind(s, link(), kOwner);
  return s;
}

class PtzTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(client_sdk_startup(), 1);
    client_ptz_set_timer_period(3600 * 1000);
    listen_wide();
    wide_before = wide_recorder().size();
  }
  void TearDown() override {
    // Nothing may stay behind for the next test.
    client_ptz_on_timer(nullptr);
    for (int i = 0; i < 10 && client_ptz_pending_count() > 0; i++) client_ptz_on_timer(nullptr);
    EXPECT_EQ(client_ptz_pending_count(), 0);
    client_ptz_set_timer_period(1000);
  }

  // A session answered with reply (complete) and handed to the timer.
  static command_session *answered(const std::string &reply, handle_qk fd) {
    command_session *s = sent_session();
    EXPECT_EQ(append_command_session(link(), kOwner, command_session_id(s),
                                     reinterpret_cast<const uint8_t *>(reply.data()), int(reply.size()), 1, 0),
              1);
    ptz_pending_add(s, fd);
    return s;
  }

  std::vector<Message> wide_since() {
    std::vector<Message> all = wide_recorder().all();
    return std::vector<Message>(all.begin() + long(wide_before), all.end());
  }

  size_t wide_before = 0;
};

// A live video without a link; the caller stops it with client_realplay_close.
handle_qk new_live() {
  netreal *r = client_realplay_new();
  handle_qk fd = r->head.fd;
  client_obj_release(r);
  return fd;
}

void stop_live(handle_qk fd) {
  netreal *r = client_realplay_from_fd(fd);
  ASSERT_NE(r, nullptr);
  client_realplay_close(r, 0);
  client_obj_release(r);
}

constexpr handle_qk kGone = 0x7fff0001;  // a handle no object has

TEST_F(PtzTimer, TheReplysFirstByteChoosesOneMessage) {
  struct {
    std::string reply;
    int msg;  // -1: none
  } cases[] = {
      {"A", -1},
      {"Anything after A", -1},
      {"", -1},
      {"B", CLIENT_MSG_PTZ_B},
      {std::string("Bx\0y", 4), CLIENT_MSG_PTZ_B},
      {"C", CLIENT_MSG_PTZ_C},
      {"D", CLIENT_MSG_PTZ_D},
      {"E", CLIENT_MSG_PTZ_E},
      {"F", CLIENT_MSG_PTZ_F},
      {"G", CLIENT_MSG_PTZ_G},
      {"H", CLIENT_MSG_PTZ_FAILED},
      {"a", CLIENT_MSG_PTZ_FAILED},
      {std::string("\0A", 2), CLIENT_MSG_PTZ_FAILED},
      {"<?xml version=\"1.0\"?>", CLIENT_MSG_PTZ_FAILED},
  };
  for (auto &c : cases) {
    SCOPED_TRACE("reply \"" + c.reply + "\"");
    size_t before = wide_recorder().size();
    answered(c.reply, kGone);
    ASSERT_EQ(client_ptz_pending_count(), 1);
    client_ptz_on_timer(nullptr);
    EXPECT_EQ(client_ptz_pending_count(), 0);
    client_ptz_on_timer(nullptr);
    std::vector<Message> all = wide_recorder().all();
    std::vector<Message> got(all.begin() + long(before), all.end());
    if (c.msg < 0) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].msg, c.msg);
      EXPECT_EQ(got[0].fd, kGone);
      EXPECT_EQ(got[0].len, 0);
      EXPECT_TRUE(got[0].data.empty());
    }
  }
}

TEST_F(PtzTimer, SilenceIsReportedAtTheTenthPassAnAnswerAtTheNextPass) {
  command_session *late = sent_session();
  ptz_pending_add(sent_session(), kGone);
  ptz_pending_add(late, kGone + 1);
  for (int pass = 1; pass <= 5; pass++) {
    client_ptz_on_timer(nullptr);
    EXPECT_EQ(client_ptz_pending_count(), 2) << "pass " << pass;
  }
  const uint8_t reply[] = {'D'};
  append_command_session(link(), kOwner, command_session_id(late), reply, 1, 1, 0);
  // The answer that came after pass 5 is reported at pass 6, the silent
  // session at pass 10.
  client_ptz_on_timer(nullptr);
  auto got = wide_since();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fd, kGone + 1);
  EXPECT_EQ(got[0].msg, CLIENT_MSG_PTZ_D);
  for (int pass = 7; pass <= 9; pass++) client_ptz_on_timer(nullptr);
  EXPECT_EQ(wide_since().size(), 1u);
  EXPECT_EQ(client_ptz_pending_count(), 1);
  client_ptz_on_timer(nullptr);
  got = wide_since();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].fd, kGone);
  EXPECT_EQ(got[1].msg, CLIENT_MSG_PTZ_FAILED);
  EXPECT_EQ(client_ptz_pending_count(), 0);
  client_ptz_on_timer(nullptr);
  EXPECT_EQ(wide_since().size(), 2u);

  // A session failed by its link (lost before any answer) at the first pass.
  command_session *failed = new_command_session();
  mslink_t *fake_link = reinterpret_cast<mslink_t *>(&failed);
  command_session_bind(failed, fake_link, kOwner);
  ptz_pending_add(failed, kGone);
  command_session_fail_link(fake_link);
  client_ptz_on_timer(nullptr);
  got = wide_since();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].msg, CLIENT_MSG_PTZ_FAILED);
}

// The message goes to the live video's own callback while it lives, and to
// the library-wide ones once it is gone: never through the freed record.
TEST_F(PtzTimer, AStoppedLiveVideosMessageGoesLibraryWide) {
  Recorder own;
  handle_qk fd = new_live();
  ASSERT_EQ(client_sdk_set_mess_callback_ex(fd, Recorder::callback, reinterpret_cast<intptr_t>(&own)), 1);
  answered("B", fd);
  client_ptz_on_timer(nullptr);
  ASSERT_EQ(own.count(CLIENT_MSG_PTZ_B), 1u);
  EXPECT_EQ(own.of(CLIENT_MSG_PTZ_B)[0].fd, fd);
  EXPECT_TRUE(wide_since().empty());

  answered("C", fd);
  stop_live(fd);  // the last reference: freed here
  client_ptz_on_timer(nullptr);
  EXPECT_EQ(own.count(CLIENT_MSG_PTZ_C), 0u);
  auto got = wide_since();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fd, fd);
  EXPECT_EQ(got[0].msg, CLIENT_MSG_PTZ_C);
}

}  // namespace
