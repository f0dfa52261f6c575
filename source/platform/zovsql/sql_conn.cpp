// Handles and their connections.
#include <strings.h>

#include <atomic>
#include <new>
#include <string>

#include "sql_internal.h"
#include "zovos.h"

namespace {

// A database that does not answer must not hold its caller (a poll thread
// that serves other servers too) for long.
std::atomic<int> s_login_timeout{5};
std::atomic<int> s_query_timeout{5};

// Time for the server's answer to a statement it ended on its time-out to
// reach us before the driver gives the link up.
constexpr SQLULEN kSocketMargin = 3;

}  // namespace

void sql_disconnect(sqlserver *db) {
  if (db->stmt != SQL_NULL_HSTMT) {
    SQLFreeHandle(SQL_HANDLE_STMT, db->stmt);
    db->stmt = SQL_NULL_HSTMT;
  }
  db->columns.clear();
  if (db->dbc != SQL_NULL_HDBC) {
    if (db->connected) SQLDisconnect(db->dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, db->dbc);
    db->dbc = SQL_NULL_HDBC;
  }
  db->connected = false;
}

int sql_connect(sqlserver *db) {
  sql_disconnect(db);
  SQLHENV env = sql_env();
  if (env == SQL_NULL_HENV) return 0;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &db->dbc))) {
    sql_log_diag(SQL_HANDLE_ENV, env, "SQLAllocHandle(SQL_HANDLE_DBC)");
    db->dbc = SQL_NULL_HDBC;
    return 0;
  }
  if (!SQL_SUCCEEDED(SQLSetConnectAttr(db->dbc, SQL_ATTR_LOGIN_TIMEOUT, (SQLPOINTER)sql_login_timeout(), 0)))
    sql_log_diag(SQL_HANDLE_DBC, db->dbc, "SQLSetConnectAttr(SQL_ATTR_LOGIN_TIMEOUT)", db);
  SQLULEN statement_timeout = sql_query_timeout();
  db->socket_timeout = sql_socket_timeout(statement_timeout);
  std::string conn = sql_connection_string(db);
  SQLRETURN r = SQLDriverConnect(db->dbc, NULL, (SQLCHAR *)conn.data(), (SQLSMALLINT)conn.size(), NULL, 0, NULL,
                                 SQL_DRIVER_NOPROMPT);
  sql_wipe(conn);
  if (!SQL_SUCCEEDED(r)) {
    OS_LOG_E("!SQLDriverConnect dsn:%s", db->dsn.c_str());
    sql_log_diag(SQL_HANDLE_DBC, db->dbc, "SQLDriverConnect", db);
    SQLFreeHandle(SQL_HANDLE_DBC, db->dbc);
    db->dbc = SQL_NULL_HDBC;
    return 0;
  }
  db->connected = true;
  db->wanted = true;
  // Drivers that honour the ODBC query time-out (FreeTDS) end a statement
  // on their own; the MariaDB driver ignores it, and the server's own
  // statement time-out does it instead.
  SQLCHAR name[64] = "";
  SQLSMALLINT len = 0;
  db->server_bound = SQL_SUCCEEDED(SQLGetInfo(db->dbc, SQL_DBMS_NAME, name, sizeof(name), &len)) &&
                     strcasecmp((const char *)name, "MariaDB") == 0;
  db->statement_timeout = 0;
  sql_bound_statements(db, statement_timeout);
  return 1;
}

// A statement past its time-out is ended by the server itself, on its own
// link: the driver then reports a plain failed statement on a link that
// stays up, and a statement reported failed is never applied later.
// Cancelling from another thread instead races the driver over the
// connection that the running statement holds.
bool sql_bound_statements(sqlserver *db, SQLULEN seconds) {
  if (db->server_bound) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, db->dbc, &stmt))) {
      sql_log_diag(SQL_HANDLE_DBC, db->dbc, "SQLAllocHandle(SQL_HANDLE_STMT)", db);
      return false;
    }
    std::string sql = "SET SESSION max_statement_time = " + std::to_string(seconds);
    bool ok = SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR *)sql.c_str(), SQL_NTS));
    if (!ok) sql_log_diag(SQL_HANDLE_STMT, stmt, "SET SESSION max_statement_time", db);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    if (!ok) return false;
  }
  db->statement_timeout = seconds;
  return true;
}

SQLULEN sql_login_timeout(void) {
  return (SQLULEN)s_login_timeout.load();
}

SQLULEN sql_query_timeout(void) {
  return (SQLULEN)s_query_timeout.load();
}

SQLULEN sql_socket_timeout(SQLULEN query_timeout) {
  return query_timeout + kSocketMargin;
}

extern "C" ZOVSQL_API void sqlserver_set_timeouts(int login_seconds, int query_seconds) {
  if (login_seconds >= 1) s_login_timeout = login_seconds;
  if (query_seconds >= 1) s_query_timeout = query_seconds;
}

extern "C" ZOVSQL_API sqlserver_t *sqlserver_create(const char *dsn, const char *user, const char *password) {
  if (dsn == NULL || user == NULL || password == NULL) {
    OS_LOG_E("dsn == NULL || user == NULL || password == NULL");
    return NULL;
  }
  if (sql_env() == SQL_NULL_HENV) return NULL;
  try {
    sqlserver *db = new sqlserver;
    db->dsn = dsn;
    db->user = user;
    db->password = password;
    return db;
  } catch (const std::bad_alloc &) {
    OS_LOG_E("db == NULL");
    return NULL;
  }
}

extern "C" ZOVSQL_API int sqlserver_connect(sqlserver_t *db) {
  if (db == NULL) {
    OS_LOG_E("db == NULL");
    return 0;
  }
  try {
    return sql_connect(db);
  } catch (...) {
    OS_LOG_E("sqlserver_connect: out of memory");
    sql_disconnect(db);
    return 0;
  }
}

extern "C" ZOVSQL_API int sqlserver_destroy(sqlserver_t *db) {
  if (db == NULL) return 0;
  sql_disconnect(db);
  sql_wipe(db->password);
  delete db;
  return 1;
}
