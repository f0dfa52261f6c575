// Push streams against the simulator's decoder unit: the request record,
// pushes and the kept head after a new link, re-requests and result codes.
#include <string.h>

#include "client_pushstream.h"
#include "pushstream_internal.h"
#include "realplay_fixture.h"
#include "sim_push.h"

namespace {

using zovsim::DecoderSim;

// Adds a simulated decoder unit to the live video fixture. Handles from start() are closed in
// TearDown, before the base fixture is taken down. The timer period is shared by all push streams,
// so it is set on the way in and restored on the way out.
class PushStream : public LiveVideo {
 protected:
  void SetUp() override {
    LiveVideo::SetUp();
    dec = std::make_unique<DecoderSim>(sim);
    // Long enough that a loaded machine confirms before a re-request.
    client_pushstream_set_timer_period(1000);
  }
  void TearDown() override {
    for (handle_qk h : pushes) client_sdk_close_push(h);
    LiveVideo::TearDown();
    dec.reset();
    client_pushstream_set_timer_period(1000);
  }
  handle_qk start(const std::string &head = "HEAD") {
    // The 1, 2 and 3 come back in the request record as decoder_out, region and player_type.
    handle_qk h = client_sdk_start_push("decoder-1", "127.0.0.1", sim.port(), 1, 2, head.data(), int(head.size()), 3);
    if (h != -1) pushes.push_back(h);
    return h;
  }
  // Confirmation arrives on its own time, so the status is polled. A push made before there is a
  // link is refused, so tests wait here first.
  bool confirmed(handle_qk h) {
    return zovsim::PlatformSim::wait_until([&] { return client_sdk_get_fd_status(h) == CLIENT_NET_STATUS_OK; }, 10000);
  }
  // Gives the pushes of one connection as "type:data" in order of arrival, so those made before
  // and after a reconnect stay apart.
  std::vector<std::string> pushes_on(int conn) {
    std::vector<std::string> out;
    for (auto &p : dec->pushes())
      if (p.conn == conn) out.push_back(std::to_string(p.type) + ":" + p.data);
    return out;
  }
  std::unique_ptr<DecoderSim> dec;
  std::vector<handle_qk> pushes;
};

TEST(PushRecord, BytesOnTheWire) {
  // Both records start zeroed because the memcmp at the end compares every byte of them, the
  // unused head included.
  push_request_record r{};
  r.decoder_out = 1;
  // Distinct bytes show the order on the wire: 0x0203 becomes 03 02 00 00, and -2 becomes FE FF FF
  // FF.
  r.region = 0x0203;
  r.player_type = -2;
  r.vide_head[0] = 'A';
  r.vide_head[1] = 'B';
  r.size = 2;
  uint8_t out[PUSH_STREAM_RECORD_LEN];
  push_request_write(&r, out);
  std::vector<uint8_t> want = {1, 0, 0, 0, 3, 2, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 'A', 'B'};
  // Three words take 12 bytes and the head area 512, so the size field starts at 524 whatever the
  // head's length.
  want.resize(524, 0);
  for (uint8_t b : {2, 0, 0, 0}) want.push_back(b);
  EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out), want);
  push_request_record back{};
  push_request_read(out, &back);
  EXPECT_EQ(memcmp(&back, &r, sizeof r), 0);
}

TEST_F(PushStream, RequestCarriesTheRecordAndPushesFollowTheHead) {
  handle_qk h = start("HEAD");
  ASSERT_NE(h, -1);
  EXPECT_EQ(client_sdk_get_fd_type(h), CLIENT_NET_TYPE_PUSH_STREAM);
  ASSERT_TRUE(confirmed(h));
  ASSERT_EQ(dec->requests().size(), 1u);
  zovsim::PushRequest rq = dec->requests().back();
  EXPECT_EQ(rq.module_d, MODULE_DECODER);
  EXPECT_EQ(rq.dev_id, "decoder-1");
  // The decoder's id is sent both as the device and as its sup id.
  EXPECT_EQ(rq.dev_sup_id, "decoder-1");
  ASSERT_EQ(rq.record.size(), size_t(PUSH_STREAM_RECORD_LEN));
  push_request_record r;
  push_request_read(rq.record.data(), &r);
  EXPECT_EQ(r.decoder_out, 1);
  EXPECT_EQ(r.region, 2);
  EXPECT_EQ(r.player_type, 3);
  EXPECT_EQ(r.size, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(r.vide_head), 4), "HEAD");
  EXPECT_EQ(LiveLog::get().count(h, 'm', 106), 1u);
  EXPECT_EQ(LiveLog::get().count(h, 'm', 107), 1u);

  // A push of type 1 is a head and is kept for later links; other types are sent on but not kept.
  EXPECT_EQ(client_sdk_push_stream(h, "hd1", 3, 1), 0);
  EXPECT_EQ(client_sdk_push_stream(h, "f1", 2, 2), 0);
  int first = rq.conn;
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return pushes_on(first).size() == 2; }, 10000));
  // The "HEAD" given at the start travels only in the request, so it is not among the pushes.
  EXPECT_EQ(pushes_on(first), (std::vector<std::string>{"1:hd1", "2:f1"}));

  // A new link: the next push is preceded by the kept head.
  client_pushstream_set_timer_period(100);
  sim.close_link(first);
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', 109, 1));
  // Waiting for a second request first makes sure that the confirmation checked next belongs to
  // the new link.
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return dec->requests().size() >= 2; }, 10000));
  ASSERT_TRUE(confirmed(h));
  client_pushstream_set_timer_period(1000);
  // At least two, not exactly two, since the short period may have led to further requests.
  EXPECT_GE(LiveLog::get().count(h, 'm', 106), 2u);
  int second = dec->requests().back().conn;
  EXPECT_EQ(client_sdk_push_stream(h, "f2", 2, 2), 0);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return pushes_on(second).size() == 2; }, 10000));
  // The head sent ahead of f2 is hd1, the last one pushed, not the "HEAD" from the start.
  EXPECT_EQ(pushes_on(second), (std::vector<std::string>{"1:hd1", "2:f2"}));
}

TEST_F(PushStream, FirstPushWithoutAHeadSendsAnEmptyOne) {
  handle_qk h = start("");
  ASSERT_TRUE(confirmed(h));
  EXPECT_EQ(client_sdk_push_stream(h, "f", 1, 7), 0);
  int conn = dec->requests().back().conn;
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return pushes_on(conn).size() == 2; }, 10000));
  // An empty push of type 1 goes ahead of the frame, so the decoder still gets a head first.
  EXPECT_EQ(pushes_on(conn), (std::vector<std::string>{"1:", "7:f"}));
}

TEST_F(PushStream, NeverConfirmedIsRequestedAgainAndRefusalsReported) {
  // Set before the start so that the repeated requests come quickly; TearDown restores it.
  client_pushstream_set_timer_period(100);
  dec->set_mode(DecoderSim::Mode::refuse);
  handle_qk h = start();
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', 108, 1));
  // The message carries 16 bytes: the little-endian word 13, then zeros.
  EXPECT_EQ(LiveLog::get().of(h, 'm', 108)[0].data, std::string("\x0d\0\0\0", 4) + std::string(12, '\0'));
  // A refusal does not end the stream: the request is repeated while the status stays 0.
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return dec->requests().size() >= 3; }, 10000));
  EXPECT_GE(LiveLog::get().count(h, 'm', 106), 3u);
  EXPECT_EQ(client_sdk_get_fd_status(h), 0);
}

TEST_F(PushStream, ResultCodes) {
  // 512 bytes is the largest head the record holds, and 513 is one too many. An id of 60
  // characters and an address of 16 are refused as well.
  std::string h512(512, 'h'), h513(513, 'h'), id60(60, 'i'), ip16(16, '1');
  struct Row {
    const char *id, *ip;
    int port, out, region;
    const std::string *head;
    int player;
    bool ok;
  };
  // Only the first row is valid; each other row gets one argument wrong. Adding 65536 to the real
  // port would give that port again if it were cut to 16 bits, so the range has to be checked
  // first.
  const Row rows[] = {
      {"d", "127.0.0.1", sim.port(), 0, 0, &h512, 0, true},
      {"d", "127.0.0.1", sim.port(), 0, 0, &h513, 0, false},
      {nullptr, "127.0.0.1", 1, 0, 0, &h512, 0, false},
      {id60.c_str(), "127.0.0.1", 1, 0, 0, &h512, 0, false},
      {"d", nullptr, 1, 0, 0, &h512, 0, false},
      {"d", ip16.c_str(), 1, 0, 0, &h512, 0, false},
      {"d", "127.0.0.1", -1, 0, 0, &h512, 0, false},
      {"d", "127.0.0.1", 65536 + sim.port(), 0, 0, &h512, 0, false},
      {"d", "127.0.0.1", 1, -1, 0, &h512, 0, false},
      {"d", "127.0.0.1", 1, 0, -1, &h512, 0, false},
      {"d", "127.0.0.1", 1, 0, 0, nullptr, 0, false},
      {"d", "127.0.0.1", 1, 0, 0, &h512, -1, false},
  };
  int n = 0;
  for (const Row &r : rows) {
    handle_qk h = client_sdk_start_push(r.id, r.ip, r.port, r.out, r.region, r.head ? r.head->data() : nullptr,
                                        r.head ? int(r.head->size()) : 0, r.player);
    EXPECT_EQ(h != -1, r.ok) << n;
    if (h != -1) pushes.push_back(h);
    if (!r.ok) {
      EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM) << n;
    }
    n++;
  }
  // The only accepted row left its handle here, and the single request seen by the decoder shows
  // that the refused rows sent nothing.
  handle_qk h = pushes[0];
  ASSERT_TRUE(confirmed(h));
  EXPECT_EQ(dec->requests().size(), 1u);
  std::string big(513, 'b');
  EXPECT_EQ(client_sdk_push_stream(h, big.data(), 513, 1), QK_ERROR_PARAM);  // longer than a head
  EXPECT_EQ(client_sdk_push_stream(h, nullptr, 4, 2), QK_ERROR_PARAM);
  // For a bad handle the code is both returned and stored as the last error.
  for (handle_qk bad : {handle_qk(-1), handle_qk(0), handle_qk(0x7FFFFFF0)}) {
    EXPECT_EQ(client_sdk_push_stream(bad, "x", 1, 2), QK_ERROR_PARAM);
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  }
  // A live video's handle is no push stream.
  client_realplay_info info = window();
  handle_qk live_h = client_sdk_realplay_ex("dev", "u", "p", "c", "no-such-sup", &info, nullptr, 0);
  handles.push_back(live_h);
  // Pushing and closing report a foreign handle differently: the push returns a parameter error,
  // while the close returns 0 and sets the bad-handle error.
  EXPECT_EQ(client_sdk_push_stream(live_h, "x", 1, 2), QK_ERROR_PARAM);
  EXPECT_EQ(client_sdk_close_push(live_h), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);

  // Without a link: at once.
  sim.close_link(dec->requests()[0].conn);
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', 109, 1));
  // The very long period keeps the timer from bringing up a new link before the next push, which
  // has to find none.
  client_pushstream_set_timer_period(100000);
  EXPECT_EQ(client_sdk_push_stream(h, "x", 1, 2), QK_ERROR_NOT_LINK);

  EXPECT_EQ(client_sdk_close_push(h), 1);
  EXPECT_EQ(client_sdk_push_stream(h, "x", 1, 2), QK_ERROR_PARAM);  // closed
  // A handle that was valid once gives the bad-handle error when closed again, while -1 below
  // counts as a wrong parameter.
  EXPECT_EQ(client_sdk_close_push(h), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(client_sdk_close_push(-1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
}

}  // namespace
