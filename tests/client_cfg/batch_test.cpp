// Batch subscription: the description as the command's "param", the
// identifier handed back, and a subscription cancelled when its identifier
// does not fit.
#include <string.h>

#include "cfg_fixture.h"

namespace {

TEST_F(CfgPlatform, DescriptionGoesOutAsJsonOrAsAText) {
  char id[16];
  int size = sizeof id;
  ASSERT_EQ(client_sdk_subscribe_to_batch(login, "{\"types\": [1,2], \"all\":true}", id, &size), 1);
  EXPECT_STREQ(id, "sub-1");
  EXPECT_EQ(size, 6);
  size = sizeof id;
  ASSERT_EQ(client_sdk_subscribe_to_batch(login, "alarm \"doors\"", id, &size), 1);
  ASSERT_EQ(client_sdk_unsubscribe_to_batch(login, "alarm \"doors\""), 1);
  auto texts = login_texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "{ \"cmd\": \"subscribe\", \"param\": { \"types\": [ 1, 2 ], \"all\": true } }");
  EXPECT_EQ(texts[1], "{ \"cmd\": \"subscribe\", \"param\": \"alarm \\\"doors\\\"\" }");
  EXPECT_EQ(texts[2], "{ \"cmd\": \"unsubscribe\", \"param\": \"alarm \\\"doors\\\"\" }");
  EXPECT_EQ(cfg.subscriptions().size(), 1u);
  // A text that only starts like JSON is a text.
  size = sizeof id;
  ASSERT_EQ(client_sdk_subscribe_to_batch(login, "{\"a\":1} tail", id, &size), 1);
  EXPECT_EQ(login_texts().back(), "{ \"cmd\": \"subscribe\", \"param\": \"{\\\"a\\\":1} tail\" }");
}

// An identifier of id_size - 1 characters fits; one more fails, reports the
// size it needs and leaves no subscription behind.
TEST_F(CfgPlatform, IdentifierMustFitTheCallersBuffer) {
  char id[8];
  memset(id, 'x', sizeof id);
  cfg.set_subscription_id("\"1234567\"");
  int size = 8;
  ASSERT_EQ(client_sdk_subscribe_to_batch(login, "[1]", id, &size), 1);
  EXPECT_STREQ(id, "1234567");
  EXPECT_EQ(size, 8);
  ASSERT_EQ(client_sdk_unsubscribe_to_batch(login, "[1]"), 1);

  cfg.set_subscription_id("\"12345678\"");
  memset(id, 'x', sizeof id);
  size = 8;
  EXPECT_EQ(client_sdk_subscribe_to_batch(login, "[1]", id, &size), 0);
  EXPECT_EQ(size, 9);
  EXPECT_EQ(id[0], 'x');
  EXPECT_TRUE(cfg.subscriptions().empty());
  EXPECT_EQ(login_texts().back(), "{ \"cmd\": \"unsubscribe\", \"param\": [ 1 ] }");
}

// An accepted subscription whose reply names no identifier the caller can
// keep is cancelled, so that a retry does not subscribe twice.
TEST_F(CfgPlatform, AcceptedSubscriptionWithoutATextIdIsCancelled) {
  // The last one: a reply without "id" (it stays the reply from then on).
  const char *ids[] = {"5", "null", "true", "{\"id\":\"a\"}", "[\"a\"]", "\"a\\u0000b\"", nullptr};
  for (const char *value : ids) {
    SCOPED_TRACE(value ? value : "no id");
    if (value)
      cfg.set_subscription_id(value);
    else
      cfg.set_command_reply("subscribe", "{\"ret\":0}");
    char id[16];
    memset(id, 'x', sizeof id);
    int size = sizeof id;
    EXPECT_EQ(client_sdk_subscribe_to_batch(login, "{\"types\":[7]}", id, &size), 0);
    EXPECT_EQ(id[0], 'x');
    EXPECT_EQ(login_texts().back(), "{ \"cmd\": \"unsubscribe\", \"param\": { \"types\": [ 7 ] } }");
    EXPECT_TRUE(cfg.subscriptions().empty());
  }
  // A refused subscription is not cancelled: the platform holds none.
  cfg.set_command_reply("subscribe", "{\"ret\":3}");
  char id[16];
  int size = sizeof id;
  size_t sent = login_texts().size();
  EXPECT_EQ(client_sdk_subscribe_to_batch(login, "x", id, &size), 0);
  EXPECT_EQ(login_texts().size(), sent + 1);
}

TEST_F(CfgPlatform, SubscriptionRepliesAndRefusals) {
  char id[16];
  struct Row {
    const char *what;
    std::string reply;
    int size_after;
  } rows[] = {
      {"refused", "{\"ret\":3,\"id\":\"a\"}", 16},
      {"without ret", "{\"id\":\"a\"}", 16},
      {"without id", "{\"ret\":0}", 16},
      {"id as a number", "{\"ret\":0,\"id\":5}", 16},
      {"not JSON", "subscribed", 16},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    cfg.set_command_reply("subscribe", row.reply);
    int size = 16;
    EXPECT_EQ(client_sdk_subscribe_to_batch(login, "x", id, &size), 0);
    EXPECT_EQ(size, row.size_after);
  }
  cfg.set_command_reply("unsubscribe", "{\"ret\":1}");
  EXPECT_EQ(client_sdk_unsubscribe_to_batch(login, "x"), 0);
  int size = 16;
  EXPECT_EQ(client_sdk_subscribe_to_batch(-1, "x", id, &size), 0);
  EXPECT_EQ(client_sdk_subscribe_to_batch(login, nullptr, id, &size), 0);
  EXPECT_EQ(client_sdk_subscribe_to_batch(login, "x", nullptr, &size), 0);
  EXPECT_EQ(client_sdk_unsubscribe_to_batch(login, nullptr), 0);
  size_t sent = login_texts().size();
  EXPECT_EQ(client_sdk_subscribe_to_batch_inquire(login, "anything"), 1);
  EXPECT_EQ(client_sdk_subscribe_to_batch_inquire(-1, "anything"), 0);
  EXPECT_EQ(client_sdk_subscribe_to_batch_inquire(login, nullptr), 0);
  EXPECT_EQ(login_texts().size(), sent);
  // A description too long for one command is not sent.
  std::string big = "\"" + std::string(70000, 'a') + "\"";
  EXPECT_EQ(client_sdk_subscribe_to_batch(login, big.c_str(), id, &size), 0);
  EXPECT_EQ(login_texts().size(), sent);
}

}  // namespace
