// Live-video requests as the simulator sees them, bad arguments, requests
// without a link, RTSP objects and the URL mask of the logs.
#include <string.h>

#include "realplay_fixture.h"

namespace {

TEST_F(LiveVideo, RequestCarriesChannelWordAddressAndIds) {
  struct Row {
    int ch, stream;
    uint16_t word;
  };
  const Row rows[] = {{3, 0, 3},         {3, 1, 0x8003},    {3, 2, 0xA003}, {3, 7, 0x2003},
                      {3, 1000, 0x4003}, {5, 1001, 0xC005}, {5, 3, 0},      {5, -1, 0}};
  client_sdk_set_user_level(7);
  for (const Row &row : rows) {
    size_t before = live->requests().size();
    client_realplay_info info{row.ch, row.stream, 0};
    handle_qk h = play(info, 0, 0, 42);
    ASSERT_NE(h, -1);
    ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return live->requests().size() > before; }, 10000));
    zovsim::LiveRequest r = live->requests().back();
    EXPECT_EQ(r.channel, row.word) << row.stream;
    EXPECT_EQ(r.req_type, 0);
    EXPECT_EQ(r.user_level, 7);
    EXPECT_EQ(r.module_d, 42);
    EXPECT_EQ(r.module_s, MODULE_CLIENT_SDK);
    EXPECT_EQ(r.dev_id, "dev-1");
    EXPECT_EQ(r.dev_sup_id, "dev-sup");
    EXPECT_EQ(r.username, "user");
    EXPECT_EQ(r.net_ip, "127.0.0.1");
    EXPECT_EQ(r.net_port, sim.port());
    // The credential left as this link's proof, never as the bare key.
    uint8_t key[MP_PASSWORD_KEY_LEN];
    mp_password_key("pw", key);
    ASSERT_EQ(r.password.size(), size_t(MP_PASSWORD_KEY_LEN));
    EXPECT_NE(memcmp(r.password.data(), key, sizeof key), 0);
    EXPECT_NE(r.password, std::vector<uint8_t>(MP_PASSWORD_KEY_LEN, 0));
    EXPECT_EQ(LiveLog::get().count(h, 'm', 6), 1u);
  }
  client_sdk_set_user_level(0);
}

TEST_F(LiveVideo, ByIdWhenNoAddressAndThroughTheLoginsAddressing) {
  client_realplay_info info = window(2, 0);
  handle_qk h = client_sdk_realplay_ex("dev-2", nullptr, nullptr, "client-sup", "sup-live", &info, nullptr, 0);
  ASSERT_NE(h, -1);
  handles.push_back(h);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return live->requests().size() == 1; }, 10000));
  zovsim::LiveRequest r = live->requests()[0];
  EXPECT_EQ(r.dev_id, "dev-2");
  EXPECT_EQ(r.net_ip, "");
  EXPECT_EQ(r.net_port, 0);
  EXPECT_EQ(r.password, std::vector<uint8_t>(MP_PASSWORD_KEY_LEN, 0));  // no password

  // An empty address is an address: the request does not go through the
  // platform's route.
  handle_qk e = client_sdk_realplay2_ex("dev-3", "", "", "client-sup", "sup-live", "", 0, &info, nullptr, 0);
  ASSERT_NE(e, -1);
  handles.push_back(e);
  EXPECT_EQ(rec(e)->ri.by_id, 0);
  EXPECT_EQ(std::string(rec(e)->ri.ip), "");
}

TEST_F(LiveVideo, BadArgumentsAreRefusedBeforeAnyRequest) {
  client_realplay_info info = window();
  std::string l60(60, 'x'), ip16(16, '1');
  struct Row {
    const char *dev_id, *user, *password, *client_sup_id, *dev_sup_id, *ip;
    const client_realplay_info *info;
  };
  const Row rows[] = {
      {nullptr, "u", "p", "c", "d", "127.0.0.1", &info},       {"dev", "u", "p", nullptr, "d", "127.0.0.1", &info},
      {"dev", "u", "p", "c", nullptr, "127.0.0.1", &info},     {"dev", "u", "p", "c", "d", ip16.c_str(), &info},
      {l60.c_str(), "u", "p", "c", "d", "127.0.0.1", &info},   {"dev", l60.c_str(), "p", "c", "d", "127.0.0.1", &info},
      {"dev", "u", l60.c_str(), "c", "d", "127.0.0.1", &info}, {"dev", "u", "p", l60.c_str(), "d", "127.0.0.1", &info},
      {"dev", "u", "p", "c", l60.c_str(), "127.0.0.1", &info}, {"dev", "u", "p", "c", "d", "127.0.0.1", nullptr},
  };
  int n = 0;
  for (const Row &r : rows) {
    EXPECT_EQ(client_sdk_realplay6_ex(r.dev_id, r.user, r.password, r.client_sup_id, r.dev_sup_id, r.ip,
                                      uint16_t(sim.port()), r.info, nullptr, 0, 0, 0, 1, 0),
              -1)
        << n;
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM) << n++;
  }
  EXPECT_EQ(client_realplay_list().size(), 0u);
  EXPECT_EQ(sim.requests(), 0);

  EXPECT_EQ(client_sdk_realplay(-1, &info, nullptr, 0), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(client_sdk_stop_realplay(-1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(client_sdk_stop_realplay(0x7FFFFFF0), 0);  // guessed
  EXPECT_EQ(client_sdk_set_realplay_buf_size(-5, 1 << 30), 1);

  client_realplay_v3_param p{};
  EXPECT_EQ(client_sdk_realplay_v3(nullptr, nullptr), -1);
  EXPECT_EQ(client_sdk_realplay_v3(&p, nullptr), -1);  // empty ids
  memset(p.dev_id, 'x', sizeof p.dev_id);              // no terminating zero inside the field
  strcpy(p.client_sup_id, "c");
  strcpy(p.dev_sup_id, "d");
  strcpy(p.client_sup_ip, "127.0.0.1");
  EXPECT_EQ(client_sdk_realplay_v3(&p, nullptr), -1);
  EXPECT_EQ(sim.requests(), 0);
}

TEST_F(LiveVideo, NoLinkStillGivesAHandleAndNoMessage6) {
  client_realplay_info info = window();
  handle_qk h = client_sdk_realplay_ex("dev", "u", "p", "c", "no-such-sup", &info, nullptr, 0);
  ASSERT_NE(h, -1);
  handles.push_back(h);
  EXPECT_EQ(client_sdk_get_fd_type(h), CLIENT_NET_TYPE_REALPLAY);
  EXPECT_EQ(client_sdk_get_fd_status(h), 0);
  EXPECT_EQ(LiveLog::get().count(h, 'm', 6), 0u);
  EXPECT_EQ(rec(h)->mslink.load(), nullptr);
  EXPECT_EQ(client_sdk_stop_realplay(h), 1);
  EXPECT_EQ(client_sdk_get_fd_type(h), -1);
}

TEST_F(LiveVideo, V3GoesByAddressWithItsExtension) {
  client_realplay_v3_param p{};
  p.ch = 9;
  p.stream_type = 1;
  p.port = uint16_t(sim.port());
  strcpy(p.dev_id, "dev-v3");
  strcpy(p.dev_sup_id, "sup");
  strcpy(p.client_sup_id, "cs");
  strcpy(p.client_sup_ip, "127.0.0.1");
  client_realplay_v3_ext ext{};
  ext.module = 0;  // becomes 1
  ext.udata = 77;
  ext.player_opt1 = 4;
  handle_qk h = client_sdk_realplay_v3(&p, &ext);
  ASSERT_NE(h, -1);
  handles.push_back(h);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return live->requests().size() == 1; }, 10000));
  EXPECT_EQ(live->requests()[0].channel, 0x8009);
  EXPECT_EQ(live->requests()[0].module_d, 1);
  EXPECT_EQ(client_sdk_get_fd_udata(h), 77);
  EXPECT_EQ(rec(h)->display_face[0], 0);
}

TEST_F(LiveVideo, RtspObjectsPlayOnType50WithoutALink) {
  client_realplay_info info = window();
  const char *json = "{\"dev_type\":50,\"rtsp_url\":\"rtsp://admin:secret@127.0.0.1/ch1\"}";
  handle_qk h = client_sdk_realplay6_ex(json, "", "", "", "", "", 0, &info, LiveLog::on_realdata, 0, 5, 0, 1, 0);
  ASSERT_NE(h, -1);
  handles.push_back(h);
  EXPECT_EQ(rec(h)->video_type.load(), REALPLAY_VIDEO_TYPE_RTSP);
  EXPECT_EQ(rec(h)->mslink.load(), nullptr);
  EXPECT_EQ(client_sdk_get_fd_udata(h), 5);
  EXPECT_EQ(std::string(rec(h)->rtsp_url), "rtsp://admin:secret@127.0.0.1/ch1");
  EXPECT_EQ(full.alive(), 1);
  std::vector<int> s = slots(full);
  EXPECT_NE(std::find(s.begin(), s.end(), 5), s.end());  // open_file
  EXPECT_EQ(LiveLog::get().count(h, 'm', 6), 1u);
  EXPECT_EQ(client_sdk_get_fd_status(h), 0);
  // The player's reports set the status and reach the application.
  auto emit = full.fn<tp_emit_message_fn>("tp_emit_message");
  ASSERT_EQ(emit(player_object(player_of(h)), 7), 1);
  EXPECT_EQ(client_sdk_get_fd_status(h), CLIENT_NET_STATUS_OK);
  ASSERT_EQ(emit(player_object(player_of(h)), 0xAA04), 1);
  EXPECT_EQ(client_sdk_get_fd_status(h), 0);
  EXPECT_EQ(LiveLog::get().count(h, 'm', 7), 1u);
  EXPECT_EQ(LiveLog::get().count(h, 'm', 0xAA04), 1u);
  EXPECT_EQ(client_sdk_pause_rtsp(h, 1), 1);
  EXPECT_EQ(sim.requests(), 0);
  EXPECT_EQ(client_sdk_stop_realplay(h), 1);
  EXPECT_EQ(full.alive(), 0);

  // With a NULL address the same text is an ordinary request, refused for
  // its length.
  EXPECT_EQ(client_sdk_realplay6_ex(json, "", "", "", "", nullptr, 0, &info, nullptr, 0, 5, 0, 1, 0), -1);
  // Another type is an ordinary request too.
  handle_qk o = client_sdk_realplay6_ex("{\"dev_type\":5,\"rtsp_url\":\"x\"}", "", "", "", "", "", 0, &info, nullptr, 0,
                                        0, 0, 1, 0);
  ASSERT_NE(o, -1);
  handles.push_back(o);
  EXPECT_EQ(rec(o)->is_rtsp, 0);
}

TEST_F(LiveVideo, RtspFailureAfterThePlayerWasMadeDestroysIt) {
  client_realplay_info info = window();
  // A lone lead byte is no GB18030 text.
  EXPECT_EQ(client_sdk_realplay_rtsp("rtsp://h/\x81", &info, nullptr, 0, 0), -1);
  EXPECT_EQ(full.alive(), 0);
  EXPECT_EQ(client_sdk_realplay_rtsp(nullptr, &info, nullptr, 0, 0), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
}

TEST(RealplayMask, CredentialsOfUrlsAreMasked) {
  struct Row {
    const char *in, *out;
  };
  const Row rows[] = {
      {"rtsp://admin:secret@10.0.0.1:554/ch1", "rtsp://***@10.0.0.1:554/ch1"},
      {"rtsp://user@h/p", "rtsp://***@h/p"},
      {"rtsp://h/p@x", "rtsp://h/p@x"},  // an @ in the path is no credential
      {"rtsp://a:b@c@h/", "rtsp://***@h/"},
      {"rtsp://admin:pa/ss@10.0.0.1:554/ch1", "rtsp://***@10.0.0.1:554/ch1"},
      {"rtsp://admin:pa?ss@10.0.0.1/ch1?x=1", "rtsp://***@10.0.0.1/ch1?x=1"},
      {"rtsp://admin:pa#ss@10.0.0.1/ch1", "rtsp://***@10.0.0.1/ch1"},
      {"rtsp://admin:/?#@h", "rtsp://***@h"},
      {"rtsp://admin:p/a@s?s#@h:554/live", "rtsp://***@h:554/live"},
      {"rtsp://admin:p%2Fa%3Fs%40s@h/live", "rtsp://***@h/live"},
      {"rtsp://:secret@h/", "rtsp://***@h/"},
      {"rtsp://h:554/p@x", "rtsp://***@x"},  // a port and an '@' in the path: masked rather than risked
      {"rtsp://ad/min:secret@10.0.0.1/ch1", "rtsp://***@10.0.0.1/ch1"},
      {"rtsp://ad?min:secret@10.0.0.1/ch1", "rtsp://***@10.0.0.1/ch1"},
      {"rtsp://ad#min:secret@10.0.0.1/ch1", "rtsp://***@10.0.0.1/ch1"},
      {"rtsp://a/b?c#d:secret@h:554/live", "rtsp://***@h:554/live"},
      {"rtsp://us/er@h/p", "rtsp://us/er@h/p"},  // no password to hide
      {"rtsp://h/p@x:1", "rtsp://h/p@x:1"},      // a ':' behind the '@' starts no password
      {"plain", "plain"},
      {"", ""},
  };
  for (const Row &r : rows) EXPECT_EQ(client_realplay_mask_url(r.in), r.out) << r.in;
}

}  // namespace
