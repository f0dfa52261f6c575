// Video-server uploads against the platform simulator: the JSON description
// per type in its key order, result texts and progress over hosts, refusals
// as one too many, and data from files and queues.
#include <json-c/json.h>

#include <memory>

#include "upload_fixture.h"

namespace {

// Keys of a JSON object in the order they were printed.
std::vector<std::string> keys(json_object *o) {
  std::vector<std::string> out;
  json_object_object_foreach(o, k, v) {
    (void)v;
    out.push_back(k);
  }
  return out;
}

class DeviceUpload : public UploadTest {
 protected:
  vs_upload_param param(const std::string &filename = "") { return vs_param("VS-1", filename); }
  std::unique_ptr<face_lib_param> facelib(int hosts) {
    std::unique_ptr<face_lib_param> fp(new face_lib_param{});
    snprintf(fp->faceuuid, sizeof fp->faceuuid, "F-1");
    fp->checkcode = 7;
    snprintf(fp->name, sizeof fp->name, "N \"q\"");
    fp->count = hosts;
    for (int i = 0; i < hosts && i < MAX_FACE_DVR_NUM; i++) {
      snprintf(fp->face_host[i].host_id, sizeof fp->face_host[i].host_id, "H%d", i + 1);
      fp->face_host[i].count = 1;
      fp->face_host[i].dev_ch[0].ch = 5;
      fp->face_host[i].dev_ch[0].count = 1;
      snprintf(fp->face_host[i].dev_ch[0].facelib[0].libuuid, 64, "L%d", i);
      fp->face_host[i].dev_ch[0].facelib[0].model = 1;
    }
    return fp;
  }
  // The request's description, parsed; its attribute must hold the text
  // and its zero exactly.
  json_object *description(const zovsim::UploadLink &l) {
    EXPECT_EQ(l.attrs.size(), 1u);
    if (l.attrs.empty()) return nullptr;
    const std::vector<uint8_t> &a = l.attrs[0];
    EXPECT_EQ(a[0], 8);
    EXPECT_EQ(le16(a, 2), a.size());
    EXPECT_EQ(a.back(), 0);
    return json_tokener_parse(reinterpret_cast<const char *>(a.data() + 4));
  }
};

TEST_F(DeviceUpload, FaceLibraryKeyOrderAndProgressOverHosts) {
  auto fp = facelib(3);
  vs_upload_param p = param();
  handle_qk fd = client_sdk_vs_upload_file(&p, 0, fp.get());
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_REQUESTED));
  zovsim::UploadLink l = accepted_link();
  EXPECT_EQ(l.req_type, 0x8016);
  EXPECT_EQ(l.module_d, 1);
  EXPECT_EQ(l.channel, 0);
  EXPECT_TRUE(l.param.empty());
  json_object *d = description(l);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(keys(d), (std::vector<std::string>{"filesize", "type", "faceinfo", "hosts"}));
  json_object *info = json_object_object_get(d, "faceinfo");
  EXPECT_EQ(keys(info), (std::vector<std::string>{"faceuuid", "checkcode", "filetype", "name", "sex", "birthtime",
                                                  "nation", "place", "certtype", "certnumber", "verifycode"}));
  EXPECT_STREQ(json_object_get_string(json_object_object_get(info, "name")), "N \"q\"");
  json_object *hosts = json_object_object_get(d, "hosts");
  ASSERT_EQ(json_object_array_length(hosts), 3u);
  json_object *h = json_object_array_get_idx(hosts, 1);
  EXPECT_EQ(keys(h), (std::vector<std::string>{"host_id", "channels"}));
  json_object *ch = json_object_array_get_idx(json_object_object_get(h, "channels"), 0);
  EXPECT_EQ(keys(ch), (std::vector<std::string>{"ch", "facelibs"}));
  json_object *lib = json_object_array_get_idx(json_object_object_get(ch, "facelibs"), 0);
  EXPECT_EQ(keys(lib), (std::vector<std::string>{"libuuid", "libversion", "model", "facekey", "libkey"}));
  EXPECT_STREQ(json_object_get_string(json_object_object_get(lib, "libuuid")), "L1");
  EXPECT_EQ(json_object_get_int64(json_object_object_get(d, "filesize")), -1);  // queued, size unknown
  json_object_put(d);

  ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_ANSWERED));
  struct Step {
    const char *text;
    int pos;
    size_t results;
  };
  const Step steps[] = {
      {R"({"host_id":"H1","ret":0})", 33, 1},
      {R"({"host_id":"H1","ret":0})", 33, 2},  // a host answering twice counts once
      {R"({"host_id":"H9","ret":0})", 33, 2},  // not in the record: dropped
      {R"({"ret":0})", 33, 2},
      {R"({"host_id":"H2"})", 66, 3},
      {R"({"host_id":"H3"})", 100, 4},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.text);
    ASSERT_TRUE(up.send_result(l.conn, s.text));
    ASSERT_TRUE(up.send_result(l.conn, R"({"host_id":"H9"})"));  // a marker that the text above was handled
    usleep(20 * 1000);
    EXPECT_TRUE(wait([&] { return client_sdk_vs_get_upload_pos(fd) == s.pos; }));
    EXPECT_TRUE(wait([&] { return msgs(fd, UPLOAD_MSG_RESULT).size() == s.results; }));
  }
  EXPECT_EQ(msgs(fd, UPLOAD_MSG_RESULT).back().data, std::string(R"({"host_id":"H3"})") + '\0');
  EXPECT_EQ(client_sdk_vs_stop_upload(fd), 1);
  EXPECT_EQ(client_sdk_vs_get_upload_pos(fd), -1);
}

TEST_F(DeviceUpload, HostAndChannelCountsBeyondTheRecordSendNone) {
  struct Case {
    const char *name;
    int hosts;
    int channels;  // of the first host
    size_t hosts_sent;
    size_t channels_sent;
  };
  const Case cases[] = {
      {"64 hosts", 64, 1, 0, 0},
      {"17 channels", 1, 17, 1, 0},
      {"16 channels", 1, 16, 1, 16},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto fp = facelib(c.hosts);
    fp->face_host[0].count = c.channels;
    vs_upload_param p = param();
    // The first link of this upload: one stopped before may have been asked
    // for again on a slow machine.
    const size_t before = size_t(up.link_count());
    handle_qk fd = client_sdk_vs_upload_file(&p, 0, fp.get());
    ASSERT_NE(fd, -1);
    zovsim::UploadLink l = accepted_link(before + 1);
    json_object *d = description(l);
    ASSERT_NE(d, nullptr);
    json_object *hosts = json_object_object_get(d, "hosts");
    EXPECT_EQ(json_object_array_length(hosts), c.hosts_sent);
    if (c.hosts_sent > 0) {
      EXPECT_EQ(json_object_array_length(json_object_object_get(json_object_array_get_idx(hosts, 0), "channels")),
                c.channels_sent);
    }
    json_object_put(d);
    EXPECT_EQ(client_sdk_vs_get_upload_pos(fd), 0);
    EXPECT_EQ(client_sdk_vs_stop_upload(fd), 1);
  }
}

TEST_F(DeviceUpload, ParameterUploadTakesItsSizeFromTheText) {
  vs_upload_param p = param();
  const char *text = R"({"filesize":30000,"k":"v"})";
  handle_qk fd = client_sdk_vs_upload_file(&p, 2, text);
  ASSERT_NE(fd, -1);
  zovsim::UploadLink l = accepted_link();
  EXPECT_EQ(l.channel, 2);
  json_object *d = description(l);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(keys(d), (std::vector<std::string>{"filesize", "type", "host_id", "param"}));
  EXPECT_EQ(json_object_get_int64(json_object_object_get(d, "filesize")), 30000);
  EXPECT_STREQ(json_object_get_string(json_object_object_get(d, "host_id")), "VS-1");
  EXPECT_STREQ(json_object_get_string(json_object_object_get(d, "param")), text);
  json_object_put(d);
  std::string data = pattern(30000, 6);
  for (int i = 0; i < 3; i++) ASSERT_EQ(client_sdk_vs_upload_data(fd, data.data() + i * 10000, 10000), 10000);
  ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_ANSWERED));
  ASSERT_TRUE(up.send_result(l.conn, "done"));
  ASSERT_TRUE(wait([&] { return link_of(l.conn).received.size() >= data.size(); }));
  EXPECT_EQ(link_of(l.conn).received, data);
  // The result counts once the answer is taken, which also lets the data
  // go: the data may all be out first.
  EXPECT_TRUE(wait([&] { return client_sdk_vs_get_upload_pos(fd) == 100; })) << client_sdk_vs_get_upload_pos(fd);
  EXPECT_EQ(client_sdk_vs_stop_upload(fd), 1);

  for (const char *bad : {R"({"k":"v"})", "not json", R"({"filesize":"12"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(client_sdk_vs_upload_file(&p, 2, bad), -1);
  }
  // A description longer than one package is refused.
  std::string huge = R"({"filesize":1,"k":")" + std::string(70000, 'x') + "\"}";
  EXPECT_EQ(client_sdk_vs_upload_file(&p, 2, huge.c_str()), -1);
  EXPECT_EQ(up.link_count(), 1);
}

TEST_F(DeviceUpload, FilePictureIsSentWhole) {
  std::string content = pattern(20000, 8);
  std::string path = write_file("face.jpg", content);
  face_pic_param fp{};
  snprintf(fp.faceuuid, sizeof fp.faceuuid, "F-2");
  snprintf(fp.host_id, sizeof fp.host_id, "H1");
  fp.ch = 3;
  vs_upload_param p = param(path);
  handle_qk fd = client_sdk_vs_upload_file(&p, 1, &fp);
  ASSERT_NE(fd, -1);
  zovsim::UploadLink l = accepted_link();
  json_object *d = description(l);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(keys(d),
            (std::vector<std::string>{"filesize", "type", "faceuuid", "checkcode", "filetype", "host_id", "ch"}));
  EXPECT_EQ(json_object_get_int64(json_object_object_get(d, "filesize")), 20000);
  json_object_put(d);
  ASSERT_TRUE(up.send_result(l.conn, R"({"ret":0})"));
  ASSERT_TRUE(wait([&] { return link_of(l.conn).received.size() >= content.size(); }));
  EXPECT_EQ(link_of(l.conn).received, content);
  EXPECT_EQ(client_sdk_vs_upload_data(fd, "x", 1), -1);  // reads a file
  EXPECT_EQ(client_sdk_vs_stop_upload(fd), 1);
}

// The test runs the passes: ten ask again, and a request waits on the
// device's answer with no pass meanwhile, however long a busy machine keeps
// the device from it.
TEST_F(DeviceUpload, OnlyTooManyUploadsIsRequestedAgainWithTheSameDescription) {
  park_ticks();
  auto fp = facelib(2);
  face_pic_param pic{};
  snprintf(pic.host_id, sizeof pic.host_id, "H1");
  const char *text = R"({"filesize":10})";
  struct Case {
    int type;
    const void *param_ex;
    uint32_t code;
    bool again;
  };
  const Case cases[] = {
      {0, fp.get(), QK_ERROR_MORE_NUM, true},
      {1, &pic, QK_ERROR_MORE_NUM, true},
      {2, text, QK_ERROR_MORE_NUM, true},
      {2, text, 0x01000007, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    int before = up.link_count();
    up.refuse_next(1, c.code);
    vs_upload_param p = param();
    handle_qk fd = client_sdk_vs_upload_file(&p, c.type, c.param_ex);
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_REFUSED, 1, 60000));
    if (c.again) {
      passes(UPLOAD_RETRY_TICKS - 1);
      EXPECT_EQ(msgs(fd, UPLOAD_MSG_REQUESTED).size(), 1u) << "asked again before ten passes";
      passes(1);
      ASSERT_TRUE(wait([&] { return up.link_count() >= before + 2; }, 60000));
      ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_REQUESTED, 2, 60000));
      auto ls = up.links();
      EXPECT_EQ(ls[size_t(before)].attrs, ls[size_t(before) + 1].attrs);
      ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_ANSWERED, 1, 60000));
    } else {
      passes(3 * UPLOAD_RETRY_TICKS);
      EXPECT_EQ(up.link_count(), before + 1);
      EXPECT_EQ(msgs(fd, UPLOAD_MSG_REQUESTED).size(), 1u);
    }
    EXPECT_EQ(client_sdk_vs_stop_upload(fd), 1);
  }
}

// A device that keeps the link open but holds back what the upload waits
// for: the answer to its request, the first data package that starts the
// flow, or, once every byte was sent, the result texts that end it. Ten
// silent passes of the timer drop the link as lost (message 35, once), and
// the upload is not asked for again. Any package restarts the count: a device
// that answers, starts the flow and reports slowly, each step within the
// bound, completes the upload, which then waits on nothing. A refusal as one
// too many is still asked again, and that request is bounded as the first.
TEST_F(DeviceUpload, DeviceSilentWhileTheUploadWaitsOnItLosesTheLinkOnce) {
  auto two = facelib(2), five = facelib(5);
  face_pic_param pic{};
  snprintf(pic.host_id, sizeof pic.host_id, "H1");
  const std::string content = pattern(40000, 9);
  const std::string path = write_file("whole.bin", content);
  const char *params = R"({"filesize":40000})";
  enum class Start {
    prompt,         // answered and started at once
    no_answer,      // the request is never answered
    no_data,        // answered, but the flow is never started
    refused_first,  // refused as one too many, the request made again never answered
    slow,           // answered and started each after gap_passes
  };
  enum class Source { file, queue, remote };  // remote: a path not read here, nothing sent
  struct Case {
    const char *name;
    Start start;
    int type;
    const void *param_ex;
    Source source;
    int results;     // texts sent, one host after the other
    int gap_passes;  // the silence before each step and text
    bool lost;
  };
  const Case cases[] = {
      {"face picture, no result", Start::prompt, 1, &pic, Source::file, 0, 0, true},
      {"parameters from queued data, no result", Start::prompt, 2, params, Source::queue, 0, 0, true},
      {"face library, one host of two answers", Start::prompt, 0, two.get(), Source::file, 1, 3, true},
      // 15 passes from the last byte to the last result, none silent for more
      // than 3.
      {"face library, five hosts answer slowly", Start::prompt, 0, five.get(), Source::file, 5, 3, false},
      {"face picture, request never answered", Start::no_answer, 1, &pic, Source::file, 0, 0, true},
      {"parameters from queued data, flow never started", Start::no_data, 2, params, Source::queue, 0, 0, true},
      {"face library, too many, then never answered", Start::refused_first, 0, two.get(), Source::file, 0, 0, true},
      // Nothing to send: all is sent once the flow starts, and the results
      // are waited for from then on.
      {"face picture from a path not read here, no result", Start::prompt, 1, &pic, Source::remote, 0, 0, true},
      // 18 passes from the request to the result, none silent for more than
      // 6: the answer and the first data package each restart the count.
      {"face picture, answered, started and reported slowly", Start::slow, 1, &pic, Source::file, 1, 6, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The test runs the passes. A device that is to be found silent gets
    // them once it did what the case waits for (its refusal, its answer, the
    // flow, the texts before the silence), each after the package before it
    // was taken: a busy machine may hold a device's package back for longer
    // than any few passes, which is no silence of the device.
    park_ticks();
    const bool answered = c.start == Start::prompt || c.start == Start::no_data;
    up.set_answer(answered ? zovsim::UploadSim::Answer::accept : zovsim::UploadSim::Answer::silent);
    up.set_auto_data(c.start == Start::prompt);
    if (c.start == Start::refused_first) up.refuse_next(1, QK_ERROR_MORE_NUM);
    const size_t requests = c.start == Start::refused_first ? 2 : 1;
    const int before = up.link_count();
    vs_upload_param p = param(c.source == Source::file ? path : c.source == Source::remote ? "/remote/face.jpg" : "");
    if (c.source == Source::remote) p.pathtype = 1;
    const size_t sent = c.source == Source::remote ? 0 : content.size();
    handle_qk fd = client_sdk_vs_upload_file(&p, c.type, c.param_ex);
    ASSERT_NE(fd, -1);
    client_obj_ref ref(client_upload_acquire(fd, CLIENT_NET_TYPE_VS_UPLOAD));
    NetVsUpload *u = static_cast<NetVsUpload *>(ref.obj);
    ASSERT_NE(u, nullptr);
    if (c.source == Source::queue) {
      ASSERT_EQ(client_sdk_vs_upload_data(fd, content.data(), int(content.size())), int(content.size()));
    }
    if (c.start == Start::refused_first) {
      ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_REFUSED, 1, 60000));
      passes(UPLOAD_RETRY_TICKS);  // asked again
    }
    int conn = 0;
    ASSERT_TRUE(wait(
        [&] {
          auto ls = up.brief_links();
          if (ls.size() < size_t(before) + requests) return false;
          conn = ls[size_t(before) + requests - 1].conn;
          return true;
        },
        60000));
    if (answered) {
      ASSERT_TRUE(wait([&] { return link_of(conn).accepted; }, 60000));
      ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_ANSWERED, 1, 60000));
    }
    if (c.start == Start::slow) {
      passes(c.gap_passes);
      ASSERT_TRUE(up.send_answer(conn));
      ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_ANSWERED, 1, 60000));
      passes(c.gap_passes);
      ASSERT_TRUE(up.send_first_data(conn));
    }
    const bool flows = c.start == Start::prompt || c.start == Start::slow;
    if (flows) {
      ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_OK, 1, 60000));
      ASSERT_TRUE(wait([&] { return link_of(conn).received_size >= sent; }, 60000));
      // All sent: the sender waits on the device's texts.
      ASSERT_TRUE(wait([&] { return u->waits_on_peer == UPLOAD_WAITS_SEND; }, 60000));
    }
    for (int i = 1; i <= c.results; i++) {
      passes(c.gap_passes);
      ASSERT_TRUE(up.send_result(conn, "{\"host_id\":\"H" + std::to_string(i) + "\"}"));
      ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_RESULT, size_t(i), 60000));
    }
    if (c.lost) {
      passes(UPLOAD_RETRY_TICKS - 1);
      EXPECT_TRUE(msgs(fd, UPLOAD_MSG_LINK_LOST).empty()) << "not before the bound";
      passes(2);
      ASSERT_TRUE(wait_msg(fd, UPLOAD_MSG_LINK_LOST, 1, 60000));
      EXPECT_TRUE(wait([&] { return link_of(conn).closed; }, 60000));
      EXPECT_LT(client_sdk_vs_get_upload_pos(fd), 100);
    } else {
      EXPECT_EQ(client_sdk_vs_get_upload_pos(fd), 100);
      // The sender sees at its next look that nothing is left to wait for.
      ASSERT_TRUE(wait([&] { return u->waits_on_peer == UPLOAD_WAITS_NONE; }, 60000));
    }
    // Thirty passes more: once lost, it stays so; once complete, nothing is
    // waited for.
    passes(3 * UPLOAD_RETRY_TICKS);
    EXPECT_EQ(msgs(fd, UPLOAD_MSG_LINK_LOST).size(), c.lost ? 1u : 0u);
    EXPECT_EQ(msgs(fd, UPLOAD_MSG_REQUESTED).size(), requests);
    EXPECT_EQ(msgs(fd, UPLOAD_MSG_REFUSED).size(), requests - 1);
    EXPECT_EQ(msgs(fd, UPLOAD_MSG_ANSWERED).size(),
              c.start == Start::no_answer || c.start == Start::refused_first ? 0u : 1u);
    EXPECT_EQ(msgs(fd, UPLOAD_MSG_OK).size(), flows ? 1u : 0u);
    EXPECT_EQ(up.link_count(), before + int(requests));
    EXPECT_EQ(link_of(conn).closed, c.lost);
    EXPECT_EQ(link_of(conn).received_size, flows ? sent : 0u);
    EXPECT_EQ(client_sdk_vs_stop_upload(fd), 1);
  }
}

TEST_F(DeviceUpload, BadArgumentsAreRefused) {
  face_pic_param pic{};
  std::string missing = dir + "/missing.jpg";
  struct Case {
    const char *name;
    void (*edit)(vs_upload_param &);
    int type;
  };
  const Case cases[] = {
      {"no dev_id", [](vs_upload_param &p) { p.dev_id[0] = 0; }, 1},
      {"unterminated dev_id", [](vs_upload_param &p) { memset(p.dev_id, 'd', sizeof p.dev_id); }, 1},
      {"no client_sup_id", [](vs_upload_param &p) { p.client_sup_id[0] = 0; }, 1},
      {"ip without its zero", [](vs_upload_param &p) { memset(p.ip, '1', sizeof p.ip); }, 1},
      {"no dev_sup_id", [](vs_upload_param &p) { p.dev_sup_id[0] = 0; }, 1},
      {"unknown type", [](vs_upload_param &) {}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vs_upload_param p = param();
    c.edit(p);
    EXPECT_EQ(client_sdk_vs_upload_file(&p, c.type, &pic), -1);
  }
  vs_upload_param p = param(missing);
  EXPECT_EQ(client_sdk_vs_upload_file(&p, 1, &pic), -1);
  EXPECT_EQ(client_sdk_get_last_error(), 0x01000017);
  EXPECT_EQ(client_sdk_vs_upload_file(nullptr, 1, &pic), -1);
  EXPECT_EQ(client_sdk_vs_upload_file(&p, 1, nullptr), -1);
  EXPECT_EQ(client_sdk_vs_upload_data(-1, "x", 1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(client_sdk_vs_stop_upload(-1), 0);
  EXPECT_EQ(up.link_count(), 0);
}

}  // namespace
