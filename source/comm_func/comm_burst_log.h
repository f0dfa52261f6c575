// Log lines that one peer can repeat at will (a refused push or request, a
// failed reply): counted by zovos's counted lines, and written at most once
// a second each as "<count> <text>", the text naming the address of the
// line's first event and "(N of them from other addresses)" when events of
// other addresses were counted into it. The last second's count is written
// by zovos's clock thread once that second has ended.
#ifndef COMM_BURST_LOG_H
#define COMM_BURST_LOG_H

#include <algorithm>
#include <cstring>
#include <string>

#include "zovos.h"

// At most `most` of the `len` bytes of a text from outside (a message off
// a queue need not end in a zero), for a log line: control characters and
// zeros shown as '?', and the whole length said when it is cut.
inline std::string comm_log_head_n(const char *text, size_t len, size_t most = 200) {
  if (!text) return "";
  std::string head(text, std::min(len, most));
  // A line of the log stays one line whatever a peer put in its text.
  for (char &c : head)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (len > most) head += "... (" + std::to_string(len) + " bytes)";
  return head;
}

// The same for a text that ends in a zero.
inline std::string comm_log_head(const char *text, size_t most = 200) {
  return text ? comm_log_head_n(text, strlen(text), most) : "";
}

// Logs "<count> <text>" at `level` (1 info, 2 error) for the events of the
// call site from `from` (an address, or ""), at most once a second. Only
// the lines written are formatted; the site is never freed, as the clock
// may write while the process exits.
#define COMM_BURST_LOG(level, from, fmt, ...)                                                              \
  do {                                                                                                     \
    static log_count_t *const s_burst_site = log_count_site_as(level, __FILE__, __LINE__, LOG_COUNT_LEAD); \
    log_count_from(s_burst_site, from, fmt __VA_OPT__(, ) __VA_ARGS__);                                    \
  } while (0)
#define COMM_BURST_E(from, fmt, ...) COMM_BURST_LOG(2, from, fmt __VA_OPT__(, ) __VA_ARGS__)
#define COMM_BURST_I(from, fmt, ...) COMM_BURST_LOG(1, from, fmt __VA_OPT__(, ) __VA_ARGS__)

#endif
