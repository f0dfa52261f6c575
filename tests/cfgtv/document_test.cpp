// Documents as wholes: a new document, fetching and storing through the TV
// service, refused replies, and handles that name no live document.
#include <string>

#include "cfgtv_fixture.h"
#include "client_internal.h"
#include "sim_tvservice.h"

// The tests treat a document as one piece: its first state, its way to and from the TV service,
// and the handles that are refused. The fixture installs SimTvService::send_buf as the transfer,
// so requests reach sim, which keeps them and answers with its stored document or a scripted
// reply. A fetch turns the reply into a new document that the caller must destroy, or gives null;
// a store sends the text and reads ret from the reply. Setting the last error to 0x5151 beforehand
// shows whether a call wrote it. The final test runs without a transfer.
extern "C" int client_sdk_cfg_send_buf(handle_qk, uint8_t, const void *, int, void *, int) __attribute__((weak));

namespace {

// This is the exact text of a new document, with no spaces and the arrays in alphabetical order.
// The refused replies are cut out of it by searching for substrings, so a change here also changes
// those cases.
const char kEmpty[] =
    "{\"tv_config.json\":{\"camera_to_decoder_in\":[],\"camera_to_matrix_in\":[],\"decoder_out_to_matrix_in\":[],"
    "\"decoders\":[],\"matrix_out_to_camera\":[],\"matrix_out_to_decoder_in\":[],\"matrixs\":[],\"tv_outs\":[]},"
    "\"decoder_config.json\":{\"decoders\":[]}}";

class DocumentTest : public ::testing::Test {
 protected:
  void SetUp() override { cfgtv_set_send_buf(SimTvService::send_buf); }
  // The hook outlives a single test, so it is cleared here, before sim is destroyed.
  void TearDown() override { cfgtv_set_send_buf(nullptr); }
  SimTvService sim;
};

TEST_F(DocumentTest, NewDocumentHoldsBothPartsWithEveryArrayEmptyInOrder) {
  Doc tv(cfgtv_create());
  EXPECT_EQ(whole(tv), kEmpty);
  // These compare pointers, not text. The handle's shortcuts must be the very arrays inside the
  // tree, or a change made through them would be lacking when the document is serialized.
  EXPECT_EQ(tv->jso_dec_decoders, json_object_object_get(tv->jso_dec_file, "decoders"));
  EXPECT_EQ(tv->jso_tv_outs, json_object_object_get(tv->jso_tv, "tv_outs"));
}

TEST_F(DocumentTest, StoredDocumentComesBackUnchangedAndStaysUsable) {
  Doc tv(cfgtv_create());
  tv_matrix m{"m1", "127.0.0.1", 5000, 6000};
  ASSERT_EQ(cfgtv_add_matrix(tv, &m), 1);
  ASSERT_EQ(cfgtv_add_tv_out(tv, 3), 1);

  ASSERT_EQ(client_sdk_cfg_tv_set_config(77, tv), 1);
  // Storing a second time must send the same bytes, which shows that the first store neither used
  // up nor altered the document.
  ASSERT_EQ(client_sdk_cfg_tv_set_config(77, tv), 1);
  auto reqs = sim.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], reqs[1]);
  // rfind with position 0 can only match at the start, so this asks whether the request begins
  // with that text.
  EXPECT_EQ(reqs[0].rfind("{ \"cmd\": \"set_config\", \"param\": { \"tv_config.json\": {", 0), 0u) << reqs[0];
  EXPECT_EQ(sim.document(), whole(tv));
  EXPECT_EQ(cfgtv_add_tv_out(tv, 4), 1) << "the document stays the caller's after a store";

  cfg_tv *fetched = client_sdk_cfg_tv_get_config(77);
  ASSERT_NE(fetched, nullptr);
  EXPECT_EQ(sim.requests().back(), "{\"cmd\":\"get_config\"}");
  for (uint8_t module : sim.modules()) EXPECT_EQ(module, MODULE_TV);
  Doc f(fetched);
  // The add of channel 4 came after the last store, so the fetched document has channel 3 but not
  // 4.
  EXPECT_EQ(whole(f), sim.document());
  tv_matrix got[2]{};
  ASSERT_EQ(cfgtv_get_all_matrixs(f, got, 2), 1);
  EXPECT_STREQ(got[0].ip, "127.0.0.1");
  EXPECT_EQ(got[0].local_port, 6000);
}

TEST_F(DocumentTest, RefusedFetchRepliesGiveNullAndLeaveTheErrorCode) {
  std::string good = kEmpty;
  // The replies break one thing at a time. The first stops after 18 characters, right behind the
  // colon of the first key. The one without a decoder part is cut before that key and closed with
  // one brace. For the layouts given as a text, the last "[]" in the document is replaced by an
  // empty string.
  struct Case {
    const char *name;
    std::string payload;
  } cases[] = {
      {"not JSON", std::string("{\"tv_config.json\":", 18) + '\0'},
      {"bytes after the value", good + " x"},
      {"root is an array", std::string("[]") + '\0'},
      {"empty", ""},
      {"no matrixs",
       std::string("{\"tv_config.json\":{\"camera_to_decoder_in\":[],\"camera_to_matrix_in\":[],"
                   "\"decoder_out_to_matrix_in\":[],\"decoders\":[],\"matrix_out_to_camera\":[],"
                   "\"matrix_out_to_decoder_in\":[],\"tv_outs\":[]},\"decoder_config.json\":{\"decoders\":[]}}")},
      {"tv_outs an object", std::string("{\"tv_config.json\":{\"camera_to_decoder_in\":[],\"camera_to_matrix_in\":[],"
                                        "\"decoder_out_to_matrix_in\":[],\"decoders\":[],\"matrix_out_to_camera\":[],"
                                        "\"matrix_out_to_decoder_in\":[],\"matrixs\":[],\"tv_outs\":{}},"
                                        "\"decoder_config.json\":{\"decoders\":[]}}")},
      {"tv part a text", "{\"tv_config.json\":\"x\",\"decoder_config.json\":{\"decoders\":[]}}"},
      {"no decoder part", good.substr(0, good.find(",\"decoder_config.json\"")) + "}"},
      {"decoder layouts a text", good.substr(0, good.rfind("[]")) + "\"\"}}"},
      {"a part null", "{\"tv_config.json\":null,\"decoder_config.json\":{\"decoders\":[]}}"},
  };
  for (const Case &c : cases) {
    // Set again for every reply, so each row proves by itself that a reply which arrives but holds
    // no usable document leaves the last error alone.
    client_set_error(0x5151);
    sim.script_reply(c.payload);
    EXPECT_EQ(client_sdk_cfg_tv_get_config(1), nullptr) << c.name;
    EXPECT_EQ(client_sdk_get_last_error(), 0x5151) << c.name;
  }
  sim.script_failure();
  EXPECT_EQ(client_sdk_cfg_tv_get_config(1), nullptr);

  // A member given twice counts once; the document stays whole.
  sim.script_reply(good.substr(0, good.size() - 1) + ",\"decoder_config.json\":{\"decoders\":[]}}");
  cfg_tv *twice = client_sdk_cfg_tv_get_config(1);
  ASSERT_NE(twice, nullptr);
  EXPECT_EQ(cfgtv_add_tv_out(twice, 1), 1);
  cfgtv_destory(twice);

  // The payload ends at its NUL; what follows it is not part of the reply.
  sim.script_reply(good + '\0' + "garbage");
  cfg_tv *tv = client_sdk_cfg_tv_get_config(1);
  ASSERT_NE(tv, nullptr);
  cfgtv_destory(tv);
}

TEST_F(DocumentTest, StoreReplyDecidesResultAndErrorCode) {
  // Only an integer 0 in ret is success. Another integer becomes the last error, so 3 is reported
  // as 3. A ret that is missing, a text or 0.0 gives -1, and a reply that is not JSON fails
  // without touching the code.
  struct Case {
    std::string reply;
    int result;
    int error;  // 0x5151: unchanged
  } cases[] = {
      {std::string("{\"ret\":0}") + '\0', 1, 0x5151},
      {std::string("{\"ret\":3}") + '\0', 0, 3},
      {std::string("{}") + '\0', 0, -1},
      {std::string("{\"ret\":\"0\"}") + '\0', 0, -1},
      {std::string("{\"ret\":0.0}") + '\0', 0, -1},
      {"nonsense", 0, 0x5151},
  };
  Doc tv(cfgtv_create());
  for (const Case &c : cases) {
    client_set_error(0x5151);
    sim.script_reply(c.reply);
    EXPECT_EQ(client_sdk_cfg_tv_set_config(1, tv), c.result) << c.reply;
    EXPECT_EQ(client_sdk_get_last_error(), c.error) << c.reply;
  }
  EXPECT_EQ(whole(tv), kEmpty);
}

TEST_F(DocumentTest, HandlesOfNoLiveDocumentAreRefusedUnused) {
  cfg_tv *tv = cfgtv_create();
  ASSERT_EQ(cfgtv_destory(tv), 1);
  cfg_tv *newer = cfgtv_create();
  // The copy has the same pointers as a live document but another address. It must be refused, so
  // a handle counts by its address and not by what it points to.
  cfg_tv fake = *newer;

  EXPECT_EQ(cfgtv_destory(tv), 0);
  EXPECT_EQ(cfgtv_destory(nullptr), 0);
  for (cfg_tv *h : {tv, &fake, static_cast<cfg_tv *>(nullptr)}) {
    EXPECT_EQ(cfgtv_add_tv_out(h, 1), 0);
    int chs[2];
    EXPECT_EQ(cfgtv_get_all_tv_outs(h, chs, 2), -1);
    tv_matrix m{"m", "ip", 1, 2};
    EXPECT_EQ(cfgtv_add_matrix(h, &m), 0);
    tv_camera_to_decoder_in e{};
    EXPECT_EQ(cfgtv_add_camera_to_decoder_in(h, &e), 0);
    int size = 2;
    EXPECT_EQ(cfgtv_del_decoder_ex(h, "d", chs, &size), 0);
    const char *ids[] = {"d"};
    // A live destination does not help: the source handle is checked too, and newer has to stay
    // empty.
    EXPECT_EQ(cfgtv_move_decoder(h, newer, ids, 1), 0);
    EXPECT_EQ(client_sdk_cfg_tv_set_config(1, h), 0);
  }
  // The stores with refused handles were turned down before anything was sent.
  EXPECT_TRUE(sim.requests().empty());
  EXPECT_EQ(whole(newer), kEmpty);
  cfgtv_destory(newer);
}

TEST(DocumentTransferTest, WithoutTransferFetchAndStoreFailClearly) {
  // The function is declared weak, so its address is null when no definition is linked in. With a
  // real transfer present the expected error would not occur, and the test is skipped.
  if (client_sdk_cfg_send_buf != nullptr) GTEST_SKIP() << "the buffer transfer is linked in";
  cfgtv_set_send_buf(nullptr);
  client_set_error(0);
  EXPECT_EQ(client_sdk_cfg_tv_get_config(1), nullptr);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_SUPPORT);
  Doc tv(cfgtv_create());
  client_set_error(0);
  EXPECT_EQ(client_sdk_cfg_tv_set_config(1, tv), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_SUPPORT);
}

}  // namespace
