// The event poll of the BTK plugin against the real database: every new row
// once, oldest first; rows older than the connection never; rows written
// late with older stamps; a backlog larger than one pass; the database
// gone, back, or held by a lock, without losing rows.
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "doorserver_btk.h"
#include "support/counted_log.h"
#include "support/sanitizer.h"
#include "support/wait.h"
#include "zovos.h"
#include "zovsql.h"
#include "zovsql/test_db.h"

namespace {

// One moment for a whole test, so that rows keep their order across a
// second boundary.
time_t g_base = 0;

// A local time text "YYYY-MM-DD hh:mm:ss.mmm", offset seconds from the
// test's moment.
std::string stamp(int offset_s, int ms = 0) {
  time_t t = g_base + offset_s;
  struct tm tm_val;
  localtime_r(&t, &tm_val);
  char buf[40];
  snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm_val.tm_year + 1900, tm_val.tm_mon + 1,
           tm_val.tm_mday, tm_val.tm_hour, tm_val.tm_min, tm_val.tm_sec, ms);
  return buf;
}

int seconds_of(const std::string &text) {
  struct tm tm_val = {};
  sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm_val.tm_year, &tm_val.tm_mon, &tm_val.tm_mday, &tm_val.tm_hour,
         &tm_val.tm_min, &tm_val.tm_sec);
  tm_val.tm_year -= 1900;
  tm_val.tm_mon -= 1;
  tm_val.tm_isdst = -1;
  return (int)mktime(&tm_val);
}

// This process's log, written into a folder of the test's own.
class test_log {
 public:
  test_log() { ok_ = mkdtemp(dir_) != nullptr && log_set_path(dir_) && log_start("btk_db_test", 1); }
  ~test_log() {
    std::string rm = std::string("rm -rf ") + dir_;
    (void)!system(rm.c_str());
  }
  bool ok() const { return ok_; }
  std::string path() const { return std::string(dir_) + "/btk_db_test.log"; }

 private:
  char dir_[32] = "/tmp/btk_db_log.XXXXXX";
  bool ok_ = false;
};

// The numbers of the rows that the log's lines say were skipped for `why`
// ("... rows skipped, <why>: 11-12, 15 (3 rows)"), in the order written.
std::vector<long long> skipped_ids(const std::vector<std::string> &lines, const std::string &why) {
  std::vector<long long> ids;
  const std::string head = "DAS_IODataDetail rows skipped, " + why + ": ";
  for (const std::string &line : lines) {
    size_t at = line.find(head);
    if (at == std::string::npos) continue;
    at += head.size();
    std::string list = line.substr(at, line.rfind(" (") - at);
    std::stringstream runs(list);
    for (std::string run; std::getline(runs, run, ',');) {
      long long first = 0, last = 0;
      int n = sscanf(run.c_str(), " %lld-%lld", &first, &last);
      if (n < 2) last = first;
      for (long long id = first; id <= last; id++) ids.push_back(id);
    }
  }
  return ids;
}

struct row {
  long long id;
  std::string ctrl;
  int door, event_no;
  std::string ts;
};

class BtkDb : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_DATABASE(s_);
    g_base = time(nullptr);
    own_ = std::make_unique<testdb::own_database>(s_);
    ASSERT_TRUE(own_->ok());
    admin_ = own_->connect();
    ASSERT_NE(admin_, nullptr);
    ASSERT_TRUE(testdb::exec(admin_,
                             "CREATE TABLE DAS_IODataDetail (IODataID int AUTO_INCREMENT PRIMARY KEY, DataDate "
                             "varchar(8), DataTime varchar(6), "
                             "StaffCardID varchar(60), ControllerID varchar(60), ReaderID varchar(16), DataDoorNo "
                             "int, EventNo int, [TimeStamp] datetime(3))"));
  }
  void TearDown() override {
    if (fd_) {
      EXPECT_EQ(db_connect_release(fd_), 1);
    }
    if (admin_) sqlserver_destroy(admin_);
    own_.reset();
  }

  db_fd *connect(uint16_t port) {
    if (!db_startup(s_.dsn.c_str(), s_.ip.c_str(), port, own_->name().c_str(), s_.user.c_str(), s_.password.c_str()))
      return nullptr;
    db_fd *fd =
        db_create_connect(own_->name().c_str(), s_.ip.c_str(), s_.dsn.c_str(), s_.user.c_str(), s_.password.c_str());
    // New rows are stamped from here on: the connection reports only rows
    // from the second it was made.
    g_base = time(nullptr);
    return fd;
  }

  void insert(const row &r) {
    ASSERT_TRUE(testdb::exec(admin_,
                             "INSERT INTO DAS_IODataDetail VALUES (?, '20261213', '085001', '00012345', ?, 'R1', ?, "
                             "?, ?)",
                             {std::to_string(r.id), r.ctrl, std::to_string(r.door), std::to_string(r.event_no), r.ts}));
  }

  // A row numbered by the table, as the controllers' uploads are.
  void insert_next(const std::string &ctrl, const std::string &ts) {
    ASSERT_TRUE(testdb::exec(admin_,
                             "INSERT INTO DAS_IODataDetail (DataDate, DataTime, StaffCardID, ControllerID, ReaderID, "
                             "DataDoorNo, EventNo, [TimeStamp]) VALUES ('20261213', '085001', '1', ?, 'R1', 0, 1, ?)",
                             {ctrl, ts}));
  }

  // Rows numbered first..last by the test, in one statement: `columns` are
  // those after IODataID, `values` their SQL over the row's number n.
  void insert_many(int first, int last, const std::string &columns, const std::string &values,
                   const std::vector<std::string> &params = {}) {
    testdb::long_statements bound;
    ASSERT_TRUE(testdb::exec(admin_,
                             "INSERT INTO DAS_IODataDetail (IODataID, " + columns + ") SELECT n, " + values + " FROM " +
                                 testdb::numbers("numbers") + " WHERE n BETWEEN " + std::to_string(first) + " AND " +
                                 std::to_string(last),
                             params));
  }

  // Every record handed out until there is none.
  std::vector<databas_event> drain() {
    std::vector<databas_event> out;
    databas_event *ev = nullptr;
    while (check_databas_event(fd_, &ev) == 1) {
      out.push_back(*ev);
      EXPECT_EQ(databas_event_release_res(ev), 1);
    }
    return out;
  }

  testdb::settings s_;
  std::unique_ptr<testdb::own_database> own_;
  sqlserver_t *admin_ = nullptr;
  db_fd *fd_ = nullptr;
};

TEST_F(BtkDb, EveryNewRowOnceOldestFirstWithItsEventCode) {
  insert({1, "OLD", 0, 1, stamp(-3600)});
  fd_ = connect(s_.port);
  ASSERT_NE(fd_, nullptr);
  databas_event *ev = nullptr;
  EXPECT_EQ(check_databas_event(fd_, &ev), 0);
  EXPECT_EQ(ev, nullptr);

  struct {
    int event_no, code;
  } codes[] = {{1, 10041},  {2, 10041},  {7, 10043},  {10, 10047}, {11, 10046},  {12, 10046}, {15, 10048},
               {20, 10045}, {21, 10045}, {22, 10042}, {24, 10049}, {180, 10040}, {3, 0},      {0, 0}};
  // Inserted newest first: the poll orders by TimeStamp, not by insertion.
  std::vector<row> rows;
  int n = (int)(sizeof(codes) / sizeof(codes[0]));
  for (int i = 0; i < n; i++)
    rows.push_back({100 + i, "C" + std::to_string(i), i % 4, codes[i].event_no, stamp(2, 10 * i)});
  for (int i = n - 1; i >= 0; i--) insert(rows[i]);

  auto got = drain();
  ASSERT_EQ((int)got.size(), n);
  for (int i = 0; i < n; i++) {
    SCOPED_TRACE(codes[i].event_no);
    EXPECT_STREQ(got[i].id, rows[i].ctrl.c_str());
    EXPECT_EQ(got[i].event, codes[i].code);
    EXPECT_EQ(got[i].idx, i % 4);
    EXPECT_EQ(got[i].type, 50);
    EXPECT_EQ(got[i].reserved, 0);
    EXPECT_EQ(got[i].time, seconds_of(rows[i].ts));
    EXPECT_STREQ(got[i].text, "");
  }
  // Handed out once: nothing new, nothing again.
  EXPECT_TRUE(drain().empty());
  insert({200, "C-late", 1, 7, stamp(3)});
  got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_STREQ(got[0].id, "C-late");
}

// A busy site's identity passes 2^31 - 1 (the column a bigint): the rows
// on both sides of it come, in order, and the poll goes on past it.
TEST_F(BtkDb, RowNumbersPastTheInt32LimitKeepComing) {
  ASSERT_TRUE(testdb::exec(admin_, "ALTER TABLE DAS_IODataDetail MODIFY IODataID bigint AUTO_INCREMENT"));
  insert({2147483600LL, "OLD", 0, 1, stamp(-60)});
  fd_ = connect(s_.port);
  ASSERT_NE(fd_, nullptr);
  std::vector<row> rows;
  for (int i = 0; i < 12; i++) rows.push_back({2147483641LL + i, "C" + std::to_string(i), i % 4, 1, stamp(2, 10 * i)});
  for (const row &r : rows) insert(r);
  auto got = drain();
  ASSERT_EQ(got.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++) EXPECT_STREQ(got[i].id, rows[i].ctrl.c_str()) << i;
  EXPECT_TRUE(drain().empty());

  insert_next("NEXT", stamp(3));
  insert({4294967296LL + 5, "FAR", 1, 7, stamp(4)});
  got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_STREQ(got[0].id, "NEXT");
  EXPECT_STREQ(got[1].id, "FAR");
  EXPECT_TRUE(drain().empty());
}

// A row whose controller, door or time is NULL is passed over (the log
// names it), never made an event of no controller, of door 0 or of the
// current time; the rows around it come, and it is not read again.
TEST_F(BtkDb, RowsWithoutTheirKeysArePassedOver) {
  test_log log;
  ASSERT_TRUE(log.ok());
  fd_ = connect(s_.port);
  ASSERT_NE(fd_, nullptr);
  const std::string ts = stamp(2);
  struct {
    const char *sql;
    std::vector<std::string> params;
  } rows[] = {
      {"INSERT INTO DAS_IODataDetail (IODataID) VALUES (10)", {}},
      {"INSERT INTO DAS_IODataDetail (IODataID, ControllerID, EventNo, [TimeStamp]) VALUES (11, 'NO-DOOR', 1, ?)",
       {ts}},
      {"INSERT INTO DAS_IODataDetail (IODataID, DataDoorNo, EventNo, [TimeStamp]) VALUES (12, 1, 1, ?)", {ts}},
      {"INSERT INTO DAS_IODataDetail (IODataID, ControllerID, DataDoorNo, EventNo) VALUES (13, 'NO-TIME', 1, 1)", {}},
  };
  insert({9, "BEFORE", 3, 1, stamp(1)});
  for (const auto &r : rows) ASSERT_TRUE(testdb::exec(admin_, r.sql, r.params)) << r.sql;
  insert({14, "AFTER", 2, 7, stamp(3)});
  auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_STREQ(got[0].id, "BEFORE");
  EXPECT_EQ(got[0].idx, 3);
  EXPECT_STREQ(got[1].id, "AFTER");
  EXPECT_EQ(got[1].idx, 2);
  EXPECT_TRUE(drain().empty());
  insert({15, "NEXT", 0, 1, stamp(4)});
  got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_STREQ(got[0].id, "NEXT");
  auto lines = zovtest::log_lines(log.path(), "DAS_IODataDetail rows skipped");
  EXPECT_EQ(skipped_ids(lines, "no ControllerID"), (std::vector<long long>{10, 12}));
  EXPECT_EQ(skipped_ids(lines, "no DataDoorNo"), (std::vector<long long>{11}));
  EXPECT_EQ(skipped_ids(lines, "no TimeStamp"), (std::vector<long long>{13}));
}

// A ControllerID is never cut: cut to 59 bytes, a 60-byte id reported the
// doors of the controller holding that prefix. An id that does not fit the
// record whole (59 bytes of UTF-8; a GBK id measured once converted) leaves
// its row out; the rows around it come. The card number is not part of the
// record and never leaves a row out, however long.
TEST_F(BtkDb, ControllerIdsThatDoNotFitWholeLeaveTheirRowOut) {
  ASSERT_TRUE(testdb::exec(admin_,
                           "ALTER TABLE DAS_IODataDetail MODIFY ControllerID varchar(100), MODIFY StaffCardID "
                           "varchar(100)"));
  auto chinese = [](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += "门";  // two bytes in GBK, three in UTF-8
    return s;
  };
  struct {
    const char *what;
    std::string id;  // UTF-8; stored in GBK
    bool kept;
  } cases[] = {
      {"59 bytes", std::string(58, 'K') + "1", true},   {"60 bytes", std::string(59, 'K') + "2", false},
      {"61 bytes", std::string(59, 'K') + "23", false}, {"59 bytes once converted", "ab" + chinese(19), true},
      {"60 bytes once converted", chinese(20), false},  {"61 bytes once converted", "a" + chinese(20), false},
      {"59 bytes in GBK", "a" + chinese(29), false},    {"60 bytes in GBK", chinese(30), false},
      {"61 bytes in GBK", "a" + chinese(30), false},
  };
  test_log log;
  ASSERT_TRUE(log.ok());
  fd_ = connect(s_.port);
  ASSERT_NE(fd_, nullptr);
  const std::string card = std::string(90, '7');
  std::vector<std::string> want;
  std::vector<long long> left_out;
  int id = 100;
  for (const auto &c : cases) {
    ASSERT_TRUE(testdb::exec(admin_,
                             "INSERT INTO DAS_IODataDetail VALUES (?, '20261213', '085001', ?, ?, 'R1', 1, 1, ?)",
                             {std::to_string(id), card, testdb::gbk(c.id), stamp(2, id - 100)}))
        << c.what;
    if (c.kept)
      want.push_back(c.id);
    else
      left_out.push_back(id);
    id++;
    ASSERT_TRUE(testdb::exec(
        admin_, "INSERT INTO DAS_IODataDetail VALUES (?, '20261213', '085001', '1', 'NEXT', 'R1', 2, 1, ?)",
        {std::to_string(id), stamp(2, id - 100)}));
    id++;
    want.push_back("NEXT");
  }
  std::vector<std::string> got;
  for (const databas_event &ev : drain()) got.push_back(ev.id);
  EXPECT_EQ(got, want);
  EXPECT_EQ(skipped_ids(zovtest::log_lines(log.path(), "DAS_IODataDetail rows skipped"),
                        "ControllerID does not fit 59 bytes whole"),
            left_out);
}

// A row with a value out of range for its column fails its read; it is
// passed over by its number, which the log names once, and the rows after
// it come, in this pass and the later ones.
TEST_F(BtkDb, UnreadableRowIsPassedOverOnceAndLaterRowsCome) {
  test_log log;
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE(testdb::exec(admin_, "ALTER TABLE DAS_IODataDetail MODIFY DataDoorNo bigint, MODIFY EventNo bigint"));
  fd_ = connect(s_.port);
  ASSERT_NE(fd_, nullptr);
  insert({10, "BEFORE", 1, 1, stamp(1)});
  ASSERT_TRUE(testdb::exec(admin_,
                           "INSERT INTO DAS_IODataDetail (IODataID, ControllerID, DataDoorNo, EventNo, [TimeStamp]) "
                           "VALUES (11, 'BIG-DOOR', 5000000000, 1, ?), (12, 'BIG-EVENT', 2, -5000000000, ?)",
                           {stamp(2), stamp(3)}));
  insert({13, "AFTER", 3, 7, stamp(4)});
  auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_STREQ(got[0].id, "BEFORE");
  EXPECT_STREQ(got[1].id, "AFTER");
  EXPECT_EQ(got[1].idx, 3);
  EXPECT_TRUE(drain().empty());
  insert({14, "NEXT", 0, 1, stamp(5)});
  got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_STREQ(got[0].id, "NEXT");
  EXPECT_TRUE(drain().empty());

  auto lines = zovtest::log_lines(log.path(), "DAS_IODataDetail rows skipped");
  EXPECT_EQ(skipped_ids(lines, "cannot be read"), (std::vector<long long>{11, 12}));
}

// A backlog larger than one pass (a site whose service was down, a table
// refilled) is read BTK_POLL_ROWS rows at a time by IODataID, each batch
// handed out oldest first, and goes on from the last row read: every row
// comes once. Stamped against their numbers here, the rows show the
// batches. A pass holds no row past its own: the rows past the first batch
// are deleted once the first row is out, and none of them comes.
TEST_F(BtkDb, BacklogLargerThanAPassComesInBatchesByNumberEachOldestFirst) {
  fd_ = connect(s_.port);
  ASSERT_NE(fd_, nullptr);
  const int pass = BTK_POLL_ROWS, total = 2 * pass + pass / 2, gone_from = pass + 1, gone_to = pass + pass / 5;
  // Row n is stamped n ms before the newest: the higher the number, the
  // older the row.
  insert_many(1, total, "ControllerID, DataDoorNo, EventNo, [TimeStamp]",
              "CONCAT('C', n), 1, 1, TIMESTAMPADD(MICROSECOND, -1000 * n, CAST(? AS DATETIME(3)))",
              {stamp(total / 1000 + 2)});
  databas_event *ev = nullptr;
  ASSERT_EQ(check_databas_event(fd_, &ev), 1);
  std::vector<std::string> got = {ev->id};
  EXPECT_EQ(databas_event_release_res(ev), 1);
  ASSERT_TRUE(testdb::exec(admin_, "DELETE FROM DAS_IODataDetail WHERE IODataID BETWEEN " + std::to_string(gone_from) +
                                       " AND " + std::to_string(gone_to)));
  for (const databas_event &e : drain()) got.push_back(e.id);

  // Batches of `pass` rows by number among the rows still there, each
  // oldest first.
  std::vector<int> numbers;
  for (int n = 1; n <= total; n++)
    if (n < gone_from || n > gone_to) numbers.push_back(n);
  std::vector<std::string> want;
  for (size_t at = 0; at < numbers.size(); at += pass) {
    size_t end = std::min(numbers.size(), at + pass);
    for (size_t i = end; i > at; i--) want.push_back("C" + std::to_string(numbers[i - 1]));
  }
  EXPECT_EQ(got.size(), want.size());
  size_t differ = 0;
  while (differ < got.size() && differ < want.size() && got[differ] == want[differ]) differ++;
  EXPECT_EQ(differ, std::min(got.size(), want.size()))
      << "record " << differ << ": " << (differ < got.size() ? got[differ] : "") << ", expected "
      << (differ < want.size() ? want[differ] : "");
  EXPECT_TRUE(drain().empty());
  insert_next("NEXT", stamp(1));
  got.clear();
  for (const databas_event &e : drain()) got.push_back(e.id);
  EXPECT_EQ(got, std::vector<std::string>{"NEXT"});
}

// A pass over a large backlog holds about one pass's rows: the statement
// stops there, so the driver never fetches the rest of the table.
TEST_F(BtkDb, PassOverALargeBacklogHoldsOnlyItsOwnRows) {
  fd_ = connect(s_.port);
  ASSERT_NE(fd_, nullptr);
  // Enough rows that a driver fetching them all holds tens of MiB.
  const int blocks = 4, block = 100000;
  {
    testdb::long_statements bound;
    for (int b = 0; b < blocks; b++)
      ASSERT_TRUE(testdb::exec(
          admin_,
          "INSERT INTO DAS_IODataDetail (IODataID, ControllerID, DataDoorNo, EventNo, [TimeStamp]) "
          "SELECT n + " +
              std::to_string(b * block + 1) + ", CONCAT('CONTROLLER-', n), 1, 1, ? FROM " + testdb::numbers("numbers"),
          {stamp(1)}));
  }
  for (int pass = 0; pass < 3; pass++) {
    SCOPED_TRACE(pass);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = zovtest::status_kib("VmRSS:");
    databas_event *ev = nullptr;
    ASSERT_EQ(check_databas_event(fd_, &ev), 1);
    EXPECT_EQ(databas_event_release_res(ev), 1);
    const long grew_mib = (zovtest::status_kib("VmHWM:") - before) / 1024;
    // One pass's records and rows are a few MiB; the whole backlog in the
    // driver would be over 20.
    if (zovtest::peak_memory_told()) {
      EXPECT_LT(grew_mib, 12) << "the pass held the backlog";
    }
    // The rest of the pass is handed out from what it read.
    for (int i = 1; i < BTK_POLL_ROWS; i++) {
      ASSERT_EQ(check_databas_event(fd_, &ev), 1);
      EXPECT_EQ(databas_event_release_res(ev), 1);
    }
  }
}

// A table filled with rows that cannot be read writes a line a pass naming
// their numbers, not a line a row; the driver's account of each failed
// read is a counted line. Every row is still named once, and the row after
// them comes.
TEST_F(BtkDb, FloodOfUnreadableRowsWritesALineAPass) {
  test_log log;
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE(testdb::exec(admin_, "ALTER TABLE DAS_IODataDetail MODIFY DataDoorNo bigint"));
  fd_ = connect(s_.port);
  ASSERT_NE(fd_, nullptr);
  const int total = 2 * BTK_POLL_ROWS + BTK_POLL_ROWS / 2;
  const auto begin = std::chrono::steady_clock::now();
  insert_many(1, total, "ControllerID, DataDoorNo, EventNo, [TimeStamp]", "'BIG-DOOR', 5000000000, 1, ?", {stamp(1)});
  insert({total + 1, "AFTER", 3, 7, stamp(2)});
  // A pass that found only rows to pass over hands nothing out; the next
  // one goes on above them.
  std::vector<databas_event> got;
  for (int pass = 0; pass <= total / BTK_POLL_ROWS && got.empty(); pass++) got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_STREQ(got[0].id, "AFTER");
  EXPECT_TRUE(drain().empty());

  auto lines = zovtest::log_lines(log.path(), "DAS_IODataDetail rows skipped");
  std::vector<long long> want;
  for (long long n = 1; n <= total; n++) want.push_back(n);
  EXPECT_EQ(skipped_ids(lines, "cannot be read"), want);
  EXPECT_LE(lines.size(), (size_t)(total / BTK_POLL_ROWS + 1));
  // The counted lines' last count is written once its second has ended.
  auto fetch_failed = [&] { return zovtest::log_lines(log.path(), "SQLFetch failed"); };
  EXPECT_TRUE(
      zovtest::wait_until([&] { return zovtest::counted_more(fetch_failed()) >= total; }, std::chrono::seconds(20)));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
  EXPECT_EQ(zovtest::counted_more(fetch_failed()), total);
  EXPECT_LE(fetch_failed().size(), (size_t)seconds.count() + 2);
  // And no other line a row.
  EXPECT_LE(zovtest::log_lines(log.path(), "").size(), lines.size() + (size_t)seconds.count() + 40);
}

// Two rows of one TimeStamp, the second written after a poll took the
// first: both are handed out.
TEST_F(BtkDb, RowsSharingATimeStampAcrossPolls) {
  fd_ = connect(s_.port);
  ASSERT_NE(fd_, nullptr);
  std::string ts = stamp(2, 500);
  insert({10, "A", 0, 1, ts});
  auto first = drain();
  ASSERT_EQ(first.size(), 1u);
  insert({11, "B", 0, 1, ts});
  auto second = drain();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_STREQ(second[0].id, "B");
}

// Records uploaded late from a controller's buffer, or stamped by a
// controller whose clock is behind, carry stamps older than rows already
// reported: each still comes, once.
TEST_F(BtkDb, RowWrittenLateWithAnOlderStampComesOnce) {
  fd_ = connect(s_.port);
  ASSERT_NE(fd_, nullptr);
  insert_next("NOW", stamp(5));
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_STREQ(got[0].id, "NOW");

  insert_next("BUFFERED", stamp(2));
  insert_next("SKEWED", stamp(-600));
  got = drain();
  ASSERT_EQ(got.size(), 2u);
  // Oldest first within a poll.
  EXPECT_STREQ(got[0].id, "SKEWED");
  EXPECT_EQ(got[0].time, seconds_of(stamp(-600)));
  EXPECT_STREQ(got[1].id, "BUFFERED");
  EXPECT_TRUE(drain().empty());

  // And again at the very stamp of the newest row reported.
  insert_next("SAME", stamp(5));
  got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_STREQ(got[0].id, "SAME");
  EXPECT_TRUE(drain().empty());
}

// Another session holds the table: the poll's query times out instead of
// waiting with it, hands nothing out, and the next poll after the lock
// brings the row written meanwhile, once.
TEST_F(BtkDb, QueryHeldByALockTimesOutAndThePollRecovers) {
  sqlserver_set_timeouts(0, 1);
  fd_ = connect(s_.port);
  ASSERT_NE(fd_, nullptr);
  insert_next("BEFORE", stamp(1));
  ASSERT_EQ(drain().size(), 1u);

  sqlserver_t *locker = own_->connect();
  ASSERT_NE(locker, nullptr);
  ASSERT_TRUE(testdb::exec(locker, "LOCK TABLES DAS_IODataDetail WRITE"));
  ASSERT_TRUE(testdb::exec(locker,
                           "INSERT INTO DAS_IODataDetail (ControllerID, DataDoorNo, EventNo, [TimeStamp]) VALUES "
                           "('DURING', 2, 7, ?)",
                           {stamp(2)}));
  databas_event *ev = nullptr;
  EXPECT_EQ(check_databas_event(fd_, &ev), 0);
  EXPECT_EQ(ev, nullptr);
  EXPECT_EQ(check_databas_event(fd_, &ev), 0);

  ASSERT_TRUE(testdb::exec(locker, "UNLOCK TABLES"));
  sqlserver_destroy(locker);
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_STREQ(got[0].id, "DURING");
  EXPECT_EQ(got[0].idx, 2);
  EXPECT_TRUE(drain().empty());
  sqlserver_set_timeouts(0, 5);
}

// The database goes away under a running poll: polls fail and hand out
// nothing; once it is back, the rows written meanwhile come, once.
TEST_F(BtkDb, DatabaseDownAndBackLosesNoRow) {
  testdb::tcp_relay relay(s_.ip, s_.port);
  ASSERT_NE(relay.port(), 0);
  fd_ = connect(relay.port());
  ASSERT_NE(fd_, nullptr);
  insert({1, "before", 0, 1, stamp(2, 0)});
  ASSERT_EQ(drain().size(), 1u);

  relay.refuse(true);
  relay.drop_all();
  insert({2, "during", 0, 7, stamp(2, 100)});
  insert({3, "during", 1, 7, stamp(2, 200)});
  databas_event *ev = nullptr;
  EXPECT_EQ(check_databas_event(fd_, &ev), 0);
  EXPECT_EQ(check_databas_event(fd_, &ev), 0);

  relay.refuse(false);
  std::vector<databas_event> got;
  for (int i = 0; i < 3 && got.empty(); i++) got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].idx, 0);
  EXPECT_EQ(got[1].idx, 1);
  EXPECT_TRUE(drain().empty());
}

// The database host goes silent under a running poll: the link stays open
// but passes no byte. The poll fails on the driver's read bound, a little
// after its time-out, another handle's statement held by a lock still times
// out on its own, and once bytes flow again the next poll brings the row
// written meanwhile, once.
TEST_F(BtkDb, SilentDatabaseHostBoundsThePollAndSparesOtherHandles) {
  using namespace std::chrono_literals;
  const int timeout_s = 2;
  // Far beyond the time-out and the driver's read bound, far below the
  // silence, which lasts until both calls have come back.
  const auto limit = std::chrono::seconds(timeout_s) + 20s;
  sqlserver_set_timeouts(0, timeout_s);
  testdb::tcp_relay relay(s_.ip, s_.port);
  ASSERT_NE(relay.port(), 0);
  fd_ = connect(relay.port());
  ASSERT_NE(fd_, nullptr);
  insert_next("BEFORE", stamp(1));
  ASSERT_EQ(drain().size(), 1u);

  // A second handle, straight to the server, whose statement waits on a
  // lock that another session holds.
  ASSERT_TRUE(testdb::exec(admin_, "CREATE TABLE other_table (x int)"));
  sqlserver_t *locker = own_->connect();
  sqlserver_t *other = own_->connect();
  ASSERT_NE(locker, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(testdb::exec(locker, "LOCK TABLES other_table WRITE"));

  relay.hold(true);
  insert_next("DURING", stamp(2));
  std::atomic<bool> poll_done{false}, other_done{false};
  int poll_result = -1;
  bool other_result = true;
  std::thread poll_thread([&] {
    databas_event *ev = nullptr;
    poll_result = check_databas_event(fd_, &ev);
    if (poll_result == 1) databas_event_release_res(ev);
    poll_done = true;
  });
  // The poll waits on the silent link while the other handle's deadline
  // passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::thread other_thread([&] {
    other_result = testdb::exec(other, "SELECT x FROM other_table");
    other_done = true;
  });
  auto wait_done = [&](std::atomic<bool> &done) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    return done.load();
  };
  bool other_in_time = wait_done(other_done);
  bool poll_in_time = wait_done(poll_done);
  relay.hold(false);
  EXPECT_TRUE(testdb::exec(locker, "UNLOCK TABLES"));
  other_thread.join();
  poll_thread.join();
  EXPECT_TRUE(other_in_time) << "the silent host held up another handle's time-out";
  EXPECT_FALSE(other_result);
  EXPECT_TRUE(poll_in_time) << "the poll waited on the silent host past its time-out";
  EXPECT_EQ(poll_result, 0);

  // The other handle goes on normally.
  EXPECT_TRUE(testdb::exec(other, "SELECT x FROM other_table"));
  sqlserver_destroy(other);
  sqlserver_destroy(locker);

  std::vector<databas_event> got;
  for (int i = 0; i < 3 && got.empty(); i++) got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_STREQ(got[0].id, "DURING");
  EXPECT_TRUE(drain().empty());
  sqlserver_set_timeouts(0, 5);
}

TEST_F(BtkDb, UnreachableDatabaseAndMissingArguments) {
  testdb::tcp_relay relay(s_.ip, s_.port);
  relay.refuse(true);
  EXPECT_EQ(connect(relay.port()), nullptr);

  const char *d = "db", *ip = "127.0.0.1", *dsn = s_.dsn.c_str(), *u = "u", *p = "p";
  EXPECT_EQ(db_startup(nullptr, ip, 1, d, u, p), 0);
  EXPECT_EQ(db_startup(dsn, ip, 1, d, u, nullptr), 0);
  EXPECT_EQ(db_create_connect(nullptr, ip, dsn, u, p), nullptr);
  EXPECT_EQ(db_create_connect(d, ip, dsn, nullptr, p), nullptr);
  EXPECT_EQ(db_connect_release(nullptr), 0);
  databas_event *ev = nullptr;
  EXPECT_EQ(check_databas_event(nullptr, &ev), 0);
  EXPECT_EQ(databas_event_release_res(nullptr), 0);
}

}  // namespace
