// What the configuration files share: the per-type command rows, the text
// they print, the exchange and the reply check.
#ifndef ZOV_VS_CONFIG_INTERNAL_H
#define ZOV_VS_CONFIG_INTERNAL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "client_vs_config.h"
#include "vs_internal.h"

constexpr int CFG_MAX_CMD_BUF_COUNT = 5242880;
constexpr int CFG_MAX_SECENE_NUM = 16;

// Where an element's value comes from.
enum class cfg_src {
  word,         // 32-bit signed integer number `at` of the input
  literal,      // the number `at`
  text,         // NUL-ended text at byte `at`, at most `len` bytes, escaped
  text_hex,     // the same text's bytes (without the NUL) as hex
  bytes_hex,    // bytes at .. at + len - 1 as hex
  all_hex,      // the whole input as hex
  channel,      // the call's channel argument
  signed_byte,  // the input's first byte, signed
  empty,        // an empty element
  time,         // six 16-bit fields at byte `at` as "YYYY-MM-DD hh:mm:ss"
};

struct cfg_elem {
  const char *tag;
  cfg_src src;
  int at = 0;
  int len = 0;
};

// One command form; leads as "8T3S" for every line or one per line
// separated by '/', "0" for none.
struct cfg_row {
  std::vector<int> types;
  const char *leads;
  std::vector<cfg_elem> elems;
};

const cfg_row *cfg_find(const std::vector<cfg_row> &rows, int type);

// The caller's bytes an element is read from.
struct cfg_input {
  const uint8_t *p;
  int size;
  int channel;
};

// True when the row reads the input at all.
bool cfg_reads_input(const cfg_row &row);
// The input bytes the row's elements need.
int cfg_needed_size(const cfg_row &row);

// The whole command text: declaration, <command name="config">, function,
// command_type, the row's elements, </command>. Without a row: empty.
std::string cfg_print(const cfg_row *row, const char *function, int type, const cfg_input &in);

// A text that does not fit `limit` is logged with `what` and leaves
// QK_ERROR_MEM_OUT.
bool cfg_fits(const std::string &text, int limit, const char *what);

// client_sdk_send_return with a reply of at most cap bytes; the reply in
// *reply. Logs `what` on failure (the transport's code stays).
bool cfg_send_return(handle_qk loginfd, const std::string &text, int cap, std::string *reply, const char *what);

// The device's answer to a config command: root command name="config",
// function, command_type equal to type, result "ok" and (when target is
// given) out_buffer decoded into target, at most cap bytes. The target is
// written only when all of them check out. 1 or 0.
int cfg_check_reply(const std::string &reply, const char *function, int type, void *target, int cap);

// The refusal of an argument: logged, the code left when nonzero, 0.
int cfg_refuse(const char *why, int code);

#endif
