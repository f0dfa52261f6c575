// Queries: parameters, running, result columns and rows.
#include <string.h>

#include <chrono>

#include "sql_internal.h"
#include "zovos.h"

namespace {

void forget_query(sqlserver *db) {
  if (db->stmt != SQL_NULL_HSTMT) {
    SQLFreeHandle(SQL_HANDLE_STMT, db->stmt);
    db->stmt = SQL_NULL_HSTMT;
  }
  db->columns.clear();
  db->params.clear();
}

bool bind_params(sqlserver *db) {
  for (sql_param &p : db->params) {
    SQLRETURN r;
    if (p.type == SQLSERVER_TYPE_TEXT) {
      p.indicator = (SQLLEN)p.text.size();
      r = SQLBindParameter(db->stmt, (SQLUSMALLINT)p.index, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                           p.text.empty() ? 1 : p.text.size(), 0, (SQLPOINTER)p.text.data(), (SQLLEN)p.text.size(),
                           &p.indicator);
    } else if (p.type == SQLSERVER_TYPE_INT32) {
      p.indicator = 0;
      r = SQLBindParameter(db->stmt, (SQLUSMALLINT)p.index, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &p.number,
                           0, &p.indicator);
    } else {
      p.indicator = 0;
      r = SQLBindParameter(db->stmt, (SQLUSMALLINT)p.index, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &p.wide,
                           0, &p.indicator);
    }
    if (!SQL_SUCCEEDED(r)) {
      sql_log_diag(SQL_HANDLE_STMT, db->stmt, "SQLBindParameter", db);
      return false;
    }
  }
  return true;
}

enum run_result { RUN_OK, RUN_FAILED, RUN_LINK_GONE };

run_result run_once(sqlserver *db, const char *sql, SQLULEN max_rows) {
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, db->dbc, &db->stmt))) {
    bool gone = sql_log_diag(SQL_HANDLE_DBC, db->dbc, "SQLAllocHandle(SQL_HANDLE_STMT)", db);
    db->stmt = SQL_NULL_HSTMT;
    return gone ? RUN_LINK_GONE : RUN_FAILED;
  }
  // Without a bound a statement held by another session's lock would wait
  // as long as the lock stands. Drivers that honour the attribute end the
  // statement themselves; on MariaDB the session's own statement time-out
  // does (set at connect).
  if (!SQL_SUCCEEDED(SQLSetStmtAttr(db->stmt, SQL_ATTR_QUERY_TIMEOUT, (SQLPOINTER)db->statement_timeout, 0)))
    sql_log_diag(SQL_HANDLE_STMT, db->stmt, "SQLSetStmtAttr(SQL_ATTR_QUERY_TIMEOUT)", db);
  // Without it the driver fetches the whole result before the first row is
  // handed out (MariaDB's stores it, whatever the caller reads of it).
  if (max_rows > 0 && !SQL_SUCCEEDED(SQLSetStmtAttr(db->stmt, SQL_ATTR_MAX_ROWS, (SQLPOINTER)max_rows, 0))) {
    sql_log_diag(SQL_HANDLE_STMT, db->stmt, "SQLSetStmtAttr(SQL_ATTR_MAX_ROWS)", db);
    return RUN_FAILED;
  }
  if (!bind_params(db)) return RUN_FAILED;
  auto started = std::chrono::steady_clock::now();
  SQLRETURN r = SQLExecDirect(db->stmt, (SQLCHAR *)sql, SQL_NTS);
  if (SQL_SUCCEEDED(r) || r == SQL_NO_DATA) return RUN_OK;
  bool gone = sql_log_diag(SQL_HANDLE_STMT, db->stmt, "SQLExecDirect", db);
  SQLUINTEGER dead = SQL_CD_FALSE;
  if (!gone && SQL_SUCCEEDED(SQLGetConnectAttr(db->dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, NULL)) &&
      dead == SQL_CD_TRUE)
    gone = true;
  SQLFreeHandle(SQL_HANDLE_STMT, db->stmt);
  db->stmt = SQL_NULL_HSTMT;
  // A link that went silent ends with the driver's read time-out, which
  // reads as a lost link: the statement had its time, so it is not run
  // again now; the next query connects anew.
  if (gone && std::chrono::steady_clock::now() - started >= std::chrono::seconds(db->statement_timeout)) {
    OS_LOG_E("statement ran longer than %d s on a silent link, dsn:%s", (int)db->statement_timeout, db->dsn.c_str());
    sql_disconnect(db);
    return RUN_FAILED;
  }
  return gone ? RUN_LINK_GONE : RUN_FAILED;
}

int query_begin(sqlserver *db, const char *sql, SQLULEN max_rows) {
  // The server's statement bound must come before the driver's socket
  // bound: a link made for a shorter time-out is made anew.
  SQLULEN timeout = sql_query_timeout();
  if (db->connected && sql_socket_timeout(timeout) > db->socket_timeout) sql_disconnect(db);
  if (db->connected && timeout != db->statement_timeout && !sql_bound_statements(db, timeout)) sql_disconnect(db);
  if (!db->connected) {
    if (!db->wanted || !sql_connect(db)) {
      OS_LOG_E("!sqlserver_query_begin: not connected, dsn:%s", db->dsn.c_str());
      return 0;
    }
  }
  run_result r = run_once(db, sql, max_rows);
  if (r == RUN_LINK_GONE) {
    OS_LOG_E("connection to dsn:%s lost, connecting again", db->dsn.c_str());
    // The parameters survive the reconnect: they belong to the statement.
    std::vector<sql_param> params = std::move(db->params);
    if (!sql_connect(db)) return 0;
    db->params = std::move(params);
    r = run_once(db, sql, max_rows);
  }
  return r == RUN_OK ? 1 : 0;
}

}  // namespace

extern "C" ZOVSQL_API int sqlserver_bind_param(sqlserver_t *db, int index, int type, const void *value, int size) {
  (void)size;
  if (db == NULL || value == NULL || index < 1 || index > 32767 ||
      (type != SQLSERVER_TYPE_TEXT && type != SQLSERVER_TYPE_INT32 && type != SQLSERVER_TYPE_INT64)) {
    OS_LOG_E("db == NULL || value == NULL || index < 1 || bad type");
    return 0;
  }
  try {
    sql_param p{index, type, std::string(), 0, 0, 0};
    if (type == SQLSERVER_TYPE_TEXT)
      p.text = (const char *)value;
    else if (type == SQLSERVER_TYPE_INT32)
      memcpy(&p.number, value, sizeof(p.number));
    else
      memcpy(&p.wide, value, sizeof(p.wide));
    for (sql_param &old : db->params) {
      if (old.index == index) {
        old = std::move(p);
        return 1;
      }
    }
    db->params.push_back(std::move(p));
    return 1;
  } catch (...) {
    OS_LOG_E("sqlserver_bind_param: out of memory");
    return 0;
  }
}

namespace {

int begin(sqlserver_t *db, const char *sql, SQLULEN max_rows) {
  if (db->stmt != SQL_NULL_HSTMT) {
    OS_LOG_E("a query is still open on the handle");
    return 0;
  }
  int ok = 0;
  try {
    ok = query_begin(db, sql, max_rows);
  } catch (...) {
    OS_LOG_E("sqlserver_query_begin: out of memory");
  }
  if (!ok) forget_query(db);
  return ok;
}

}  // namespace

extern "C" ZOVSQL_API int sqlserver_query_begin(sqlserver_t *db, const char *sql) {
  if (db == NULL || sql == NULL) {
    OS_LOG_E("db == NULL || sql == NULL");
    return 0;
  }
  return begin(db, sql, 0);
}

extern "C" ZOVSQL_API int sqlserver_query_begin_rows(sqlserver_t *db, const char *sql, int64_t max_rows) {
  if (db == NULL || sql == NULL || max_rows < 1) {
    OS_LOG_E("db == NULL || sql == NULL || max_rows < 1");
    // Parameters belong to the query that did not run.
    if (db != NULL && db->stmt == SQL_NULL_HSTMT) forget_query(db);
    return 0;
  }
  return begin(db, sql, (SQLULEN)max_rows);
}

extern "C" ZOVSQL_API int sqlserver_bind_result(sqlserver_t *db, int column, int type, void *buffer, int size,
                                                int *length) {
  if (db == NULL || db->stmt == SQL_NULL_HSTMT || buffer == NULL || column < 1 || column > 32767) {
    OS_LOG_E("db == NULL || no query || buffer == NULL || column < 1");
    return 0;
  }
  if ((type == SQLSERVER_TYPE_TEXT && size < 1) || (type == SQLSERVER_TYPE_INT32 && size < (int)sizeof(int32_t)) ||
      (type == SQLSERVER_TYPE_INT64 && size < (int)sizeof(int64_t)) ||
      (type != SQLSERVER_TYPE_TEXT && type != SQLSERVER_TYPE_INT32 && type != SQLSERVER_TYPE_INT64)) {
    OS_LOG_E("bad type %d or size %d for column %d", type, size, column);
    return 0;
  }
  try {
    db->columns.push_back(sql_column{column, type, buffer, size, length, 0});
  } catch (...) {
    OS_LOG_E("sqlserver_bind_result: out of memory");
    return 0;
  }
  sql_column &c = db->columns.back();
  SQLSMALLINT c_type = type == SQLSERVER_TYPE_TEXT    ? SQL_C_CHAR
                       : type == SQLSERVER_TYPE_INT32 ? SQL_C_SLONG
                                                      : SQL_C_SBIGINT;
  SQLRETURN r =
      SQLBindCol(db->stmt, (SQLUSMALLINT)column, c_type, buffer, type == SQLSERVER_TYPE_TEXT ? size : 0, &c.indicator);
  if (!SQL_SUCCEEDED(r)) {
    sql_log_diag(SQL_HANDLE_STMT, db->stmt, "SQLBindCol", db);
    db->columns.pop_back();
    return 0;
  }
  return 1;
}

extern "C" ZOVSQL_API int sqlserver_fetch_result(sqlserver_t *db) {
  if (db == NULL || db->stmt == SQL_NULL_HSTMT) {
    OS_LOG_E("db == NULL || no query");
    return -1;
  }
  // A row that fails part-way must not show the previous row's values in
  // the columns the driver did not reach.
  for (sql_column &c : db->columns) c.indicator = SQL_NULL_DATA;
  SQLRETURN r = SQLFetch(db->stmt);
  if (r == SQL_NO_DATA) return 0;
  bool unreadable = false;
  if (!SQL_SUCCEEDED(r)) {
    // A data exception belongs to this row's values; the cursor stands on
    // the row, so the caller can go on with the next one.
    SQLCHAR state[6] = "";
    SQLCHAR text[512] = "";
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (r != SQL_ERROR ||
        !SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_STMT, db->stmt, 1, state, &native, text, sizeof(text), &len)) ||
        strncmp((const char *)state, "22", 2) != 0) {
      sql_log_diag(SQL_HANDLE_STMT, db->stmt, "SQLFetch", db);
      return -1;
    }
    // A table can hold any number of such rows, each failing its fetch:
    // counted lines, the caller naming the rows it passes over.
    const std::string said = os_masked((const char *)text, {db->password.c_str()});
    OS_LOG_COUNT_E("SQLFetch failed: [%s] %d %s", (const char *)state, (int)native, said.c_str());
    unreadable = true;
  }
  // The driver leaves a bound buffer untouched for NULL; without this the
  // previous row's value would show through.
  for (sql_column &c : db->columns) {
    int len;
    int width = c.type == SQLSERVER_TYPE_INT64 ? (int)sizeof(int64_t) : (int)sizeof(int32_t);
    if (c.indicator == SQL_NULL_DATA) {
      if (c.type == SQLSERVER_TYPE_TEXT)
        ((char *)c.buffer)[0] = '\0';
      else
        memset(c.buffer, 0, width);
      len = -1;
    } else if (c.type == SQLSERVER_TYPE_TEXT) {
      char *text = (char *)c.buffer;
      text[c.size - 1] = '\0';
      len = (int)strlen(text);
    } else {
      len = width;
    }
    if (c.length != NULL) *c.length = len;
  }
  return unreadable ? -2 : 1;
}

extern "C" ZOVSQL_API int sqlserver_query_end(sqlserver_t *db) {
  if (db == NULL) return 0;
  bool open = db->stmt != SQL_NULL_HSTMT;
  forget_query(db);
  return open ? 1 : 0;
}
