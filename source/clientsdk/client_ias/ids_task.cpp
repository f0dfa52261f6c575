// The data server's tasks: status, creation (directly or through the
// chunked transfer on a system-service login), destruction and the
// server's restart.
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "client_cfg.h"
#include "cmdkit.h"
#include "ias_internal.h"

namespace {

constexpr uint16_t REQ_TYPE_SYS_CFG = 0x8009;
constexpr uint16_t REQ_TYPE_IDS_RESTART = 0x8010;
constexpr int SYS_LOGIN_WAIT_MS = 10000;
constexpr int IDS_LOGIN_WAIT_MS = 3000;

// One system-service login is made per parent, even when several callers
// ask at once: the parents whose login is being made are marked, and the
// lock is held only around the marks and the stored handles, never across
// the login itself, so callers for other parents go on meanwhile.
std::mutex s_sys_login_mu;
std::condition_variable s_sys_login_cv;
std::set<const netlogin *> s_sys_login_making;

netlogin *find_login(handle_qk loginfd) {
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) OS_LOG_E("loginfd:%lx, netlogin==NULL", long(loginfd));
  return l;
}

// {"cmd":"ids_create_task","param":<task>} printed by json-c; false with
// the text unset when the task description is no JSON.
bool create_text(const char *task_info, std::string *text) {
  json_object *task = json_object_from_text_ex(task_info, strlen(task_info));
  if (task == nullptr) {
    OS_LOG_E("task_info == NULL || is_error(task_info)");
    return false;
  }
  json_object *cmd = json_object_new_object();
  if (cmd == nullptr) OS_LOG_F("create_task == NULL || is_error(create_task)");
  json_object_object_add(cmd, "cmd", json_object_new_string("ids_create_task"));
  json_object_object_add(cmd, "param", task);
  const char *printed = json_object_to_json_string(cmd);
  if (printed != nullptr) text->assign(printed);
  json_object_put(cmd);
  if (printed == nullptr) {
    OS_LOG_E("jso_str == NULL");
    return false;
  }
  return true;
}

int read_ret(json_object *jso) {
  int ret = cmd_json_int(jso, "ret", IDS_ERR_READ);
  json_object_put(jso);
  return ret;
}

// The system-service login kept for l, made now when there is none; -1
// when it cannot be made.
handle_qk sys_login_of(netlogin *l, handle_qk loginfd) {
  {
    std::unique_lock<std::mutex> g(s_sys_login_mu);
    s_sys_login_cv.wait(g, [l] { return s_sys_login_making.count(l) == 0; });
    handle_qk fd = l->sys_loginfd;
    if (fd != -1) return fd;
    s_sys_login_making.insert(l);
  }
  handle_qk fd = ias_login_beside(l, MODULE_SYS, REQ_TYPE_SYS_CFG, SYS_LOGIN_WAIT_MS);
  {
    std::lock_guard<std::mutex> g(s_sys_login_mu);
    if (fd != -1) l->sys_loginfd = fd;
    s_sys_login_making.erase(l);
  }
  s_sys_login_cv.notify_all();
  if (fd == -1) return -1;
  // A parent logged out meanwhile has already given up its system login:
  // this one would outlive it.
  netlogin *still = client_login_from_fd(loginfd);
  if (still == nullptr) {
    handle_qk mine = l->sys_loginfd.exchange(-1);
    if (mine != -1) client_sdk_logout(mine);
    return -1;
  }
  client_obj_release(still);
  return fd;
}

}  // namespace

extern "C" {

CLIENT_API int client_sdk_ids_get_status(handle_qk loginfd, const char *task_id, int *status, int *progress, int *err) {
  const char *why = task_id == nullptr    ? "task_id == NULL"
                    : status == nullptr   ? "status == NULL"
                    : progress == nullptr ? "progress == NULL"
                    : err == nullptr      ? "err == NULL"
                                          : nullptr;
  if (why != nullptr) {
    OS_LOG_E("%s", why);
    return 0;
  }
  netlogin *l = find_login(loginfd);
  if (l == nullptr) return 0;
  client_obj_release(l);
  std::string text = "{\"cmd\":\"ids_get_status\",\"param\":{\"task_id\":\"" + ias_esc(task_id) + "\"}}";
  if (!ias_fits(text)) return 0;
  json_object *jso = nullptr;
  if (ias_ask(loginfd, "ids_get_status", text, client_wait_time(), &jso) != ias_result::ok) return 0;
  int ret = cmd_json_int(jso, "ret", -1);
  *status = cmd_json_int(jso, "status", -1);
  *progress = cmd_json_int(jso, "progress", -1);
  *err = cmd_json_int(jso, "err", -1);
  json_object_put(jso);
  if (ret == -1) {
    OS_LOG_E("ret == -1");
    return 0;
  }
  return 1;
}

CLIENT_API int client_sdk_ids_create_task(handle_qk loginfd, const char *task_info) {
  netlogin *l = find_login(loginfd);
  if (l == nullptr) return IDS_ERR_ARGUMENT;
  client_obj_release(l);
  if (task_info == nullptr) {
    OS_LOG_E("loginfd:%lx, jso_param==NULL", long(loginfd));
    return IDS_ERR_ARGUMENT;
  }
  std::string text;
  if (!create_text(task_info, &text)) return IDS_ERR_READ;
  json_object *jso = nullptr;
  switch (ias_ask(loginfd, "ids_create_task", text, client_wait_time(), &jso)) {
    case ias_result::not_sent:
      return IDS_ERR_SEND;
    case ias_result::unreadable:
      return IDS_ERR_READ;
    case ias_result::ok:
      break;
  }
  return read_ret(jso);
}

CLIENT_API int client_sdk_ids_create_task2(handle_qk loginfd, const char *task_info) {
  netlogin *l = find_login(loginfd);
  if (l == nullptr) return IDS_ERR_ARGUMENT;
  client_obj_ref ref(l);
  handle_qk target = l->module_d == MODULE_SYS ? loginfd : sys_login_of(l, loginfd);
  if (target == -1) {
    OS_LOG_E("fd == -1");
    return IDS_ERR_ARGUMENT;
  }
  if (task_info == nullptr) {
    OS_LOG_E("loginfd:%lx, jso_param==NULL", long(loginfd));
    return IDS_ERR_ARGUMENT;
  }
  std::string text;
  if (!create_text(task_info, &text)) return IDS_ERR_READ;
  std::vector<char> reply(size_t(MP_MAX_DATA_LEN), '\0');
  int n =
      client_sdk_cfg_send_buf(target, MODULE_IDS, text.c_str(), int(text.size()) + 1, reply.data(), MP_MAX_DATA_LEN);
  if (n < 0) {
    OS_LOG_E("!client_sdk_cfg_send_buf ids_create_task");
    return IDS_ERR_ARGUMENT;
  }
  json_object *jso = cmd_json_reply(std::string_view(reply.data(), size_t(n)));
  if (jso == nullptr) {
    OS_LOG_E("jso_ret == NULL || is_error(jso_ret)");
    return IDS_ERR_READ;
  }
  return read_ret(jso);
}

CLIENT_API int client_sdk_ids_destroy_task_ex(handle_qk loginfd, const char *task_id, int clean_result) {
  netlogin *l = find_login(loginfd);
  if (l == nullptr) return IDS_ERR_ARGUMENT;
  client_obj_release(l);
  if (task_id == nullptr) {
    OS_LOG_E("loginfd:%lx, task_id==NULL", long(loginfd));
    return IDS_ERR_ARGUMENT;
  }
  std::string text = "{\"cmd\":\"ids_destroy_task\",\"param\":{\"task_id\":\"" + ias_esc(task_id) +
                     "\",\"clean_result\":" + std::to_string(clean_result) + "}}";
  if (!ias_fits(text)) return IDS_ERR_ARGUMENT;
  json_object *jso = nullptr;
  switch (ias_ask(loginfd, "ids_destroy_task", text, client_wait_time(), &jso)) {
    case ias_result::not_sent:
      return IDS_ERR_SEND;
    case ias_result::unreadable:
      return IDS_ERR_READ;
    case ias_result::ok:
      break;
  }
  return read_ret(jso);
}

CLIENT_API int client_sdk_ids_destroy_task(handle_qk loginfd, const char *task_id) {
  return client_sdk_ids_destroy_task_ex(loginfd, task_id, 1);
}

CLIENT_API int client_sdk_ids_restart_app(handle_qk loginfd) {
  netlogin *l = find_login(loginfd);
  if (l == nullptr) return 0;
  client_obj_ref ref(l);
  handle_qk target = loginfd;
  if (l->module_d != MODULE_IDS) {
    target = ias_login_beside(l, MODULE_IDS, REQ_TYPE_IDS_RESTART, IDS_LOGIN_WAIT_MS);
    if (target == -1) {
      OS_LOG_E("lgffd == -1");
      return 0;
    }
  }
  json_object *jso = nullptr;
  ias_result r = ias_ask(target, "ids_restar_app", "{\"cmd\":\"ids_restar_app\"}", client_wait_time(), &jso);
  if (target != loginfd) client_sdk_logout(target);
  if (r != ias_result::ok) return 0;
  int ret = cmd_json_int(jso, "ret", -1);
  json_object_put(jso);
  if (ret != 0) {
    OS_LOG_E("ret != 0");
    return 0;
  }
  return 1;
}

}  // extern "C"
