// The ODBC environment and where each data source is reached.
#include <string.h>

#include <map>
#include <mutex>

#include "sql_internal.h"
#include "zovos.h"

namespace {

struct source_settings {
  std::string ip;
  uint16_t port;
  std::string database;
};

std::mutex s_lock;
SQLHENV s_env = SQL_NULL_HENV;
std::map<std::string, source_settings> s_sources;

// A value that the driver could read as the end of the pair or a new key
// goes in braces, with a closing brace doubled.
void append_pair(std::string &out, const char *key, const std::string &value) {
  out += key;
  out += '=';
  bool plain = value.find_first_of(";{}=") == std::string::npos && (value.empty() || value.front() != ' ') &&
               (value.empty() || value.back() != ' ');
  if (plain) {
    out += value;
  } else {
    out += '{';
    for (char c : value) {
      out += c;
      if (c == '}') out += '}';
    }
    out += '}';
  }
  out += ';';
}

}  // namespace

SQLHENV sql_env(void) {
  std::lock_guard<std::mutex> guard(s_lock);
  if (s_env != SQL_NULL_HENV) return s_env;
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    OS_LOG_E("!SQLAllocHandle(SQL_HANDLE_ENV)");
    return SQL_NULL_HENV;
  }
  if (!SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0))) {
    sql_log_diag(SQL_HANDLE_ENV, env, "SQLSetEnvAttr(SQL_ATTR_ODBC_VERSION)");
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return SQL_NULL_HENV;
  }
  s_env = env;
  return s_env;
}

std::string sql_connection_string(const sqlserver *db) {
  std::string out;
  append_pair(out, "DSN", db->dsn);
  {
    std::lock_guard<std::mutex> guard(s_lock);
    auto it = s_sources.find(db->dsn);
    if (it != s_sources.end()) {
      const source_settings &s = it->second;
      if (!s.ip.empty()) append_pair(out, "SERVER", s.ip);
      if (s.port != 0) append_pair(out, "PORT", std::to_string(s.port));
      if (!s.database.empty()) append_pair(out, "DATABASE", s.database);
    }
  }
  // The MariaDB driver's own bounds on a link that stays open but passes no
  // byte: without them a silent server holds a statement for as long as TCP
  // keeps the link. FreeTDS ignores these keys and bounds its reads with the
  // statement's time-out.
  const std::string socket_timeout = std::to_string(db->socket_timeout);
  append_pair(out, "CONN_TIMEOUT", std::to_string(sql_login_timeout()));
  append_pair(out, "READ_TIMEOUT", socket_timeout);
  append_pair(out, "WRITE_TIMEOUT", socket_timeout);
  append_pair(out, "UID", db->user);
  append_pair(out, "PWD", db->password);
  return out;
}

void sql_wipe(std::string &secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

bool sql_log_diag(SQLSMALLINT kind, SQLHANDLE handle, const char *what, const sqlserver *db) {
  bool gone = false;
  SQLCHAR state[6];
  SQLCHAR text[512];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  SQLSMALLINT i = 1;
  for (; i <= 8; i++) {
    SQLRETURN r = SQLGetDiagRec(kind, handle, i, state, &native, text, sizeof(text), &len);
    if (!SQL_SUCCEEDED(r)) break;
    // Class 08 is a broken or refused connection; the MySQL family of
    // drivers reports "server has gone away" and "lost connection" as
    // general errors with their own numbers instead.
    if (strncmp((const char *)state, "08", 2) == 0 || native == 2006 || native == 2013) gone = true;
    const std::string said = os_masked((const char *)text, {db ? db->password.c_str() : nullptr});
    OS_LOG_E("%s failed: [%s] %d %s", what, (const char *)state, (int)native, said.c_str());
  }
  if (i == 1) OS_LOG_E("%s failed", what);
  return gone;
}

extern "C" ZOVSQL_API int sqlserver_startup(const char *dsn, const char *ip, uint16_t port, const char *database,
                                            const char *user, const char *password) {
  if (dsn == NULL || ip == NULL || database == NULL || user == NULL || password == NULL) {
    OS_LOG_E("dsn == NULL || ip == NULL || database == NULL || user == NULL || password == NULL");
    return 0;
  }
  if (sql_env() == SQL_NULL_HENV) return 0;
  std::lock_guard<std::mutex> guard(s_lock);
  s_sources[dsn] = source_settings{ip, port, database};
  return 1;
}
