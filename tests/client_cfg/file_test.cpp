// The file transfer: pieces of 64,000 bytes as extra data, the closing
// command, and a refused piece that ends it.
#include "cfg_fixture.h"

namespace {

// The command that goes with one piece, written without spaces because the test compares it byte
// for byte. The idx counts pieces from 0.
std::string send_file_text(int idx) {
  return "{\"cmd\":\"send_file\",\"param\":{\"idx\":" + std::to_string(idx) + "}}";
}

TEST_F(CfgPlatform, FilesGoOutInPiecesBetweenStartAndStop) {
  // A file of 64,001 bytes goes out as 64,000 and 1, and one of exactly 64,000 as a single piece
  // with no empty one after it. An empty file sends just the start and stop commands, hence the
  // two added to the piece count below.
  struct Row {
    int size;
    std::vector<size_t> pieces;
  } rows[] = {{0, {}}, {1, {1}}, {64000, {64000}}, {64001, {64000, 1}}, {128000 + 7, {64000, 64000, 7}}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.size);
    // The simulator keeps the commands of earlier rows, so this row's commands begin at this
    // index.
    size_t before = login_commands().size();
    std::string data = pattern(size_t(row.size), 5);
    ASSERT_EQ(client_sdk_cfg_send_file(login, "alarm.xml", data.data(), row.size), 1);
    auto cmds = login_commands();
    ASSERT_EQ(cmds.size() - before, row.pieces.size() + 2);
    EXPECT_EQ(cmds[before].text, z("{\"cmd\":\"start_send_file\",\"param\":{\"filename\":\"alarm.xml\"}}"));
    EXPECT_TRUE(cmds[before].extra.empty());
    size_t at = 0;
    for (size_t i = 0; i < row.pieces.size(); i++) {
      EXPECT_EQ(cmds[before + 1 + i].text, z(send_file_text(int(i))));
      EXPECT_EQ(cmds[before + 1 + i].extra, data.substr(at, row.pieces[i]));
      at += row.pieces[i];
    }
    EXPECT_EQ(cmds.back().text, z("{\"cmd\":\"stop_send_file\",\"param\":{}}"));
    EXPECT_EQ(cfg.files().back().bytes, data);
    EXPECT_TRUE(cfg.files().back().stopped);
  }
}

// The name is the caller's text: quotes and backslashes cannot break out of
// the command.
TEST_F(CfgPlatform, FileNameIsEscaped) {
  // The newline has to go out as an escape too. Reading the same name back from the simulator
  // shows that the escaping loses nothing.
  ASSERT_EQ(client_sdk_cfg_send_file(login, "a\"b\\c\n", "x", 1), 1);
  EXPECT_EQ(login_texts().front(), "{\"cmd\":\"start_send_file\",\"param\":{\"filename\":\"a\\\"b\\\\c\\n\"}}");
  EXPECT_EQ(cfg.files().back().filename, "a\"b\\c\n");
}

TEST_F(CfgPlatform, RefusalsEndTheFileTransfer) {
  // 130,000 bytes make pieces of 64,000, 64,000 and 2,000, so a complete transfer takes five
  // commands: start, three pieces and stop.
  std::string data = pattern(130000);
  struct Row {
    const char *what;
    std::vector<std::string> raw;
    size_t commands;
  } rows[] = {
      {"start refused", {z("{\"ret\":2}")}, 1},
      {"second piece refused", {z("{\"ret\":0}"), z("{\"ret\":0}"), z("{\"ret\":5}")}, 3},
      {"piece without ret", {z("{\"ret\":0}"), z("{}")}, 2},
      {"piece answered with nonsense", {z("{\"ret\":0}"), "ok"}, 2},
      {"stop refused", {z("{\"ret\":0}"), z("{\"ret\":0}"), z("{\"ret\":0}"), z("{\"ret\":0}"), z("{\"ret\":-1}")}, 5},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Replies are used up in order, one per command. Each row queues as many as the commands it
    // expects, so none is left over for the next row. The counts also show that no stop command
    // follows a refusal.
    for (auto &r : row.raw) cfg.push_raw(r);
    size_t before = login_commands().size();
    EXPECT_EQ(client_sdk_cfg_send_file(login, "f", data.data(), int(data.size())), 0);
    EXPECT_EQ(login_commands().size() - before, row.commands);
  }
  // A missing name fails without touching the error code, while a negative size or missing data
  // sets QK_ERROR_PARAM.
  client_set_error(k_untouched);
  EXPECT_EQ(client_sdk_cfg_send_file(login, nullptr, "x", 1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), k_untouched);
  EXPECT_EQ(client_sdk_cfg_send_file(login, "f", "x", -1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(client_sdk_cfg_send_file(login, "f", nullptr, 1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
}

}  // namespace
