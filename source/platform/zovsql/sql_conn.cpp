// Handles and their connections.
#include <new>

#include "sql_internal.h"
#include "zovos.h"

namespace {

const SQLUINTEGER kLoginTimeoutSeconds = 5;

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
  SQLSetConnectAttr(db->dbc, SQL_ATTR_LOGIN_TIMEOUT, (SQLPOINTER)(uintptr_t)kLoginTimeoutSeconds, 0);
  std::string conn = sql_connection_string(db);
  SQLRETURN r = SQLDriverConnect(db->dbc, NULL, (SQLCHAR *)conn.data(), (SQLSMALLINT)conn.size(), NULL, 0, NULL,
                                 SQL_DRIVER_NOPROMPT);
  sql_wipe(conn);
  if (!SQL_SUCCEEDED(r)) {
    OS_LOG_E("!SQLDriverConnect dsn:%s", db->dsn.c_str());
    sql_log_diag(SQL_HANDLE_DBC, db->dbc, "SQLDriverConnect");
    SQLFreeHandle(SQL_HANDLE_DBC, db->dbc);
    db->dbc = SQL_NULL_HDBC;
    return 0;
  }
  db->connected = true;
  db->wanted = true;
  return 1;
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
