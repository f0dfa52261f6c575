// Internal state of a zovsql handle, shared by its source files.
#ifndef ZOVSQL_INTERNAL_H
#define ZOVSQL_INTERNAL_H

#include <sql.h>
#include <sqlext.h>

#include <deque>
#include <string>
#include <vector>

#include "zovsql.h"

struct sql_param {
  int index;
  int type;
  std::string text;
  int32_t number;
  int64_t wide;
  SQLLEN indicator;
};

struct sql_column {
  int column;
  int type;
  void *buffer;
  int size;
  int *length;
  SQLLEN indicator;
};

struct sqlserver {
  std::string dsn;
  std::string user;
  std::string password;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;
  // Set once a connect has succeeded: a lost link is then made again.
  bool wanted = false;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  std::vector<sql_param> params;
  // SQLBindCol keeps the address of each indicator, so columns must not move.
  std::deque<sql_column> columns;
};

// The process-wide ODBC environment, made on first use; SQL_NULL_HENV when
// it cannot be made.
SQLHENV sql_env(void);

// The connection string for a handle: the data source, the settings that
// sqlserver_startup recorded for it, and the credentials. It holds the
// password, so it is never logged and is wiped by sql_wipe after use.
std::string sql_connection_string(const sqlserver *db);
void sql_wipe(std::string &secret);

// Logs the diagnostics of an ODBC handle after a failed call, under `what`.
// Returns true when they say that the connection is gone.
bool sql_log_diag(SQLSMALLINT kind, SQLHANDLE handle, const char *what);

int sql_connect(sqlserver *db);

// The time-outs in seconds that sqlserver_set_timeouts set.
SQLULEN sql_login_timeout(void);
SQLULEN sql_query_timeout(void);

// Around a statement's run: sql_watch_arm starts the query time-out for the
// handle's statement; sql_watch_disarm ends it and says what the time-out
// did. SQL_WATCH_HANDED_OFF: a cancel is still waiting on the server; the
// handle's statement and connection now belong to it (it frees them), so the
// handle must forget both without touching them.
enum sql_watch_result { SQL_WATCH_IN_TIME, SQL_WATCH_CANCELLED, SQL_WATCH_HANDED_OFF };
void sql_watch_arm(const sqlserver *db);
sql_watch_result sql_watch_disarm(const sqlserver *db);
void sql_disconnect(sqlserver *db);

#endif
