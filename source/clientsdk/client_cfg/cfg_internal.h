// What the configuration commands share: the transfer's sizes, the lock
// that keeps two transfers on one login apart, reply readers and the two
// ways the service commands use the buffer transfer.
#ifndef ZOV_CFG_INTERNAL_H
#define ZOV_CFG_INTERNAL_H

#include <json-c/json.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "client_cfg.h"

namespace cfgx {

constexpr int CFG_SEND_BUF_CHUNK = 40960;
constexpr int CFG_SEND_FILE_CHUNK = 64000;
constexpr int MAX_CMD_BUF_COUNT = 0x500000;

// Held for a whole transfer: the platform cannot tell the commands of two
// transfers on one login apart, so they must not interleave.
class transfer_lock {
 public:
  explicit transfer_lock(handle_qk loginfd);
  ~transfer_lock();
  transfer_lock(const transfer_lock &) = delete;
  transfer_lock &operator=(const transfer_lock &) = delete;

 private:
  handle_qk fd_;
};

// An integer member within int32, def when missing or of another type.
int reply_int(json_object *jso, const char *key, int def);
// A member that is a JSON string, else NULL.
const char *reply_text(json_object *jso, const char *key);

// The printed JSON form: "\"key\":\"escaped\"".
void put_str(std::string *out, const char *key, const char *value);
// The serialised text of a command object built with json-c (NULL logged
// with what).
bool serialise(json_object *jso, const char *what, std::string *out);

// A get: the buffer transfer into a MAX_CMD_BUF_COUNT buffer, its payload
// parsed as one JSON value (what logged when it is not). NULL on failure
// (logged "ret == -1" after a failed transfer).
json_object *get_json(handle_qk loginfd, uint8_t module, const std::string &text, const char *what);
// A set: the buffer transfer into an MP_MAX_DATA_LEN buffer; 1 when the
// reply's "ret" is 0, else 0 with "ret" as the thread's error code.
int set_cmd(handle_qk loginfd, uint8_t module, const std::string &text);
// The same transfer for commands that read more of the reply: the parsed
// payload, or NULL (send_fail logged after a failed transfer).
json_object *set_reply(handle_qk loginfd, uint8_t module, const std::string &text, const char *send_fail,
                       const char *parse_fail = "is_error(jso)");

// False (0x01000013 logged) for a printed text of MP_MAX_DATA_LEN bytes or
// more.
bool printed_fits(const std::string &text);

// A plain command to the login's module; its parsed reply or NULL.
json_object *send_return_json(handle_qk loginfd, const std::string &text, const char *parse_fail = "is_error(jso)");
// The same, 1 when its "ret" is 0 (code untouched otherwise).
int send_return_ok(handle_qk loginfd, const std::string &text);

}  // namespace cfgx

// Ceilings on what a buffer transfer takes from the platform: the bytes
// client_sdk_cfg_send_buf_ex gathers (64 MiB) and the get_ret_buf rounds
// (16,384). 0 or less restores a default.
void cfg_set_transfer_limits(int64_t max_gather, int max_rounds);

#endif
