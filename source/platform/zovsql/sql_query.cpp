// Queries: parameters, running, result columns and rows.
#include <string.h>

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
    } else {
      p.indicator = 0;
      r = SQLBindParameter(db->stmt, (SQLUSMALLINT)p.index, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &p.number,
                           0, &p.indicator);
    }
    if (!SQL_SUCCEEDED(r)) {
      sql_log_diag(SQL_HANDLE_STMT, db->stmt, "SQLBindParameter");
      return false;
    }
  }
  return true;
}

enum run_result { RUN_OK, RUN_FAILED, RUN_LINK_GONE };

run_result run_once(sqlserver *db, const char *sql) {
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, db->dbc, &db->stmt))) {
    bool gone = sql_log_diag(SQL_HANDLE_DBC, db->dbc, "SQLAllocHandle(SQL_HANDLE_STMT)");
    db->stmt = SQL_NULL_HSTMT;
    return gone ? RUN_LINK_GONE : RUN_FAILED;
  }
  // Without a bound a statement held by another session's lock would wait
  // as long as the lock stands. Drivers that honour the attribute end the
  // statement themselves; the watch cancels it in the others.
  if (!SQL_SUCCEEDED(SQLSetStmtAttr(db->stmt, SQL_ATTR_QUERY_TIMEOUT, (SQLPOINTER)sql_query_timeout(), 0)))
    sql_log_diag(SQL_HANDLE_STMT, db->stmt, "SQLSetStmtAttr(SQL_ATTR_QUERY_TIMEOUT)");
  if (!bind_params(db)) return RUN_FAILED;
  sql_watch_arm(db);
  SQLRETURN r = SQLExecDirect(db->stmt, (SQLCHAR *)sql, SQL_NTS);
  if (sql_watch_disarm(db)) {
    // Whatever the run gave, the cancel may have closed its cursor: a
    // statement past its time-out fails.
    OS_LOG_E("statement ran longer than %d s and was cancelled, dsn:%s", (int)sql_query_timeout(), db->dsn.c_str());
    if (!SQL_SUCCEEDED(r) && r != SQL_NO_DATA) sql_log_diag(SQL_HANDLE_STMT, db->stmt, "SQLExecDirect");
    SQLFreeHandle(SQL_HANDLE_STMT, db->stmt);
    db->stmt = SQL_NULL_HSTMT;
    return RUN_FAILED;
  }
  if (SQL_SUCCEEDED(r) || r == SQL_NO_DATA) return RUN_OK;
  bool gone = sql_log_diag(SQL_HANDLE_STMT, db->stmt, "SQLExecDirect");
  SQLUINTEGER dead = SQL_CD_FALSE;
  if (!gone && SQL_SUCCEEDED(SQLGetConnectAttr(db->dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, NULL)) &&
      dead == SQL_CD_TRUE)
    gone = true;
  SQLFreeHandle(SQL_HANDLE_STMT, db->stmt);
  db->stmt = SQL_NULL_HSTMT;
  return gone ? RUN_LINK_GONE : RUN_FAILED;
}

int query_begin(sqlserver *db, const char *sql) {
  if (!db->connected) {
    if (!db->wanted || !sql_connect(db)) {
      OS_LOG_E("!sqlserver_query_begin: not connected, dsn:%s", db->dsn.c_str());
      return 0;
    }
  }
  run_result r = run_once(db, sql);
  if (r == RUN_LINK_GONE) {
    OS_LOG_E("connection to dsn:%s lost, connecting again", db->dsn.c_str());
    // The parameters survive the reconnect: they belong to the statement.
    std::vector<sql_param> params = std::move(db->params);
    if (!sql_connect(db)) return 0;
    db->params = std::move(params);
    r = run_once(db, sql);
  }
  return r == RUN_OK ? 1 : 0;
}

}  // namespace

extern "C" ZOVSQL_API int sqlserver_bind_param(sqlserver_t *db, int index, int type, const void *value, int size) {
  (void)size;
  if (db == NULL || value == NULL || index < 1 || index > 32767 ||
      (type != SQLSERVER_TYPE_TEXT && type != SQLSERVER_TYPE_INT32)) {
    OS_LOG_E("db == NULL || value == NULL || index < 1 || bad type");
    return 0;
  }
  try {
    sql_param p{index, type, std::string(), 0, 0};
    if (type == SQLSERVER_TYPE_TEXT)
      p.text = (const char *)value;
    else
      memcpy(&p.number, value, sizeof(p.number));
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

extern "C" ZOVSQL_API int sqlserver_query_begin(sqlserver_t *db, const char *sql) {
  if (db == NULL || sql == NULL) {
    OS_LOG_E("db == NULL || sql == NULL");
    return 0;
  }
  if (db->stmt != SQL_NULL_HSTMT) {
    OS_LOG_E("a query is still open on the handle");
    return 0;
  }
  int ok = 0;
  try {
    ok = query_begin(db, sql);
  } catch (...) {
    OS_LOG_E("sqlserver_query_begin: out of memory");
  }
  if (!ok) forget_query(db);
  return ok;
}

extern "C" ZOVSQL_API int sqlserver_bind_result(sqlserver_t *db, int column, int type, void *buffer, int size,
                                                int *length) {
  if (db == NULL || db->stmt == SQL_NULL_HSTMT || buffer == NULL || column < 1 || column > 32767) {
    OS_LOG_E("db == NULL || no query || buffer == NULL || column < 1");
    return 0;
  }
  if ((type == SQLSERVER_TYPE_TEXT && size < 1) || (type == SQLSERVER_TYPE_INT32 && size < (int)sizeof(int32_t)) ||
      (type != SQLSERVER_TYPE_TEXT && type != SQLSERVER_TYPE_INT32)) {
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
  SQLRETURN r = type == SQLSERVER_TYPE_TEXT
                    ? SQLBindCol(db->stmt, (SQLUSMALLINT)column, SQL_C_CHAR, buffer, size, &c.indicator)
                    : SQLBindCol(db->stmt, (SQLUSMALLINT)column, SQL_C_SLONG, buffer, 0, &c.indicator);
  if (!SQL_SUCCEEDED(r)) {
    sql_log_diag(SQL_HANDLE_STMT, db->stmt, "SQLBindCol");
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
  SQLRETURN r = SQLFetch(db->stmt);
  if (r == SQL_NO_DATA) return 0;
  if (!SQL_SUCCEEDED(r)) {
    sql_log_diag(SQL_HANDLE_STMT, db->stmt, "SQLFetch");
    return -1;
  }
  // The driver leaves a bound buffer untouched for NULL; without this the
  // previous row's value would show through.
  for (sql_column &c : db->columns) {
    int len;
    if (c.indicator == SQL_NULL_DATA) {
      if (c.type == SQLSERVER_TYPE_TEXT)
        ((char *)c.buffer)[0] = '\0';
      else
        memset(c.buffer, 0, sizeof(int32_t));
      len = -1;
    } else if (c.type == SQLSERVER_TYPE_TEXT) {
      char *text = (char *)c.buffer;
      text[c.size - 1] = '\0';
      len = (int)strlen(text);
    } else {
      len = (int)sizeof(int32_t);
    }
    if (c.length != NULL) *c.length = len;
  }
  return 1;
}

extern "C" ZOVSQL_API int sqlserver_query_end(sqlserver_t *db) {
  if (db == NULL) return 0;
  bool open = db->stmt != SQL_NULL_HSTMT;
  forget_query(db);
  return open ? 1 : 0;
}
