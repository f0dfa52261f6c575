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
  // The driver's bound on the link's socket, fixed when it was made, and
  // the time-out its statements are held to now.
  SQLULEN socket_timeout = 0;
  SQLULEN statement_timeout = 0;
  // The server ends the link's statements on its own time-out (MariaDB).
  bool server_bound = false;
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

// Logs the diagnostics of an ODBC handle after a failed call, under `what`,
// with the password of `db` (when given) taken out: the server's texts
// repeat what it was sent, a statement or a name. Returns true when they say
// that the connection is gone.
bool sql_log_diag(SQLSMALLINT kind, SQLHANDLE handle, const char *what, const sqlserver *db = nullptr);

int sql_connect(sqlserver *db);

void sql_disconnect(sqlserver *db);

// The time-outs in seconds that sqlserver_set_timeouts set.
SQLULEN sql_login_timeout(void);
SQLULEN sql_query_timeout(void);
// The driver's bound on a link that passes no byte: above the query
// time-out, so that a statement the server ends on time reports its own
// failure instead of losing the link first.
SQLULEN sql_socket_timeout(SQLULEN query_timeout);
// Holds the link's statements to `seconds` from now on; false when the
// server refused.
bool sql_bound_statements(sqlserver *db, SQLULEN seconds);

#endif
