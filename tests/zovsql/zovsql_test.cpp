// zovsql against the real database: values in and out, NULLs, cut texts,
// parameters that carry SQL, failures and a lost connection.
#include "zovsql.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "test_db.h"
#include "zovos.h"

namespace {

// Each test gets a scratch database that own_ makes and db_ connects to, so tables named alike in
// different tests do not clash. SetUp stops at the first step that fails, and a fatal check or a
// skip there keeps the test body from running. GoogleTest still calls TearDown after that, so
// TearDown has to cope with members that were never filled in.
class ZovSql : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_DATABASE(s_);
    own_ = std::make_unique<testdb::own_database>(s_);
    ASSERT_TRUE(own_->ok()) << "cannot make a database of the test's own";
    db_ = own_->connect();
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    // db_ is still null when SetUp skipped or failed before connecting. The handle goes before
    // own_, so that no session of the test is left on the database when its owner is released.
    if (db_) sqlserver_destroy(db_);
    own_.reset();
  }

  testdb::settings s_;
  std::unique_ptr<testdb::own_database> own_;
  sqlserver_t *db_ = nullptr;
};

// The two result buffers are shared by all rows, so a fetch that skipped a NULL column would leave
// the previous row's value in them. Row 2 follows 'first' and 7 to catch that.
TEST_F(ZovSql, NullColumnsReadAsEmptyAndZeroNotAsThePreviousRow) {
  ASSERT_TRUE(testdb::exec(db_, "CREATE TABLE [T] ([k] int, [name] varchar(40), [num] int)"));
  ASSERT_TRUE(testdb::exec(db_, "INSERT INTO [T] VALUES (1, 'first', 7), (2, NULL, NULL), (3, '', 0), (4, 'x', NULL)"));

  ASSERT_TRUE(sqlserver_query_begin(db_, "SELECT [name], [num] FROM [T] ORDER BY [k]"));
  char name[40];
  int32_t num;
  // The lengths are bound by address, so each fetch refreshes them along with the values.
  int name_len = 0, num_len = 0;
  ASSERT_TRUE(sqlserver_bind_result(db_, 1, SQLSERVER_TYPE_TEXT, name, sizeof(name), &name_len));
  ASSERT_TRUE(sqlserver_bind_result(db_, 2, SQLSERVER_TYPE_INT32, &num, sizeof(num), &num_len));
  // The length is what tells NULL from an empty or zero value: -1 for NULL, 0 for an empty text, 4
  // for any int32 that is present. Rows 2 and 3 read the same in name and num and differ only in
  // their lengths.
  struct row {
    const char *name;
    int name_len;
    int num;
    int num_len;
  } want[] = {{"first", 5, 7, 4}, {"", -1, 0, -1}, {"", 0, 0, 4}, {"x", 1, 0, -1}};
  for (const row &w : want) {
    ASSERT_EQ(sqlserver_fetch_result(db_), 1);
    EXPECT_STREQ(name, w.name);
    EXPECT_EQ(name_len, w.name_len);
    EXPECT_EQ(num, w.num);
    EXPECT_EQ(num_len, w.num_len);
  }
  // The end of the rows is 0, distinct from the -1 that a fetch gives when no query is open.
  EXPECT_EQ(sqlserver_fetch_result(db_), 0);
  EXPECT_EQ(sqlserver_query_end(db_), 1);
}

TEST_F(ZovSql, ChineseTextsTravelInTheNationalCodePage) {
  ASSERT_TRUE(testdb::exec(db_, "CREATE TABLE [T] ([name] varchar(60))"));
  const std::string name = testdb::gbk("东门禁控制器");
  // An empty result here would mean the conversion failed, and the later comparison would prove
  // nothing.
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(testdb::exec(db_, "INSERT INTO [T] VALUES (?)", {name}));

  // The server must have read the bytes as GBK characters, not as bytes.
  ASSERT_TRUE(sqlserver_query_begin(db_, "SELECT [name], CHAR_LENGTH([name]) FROM [T]"));
  char out[60];
  int32_t chars = 0;
  ASSERT_TRUE(sqlserver_bind_result(db_, 1, SQLSERVER_TYPE_TEXT, out, sizeof(out), nullptr));
  ASSERT_TRUE(sqlserver_bind_result(db_, 2, SQLSERVER_TYPE_INT32, &chars, sizeof(chars), nullptr));
  ASSERT_EQ(sqlserver_fetch_result(db_), 1);
  EXPECT_EQ(std::string(out), name);
  // The text is 6 characters of two bytes each in GBK. A server that took the bytes one by one
  // would count 12.
  EXPECT_EQ(chars, 6);
  sqlserver_query_end(db_);
}

TEST_F(ZovSql, LongTextIsCutToTheBufferAndTerminated) {
  ASSERT_TRUE(testdb::exec(db_, "CREATE TABLE [T] ([name] varchar(60))"));
  ASSERT_TRUE(testdb::exec(db_, "INSERT INTO [T] VALUES ('abcdefghij')"));
  ASSERT_TRUE(sqlserver_query_begin(db_, "SELECT [name] FROM [T]"));
  char out[8];
  // The fill makes any byte written past the bound size visible afterwards.
  memset(out, 'Z', sizeof(out));
  int len = 0;
  // The size passed is 5 although the array has 8 bytes, so the bytes from out[5] on lie outside
  // the bound buffer but can still be inspected.
  ASSERT_TRUE(sqlserver_bind_result(db_, 1, SQLSERVER_TYPE_TEXT, out, 5, &len));
  ASSERT_EQ(sqlserver_fetch_result(db_), 1);
  EXPECT_STREQ(out, "abcd");
  // Of the 10 characters, 4 fit beside the terminator. The length reported is that of the cut
  // text, not the 10 the column holds.
  EXPECT_EQ(len, 4);
  EXPECT_EQ(out[5], 'Z');
  sqlserver_query_end(db_);
}

TEST_F(ZovSql, BoundParametersAreValuesNeverSql) {
  ASSERT_TRUE(testdb::exec(db_, "CREATE TABLE [T] ([id] varchar(60), [n] int)"));
  // The doubled quotes store a third id that is itself a piece of SQL with single quotes, so one
  // case below has a row to match literally.
  ASSERT_TRUE(testdb::exec(db_, "INSERT INTO [T] VALUES ('a', 1), ('b', 2), ('x'' OR ''1''=''1', 3)"));
  struct {
    const char *id;
    int want_rows;
    // The value of [n] in the last row fetched, or 0 when no row matches.
    int want_n;
  } cases[] = {
      {"b", 1, 2}, {"x' OR '1'='1", 1, 3}, {"' OR 1=1 --", 0, 0}, {"a'; DROP TABLE [T]; --", 0, 0}, {"", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    // Parameters are bound before the query begins. A text goes in with size 0 and is still
    // matched whole, as the case "b" shows, so its end is taken from the terminator. Pasted into
    // the statement, the second case would turn the condition into one that is true for all 3
    // rows; as a value it matches just the row with n = 3.
    ASSERT_TRUE(sqlserver_bind_param(db_, 1, SQLSERVER_TYPE_TEXT, c.id, 0));
    ASSERT_TRUE(sqlserver_query_begin(db_, "SELECT [n] FROM [T] WHERE [id] = ?"));
    int32_t n = 0;
    ASSERT_TRUE(sqlserver_bind_result(db_, 1, SQLSERVER_TYPE_INT32, &n, sizeof(n), nullptr));
    int rows = 0, last = 0;
    while (sqlserver_fetch_result(db_) == 1) {
      rows++;
      last = n;
    }
    // The query has to be ended before the next round, since a second one is refused while one is
    // open.
    sqlserver_query_end(db_);
    EXPECT_EQ(rows, c.want_rows);
    EXPECT_EQ(last, c.want_n);
  }
  // The table is still there with its three rows.
  ASSERT_TRUE(sqlserver_query_begin(db_, "SELECT COUNT(*) FROM [T]"));
  int32_t count = 0;
  sqlserver_bind_result(db_, 1, SQLSERVER_TYPE_INT32, &count, sizeof(count), nullptr);
  ASSERT_EQ(sqlserver_fetch_result(db_), 1);
  EXPECT_EQ(count, 3);
  sqlserver_query_end(db_);
}

TEST_F(ZovSql, IntegerParametersAndParametersAreForgottenAfterTheQuery) {
  ASSERT_TRUE(testdb::exec(db_, "CREATE TABLE [T] ([n] int)"));
  int32_t v = 42;
  ASSERT_TRUE(sqlserver_bind_param(db_, 1, SQLSERVER_TYPE_INT32, &v, sizeof(v)));
  v = 0;  // the value was copied
  ASSERT_TRUE(sqlserver_query_begin(db_, "INSERT INTO [T] VALUES (?)"));
  // An INSERT gives no rows but is still ended like a SELECT, or the next begin would be refused
  // for that reason and not for the missing parameter.
  sqlserver_query_end(db_);
  // Without a parameter bound again the placeholder has no value.
  EXPECT_FALSE(sqlserver_query_begin(db_, "INSERT INTO [T] VALUES (?)"));
  // The refused INSERT left nothing open, so this begins without a query_end in between. The
  // single row that follows shows that only the first INSERT took effect.
  ASSERT_TRUE(sqlserver_query_begin(db_, "SELECT [n] FROM [T]"));
  int32_t n = 0;
  sqlserver_bind_result(db_, 1, SQLSERVER_TYPE_INT32, &n, sizeof(n), nullptr);
  ASSERT_EQ(sqlserver_fetch_result(db_), 1);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(sqlserver_fetch_result(db_), 0);
  sqlserver_query_end(db_);
}

// A bounded query gives at most its bound of rows, with parameters as any
// query; the bound holds for that query alone. A bound below 1 is refused
// and forgets the parameters, as a failed query does.
TEST_F(ZovSql, BoundedQueryGivesAtMostItsRowsAndOnlyForItself) {
  ASSERT_TRUE(testdb::exec(db_, "CREATE TABLE [T] ([n] int)"));
  ASSERT_TRUE(testdb::exec(db_, "INSERT INTO [T] SELECT n FROM " + testdb::numbers("x") + " WHERE n < 50"));
  // Runs one query from binding to end and returns its rows. A bound of 0 selects the plain,
  // unbounded call, and a bind or begin that fails gives an empty list, which the size check below
  // then reports.
  auto rows = [&](int64_t bound, int32_t above) {
    std::vector<int32_t> got;
    if (!sqlserver_bind_param(db_, 1, SQLSERVER_TYPE_INT32, &above, sizeof(above))) return got;
    const char *sql = "SELECT [n] FROM [T] WHERE [n] > ? ORDER BY [n]";
    if (!(bound > 0 ? sqlserver_query_begin_rows(db_, sql, bound) : sqlserver_query_begin(db_, sql))) return got;
    int32_t n = 0;
    sqlserver_bind_result(db_, 1, SQLSERVER_TYPE_INT32, &n, sizeof(n), nullptr);
    while (sqlserver_fetch_result(db_) == 1) got.push_back(n);
    sqlserver_query_end(db_);
    return got;
  };
  // The table holds 0 to 49. With bound 10 and above 20 the rows are 21 to 30; with bound 1000 and
  // above 44 only 45 to 49 exist, so the bound does not matter. The last case is unbounded and
  // runs after the bounded ones: it gets all 50 rows only if no earlier bound stayed on the
  // handle.
  struct {
    int64_t bound;
    int32_t above;
    size_t want;
    int32_t first;
  } cases[] = {{1, -1, 1, 0}, {10, 20, 10, 21}, {49, 0, 49, 1}, {1000, 44, 5, 45}, {0, -1, 50, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bound);
    std::vector<int32_t> got = rows(c.bound, c.above);
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_EQ(got.size(), c.want);
    EXPECT_EQ(got.front(), c.first);
  }
  // Bound once, for the first refused call. That call already drops it, and the plain query
  // further down, which would otherwise be valid, fails for want of a value.
  int32_t v = 1;
  ASSERT_TRUE(sqlserver_bind_param(db_, 1, SQLSERVER_TYPE_INT32, &v, sizeof(v)));
  EXPECT_FALSE(sqlserver_query_begin_rows(db_, "SELECT [n] FROM [T] WHERE [n] > ?", 0));
  EXPECT_FALSE(sqlserver_query_begin_rows(db_, "SELECT [n] FROM [T] WHERE [n] > ?", -5));
  EXPECT_FALSE(sqlserver_query_begin_rows(nullptr, "SELECT 1", 1));
  EXPECT_FALSE(sqlserver_query_begin_rows(db_, nullptr, 1));
  // The parameter went with the refused query.
  EXPECT_FALSE(sqlserver_query_begin(db_, "SELECT [n] FROM [T] WHERE [n] > ?"));
  EXPECT_EQ(sqlserver_query_end(db_), 0);
}

TEST_F(ZovSql, MisuseIsRefusedAndLeavesTheHandleUsable) {
  char buf[8];
  int32_t n;
  // Nothing open yet.
  EXPECT_FALSE(sqlserver_bind_result(db_, 1, SQLSERVER_TYPE_TEXT, buf, sizeof(buf), nullptr));
  // Without an open query a fetch is an error, -1, which a loop that tests for 1 also stops on.
  EXPECT_EQ(sqlserver_fetch_result(db_), -1);
  EXPECT_EQ(sqlserver_query_end(db_), 0);
  // A statement the server refuses: nothing stays open.
  EXPECT_FALSE(sqlserver_query_begin(db_, "SELECT FROM WHERE"));
  EXPECT_FALSE(sqlserver_query_begin(db_, "SELECT [x] FROM [no_such_table]"));
  EXPECT_EQ(sqlserver_query_end(db_), 0);

  ASSERT_TRUE(sqlserver_query_begin(db_, "SELECT 5"));
  // A second query while one is open.
  EXPECT_FALSE(sqlserver_query_begin(db_, "SELECT 6"));
  // Bad bindings.
  EXPECT_FALSE(sqlserver_bind_result(db_, 0, SQLSERVER_TYPE_INT32, &n, sizeof(n), nullptr));
  // An int32 needs 4 bytes, so a buffer of 2 is refused when it is bound, before a fetch could
  // write past it.
  EXPECT_FALSE(sqlserver_bind_result(db_, 1, SQLSERVER_TYPE_INT32, &n, 2, nullptr));
  // A text buffer of size 0 has no room even for the terminator.
  EXPECT_FALSE(sqlserver_bind_result(db_, 1, SQLSERVER_TYPE_TEXT, buf, 0, nullptr));
  EXPECT_FALSE(sqlserver_bind_result(db_, 1, 2, buf, sizeof(buf), nullptr));
  EXPECT_FALSE(sqlserver_bind_result(db_, 1, SQLSERVER_TYPE_TEXT, nullptr, 8, nullptr));
  // A good binding after the refused ones must still work on the same open query. Reading 5 and
  // not 6 shows that the second query did not replace the first.
  ASSERT_TRUE(sqlserver_bind_result(db_, 1, SQLSERVER_TYPE_INT32, &n, sizeof(n), nullptr));
  ASSERT_EQ(sqlserver_fetch_result(db_), 1);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(sqlserver_query_end(db_), 1);

  EXPECT_FALSE(sqlserver_bind_param(db_, 0, SQLSERVER_TYPE_TEXT, "a", 0));
  EXPECT_FALSE(sqlserver_bind_param(db_, 1, SQLSERVER_TYPE_TEXT, nullptr, 0));
  EXPECT_FALSE(sqlserver_bind_param(db_, 1, 9, "a", 0));
  EXPECT_FALSE(sqlserver_bind_param(nullptr, 1, SQLSERVER_TYPE_TEXT, "a", 0));
  EXPECT_FALSE(sqlserver_query_begin(nullptr, "SELECT 1"));
  EXPECT_FALSE(sqlserver_query_begin(db_, nullptr));
  EXPECT_FALSE(sqlserver_connect(nullptr));
  EXPECT_EQ(sqlserver_destroy(nullptr), 0);
  EXPECT_EQ(sqlserver_create(nullptr, "u", "p"), nullptr);
  EXPECT_EQ(sqlserver_create("d", nullptr, "p"), nullptr);
  EXPECT_EQ(sqlserver_create("d", "u", nullptr), nullptr);
  EXPECT_FALSE(sqlserver_startup(nullptr, "", 0, "", "", ""));
  EXPECT_FALSE(sqlserver_startup("d", "", 0, nullptr, "", ""));
}

TEST_F(ZovSql, ConnectFailsForWrongPasswordUnknownSourceAndNoServer) {
  // With refuse on, the relay's port stands for a server that cannot be reached, while the real
  // server keeps running for the fixture's own handle.
  testdb::tcp_relay relay(s_.ip, s_.port);
  relay.refuse(true);
  struct {
    const char *what;
    std::string dsn, password;
    uint16_t port;
  } cases[] = {
      {"wrong password", s_.dsn, s_.password + "x", s_.port},
      {"unknown data source", "no_such_dsn_here", s_.password, s_.port},
      {"server closes the link", s_.dsn, s_.password, relay.port()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Startup and create both succeed in all three cases, even for the unknown source and the
    // wrong password. Bad settings show only when the handle connects.
    ASSERT_TRUE(sqlserver_startup(c.dsn.c_str(), s_.ip.c_str(), c.port, own_->name().c_str(), s_.user.c_str(),
                                  c.password.c_str()));
    sqlserver_t *db = sqlserver_create(c.dsn.c_str(), s_.user.c_str(), c.password.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(sqlserver_connect(db));
    // A handle that never linked has to refuse a query as well.
    EXPECT_FALSE(sqlserver_query_begin(db, "SELECT 1"));
    sqlserver_destroy(db);
  }
}

// A statement held by another session's lock fails once the query
// time-out has passed, like any failed statement, on the same link: the
// server ended it, so it is not applied when the lock lifts, and the handle
// serves the next statement. Over several rounds, since a time-out that
// races its own link loses only now and then. The handle links after the
// time-out is lowered, so that the driver's bound on a silent link is the
// one made for this time-out, not a longer one kept from an earlier link.
TEST_F(ZovSql, StatementHeldByALockFailsIsNotAppliedAndTheLinkStays) {
  ASSERT_TRUE(testdb::exec(db_, "CREATE TABLE held (v int)"));
  ASSERT_TRUE(testdb::exec(db_, "INSERT INTO held VALUES (7)"));
  // A second session is needed because a table lock does not hold back the session that took it.
  sqlserver_t *locker = own_->connect();
  ASSERT_NE(locker, nullptr);
  sqlserver_set_timeouts(0, 1);
  sqlserver_destroy(db_);
  db_ = own_->connect();
  ASSERT_NE(db_, nullptr);
  // Reads one integer. -1 means the query was refused and -2 that no row came, so neither can pass
  // for a connection id, a count or the stored 7.
  auto read_int = [](sqlserver_t *db, const char *sql) {
    int64_t v = -1;
    if (!sqlserver_query_begin(db, sql)) return (int64_t)-1;
    sqlserver_bind_result(db, 1, SQLSERVER_TYPE_INT64, &v, sizeof(v), nullptr);
    int r = sqlserver_fetch_result(db);
    sqlserver_query_end(db);
    return r == 1 ? v : (int64_t)-2;
  };
  // The server gives each connection its own id, so a handle that quietly linked again would show
  // a different number.
  const int64_t link = read_int(db_, "SELECT CONNECTION_ID()");
  ASSERT_GT(link, 0);
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(testdb::exec(locker, "LOCK TABLES held WRITE"));
    EXPECT_FALSE(testdb::exec(db_, "UPDATE held SET v = v + 1"));
    EXPECT_EQ(sqlserver_query_end(db_), 0) << "nothing stays open after the time-out";
    // Other tables are still served on the same link while the lock stands.
    EXPECT_EQ(read_int(db_, "SELECT CONNECTION_ID()"), link) << "the time-out cost the link";
    // The server no longer runs the statement that was reported failed.
    EXPECT_EQ(read_int(locker, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE held%'"),
              0);
    ASSERT_TRUE(testdb::exec(locker, "UNLOCK TABLES"));
    // Read only after the unlock, when an UPDATE still waiting on the server would have gone
    // through and made this 8.
    EXPECT_EQ(read_int(db_, "SELECT v FROM held"), 7) << "a statement reported failed was applied";
  }
  EXPECT_EQ(read_int(locker, "SELECT v FROM held"), 7);
  sqlserver_set_timeouts(0, 5);
  // A longer time-out takes effect on the handle's next statement.
  EXPECT_TRUE(testdb::exec(db_, "UPDATE held SET v = v + 1"));
  // One successful UPDATE on top of 7. Any of the six failed ones applied late would push the
  // value past 8.
  EXPECT_EQ(read_int(db_, "SELECT v FROM held"), 8);
  sqlserver_destroy(locker);
}

TEST_F(ZovSql, CredentialsWithConnectionStringCharactersStillLogIn) {
  // The process id in the name keeps two runs against the same server from replacing or dropping
  // each other's user.
  const std::string user = "zt_u" + std::to_string(getpid());
  // In an ODBC connection string a semicolon ends an attribute, an equals sign parts key from
  // value, and braces quote a value, with a closing brace inside doubled. Joined in unquoted, the
  // first password would end at its semicolon and the login would fail.
  const char *passwords[] = {"semi;colon", "br}ace{s", "eq=ual", "{whole}"};
  for (const char *pw : passwords) {
    SCOPED_TRACE(pw);
    // The server takes no parameter here; these fixed texts hold no quote.
    ASSERT_TRUE(testdb::exec(db_, "CREATE OR REPLACE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + pw + "'"));
    ASSERT_TRUE(testdb::exec(db_, "GRANT SELECT ON " + own_->name() + ".* TO '" + user + "'@'127.0.0.1'"));
    sqlserver_t *db = sqlserver_create(s_.dsn.c_str(), user.c_str(), pw);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(sqlserver_connect(db));
    sqlserver_destroy(db);
    ASSERT_TRUE(testdb::exec(db_, "DROP USER '" + user + "'@'127.0.0.1'"));
  }
}

TEST_F(ZovSql, LostConnectionIsMadeAgainByTheNextQuery) {
  testdb::tcp_relay relay(s_.ip, s_.port);
  // Names the relay's port for the data source, so that the handle made next links through the
  // relay and its link can be cut. The fixture's db_ was linked earlier and is not used here.
  ASSERT_TRUE(sqlserver_startup(s_.dsn.c_str(), s_.ip.c_str(), relay.port(), own_->name().c_str(), s_.user.c_str(),
                                s_.password.c_str()));
  sqlserver_t *db = own_->connect();
  ASSERT_NE(db, nullptr);
  // Gives 1 only when the query began and a row came back, otherwise 0. It makes a single attempt,
  // so any linking again has to happen inside the query call.
  auto select_one = [db] {
    int32_t v = 0;
    if (!sqlserver_query_begin(db, "SELECT 1")) return 0;
    sqlserver_bind_result(db, 1, SQLSERVER_TYPE_INT32, &v, sizeof(v), nullptr);
    int r = sqlserver_fetch_result(db);
    sqlserver_query_end(db);
    return r == 1 ? v : 0;
  };
  EXPECT_EQ(select_one(), 1);

  relay.drop_all();
  EXPECT_EQ(select_one(), 1) << "the handle should connect again";

  relay.drop_all();
  relay.refuse(true);
  EXPECT_EQ(select_one(), 0) << "the server is gone";
  // The second failure in a row shows that a failed attempt to link again leaves the handle fit
  // for another try, which then succeeds once the relay accepts.
  EXPECT_EQ(select_one(), 0);

  relay.refuse(false);
  EXPECT_EQ(select_one(), 1) << "the server is back";
  sqlserver_destroy(db);
}

TEST_F(ZovSql, PasswordsNeverReachTheLog) {
  char dir[] = "/tmp/zovsql_log.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The path is set before the log starts, so the lines land in the fresh directory.
  log_set_path(dir);
  log_start("zovsql_test", 1);
  // Not the user's real password, so the login fails and the failure gets logged. Its special
  // characters are ones a connection string has to quote.
  const std::string secret = "Sekr3t;pw}{";
  ASSERT_TRUE(
      sqlserver_startup(s_.dsn.c_str(), s_.ip.c_str(), s_.port, own_->name().c_str(), s_.user.c_str(), secret.c_str()));
  sqlserver_t *db = sqlserver_create(s_.dsn.c_str(), s_.user.c_str(), secret.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_FALSE(sqlserver_connect(db));
  EXPECT_FALSE(sqlserver_query_begin(db, "SELECT 1"));
  sqlserver_destroy(db);

  std::string all;
  // Reads whatever files the log made, so the check does not depend on their names.
  std::string cmd = std::string("cat ") + dir + "/* 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) all.append(buf, n);
  pclose(p);
  // Comes before the two searches for absent text, which an empty log would pass without proving
  // anything.
  EXPECT_NE(all.find("SQLDriverConnect"), std::string::npos) << "the failure should be logged:\n" << all;
  // Looks for the part before the first special character, so a password that was quoted or cut at
  // the semicolon is found too.
  EXPECT_EQ(all.find("Sekr3t"), std::string::npos) << all;
  // PWD is the ODBC keyword for the password; finding it would mean that the connection string
  // itself had been logged.
  EXPECT_EQ(all.find("PWD"), std::string::npos) << all;
  std::string rm = std::string("rm -rf ") + dir;
  (void)!system(rm.c_str());
}

// The server's error texts repeat what it was sent (a name in a statement):
// the password the handle logged in with, repeated whole, cut short or
// inside a longer name, reaches the log with no piece of 3 bytes or more.
TEST_F(ZovSql, PasswordEchoedInAnErrorTextNeverLogged) {
  char dir[] = "/tmp/zovsql_echo.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  log_set_path(dir);
  log_start("zovsql_test", 1);
  const std::string user = "zt_e" + std::to_string(getpid());
  const std::string pw = "Qz7#Kx9%Wv";
  // Runs with the log already on and carries the password in its text, so a log of statement texts
  // would fail the search at the end.
  ASSERT_TRUE(testdb::exec(db_, "CREATE OR REPLACE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + pw + "'"));
  ASSERT_TRUE(testdb::exec(db_, "GRANT SELECT ON " + own_->name() + ".* TO '" + user + "'@'127.0.0.1'"));
  // Here the password is the right one: the handle must log in, so that the server later answers
  // its statements with error texts.
  sqlserver_t *db = sqlserver_create(s_.dsn.c_str(), user.c_str(), pw.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(sqlserver_connect(db));
  struct {
    const char *what;
    std::string name;  // a column the server does not know, named in its error text
  } cases[] = {
      {"whole", pw},
      {"cut short", pw.substr(0, 5)},
      {"inside a longer name", "col_" + pw.substr(3) + "_x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The backquotes make the text a column name, so its special characters do not end or comment
    // out the statement, and the server names it in its refusal.
    EXPECT_FALSE(sqlserver_query_begin(db, ("SELECT `" + c.name + "`").c_str()));
    sqlserver_query_end(db);
  }
  sqlserver_destroy(db);
  ASSERT_TRUE(testdb::exec(db_, "DROP USER '" + user + "'@'127.0.0.1'"));

  // The file is named after the program name given to log_start.
  std::ifstream f(std::string(dir) + "/zovsql_test.log");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string all = ss.str();
  EXPECT_NE(all.find("Unknown column"), std::string::npos) << "the refusals should be logged:\n" << all;
  // Tries each run of 3 or more characters: 8 runs of length 3, 7 of length 4, down to the one of
  // length 10, 36 in all.
  for (size_t len = 3; len <= pw.size(); len++)
    for (size_t at = 0; at + len <= pw.size(); at++)
      EXPECT_EQ(all.find(pw.substr(at, len)), std::string::npos) << pw.substr(at, len) << "\n" << all;
  std::string rm = std::string("rm -rf ") + dir;
  (void)!system(rm.c_str());
}

}  // namespace
