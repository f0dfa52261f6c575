// The chunked buffer transfer: a request longer than one command goes out in
// pieces behind start_send_buf and send_buf, and the reply comes back in
// pieces through get_ret_buf.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cfg_internal.h"
#include "client_internal.h"
#include "cmdkit.h"
#include "json.h"

using namespace cfgx;

namespace {

// The gather ceiling is 64 << 20 = 67,108,864 bytes. Both defaults also come back when
// cfg_set_transfer_limits gets zero or a negative value.
constexpr int64_t kDefaultMaxGather = int64_t(64) << 20;
constexpr int kDefaultMaxRounds = 16384;

// Shared by the transfers of all logins and read anew at each growth and each round, so a change
// also reaches a transfer already running.
std::atomic<int64_t> g_max_gather{kDefaultMaxGather};
std::atomic<int> g_max_rounds{kDefaultMaxRounds};

// Returns -1 so an int function can return it directly. A bool function must write "fail(...),
// false", since -1 would convert to true. With code 0 the error code stays as it was.
int fail(const char *why, int code = 0) {
  OS_LOG_E("%s", why);
  if (code != 0) client_set_error(code);
  return -1;
}

// Where the reply's payload goes: the caller's buffer of fixed size, or a
// buffer of our own that grows up to the gather ceiling.
class payload_sink {
 public:
  // The caller keeps ownership of a fixed buffer. cap must not be negative, or the cast would make
  // it a huge capacity; the exports check this first.
  payload_sink(uint8_t *fixed, int cap) : buf_(fixed), cap_(size_t(cap)), grow_(false) {}
  payload_sink() : grow_(true) {}
  ~payload_sink() {
    if (grow_) free(buf_);
  }
  payload_sink(const payload_sink &) = delete;
  payload_sink &operator=(const payload_sink &) = delete;

  bool first(const uint8_t *p, int n) { return put(p, n, "ret_size > recv_size"); }
  bool more(const uint8_t *p, int n) { return put(p, n, "ret_size + recv_len - len - 1 > recv_size"); }
  int total() const { return int(len_); }
  // The gathered buffer, handed over (NULL when nothing came).
  void *release() {
    // Clearing buf_ keeps the destructor from freeing what the caller now owns. len_ and cap_
    // stay, so nothing may be put after a release.
    void *b = buf_;
    buf_ = nullptr;
    return b;
  }

 private:
  // Appends the piece whole or not at all: each check comes before the copy, and a refused piece
  // leaves len_ and the earlier bytes as they were.
  bool put(const uint8_t *p, int n, const char *too_long) {
    if (n <= 0) return true;
    size_t need = len_ + size_t(n);
    if (!grow_) {
      if (need > cap_) return fail(too_long, QK_ERROR_PARAM), false;
    } else if (need > cap_) {
      // The platform decides how much comes: a ceiling of our own, and a
      // refused allocation fails the call instead of ending the process.
      if (int64_t(need) > g_max_gather.load()) return fail("ret_size > max_gather", QK_ERROR_MEM_OUT), false;
      // Doubles the capacity, clipped to the ceiling but never below need. With the default
      // ceiling, a full 40 MiB buffer needing one more byte would double to 80 MiB and gets 64
      // MiB.
      size_t cap = std::max(need, std::min(std::max(cap_ * 2, size_t(MAX_CMD_BUF_COUNT)), size_t(g_max_gather.load())));
      // A failed realloc leaves the old block valid, so buf_ is replaced only after the check and
      // the destructor can still free it.
      void *b = realloc(buf_, cap);
      if (b == nullptr) return fail("ret_buffer_tmp == NULL", QK_ERROR_MEM_OUT), false;
      buf_ = static_cast<uint8_t *>(b);
      cap_ = cap;
    }
    memcpy(buf_ + len_, p, size_t(n));
    len_ = need;
    return true;
  }

  uint8_t *buf_ = nullptr;
  size_t cap_ = 0;
  size_t len_ = 0;
  bool grow_;
};

// Owns the parsed JSON but not the payload, which points into the transfer's work buffer and holds
// only until the next exchange.
struct reply_view {
  json_object *jso = nullptr;
  const uint8_t *payload = nullptr;
  int payload_len = 0;
  ~reply_view() {
    if (jso) json_object_put(jso);
  }
};

// The JSON text up to its zero, and the payload behind it.
bool split_reply(const uint8_t *buf, int n, reply_view *r) {
  const void *zero = memchr(buf, 0, size_t(n));
  if (zero == nullptr) return fail("memchr(recv_data, 0, recv_len) == NULL", QK_ERROR_PARSE), false;
  size_t len = size_t(static_cast<const uint8_t *>(zero) - buf);
  r->jso = cmd_json_reply(std::string_view(reinterpret_cast<const char *>(buf), len));
  // The object is already stored in r, so a reply of another JSON type is still released by the
  // view's destructor.
  if (r->jso == nullptr || !json_object_is_type(r->jso, json_type_object)) return fail("is_error(jso)"), false;
  r->payload = buf + len + 1;
  // A 20-byte reply starting with {"ret":5} has its zero at 9, so the payload starts at 10 and is
  // 20 - 9 - 1 = 10 bytes long.
  r->payload_len = n - int(len) - 1;
  return true;
}

class transfer {
 public:
  transfer(handle_qk loginfd) : fd_(loginfd) {
    work_.reset(new (std::nothrow) uint8_t[MAX_CMD_BUF_COUNT]);
    if (!work_) OS_LOG_F("recv_data == NULL");
    req_.reserve(size_t(MP_MAX_DATA_LEN));
  }

  // One command: its text, its zero and a piece of the request; the reply
  // may be cap bytes long.
  bool exchange(const char *text, int text_len, const uint8_t *piece, int piece_len, int cap, reply_view *r) {
    // The limit covers the text alone; the piece is added after it. The test below 0 catches a
    // failed snprintf.
    if (text_len < 0 || text_len >= MP_MAX_DATA_LEN) return fail("size >= MP_MAX_DATA_LEN", QK_ERROR_MEM_OUT), false;
    req_.assign(text, text + text_len);
    req_.push_back(0);
    if (piece_len > 0) req_.insert(req_.end(), piece, piece + piece_len);
    // Goes in as the room for the reply and comes back as its length. cap must not exceed the
    // MAX_CMD_BUF_COUNT bytes of work_.
    int n = cap;
    if (!client_sdk_send_return(fd_, req_.data(), int(req_.size()), work_.get(), &n))
      return fail("!client_sdk_send_return()"), false;
    return split_reply(work_.get(), n, r);
  }

  int run(uint8_t module, const uint8_t *data, int size, int ret_size, payload_sink *sink) {
    char text[192];
    int tl = snprintf(text, sizeof text,
                      "{\"cmd\":\"start_send_buf\",\"param\":{\"module\":%d,\"size\":%d,\"ret_size\":%d}}", int(module),
                      size, ret_size);
    // A request of 100,000 bytes goes out as 40,960 here, then 40,960 as idx 1 and 18,080 as idx
    // 2.
    int sent = std::min(size, CFG_SEND_BUF_CHUNK);
    {
      reply_view r;
      if (!exchange(text, tl, data, sent, MAX_CMD_BUF_COUNT, &r)) return -1;
      int ret = reply_int(r.jso, "ret", -1);
      if (ret == -1) return fail("ret == -1");
      if (!sink->first(r.payload, r.payload_len)) return -1;
      // Here "ret" is compared with the payload length: 300 with 300 bytes ends the call, while 0
      // with no payload still goes on to get_ret_buf.
      if (r.payload_len > 0 && ret == r.payload_len) return sink->total();
    }
    for (int idx = 1; sent < size; idx++) {
      tl = snprintf(text, sizeof text, "{\"cmd\":\"send_buf\",\"param\":{\"idx\":%d}}", idx);
      int n = std::min(size - sent, CFG_SEND_BUF_CHUNK);
      reply_view r;
      if (!exchange(text, tl, data + sent, n, MP_MAX_DATA_LEN, &r)) return -1;
      // Unlike the other two commands, send_buf must answer exactly 0, and a payload in its reply
      // is ignored.
      if (reply_int(r.jso, "ret", -1) != 0) return fail("ret != 0");
      sent += n;
    }
    static const char kGet[] = "{\"cmd\":\"get_ret_buf\",\"param\":{}}";
    for (int round = 0;; round++) {
      // A platform that always answers "more" must not hold the caller for ever.
      if (round >= g_max_rounds.load()) return fail("get_ret_buf rounds > max_rounds", QK_ERROR_MORE_NUM);
      reply_view r;
      // sizeof counts the literal's zero, which is left out because exchange adds its own.
      if (!exchange(kGet, int(sizeof kGet) - 1, nullptr, 0, MP_MAX_DATA_LEN, &r)) return -1;
      int ret = reply_int(r.jso, "ret", -1);
      if (ret < 0) return fail("ret < 0");
      // The payload is stored before "ret" is tested for 0, since the last reply may carry bytes
      // too. A positive "ret" asks for another round.
      if (!sink->more(r.payload, r.payload_len)) return -1;
      if (ret == 0) return sink->total();
    }
  }

 private:
  handle_qk fd_;
  std::unique_ptr<uint8_t[]> work_;
  std::vector<uint8_t> req_;
};

}  // namespace

void cfg_set_transfer_limits(int64_t max_gather, int max_rounds) {
  g_max_gather = max_gather > 0 ? max_gather : kDefaultMaxGather;
  g_max_rounds = max_rounds > 0 ? max_rounds : kDefaultMaxRounds;
}

extern "C" {

CLIENT_API int client_sdk_cfg_send_buf(handle_qk loginfd, uint8_t module, const void *send_data, int size,
                                       void *recv_data, int recv_size) {
  if (send_data == nullptr) return fail("filename == NULL");
  if (size < 0 || recv_size < 0) return fail("size < 0 || recv_size < 0", QK_ERROR_PARAM);
  if (recv_data == nullptr) return fail("recv_data == NULL", QK_ERROR_PARAM);
  // Declared first, so it is released last, and held for the whole run: send_buf carries only an
  // idx, nothing that tells two requests on one login apart.
  transfer_lock lock(loginfd);
  transfer t(loginfd);
  payload_sink sink(static_cast<uint8_t *>(recv_data), recv_size);
  return t.run(module, static_cast<const uint8_t *>(send_data), size, recv_size, &sink);
}

CLIENT_API int client_sdk_cfg_send_buf_ex(handle_qk loginfd, uint8_t module, const void *data, int size, void **out,
                                          int *out_size) {
  if (data == nullptr) return fail("filename == NULL");
  if (size < 0) return fail("size < 0", QK_ERROR_PARAM);
  if (out == nullptr || out_size == nullptr) return fail("ret_buf == NULL || ret_size == NULL", QK_ERROR_PARAM);
  transfer_lock lock(loginfd);
  transfer t(loginfd);
  payload_sink sink;
  int n = t.run(module, static_cast<const uint8_t *>(data), size, MAX_CMD_BUF_COUNT, &sink);
  // The sink's destructor frees what was gathered so far, and *out and *out_size keep their old
  // values.
  if (n < 0) return -1;
  *out = sink.release();
  *out_size = n;
  return n;
}

}  // extern "C"
