// Archive task commands: start by time or by file, stop, delete.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "client_archive.h"
#include "client_internal.h"
#include "cmdkit.h"
#include "findfile_text.h"
#include "json.h"

namespace {

// Fills JSON command templates, sends them over a login handle and reduces the reply to 1 or 0.
// Both by-time calls meet in by_time, and each exported call ends up in exchange, which sends the
// text and parses the answer. Starting and stopping go through task_result, which also compares
// the uuid; deleting looks at ret alone. Text from callers passes through esc before it enters a
// template. Nothing is kept between calls.
#define T13 "\t\t\t\t\t\t\t\t\t\t\t\t\t"
#define T11 "\t\t\t\t\t\t\t\t\t\t\t"

// The twelve placeholders are filled by position, so a change in their order here has to be made
// in by_time as well.
const char kByTime[] = T13 " {" T13 " \"cmd\":\"start_archive_by_time\"," T13 " \"param\":{" T13 " \"uuid\":\"%s\"," T13
                           " \"url\":\"%s\"," T13 " \"type\":%d," T13 " \"devid\":\"%s\"," T13 " \"ch\":%d," T13
                           " \"starttime\":\"%s\"," T13 " \"endtime\":\"%s\"," T13 " \"client_sup_id\":\"%s\"," T13
                           " \"client_sup_ip\":\"%s\"," T13 " \"client_sup_port\":%d," T13 " \"file_type\":%d," T13
                           " \"path\":\"%s\"" T13 " }" T13 " }";
// Takes thirteen values in an order of its own: file type and file name stand before the times,
// the file size follows them, and there is no path.
const char kByFile[] =
    T13 "{" T13 "\"cmd\":\"start_archive_by_file\"," T13 "\"param\":{" T13 "\"uuid\":\"%s\"," T13 "\"url\":\"%s\"," T13
        "\"type\":%d," T13 "\"devid\":\"%s\"," T13 "\"ch\":%d," T13 "\"file_type\":%d," T13 "\"filename\":\"%s\"," T13
        "\"starttime\":\"%s\"," T13 "\"endtime\":\"%s\"," T13 "\"filesize\":%d, " T13 "\"client_sup_id\":\"%s\"," T13
        "\"client_sup_ip\":\"%s\"," T13 "\"client_sup_port\":%d" T13 "}" T13 "}";
const char kStop[] = T11 "{" T11 "\"cmd\":\"stop_archive\"," T11 "\"param\":{" T11 "\"uuid\":\"%s\"" T11 "}" T11 "}";
// The type is sent as a JSON string, unlike in the start commands: type 2 becomes "2".
const char kDelete[] = "{\"cmd\":\"delete_archive_file\",\"param\":{\"type\":\"%d\",\"filename\":\"%s\"}}";

std::string num(long long v) {
  return std::to_string(v);
}
// NULL becomes an empty string, so an optional argument is sent as an empty field and its key
// stays in the command.
std::string esc(const char *s) {
  return cmd_json_escape(s ? s : "");
}

// Returns true so that it can stand behind a NULL test with &&. In a chain joined by || the first
// missing argument is logged and the rest are not tested.
bool missing(const char *why) {
  OS_LOG_E("%s", why);
  return true;
}

// Sends the text and gives the reply's JSON, or NULL.
json_object *exchange(handle_qk loginfd, const std::string &text) {
  // The lookup only tests the handle, to report a bad one with its own error. The reference goes
  // back at once, since the send below takes the handle itself.
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return nullptr;
  }
  client_obj_release(l);
  // The terminator is sent too, so the longest text allowed is MP_MAX_DATA_LEN - 1 characters.
  if (text.size() >= size_t(MP_MAX_DATA_LEN)) {
    OS_LOG_E("size >= MP_MAX_DATA_LEN");
    client_set_error(QK_ERROR_MEM_OUT);
    return nullptr;
  }
  // One byte more than the send call may fill, so the terminator written at n has a place even
  // when the reply takes up the full length.
  std::vector<char> reply(size_t(MP_MAX_DATA_LEN) + 1);
  int n = MP_MAX_DATA_LEN;
  if (!client_sdk_send_return(loginfd, text.c_str(), int(text.size()) + 1, reply.data(), &n)) return nullptr;
  reply[size_t(n)] = 0;
  // The caller owns the parsed object and has to put it.
  json_object *jso = json_tokener_parse(reply.data());
  if (jso == nullptr) OS_LOG_E("is_error(jso)");
  return jso;
}

// A task reply counts when ret is 0 and it names the task asked for; a
// reply without uuid names none.
int task_result(handle_qk loginfd, const std::string &text, const char *uuid) {
  json_object *jso = exchange(loginfd, text);
  if (jso == nullptr) return 0;
  // A reply without ret counts as failed, because the default is -1.
  int ret = cmd_json_int(jso, "ret", -1);
  const char *got = json_object_get_field_string(jso, "uuid");
  bool ok = ret == 0 && got != nullptr && strcmp(got, uuid) == 0;
  if (!ok) OS_LOG_E("ret != 0 || uuid differs");
  // Put only after the uuid comparison, as that string may live inside the reply.
  json_object_put(jso);
  return ok ? 1 : 0;
}

// Gives a fixed-width form: 5 March 2024, 7:08:09 becomes "2024-03-05 07:08:09". The casts to
// short match the %hd conversions.
std::string vod_text(const vod_time &t) {
  // Large enough for any values: six shorts of up to 6 characters, 5 separators and the terminator
  // make 42.
  char buf[48];
  snprintf(buf, sizeof buf, "%04hd-%02hd-%02hd %02hd:%02hd:%02hd", short(t.year), short(t.month), short(t.day),
           short(t.hour), short(t.minute), short(t.second));
  return buf;
}

// uuid is escaped for the command but passed on unescaped for the comparison, as the parser has
// already removed the escapes from the reply.
int by_time(handle_qk loginfd, int type, const char *uuid, const char *devid, int ch, const char *start,
            const char *end, const char *url, const char *sup_id, const char *sup_ip, int sup_port, int file_type,
            const char *path) {
  std::string text = cmd_fill(kByTime, {esc(uuid), esc(url), num(type), esc(devid), num(ch), esc(start), esc(end),
                                        esc(sup_id), esc(sup_ip), num(sup_port), num(file_type), esc(path)});
  return task_result(loginfd, text, uuid);
}

}  // namespace

extern "C" {

// The supplier id and address may be NULL and are then sent empty; the five strings tested here
// are required, and a missing one gives 0 before anything is sent.
CLIENT_API int client_sdk_start_record_archive_by_time(handle_qk loginfd, int type, const char *uuid, const char *devid,
                                                       int ch, const char *start_time, const char *end_time,
                                                       const char *url, const char *client_sup_id,
                                                       const char *client_sup_ip, int client_sup_port, int file_type) {
  if ((uuid == nullptr && missing("uuid == NULL")) || (devid == nullptr && missing("host_id == NULL")) ||
      (start_time == nullptr && missing("start_time == NULL")) ||
      (end_time == nullptr && missing("end_time == NULL")) || (url == nullptr && missing("url == NULL")))
    return 0;
  // This form has no path of its own: the platform's default place.
  return by_time(loginfd, type, uuid, devid, ch, start_time, end_time, url, client_sup_id, client_sup_ip,
                 client_sup_port, file_type, "");
}

// The structure form of the same command, with times given as time_t and a path that the caller
// chooses.
CLIENT_API int client_sdk_start_record_archive_by_time_v3(handle_qk loginfd, const record_archive_parm *parm,
                                                          const record_archive_parm_ex *parm_ex) {
  if ((loginfd == -1 && missing("loginfd == -1")) || (parm == nullptr && missing("parm == NULL")) ||
      (parm_ex == nullptr && missing("parm_ex == NULL")))
    return 0;
  char start[32] = {}, end[32] = {};
  time_t_to_string(parm_ex->start_time, start, int(sizeof start));
  time_t_to_string(parm_ex->end_time, end, int(sizeof end));
  // Each array is read with its own size as the limit, and the string copies supply the terminator
  // that c_str() needs. They must live until by_time returns, since it gets pointers into them.
  std::string uuid(cmd_field(parm->uuid, sizeof parm->uuid)), devid(cmd_field(parm->devid, sizeof parm->devid)),
      url(cmd_field(parm->url, sizeof parm->url)), sup_id(cmd_field(parm->client_sup_id, sizeof parm->client_sup_id)),
      sup_ip(cmd_field(parm->client_sup_ip, sizeof parm->client_sup_ip)),
      path(cmd_field(parm_ex->path, sizeof parm_ex->path));
  return by_time(loginfd, parm->type, uuid.c_str(), devid.c_str(), parm->ch, start, end, url.c_str(), sup_id.c_str(),
                 sup_ip.c_str(), parm->client_sup_port, parm_ex->file_type, path.c_str());
}

// devid may be NULL here and is then sent as an empty string; uuid, info and url are required.
CLIENT_API int client_sdk_start_record_archive_by_file(handle_qk loginfd, int type, const char *uuid, const char *devid,
                                                       int ch, const record_archive_file *info, const char *url,
                                                       const char *client_sup_id, const char *client_sup_ip,
                                                       int client_sup_port) {
  if ((uuid == nullptr && missing("uuid == NULL")) || (info == nullptr && missing("info == NULL")) ||
      (url == nullptr && missing("url == NULL")))
    return 0;
  std::string filename(cmd_field(info->filename, sizeof info->filename));
  std::string text =
      cmd_fill(kByFile, {esc(uuid), esc(url), num(type), esc(devid), num(ch), num(info->file_type),
                         esc(filename.c_str()), vod_text(info->start_time), vod_text(info->end_time),
                         num(info->filesize), esc(client_sup_id), esc(client_sup_ip), num(client_sup_port)});
  return task_result(loginfd, text, uuid);
}

// uuid must not be NULL, because task_result compares the reply with it.
CLIENT_API int client_sdk_stop_record_archive(handle_qk loginfd, const char *uuid) {
  if (uuid == nullptr && missing("uuid == NULL")) return 0;
  return task_result(loginfd, cmd_fill(kStop, {esc(uuid)}), uuid);
}

// No task is named in this command, so the reply is judged by ret alone and a missing ret counts
// as failure.
CLIENT_API int client_sdk_delete_record_archive(handle_qk loginfd, int type, const char *filename) {
  if (filename == nullptr && missing("uuid == NULL")) return 0;
  json_object *jso = exchange(loginfd, cmd_fill(kDelete, {num(type), esc(filename)}));
  if (jso == nullptr) return 0;
  int ret = cmd_json_int(jso, "ret", -1);
  json_object_put(jso);
  return ret == 0 ? 1 : 0;
}

}  // extern "C"
