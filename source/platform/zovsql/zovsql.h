/*
 * zovsql - database access over ODBC (unixODBC), with the driver and data
 * source a site configures: SQL Server through FreeTDS in production, any
 * ODBC driver elsewhere.
 *
 * Use per query, on one handle:
 *   sqlserver_bind_param ... (any number, for every value that comes from
 *                             outside: the SQL text holds a ? for each)
 *   sqlserver_query_begin    runs the statement
 *   sqlserver_bind_result .. one call per column the caller wants
 *   sqlserver_fetch_result   until it gives 0
 *   sqlserver_query_end      always, also after a failed fetch
 *
 * Results: nonzero for success, 0 or NULL for failure, unless a function
 * says otherwise. Failures are logged through zovos with the driver's
 * diagnostics; connection strings and passwords never appear in a log.
 *
 * A handle is used by one thread at a time; different handles may be used by
 * different threads at once.
 */
#ifndef ZOVSQL_H
#define ZOVSQL_H

#include <stdint.h>

#if defined(__GNUC__)
#define ZOVSQL_API __attribute__((visibility("default")))
#else
#define ZOVSQL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Type codes of parameters and result columns. */
enum {
  SQLSERVER_TYPE_TEXT = 1,  /* char buffer, zero-terminated, in the client code page */
  SQLSERVER_TYPE_INT32 = 4, /* int32_t */
  SQLSERVER_TYPE_INT64 = 8, /* int64_t; reads any integer column (a SQL Server int as well) */
};

typedef struct sqlserver sqlserver_t;

/* Prepares the ODBC environment (once per process) and records where the
 * data source `dsn` is to be reached: server address `ip`, `port` and
 * `database`. An empty ip, a port of 0 or an empty database leaves that part
 * to the data source's own configuration. Calling it again for the same dsn
 * replaces the earlier settings; handles created afterwards use the new ones.
 * user and password are accepted for the callers' sake and not kept. Every
 * text must be given (NULL fails). */
ZOVSQL_API int sqlserver_startup(const char *dsn, const char *ip, uint16_t port, const char *database, const char *user,
                                 const char *password);

/* A new, unconnected handle for dsn with the given credentials. NULL when a
 * text is missing or the environment cannot be made. */
ZOVSQL_API sqlserver_t *sqlserver_create(const char *dsn, const char *user, const char *password);

/* Connects the handle (a connected handle is connected anew). The login
 * waits at most the login time-out. */
ZOVSQL_API int sqlserver_connect(sqlserver_t *db);

/* Time-outs in seconds for every login and every statement from now on, in
 * all handles: a login that takes longer than login_seconds, or a statement
 * (a blocked one included) that runs longer than query_seconds, fails like
 * any other failure and leaves the handle connected; the server has ended
 * such a statement, so it is not applied later. A server that stops
 * answering mid-statement fails it a little after the time-out (the link is
 * then made anew at the next query); one handle's silent server never
 * delays another handle's time-out. A value below 1 keeps the current one.
 * Defaults: 5 and 5. A change holds from each handle's next query on; a
 * handle whose link was made for a shorter time-out connects anew then. */
ZOVSQL_API void sqlserver_set_timeouts(int login_seconds, int query_seconds);

/* Binds the value of the index-th ? (1-based) of the next query: a text
 * (value zero-terminated, size ignored), an int32_t or an int64_t. The value is copied,
 * so it need not outlive the call. Parameters are kept until
 * sqlserver_query_end. */
ZOVSQL_API int sqlserver_bind_param(sqlserver_t *db, int index, int type, const void *value, int size);

/* Runs sql on the handle, with the bound parameters; statements that return
 * no rows are run the same way (and ended with sqlserver_query_end). Fails
 * when a query is still open on the handle. On failure nothing stays open
 * and the bound parameters are forgotten. When the connection was lost, the
 * handle connects again once and runs the statement again. */
ZOVSQL_API int sqlserver_query_begin(sqlserver_t *db, const char *sql);

/* As sqlserver_query_begin, with the statement bound to at most max_rows
 * rows (above 0): the driver asks the server for no more, so a read that
 * stops at a bound never costs the rows past it, however many the table
 * holds. A bound the driver cannot take fails the query. A caller that
 * must know whether rows lie past its bound asks for one row more. */
ZOVSQL_API int sqlserver_query_begin_rows(sqlserver_t *db, const char *sql, int64_t max_rows);

/* Binds 1-based result column `column` of the running query to the caller's
 * buffer, which must stay valid until sqlserver_query_end: a text of `size`
 * bytes (the terminator included; a longer value is cut to size - 1 bytes),
 * an int32_t (size at least 4) or an int64_t (size at least 8). length, when not NULL, receives per row
 * the value's length in bytes, or -1 for NULL. A NULL column reads as an
 * empty text or 0. */
ZOVSQL_API int sqlserver_bind_result(sqlserver_t *db, int column, int type, void *buffer, int size, int *length);

/* Fetches the next row into the bound buffers: 1 when a row was fetched,
 * 0 when there are no more rows, -1 on failure. -2 when a value of the row
 * cannot be read into its buffer (a number out of range for its type, a
 * text that is no number): the query stays open, the next call goes on with
 * the row after it. The columns the driver read hold their values as for a
 * fetched row, those it did not read as NULL (length -1); the value that
 * failed is not to be used. */
ZOVSQL_API int sqlserver_fetch_result(sqlserver_t *db);

/* Ends the running query: closes its cursor and forgets its bindings and
 * parameters. 0 when no query was running. */
ZOVSQL_API int sqlserver_query_end(sqlserver_t *db);

/* Disconnects and frees the handle. 0 for NULL. */
ZOVSQL_API int sqlserver_destroy(sqlserver_t *db);

#ifdef __cplusplus
}
#endif

#endif
