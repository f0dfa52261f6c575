// Route tables: lookup, replacement, the general handler, and changes while
// workers serve requests.
#include <atomic>
#include <thread>

#include "http_test_util.h"

namespace {

// Sets, replaces and removes handlers by path, and tells from the replies which entry of the table
// served a request: the routes share one handler and differ in the text it is given. The first
// test is a single sequence in which each step builds on the table the last one left. The final
// test changes the table from one thread while four clients ask.
char kA[] = "a";
char kB[] = "b";
char kB2[] = "b2";
char kGeneral[] = "general";

TEST_F(HttpServerTest, RoutesAreLookedUpByDecodedPath) {
  intptr_t svr = make_server();
  int port = port_of(svr);
  ASSERT_EQ(http_server_set_cb(svr, "/a", text_handler, kA), 1);
  ASSERT_EQ(http_server_set_cb(svr, "/b", text_handler, kB), 1);

  // The query is cut off and %61 decoded to a before the lookup, which is then exact: a trailing
  // slash or another case finds nothing. A null body is not compared.
  struct {
    const char *target;
    long status;
    const char *body;
  } before[] = {
      {"/a", 200, "a"},     {"/b", 200, "b"},      {"/a?x=1&y=2", 200, "a"}, {"/%61", 200, "a"},
      {"/c", 404, nullptr}, {"/a/", 404, nullptr}, {"/A", 404, nullptr},     {"/", 404, nullptr},
  };
  for (const auto &c : before) {
    SCOPED_TRACE(c.target);
    http_reply r = http_call(port, "GET", c.target);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body);
    }
  }

  ASSERT_EQ(http_server_set_cb(svr, "/b", text_handler, kB2), 1);
  EXPECT_EQ(http_call(port, "GET", "/b").body, "b2") << "setting a path again replaces its handler";
  ASSERT_EQ(http_server_del_cb(svr, "/a"), 1);
  EXPECT_EQ(http_call(port, "GET", "/a").status, 404);
  // Removing a path that was never set still gives 1; 0 is kept for bad arguments.
  EXPECT_EQ(http_server_del_cb(svr, "/never-set"), 1);

  ASSERT_EQ(http_server_set_general_cb(svr, text_handler, kGeneral), 1);
  EXPECT_EQ(http_call(port, "GET", "/a").body, "general");
  EXPECT_EQ(http_call(port, "GET", "/anything?q=1").body, "general");
  EXPECT_EQ(http_call(port, "GET", "/b").body, "b2") << "a route wins over the general handler";
  // A null handler clears the general one, while http_server_set_cb refuses a null handler.
  ASSERT_EQ(http_server_set_general_cb(svr, nullptr, nullptr), 1);
  EXPECT_EQ(http_call(port, "GET", "/a").status, 404);
}

TEST_F(HttpServerTest, RouteCallsRefuseBadArguments) {
  intptr_t svr = make_server();
  // Neither 0 nor -1, so it is refused only if the calls check it against the handles they know.
  intptr_t unknown = svr + 16;
  struct {
    const char *name;
    int result;
  } cases[] = {
      {"set_cb -1", http_server_set_cb(-1, "/a", text_handler, kA)},
      {"set_cb null handle", http_server_set_cb(0, "/a", text_handler, kA)},
      {"set_cb unknown handle", http_server_set_cb(unknown, "/a", text_handler, kA)},
      {"set_cb null path", http_server_set_cb(svr, nullptr, text_handler, kA)},
      {"set_cb null handler", http_server_set_cb(svr, "/a", nullptr, kA)},
      {"del_cb -1", http_server_del_cb(-1, "/a")},
      {"del_cb null handle", http_server_del_cb(0, "/a")},
      {"del_cb null path", http_server_del_cb(svr, nullptr)},
      {"set_general_cb -1", http_server_set_general_cb(-1, text_handler, kA)},
      {"set_general_cb unknown handle", http_server_set_general_cb(unknown, text_handler, kA)},
  };
  for (const auto &c : cases) EXPECT_EQ(c.result, 0) << c.name;
  EXPECT_EQ(http_call(port_of(svr), "GET", "/a").status, 404) << "a refused call must not add a route";
}

// Modules add their routes after the workers run; a request racing with a
// change gets the old handler, the new one or 404, never a broken table.
TEST_F(HttpServerTest, RoutesChangeSafelyWhileServing) {
  intptr_t svr = make_server(5, 4);
  int port = port_of(svr);
  ASSERT_EQ(http_server_set_cb(svr, "/a", text_handler, kA), 1);

  std::atomic<bool> stop{false};
  std::thread changer([&] {
    // Static, so the paths outlive this thread. A slot is rewritten with the text it already had.
    static char names[16][8];
    for (int i = 0; !stop; i++) {
      int k = i % 16;
      snprintf(names[k], sizeof(names[k]), "/r%d", k);
      // Sixteen sets, then sixteen removals: i = 3 sets /r3, i = 19 removes it and i = 35 sets it
      // again.
      if (i % 32 < 16) {
        http_server_set_cb(svr, names[k], text_handler, kB);
      } else {
        http_server_del_cb(svr, names[k]);
      }
    }
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; c++) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 40; i++) {
        // The changer never touches /a, so any other answer means that a change elsewhere
        // disturbed it.
        http_reply stable = http_call(port, "GET", "/a");
        if (!stable.ok || stable.body != "a") wrong++;
        // Clients 0 and 2 start at /r0, clients 1 and 3 at /r8 (40 % 16), so they meet the changes
        // at different paths.
        http_reply moving = http_call(port, "GET", "/r" + std::to_string((c * 40 + i) % 16));
        if (!moving.ok || !(moving.status == 404 || moving.body == "b")) wrong++;
      }
    });
  }
  for (auto &t : clients) t.join();
  // Set only once the clients are done, so that the table keeps changing under their last requests
  // too.
  stop = true;
  changer.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
