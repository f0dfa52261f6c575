// The BTK database: connections and the poll of the event table.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "comm_func.h"
#include "doorserver_btk.h"
#include "doorserver_common.h"
#include "zovos.h"
#include "zovsql.h"

// Room for a TimeStamp text at any precision a driver gives
// ("YYYY-MM-DD hh:mm:ss.fffffffff").
enum { BTK_STAMP_LEN = 48 };

// Texts read whole: room well beyond the column, so that a value filling it
// shows it was cut rather than passing as a shorter one.
enum { BTK_TEXT_READ_LEN = 256 };

struct db_fd {
  sqlserver_t *db;
  // Where the poll stands: the highest IODataID handed out. IODataID is the
  // table's identity, numbered by the database as rows are inserted, so a
  // row written late (a controller's buffer uploaded, a skewed clock) comes
  // after it whatever its TimeStamp says.
  int64_t last_id;
  // False until the position has been read from the table.
  bool have_position;
  // At most one pass's rows (BTK_POLL_ROWS).
  std::deque<databas_event *> pending;
  // Rows above the position already handed out by a pass that a failed
  // read ended.
  std::set<int64_t> sent_ahead;
};

namespace {

// The bound is a parameter; the text itself never changes. A pass reads the
// rows above the position by IODataID, the statement bound to
// BTK_POLL_ROWS of them (by the driver's row limit, not TOP or LIMIT, which
// only one of SQL Server and the others knows), so every row up to the last
// one read has been read and the next pass goes on above it. Read by
// TimeStamp instead, a pass cut short would leave rows of lower numbers and
// later stamps below the position. The pass then hands its rows out oldest
// first by TimeStamp: a backlog within one pass goes out wholly by time, a
// larger one in batches by IODataID, each by time.
const char kEventQuery[] =
    "select IODataID, DataDate, DataTime, StaffCardID, ControllerID, ReaderID, DataDoorNo, EventNo, TimeStamp\t\t\t\t "
    "from DAS_IODataDetail \t\t\t\t where IODataID > ?\t\t\t\t order by IODataID asc";
const char kPositionQuery[] = "select max(IODataID) from DAS_IODataDetail";

int event_code(int event_no) {
  switch (event_no) {
    case 1:
    case 2:
      return 10041;
    case 7:
      return 10043;
    case 10:
      return 10047;
    case 11:
    case 12:
      return 10046;
    case 15:
      return 10048;
    case 20:
    case 21:
      return 10045;
    case 22:
      return 10042;
    case 24:
      return 10049;
    case 180:
      return 10040;
    default:
      return 0;
  }
}

struct event_row {
  int64_t io_data_id;
  char data_date[8];
  char data_time[6];
  char staff_card_id[BTK_TEXT_READ_LEN];
  char controller_id[BTK_TEXT_READ_LEN];
  char reader_id[16];
  int32_t data_door_no;
  int32_t event_no;
  char stamp[BTK_STAMP_LEN];
  int id_len, controller_len, door_len, stamp_len;
};

bool bind_row(sqlserver_t *db, event_row *row) {
  // IODataID as 64 bits: the identity passes 2^31 - 1 on a busy site (a
  // bigint column), and an int column reads the same.
  return sqlserver_bind_result(db, 1, SQLSERVER_TYPE_INT64, &row->io_data_id, sizeof(row->io_data_id), &row->id_len) &&
         sqlserver_bind_result(db, 2, SQLSERVER_TYPE_TEXT, row->data_date, sizeof(row->data_date), NULL) &&
         sqlserver_bind_result(db, 3, SQLSERVER_TYPE_TEXT, row->data_time, sizeof(row->data_time), NULL) &&
         sqlserver_bind_result(db, 4, SQLSERVER_TYPE_TEXT, row->staff_card_id, sizeof(row->staff_card_id), NULL) &&
         sqlserver_bind_result(db, 5, SQLSERVER_TYPE_TEXT, row->controller_id, sizeof(row->controller_id),
                               &row->controller_len) &&
         sqlserver_bind_result(db, 6, SQLSERVER_TYPE_TEXT, row->reader_id, sizeof(row->reader_id), NULL) &&
         sqlserver_bind_result(db, 7, SQLSERVER_TYPE_INT32, &row->data_door_no, sizeof(row->data_door_no),
                               &row->door_len) &&
         sqlserver_bind_result(db, 8, SQLSERVER_TYPE_INT32, &row->event_no, sizeof(row->event_no), NULL) &&
         sqlserver_bind_result(db, 9, SQLSERVER_TYPE_TEXT, row->stamp, sizeof(row->stamp), &row->stamp_len);
}

int32_t stamp_seconds(const char *stamp) {
  int year = 0;
  vod_time t;
  memset(&t, 0, sizeof(t));
  if (sscanf(stamp, "%04d-%hu-%hu %hu:%hu:%hu", &year, &t.month, &t.day, &t.hour, &t.minute, &t.second) != 6) {
    // Every row of a table can carry such a stamp.
    OS_LOG_COUNT_I("TimeStamp not in form: %s", stamp);
    return (int32_t)time(NULL);
  }
  t.year = (uint16_t)year;
  return (int32_t)dvr_time_to_time_t(&t);
}

// Why a pass passes a row over. Each reason writes one line a pass with
// the numbers of its rows as runs ("11-5000, 5002"): every skipped row's
// number is in the log, and a table filled with rows that cannot be read
// writes a line a pass rather than a line a row.
enum skip_reason {
  SKIP_UNREADABLE,
  SKIP_NO_ID,
  SKIP_NO_CONTROLLER,
  SKIP_NO_DOOR,
  SKIP_NO_STAMP,
  SKIP_LONG_CONTROLLER,
  SKIP_REASONS
};

class skipped_rows {
 public:
  void add(skip_reason why, int64_t id) {
    reason &r = reasons_[why];
    if (r.count > 0 && id == r.last + 1) {
      r.last = id;
    } else {
      if (r.count > 0) close_run(r);
      r.first = r.last = id;
    }
    r.count++;
  }

  void write() {
    static const char *const kWhy[SKIP_REASONS] = {"cannot be read", "no IODataID",  "no ControllerID",
                                                   "no DataDoorNo",  "no TimeStamp", NULL};
    for (int i = 0; i < SKIP_REASONS; i++) {
      reason &r = reasons_[i];
      if (r.count == 0) continue;
      close_run(r);
      if (i == SKIP_LONG_CONTROLLER)
        OS_LOG_I("DAS_IODataDetail rows skipped, ControllerID does not fit %d bytes whole: %s (%u %s)",
                 (int)sizeof(databas_event::id) - 1, r.ids.c_str(), r.count, r.count == 1 ? "row" : "rows");
      else
        OS_LOG_I("DAS_IODataDetail rows skipped, %s: %s (%u %s)", kWhy[i], r.ids.c_str(), r.count,
                 r.count == 1 ? "row" : "rows");
      r = reason();
    }
  }

 private:
  struct reason {
    std::string ids;
    int64_t first = 0, last = 0;
    unsigned count = 0;
  };

  static void close_run(reason &r) {
    if (!r.ids.empty()) r.ids += ", ";
    r.ids += std::to_string(r.first);
    if (r.last != r.first) r.ids += "-" + std::to_string(r.last);
  }

  reason reasons_[SKIP_REASONS];
};

// A row without the controller, the door or the time it happened would
// become an event of no controller, of door 0, at the current time.
bool row_has_keys(const event_row &row, skipped_rows *skipped) {
  skip_reason why = row.id_len < 0           ? SKIP_NO_ID
                    : row.controller_len < 0 ? SKIP_NO_CONTROLLER
                    : row.door_len < 0       ? SKIP_NO_DOOR
                    : row.stamp_len < 0      ? SKIP_NO_STAMP
                                             : SKIP_REASONS;
  if (why == SKIP_REASONS) return true;
  skipped->add(why, row.io_data_id);
  return false;
}

// The ControllerID in UTF-8, whole, as the controllers' ids are held. A cut
// id would name the controller whose id is the cut text and report its
// doors, so an id that does not fit the record whole leaves its row out.
bool controller_id_to_utf8(const event_row &row, char out[sizeof(databas_event::id)], skipped_rows *skipped) {
  if (doorserver_key_to_utf8(row.controller_id, row.controller_len, BTK_TEXT_READ_LEN, out,
                             (int)sizeof(databas_event::id)) >= 0)
    return true;
  skipped->add(SKIP_LONG_CONTROLLER, row.io_data_id);
  return false;
}

databas_event *new_event(const event_row &row, const char id[sizeof(databas_event::id)]) {
  auto *ev = static_cast<databas_event *>(calloc(1, sizeof(databas_event)));
  if (ev == NULL) {
    OS_LOG_F("*res == NULL");
    return NULL;
  }
  memcpy(ev->id, id, sizeof(databas_event::id));
  ev->event = event_code(row.event_no);
  ev->idx = row.data_door_no;
  ev->type = 50;
  ev->time = stamp_seconds(row.stamp);
  return ev;
}

// A row of a pass with the stamp it is ordered by.
struct taken_row {
  databas_event *ev;
  char stamp[BTK_STAMP_LEN];
  // The stamp without a fraction's trailing zeros, so that "...:05" and
  // "...:05.000" order as the same moment.
  size_t stamp_len;
};

void take_stamp(taken_row *taken, const event_row &row) {
  memcpy(taken->stamp, row.stamp, sizeof(taken->stamp));
  size_t len = strlen(taken->stamp);
  if (strchr(taken->stamp, '.') != NULL) {
    while (len > 0 && taken->stamp[len - 1] == '0') len--;
    if (len > 0 && taken->stamp[len - 1] == '.') len--;
  }
  taken->stamp_len = len;
}

// The database's order of the stamps: the driver gives every value of the
// column in one form ("YYYY-MM-DD hh:mm:ss.fff"), which sorts as text.
bool stamp_before(const taken_row &a, const taken_row &b) {
  int c = memcmp(a.stamp, b.stamp, a.stamp_len < b.stamp_len ? a.stamp_len : b.stamp_len);
  return c != 0 ? c < 0 : a.stamp_len < b.stamp_len;
}

// Reads where the table stands: rows there now are older than the
// connection and never handed out.
bool take_position(db_fd *fd) {
  sqlserver_t *db = fd->db;
  if (!sqlserver_query_begin(db, kPositionQuery)) {
    OS_LOG_I("!sqlserver_query_begin");
    return false;
  }
  int64_t max_id = 0;
  int len = -1;
  if (!sqlserver_bind_result(db, 1, SQLSERVER_TYPE_INT64, &max_id, sizeof(max_id), &len) ||
      sqlserver_fetch_result(db) != 1) {
    OS_LOG_I("!sqlserver_fetch_result");
    sqlserver_query_end(db);
    return false;
  }
  sqlserver_query_end(db);
  // An empty table: every row to come is new.
  fd->last_id = len < 0 ? INT64_MIN : max_id;
  fd->have_position = true;
  return true;
}

// Runs the query from where the poll stands and queues the rows of one pass
// (at most BTK_POLL_ROWS read) oldest first. On any failure before a row
// was read nothing is queued and the position stays.
bool poll_rows(db_fd *fd) {
  sqlserver_t *db = fd->db;
  if (!fd->have_position) return take_position(fd) && poll_rows(fd);
  if (!sqlserver_bind_param(db, 1, SQLSERVER_TYPE_INT64, &fd->last_id, sizeof(fd->last_id))) {
    OS_LOG_I("!sqlserver_bind_param");
    sqlserver_query_end(db);
    return false;
  }
  // The statement itself stops at the pass: a driver told nothing would
  // fetch the whole backlog for every pass.
  if (!sqlserver_query_begin_rows(db, kEventQuery, BTK_POLL_ROWS)) {
    OS_LOG_I("!sqlserver_query_begin");
    return false;
  }
  event_row row;
  memset(&row, 0, sizeof(row));
  if (!bind_row(db, &row)) {
    OS_LOG_I("!sqlserver_bind_result");
    sqlserver_query_end(db);
    return false;
  }
  std::vector<taken_row> rows;
  std::vector<int64_t> handled;
  skipped_rows skipped;
  int64_t last_id = fd->last_id;
  int r = 0;
  int read = 0;
  // A row with a value that cannot be read (out of range for its column)
  // would fail every pass at the same place and hold back every row after
  // it: it is passed over by its number, like a row without its keys.
  for (; read < BTK_POLL_ROWS; read++) {
    r = sqlserver_fetch_result(db);
    if (r != 1 && !(r == -2 && row.id_len >= 0)) break;
    if (row.io_data_id > last_id) last_id = row.io_data_id;
    if (fd->sent_ahead.count(row.io_data_id)) continue;
    handled.push_back(row.io_data_id);
    if (r == -2) {
      skipped.add(SKIP_UNREADABLE, row.io_data_id);
      continue;
    }
    char id[sizeof(databas_event::id)];
    if (!row_has_keys(row, &skipped) || !controller_id_to_utf8(row, id, &skipped)) continue;
    databas_event *ev = new_event(row, id);
    if (ev == NULL) continue;
    rows.emplace_back();
    rows.back().ev = ev;
    take_stamp(&rows.back(), row);
  }
  // Ended here, the rest of the result is never read.
  sqlserver_query_end(db);
  skipped.write();
  bool failed = read < BTK_POLL_ROWS && r != 0;
  if (failed) {
    // A row that cannot be read (or a link lost mid-read) ends the query.
    // The rows read before it still go out, but the position moves only
    // with a pass that ends well: the next pass passes over the rows
    // already sent by their numbers.
    OS_LOG_I("!sqlserver_fetch_result after %d rows", (int)handled.size());
    fd->sent_ahead.insert(handled.begin(), handled.end());
  } else {
    // Every row up to last_id has been read (rows come by number); the
    // numbers above it that a failed pass sent wait for a pass that reads
    // past them.
    fd->last_id = last_id;
    fd->sent_ahead.erase(fd->sent_ahead.begin(), fd->sent_ahead.upper_bound(last_id));
  }
  // Rows of one stamp stay by number, as read.
  std::stable_sort(rows.begin(), rows.end(), stamp_before);
  for (const taken_row &t : rows) fd->pending.push_back(t.ev);
  return !failed;
}

}  // namespace

extern "C" {

ZOVBTK_API int db_startup(const char *dsn, const char *ip, uint16_t port, const char *database, const char *user,
                          const char *password) {
  if (dsn == NULL || ip == NULL || database == NULL || user == NULL || password == NULL) {
    OS_LOG_I("dsn == NULL || ip == NULL || database == NULL || user == NULL || pwd == NULL");
    return 0;
  }
  if (!sqlserver_startup(dsn, ip, port, database, user, password)) {
    OS_LOG_I("!sqlserver_startup");
    return 0;
  }
  return 1;
}

ZOVBTK_API db_fd *db_create_connect(const char *database, const char *ip, const char *dsn, const char *user,
                                    const char *password) {
  if (database == NULL || ip == NULL || dsn == NULL) {
    OS_LOG_I("db_name == NULL || ip == NULL || dns == NULL");
    return NULL;
  }
  if (user == NULL || password == NULL) {
    OS_LOG_I("usrname == NULL || passwd == NULL");
    return NULL;
  }
  db_fd *fd = new (std::nothrow) db_fd();
  if (fd == NULL) {
    OS_LOG_F("dbserver == NULL");
    return NULL;
  }
  fd->db = sqlserver_create(dsn, user, password);
  if (fd->db == NULL) {
    OS_LOG_I("db == NULL");
    delete fd;
    return NULL;
  }
  if (!sqlserver_connect(fd->db)) {
    OS_LOG_I("!sqlserver_connect ip:%s  dns:%s", ip, dsn);
    sqlserver_destroy(fd->db);
    delete fd;
    return NULL;
  }
  // Rows inserted from here on are new to this connection; when the table
  // cannot be read now, the first poll reads where it stands.
  fd->last_id = INT64_MIN;
  fd->have_position = false;
  take_position(fd);
  return fd;
}

ZOVBTK_API int db_connect_release(db_fd *fd) {
  if (fd == NULL) {
    OS_LOG_I("fd == NULL");
    return 0;
  }
  sqlserver_destroy(fd->db);
  for (databas_event *ev : fd->pending) free(ev);
  delete fd;
  return 1;
}

ZOVBTK_API int check_databas_event(db_fd *fd, databas_event **res) {
  if (fd == NULL || res == NULL) return 0;
  if (fd->db == NULL) {
    OS_LOG_I("db == NULL");
    return 0;
  }
  try {
    // A failed pass may still have queued the rows read before the failure.
    if (fd->pending.empty()) poll_rows(fd);
    if (fd->pending.empty()) return 0;
    *res = fd->pending.front();
    fd->pending.pop_front();
    return 1;
  } catch (...) {
    OS_LOG_I("check_databas_event: exception");
    return 0;
  }
}

ZOVBTK_API int databas_event_release_res(databas_event *res) {
  if (res == NULL) return 0;
  free(res);
  return 1;
}

}  // extern "C"
