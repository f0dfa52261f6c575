// Playback requests as the platform sees them, and the bad arguments that
// never reach it.
#include <string.h>

#include "playback_fixture.h"

namespace {

using PlaybackRequests = PlaybackTest;

// Reads the little-endian word at offset 38 of the request block. A block too short to hold it
// gives 0xDEAD, which none of the tests expect, so the comparison fails instead of reading past
// the end.
uint16_t mode_word(const zovsim::PlaybackLink &l) {
  return l.param.size() >= 40 ? uint16_t(l.param[38] | l.param[39] << 8) : 0xDEAD;
}

// Finds the first attribute of a type, or null. The result points into l, so the link must outlive
// it.
const zovsim::SimAttr *attr(const zovsim::PlaybackLink &l, int type) {
  for (auto &a : l.attrs)
    if (a.type == type) return &a;
  return nullptr;
}

std::vector<int> types(const zovsim::PlaybackLink &l) {
  std::vector<int> out;
  for (auto &a : l.attrs) out.push_back(a.type);
  return out;
}

// Reads a little-endian word; the caller makes sure that four bytes follow at. The top byte is
// widened before the shift because 0x80 or more shifted by 24 does not fit an int.
uint32_t u32(const std::string &s, size_t at) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data()) + at;
  return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
}

TEST_F(PlaybackRequests, FileFunnelCarriesModeWordAndTheAttributesOfItsModule) {
  server->set_answer(zovsim::PlaybackSim::Answer::silent);
  // The attribute list is compared in order, so it pins both which attributes a module gets and
  // their sequence. A start cluster of 5 gives mode 0, so the low half of the value is not what
  // goes out here.
  struct Case {
    const char *name;
    uint32_t startcluster;
    uint8_t module;
    std::vector<int> attrs;
    uint16_t mode;
  } cases[] = {
      {"vod module names the recording's device", 5, 131, {0, 101}, 0},
      {"whole file", 0xFFFFFFFFu, 131, {0, 101}, 0xFFFF},
      {"video server adds data type and location", 5, 1, {101, 102, 105}, 0},
      {"other modules add neither", 5, 136, {101}, 0},
  };
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    file_info f = recording(c.startcluster);
    handle_qk fd = by_file(f, c.module, 0, nullptr, 0, 1, nullptr, 7, 9);
    ASSERT_NE(fd, -1);
    // Links are numbered from 1 and each case opens one playback, so n has to advance exactly once
    // per case.
    auto l = link_of(++n);
    EXPECT_EQ(l.req_type, 0x8001);
    EXPECT_EQ(l.module_s, 130);
    EXPECT_EQ(l.module_d, c.module);
    EXPECT_EQ(l.channel, 3);
    EXPECT_EQ(l.dev_id, "dev-1");
    EXPECT_EQ(l.dev_sup_id, "sup-1");
    EXPECT_EQ(l.param.size(), 300u);
    EXPECT_EQ(mode_word(l), c.mode);
    // The file name starts at offset 40, directly after the mode word.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(l.param.data()) + 40), "rec-0001.dat");
    EXPECT_EQ(types(l), c.attrs);
    if (auto *a = attr(l, 0)) {
      // The length counts four bytes more than the data: "dev-9" with its terminator is 6 bytes of
      // data, and the length is 10.
      EXPECT_EQ(a->len, int(strlen("dev-9")) + 5);
      EXPECT_EQ(a->data, std::string("dev-9", 6));
    }
    // The list check above already fails when an expected attribute is absent, so these guards
    // only skip the ones a module does not get.
    if (auto *a = attr(l, 101)) {
      EXPECT_EQ(a->len, 32);
      // c_str() cuts the text at its terminator; the port follows as a little-endian word at
      // offset 16 of the data.
      EXPECT_EQ(std::string(a->data.c_str()), "127.0.0.1");
      EXPECT_EQ(uint16_t(uint8_t(a->data[16]) | uint8_t(a->data[17]) << 8), sim.port());
    }
    if (auto *a = attr(l, 102)) {
      EXPECT_EQ(a->len, 16);
      // The last two arguments of by_file, 7 and 9, come back as the first bytes of attributes 102
      // and 105.
      EXPECT_EQ(a->data[0], 7);
    }
    if (auto *a = attr(l, 105)) {
      EXPECT_EQ(a->len, 16);
      EXPECT_EQ(a->data[0], 9);
    }
    EXPECT_TRUE(wait_message(fd, 10));
  }
}

TEST_F(PlaybackRequests, RulesAndParameterTextRideInDataAttributes) {
  server->set_answer(zovsim::PlaybackSim::Answer::silent);
  // Nine rules run through each kind three times, and each rule has its own fill letter, so a slot
  // that is shifted or swapped is noticed.
  std::vector<analyze_rule> rules(9);
  for (size_t i = 0; i < rules.size(); i++) {
    rules[i].type = uint32_t(100 + i);
    rules[i].kind = i % 3;  // 0: 60 bytes, 1: none, 2: all 116
    memset(rules[i].data, int(0x41 + i), sizeof rules[i].data);
  }
  file_info f = recording();
  ASSERT_NE(by_file(f, 131, 0, rules.data(), int(rules.size()), 1, "{\"k\":1}"), -1);
  auto l = link_of(1);
  // The rules and the text share attribute type 8. The sub value tells them apart: the rule count,
  // here 9, against 0xFF for the text.
  ASSERT_EQ(types(l), (std::vector<int>{0, 101, 8, 8}));
  const zovsim::SimAttr &r = l.attrs[2];
  EXPECT_EQ(r.sub, 9);
  // 1124 is 4 bytes ahead of the data, 4 for the count and 9 slots of 124.
  EXPECT_EQ(r.len, 1124);
  EXPECT_EQ(u32(r.data, 0), 9u);
  for (size_t i = 0; i < rules.size(); i++) {
    // Slots have a fixed size whatever the kind uses, so rule 2 starts at 4 + 2 * 124 = 252.
    const std::string slot = r.data.substr(4 + i * 124, 124);
    EXPECT_EQ(u32(slot, 0), 100 + i);
    EXPECT_EQ(u32(slot, 4), i % 3);
    size_t used = i % 3 == 0 ? 60 : i % 3 == 2 ? 116 : 0;
    EXPECT_EQ(slot.substr(8, used), std::string(used, char(0x41 + i)));
    // The caller's rule was filled to the end, so zeros here mean the unused part was left out: 56
    // bytes for kind 0, all 116 for kind 1.
    EXPECT_EQ(slot.substr(8 + used), std::string(116 - used, '\0')) << "rule " << i;
  }
  const zovsim::SimAttr &j = l.attrs[3];
  EXPECT_EQ(j.sub, 0xFF);
  EXPECT_EQ(j.len, int(strlen("{\"k\":1}")) + 5);
  EXPECT_EQ(j.data, std::string("{\"k\":1}", 8));
}

TEST_F(PlaybackRequests, TimeFunnelEmptiesTheNameAndSendsTheClusterAsModeWord) {
  server->set_answer(zovsim::PlaybackSim::Answer::silent);
  file_info f = recording(0x12345678);
  analyze_rule rule{};
  rule.kind = 2;
  handle_qk fd =
      client_sdk_playback11_by_time_ex("dev-1", "", "", "client-1", "sup-1", &f, 0, 131, "127.0.0.1",
                                       uint16_t(sim.port()), nullptr, 0, 1, &rule, 1, nullptr, 0, 0, 0, 0, -1, -1);
  ASSERT_NE(fd, -1);
  opened.push_back(fd);
  // The call changes the caller's own record, so f no longer names a file afterwards.
  EXPECT_EQ(f.filename[0], '\0');
  auto l = link_of(1);
  // The low half of 0x12345678 is sent, while the analysis request further down sends the high
  // half.
  EXPECT_EQ(mode_word(l), 0x5678);
  EXPECT_EQ(l.param[40], 0);
  ASSERT_EQ(types(l), (std::vector<int>{0, 101, 8}));
  // A single rule travels with sub 0, not 1. Its length is 4 + 4 + 124 = 132.
  EXPECT_EQ(l.attrs[2].sub, 0);
  EXPECT_EQ(l.attrs[2].len, 132);
}

TEST_F(PlaybackRequests, LoginForwardersTakeTheLoginsRoute) {
  server->set_answer(zovsim::PlaybackSim::Answer::silent);
  handle_qk lfd = client_sdk_login2_by_id("dev-7", "u", "p", "client-7", "sup-7", "127.0.0.1", sim.port(), 132);
  ASSERT_NE(lfd, -1);
  file_info f = recording();
  // Only the login handle and the recording are passed, so the device id seen by the server has to
  // come from the login, dev-7.
  handle_qk a = client_sdk_playback_by_file(lfd, &f, 0);
  ASSERT_NE(a, -1);
  opened.push_back(a);
  vod_time t0{2024, 3, 1, 10, 0, 0}, t1{2024, 3, 1, 11, 0, 0};
  handle_qk b = client_sdk_palyback_by_time(lfd, 4, &t0, &t1, 0);
  ASSERT_NE(b, -1);
  opened.push_back(b);
  // A missing start time is refused even with a valid login. The error code read below belongs to
  // the call after this one, with the bad login handle.
  EXPECT_EQ(client_sdk_palyback_by_time(lfd, 4, nullptr, &t1, 0), -1);
  EXPECT_EQ(client_sdk_playback_by_file(-1, &f, 0), -1);
  EXPECT_EQ(client_sdk_get_last_error(), 0x01000015);
  // The login's request is no playback: the server sees the two playbacks,
  // each on a link of its own, in whatever order their links connected.
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return server->count() >= 2; }, 5000));
  auto links = server->links();
  ASSERT_EQ(links.size(), 2u);
  // Looks a link up by channel, since the arrival order is open. It returns pointers into links,
  // which must stay alive and unchanged while they are used. It works only while the recording's
  // channel differs from 4.
  auto on_channel = [&](int ch) -> const zovsim::PlaybackLink * {
    for (auto &l : links)
      if (l.channel == ch) return &l;
    return nullptr;
  };
  const zovsim::PlaybackLink *by_file_link = on_channel(f.ch), *by_time_link = on_channel(4);
  ASSERT_NE(by_file_link, nullptr);
  ASSERT_NE(by_time_link, nullptr);
  EXPECT_EQ(by_file_link->module_d, 131);
  EXPECT_EQ(by_file_link->dev_id, "dev-7");
  EXPECT_EQ(by_time_link->module_d, 131);
  const zovsim::SimAttr *dev = attr(*by_time_link, 0);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->data, std::string("dev-7", 6));
  EXPECT_EQ(mode_word(*by_time_link), 0);
  client_sdk_logout(lfd);
}

TEST_F(PlaybackRequests, AnalysisTextGoesInItsOwnAttribute) {
  server->set_answer(zovsim::PlaybackSim::Answer::silent);
  // The two halves differ on purpose, so that 0xFFFE can only have come from the high one.
  file_info f = recording(0xFFFEFFFF);
  const char rules[] = "<rules/>";
  handle_qk fd = client_sdk_playback_analyze_by_time("dev-1", "", "", "client-1", "sup-1", &f, 0, 131, "127.0.0.1",
                                                     uint16_t(sim.port()), 0, 3, rules, int(sizeof rules));
  ASSERT_NE(fd, -1);
  opened.push_back(fd);
  auto l = link_of(1);
  EXPECT_EQ(mode_word(l), 0xFFFE);
  ASSERT_EQ(types(l), (std::vector<int>{0, 101, 7}));
  // sizeof counts the terminator, so rules is 9 bytes and the length is 17.
  EXPECT_EQ(l.attrs[2].len, int(sizeof rules) + 8);
  // The text is preceded by two little-endian 16-bit values: the 3 passed to the call and the text
  // size, 9.
  EXPECT_EQ(l.attrs[2].data.substr(0, 4), std::string("\x03\x00\x09\x00", 4));
  EXPECT_EQ(l.attrs[2].data.substr(4), std::string(rules, sizeof rules));
}

TEST_F(PlaybackRequests, BadArgumentsFailBeforeAnythingIsSent) {
  file_info f = recording();
  std::string id60(60, 'x');
  // At 124 bytes a rule plus 8, 529 rules would need 65604 bytes, more than a 16-bit length can
  // count; 528 would need 65480.
  std::vector<analyze_rule> many(529);
  struct Case {
    const char *name;
    const char *dev_id, *user, *client_sup_id, *dev_sup_id, *ip;
    const file_info *info;
    const analyze_rule *rules;
    int count;
  } cases[] = {
      {"no dev_id", nullptr, "u", "c", "s", "127.0.0.1", &f, nullptr, 0},
      {"no client_sup_id", "d", "u", nullptr, "s", "127.0.0.1", &f, nullptr, 0},
      {"no dev_sup_id", "d", "u", "c", nullptr, "127.0.0.1", &f, nullptr, 0},
      {"address of 16", "d", "u", "c", "s", "127.000.000.0001", &f, nullptr, 0},
      {"id of 60", id60.c_str(), "u", "c", "s", nullptr, &f, nullptr, 0},
      {"user of 60", "d", id60.c_str(), "c", "s", nullptr, &f, nullptr, 0},
      {"no recording", "d", "u", "c", "s", nullptr, nullptr, nullptr, 0},
      {"more rules than a package holds", "d", "u", "c", "s", nullptr, &f, many.data(), 529},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the error keeps the code left by one case from satisfying the next.
    client_set_error(0);
    EXPECT_EQ(client_sdk_playback7_by_file_ex(c.dev_id, c.user, "", c.client_sup_id, c.dev_sup_id, c.info, 0, 131, c.ip,
                                              1, c.rules, c.count, 0, 0, nullptr, 0, nullptr, 0, 0),
              -1);
    EXPECT_EQ(client_sdk_get_last_error(), 0x01000002);
  }
  // A null text with a length of 4 is refused like the arguments above.
  EXPECT_EQ(client_sdk_playback_analyze_by_time("d", "", "", "c", "s", &f, 0, 131, nullptr, 0, 0, 1, nullptr, 4), -1);
  EXPECT_EQ(client_sdk_get_last_error(), 0x01000002);
  EXPECT_EQ(client_sdk_playback_by_file_v3(nullptr, 0), -1);
  EXPECT_EQ(server->count(), 0);
  auto listed = hardplay_list_snapshot();
  EXPECT_EQ(listed.size(), 0u);
  // Each object in the snapshot has to be released by the caller. The size check is an EXPECT, so
  // this loop still runs when the list is not empty.
  for (NetHardplay *p : listed) client_obj_release(p);
}

TEST_F(PlaybackRequests, V3ObjectHasNoLinkAndStops) {
  int param = 1;
  handle_qk fd = client_sdk_playback_by_time_v3(&param, 0);
  ASSERT_NE(fd, -1);
  EXPECT_EQ(client_sdk_get_fd_type(fd), CLIENT_NET_TYPE_HARDPLAY);
  EXPECT_EQ(with_object(fd, [](NetHardplay *p) { return p->mslink.load(); }), nullptr);
  EXPECT_EQ(client_sdk_stop_playback(fd), 1);
  // The first stop ends the handle, so a second one fails and reports an error instead of
  // repeating the success.
  EXPECT_EQ(client_sdk_stop_playback(fd), 0);
  EXPECT_EQ(client_sdk_get_last_error(), 0x01000015);
  EXPECT_EQ(server->count(), 0);
}

}  // namespace
