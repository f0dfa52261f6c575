// What the search's sources share: command texts, reply parsing and sends.
#ifndef ZOV_FINDFILE_INTERNAL_H
#define ZOV_FINDFILE_INTERNAL_H

#include <string>

#include "findfile_object.h"

struct find_request {
  int ch = 0;
  int filetype = 0;
  vod_time start{};
  vod_time stop{};
  std::string card;  // raw bytes, sent as hex
  std::string host_id;
  const atm_find_param *atm = nullptr;
  int data_type = -1;
  int findfile_location = 0;
};

std::string findfile_text_find_file(const find_request &r);
// count < 0: the one-record form without <count>.
std::string findfile_text_next(int session, int count);
std::string findfile_text_close(int session);
std::string findfile_text_findfile_close(int session);

// Which fields a result form takes.
struct file_form {
  file_info *base;
  int32_t *level;    // 420 and 436 bytes
  int32_t *operate;  // 436 bytes
  vod_time *operate_time;
  bool page;  // pbtData and devid (the page fetch)
};

// One find_next_file reply into one record: 1, 0 end, 2 searching, -1.
int findfile_parse_next(const char *reply, int len, const file_form &form);
// A page reply: 1 ok, 0 end, 2 searching, -1; *count records filled.
int findfile_parse_page(const char *reply, int len, file_info_ex3 *infos, int max, int *count);
// The find_file reply's session id, or -1 with 0x0100001B.
int findfile_parse_open(const char *reply, int len);

// A command on the login's link to `module`, with a session when a reply is
// wanted (*session set) or none. 1 sent, 0 with the error code left.
// no_session_error: the code left when no session can be taken. With
// link_gen, the login's link count is read with its link; with same_link,
// a login whose link is no longer that one sends nothing (0 with
// QK_ERROR_NOT_LINK).
int findfile_send(netlogin *login, uint8_t module, const std::string &text, bool want_reply, command_session **session,
                  int no_session_error, uint32_t *link_gen = nullptr, const uint32_t *same_link = nullptr);
// The session's reply, copied; false when none came in wait_ms.
bool findfile_wait(command_session *s, int wait_ms, std::string *reply);

#endif
