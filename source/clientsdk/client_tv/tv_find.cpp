// The TV service's record search: a find object per search, holding the TV
// service's session number for it, the login and the user value.
#include <json-c/json.h>
#include <stdio.h>
#include <string.h>

#include "findfile_object.h"
#include "json.h"
#include "tv_internal.h"

namespace {

int refuse(const char *why, int code, int result) {
  OS_LOG_E("%s", why);
  if (code != 0) client_set_error(code);
  return result;
}

std::string time_fields(const char *prefix, const vod_time &t) {
  std::string p = std::string(",\"") + prefix;
  return p + "year\":" + tv_num(t.year) + p + "month\":" + tv_num(t.month) + p + "day\":" + tv_num(t.day) + p +
         "hour\":" + tv_num(t.hour) + p + "minute\":" + tv_num(t.minute) + p + "second\":" + tv_num(t.second);
}

std::string session_text(const char *cmd, int session) {
  return std::string("{\"cmd\":\"") + cmd + "\",\"param\":{\"session\":" + tv_num(session) + "}}";
}

// The find_file reply: a find object for its "find_fd", bound to the link
// it was opened on, or -1.
handle_qk open_find(const std::string &reply, handle_qk loginfd, uint32_t link_gen) {
  json_object *jso = tv_parse(reply);
  if (jso == nullptr) return -1;
  int find_fd = cmd_json_int(jso, "find_fd", -1);
  json_object_put(jso);
  if (find_fd == -1) return refuse("find_fd == -1", 0, -1);
  netfind *f = client_findfile_new();
  if (f == nullptr) return refuse("netfind == NULL", QK_ERROR_NO_SESSION, -1);
  f->loginfd = loginfd;
  f->session_id = find_fd;
  f->link_gen = link_gen;
  f->link_bound = true;
  return f->head.fd;
}

// The route to the TV service for a search's later commands: only on the
// link it was opened on.
cmd_route search_route(const netfind *f) {
  cmd_route r{MODULE_TV};
  if (f->link_bound) r.same_link = &f->link_gen;
  return r;
}

// Reads a number member into *out (the low bits its width keeps); false
// when it is missing.
template <class T>
bool read_num(json_object *p, const char *key, T *out) {
  int v = cmd_json_int(p, key, -1);
  if (v == -1) {
    OS_LOG_E("%s == -1", key);
    return false;
  }
  *out = T(v);
  return true;
}

bool read_time(json_object *p, const char *prefix, vod_time *t) {
  std::string k(prefix);
  return read_num(p, (k + "year").c_str(), &t->year) && read_num(p, (k + "month").c_str(), &t->month) &&
         read_num(p, (k + "day").c_str(), &t->day) && read_num(p, (k + "hour").c_str(), &t->hour) &&
         read_num(p, (k + "minute").c_str(), &t->minute) && read_num(p, (k + "second").c_str(), &t->second);
}

// The find_next_file reply into *info, each field stored as it is read;
// the reply's "result", or -1.
int read_next(const std::string &reply, record_file_info *info) {
  json_object *jso = tv_parse(reply);
  if (jso == nullptr) return -1;
  int result = -1;
  json_object *p = nullptr;
  const char *cmd = json_object_get_field_string(jso, "cmd");
  if (cmd == nullptr || strcmp(cmd, "tv_find_next_file_return") != 0) {
    OS_LOG_E("cmd != tv_find_next_file_return");
  } else if (!json_object_object_get_ex(jso, "param", &p) || p == nullptr) {
    OS_LOG_E("param == NULL");
  } else if (cmd_json_int(p, "result", -1) == -1) {
    OS_LOG_E("result == -1");
  } else {
    int r = cmd_json_int(p, "result", -1);
    bool ok = read_num(p, "ch", &info->ch);
    if (ok) {
      const char *name = nullptr;
      cmd_json_get_text(p, "filename", &name);
      ok = name != nullptr && strlen(name) < sizeof info->filename;
      if (ok)
        snprintf(info->filename, sizeof info->filename, "%s", name);
      else
        OS_LOG_E("filename == NULL || strlen(filename) >= 260");
    }
    ok = ok && read_num(p, "filetype", &info->filetype) && read_num(p, "size", &info->size) &&
         read_num(p, "driveno", &info->driveno) && read_num(p, "startcluster", &info->startcluster) &&
         read_time(p, "start_", &info->start_time) && read_time(p, "end_", &info->end_time);
    if (ok) result = r;
  }
  json_object_put(jso);
  return result;
}

}  // namespace

extern "C" {

CLIENT_API handle_qk client_sdk_tv_find_file(handle_qk loginfd, int ch, const char *sup_id, int file_type,
                                             const vod_time *start_time, const vod_time *stop_time, int,
                                             const char *host_id, int if_remote) {
  if (start_time == nullptr || stop_time == nullptr)
    return refuse("start_time == NULL || stop_time == NULL", QK_ERROR_PARAM, -1);
  if (host_id == nullptr || sup_id == nullptr) return refuse("host_id == NULL || sup_id == NULL", QK_ERROR_PARAM, -1);
  std::string text = "{\"cmd\":\"find_file\",\"param\":{\"host_id\":\"" + tv_esc(host_id) + "\",\"sup_id\":\"" +
                     tv_esc(sup_id) + "\",\"ch\":" + tv_num(ch) + time_fields("start_", *start_time) +
                     time_fields("stop_", *stop_time) + ",\"file_type\":" + tv_num(file_type) +
                     ",\"if_remote\":" + tv_num(if_remote != 0 ? 1 : 0) + "}}";
  if (!tv_fits(text, QK_ERROR_MEM_OUT)) return -1;
  std::string reply;
  uint32_t gen = 0;
  cmd_route route{MODULE_TV};
  route.link_gen = &gen;
  if (!cmd_exchange(loginfd, route, text, 2 * client_wait_time(), &reply)) return -1;
  return open_find(reply, loginfd, gen);
}

CLIENT_API int client_sdk_tv_find_next_file(handle_qk findfd, record_file_info *file_info) {
  if (file_info == nullptr) return refuse("file_info == NULL", QK_ERROR_PARAM, -1);
  netfind *f = client_findfile_from_fd(findfd);
  if (f == nullptr) return -1;
  client_obj_ref ref(f);
  std::string text = session_text("find_next_file", f->session_id);
  if (!tv_fits(text, QK_ERROR_MEM_OUT)) return -1;
  {
    netlogin *login = client_login_from_fd(f->loginfd);
    if (login == nullptr) return refuse("netlogin == NULL", QK_ERROR_NO_LOGIN, -1);
    client_obj_release(login);
  }
  std::string reply;
  if (!cmd_exchange(f->loginfd, search_route(f), text, client_wait_time(), &reply)) return -1;
  return read_next(reply, file_info);
}

// The close goes only to the TV service: a findfile_close to the video
// server with the TV service's session number could end an unrelated search
// of the video server that has the same number.
CLIENT_API int client_sdk_tv_find_close(handle_qk findfd) {
  netfind *f = client_findfile_from_fd(findfd);
  if (f == nullptr) return 0;
  client_obj_ref ref(f);
  std::string text = session_text("find_close", f->session_id);
  int code = 0;
  if (!tv_fits(text, 0)) {
    code = QK_ERROR_MEM_OUT;
  } else {
    netlogin *login = client_login_from_fd(f->loginfd);
    if (login == nullptr) {
      OS_LOG_E("netlogin == NULL");
      code = QK_ERROR_NO_LOGIN;
    } else {
      client_obj_ref login_ref(login);
      os_main_lock();
      mslink_t *link = login->mslink;
      if (link == nullptr) {
        OS_LOG_E("netlogin->mslink == NULL");
        code = QK_ERROR_NOT_LINK;
      } else if (f->link_bound && login->link_gen != f->link_gen) {
        // The TV service on this link never opened the search; its session
        // number may name another search there.
        OS_LOG_E("the search's link was lost: nothing to close on the new one");
        code = QK_ERROR_NOT_LINK;
      } else if (!send_command_str(link, MODULE_TV, &login->ri, text.c_str(), int(text.size()) + 1, 0, 0)) {
        OS_LOG_E(
            "!send_command_str(netlogin->mslink, MODULE_TV, &netlogin->remote_info, send_data, size + 1, 0, "
            "FALSE)");
        code = QK_ERROR_SEND_CMD;
      }
      os_main_unlock();
    }
  }
  client_findfile_free(f);
  if (code != 0) client_set_error(code);
  return 1;
}

}  // extern "C"
