// The statistics search: the search lives on the device; the library keeps a
// find object (the recording search's kind) with the device's session, the
// login and the wait each fetch may take.
#include <errno.h>
#include <libxml/parser.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <limits>

#include "findfile_object.h"
#include "json.h"
#include "media_frames.h"
#include "vs_config_internal.h"

namespace {

// A wider span makes the device search longer: one more reply wait per
// started ten days.
constexpr int64_t STAT_SPAN_UNIT = 864000;

int fail(const char *why, int code) {
  OS_LOG_E("%s", why);
  client_set_error(code);
  return -1;
}

int span_wait(const statistics_query &q) {
  int64_t span = vod_time_to_time_t(&q.end_time) - vod_time_to_time_t(&q.start_time);
  if (span < 0) span = 0;
  int64_t wait = int64_t(client_wait_time()) * (span / STAT_SPAN_UNIT + 1);
  return int(std::min<int64_t>(wait, INT_MAX));
}

std::string next_text(int32_t session) {
  cmd_xml text("find_next_statistics", cmd_lead(10, 2));
  text.num("session", session);
  return text.finish("size >= MP_MAX_DATA_LEN") ? text.str() : std::string();
}

// A parsed document freed on every path.
struct xml_doc {
  xmlDocPtr doc = nullptr;
  ~xml_doc() {
    if (doc) xmlFreeDoc(doc);
  }
};

// The reply's root when it is command_return named `name`; *result its
// result (freed by the caller). NULL with QK_ERROR_PARSE otherwise.
xmlNodePtr reply_root(xml_doc *d, const std::string &reply, const char *name, xmlChar **result) {
  static const bool parser_ready = (xmlInitParser(), true);
  (void)parser_ready;
  size_t len = strnlen(reply.data(), reply.size());
  d->doc = xmlReadMemory(reply.data(), int(len), nullptr, nullptr,
                         XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlNodePtr root = d->doc ? xmlDocGetRootElement(d->doc) : nullptr;
  const char *why = nullptr;
  xmlChar *reply_name = nullptr;
  if (d->doc == nullptr) {
    why = "doc == NULL";
  } else if (root == nullptr) {
    why = "root == NULL";
  } else if (xmlStrcmp(root->name, BAD_CAST "command_return") != 0) {
    why = "xmlStrcmp(root->name, BAD_CAST command_return) != 0";
  } else if ((reply_name = xmlGetProp(root, BAD_CAST "name")) == nullptr || xmlStrcmp(reply_name, BAD_CAST name) != 0) {
    why = "name != the command's";
  } else if ((*result = xmlGetProp(root, BAD_CAST "result")) == nullptr) {
    why = "result == NULL";
  }
  xmlFree(reply_name);
  if (why != nullptr) {
    fail(why, QK_ERROR_PARSE);
    return nullptr;
  }
  return root;
}

// The device's session number from its find_statistics reply, or -1.
int32_t deal_with_find_statistics_return(const std::string &reply) {
  xml_doc d;
  xmlChar *result = nullptr;
  xmlNodePtr root = reply_root(&d, reply, "find_statistics", &result);
  if (root == nullptr) return -1;
  bool ok = xmlStrcmp(result, BAD_CAST "ok") == 0;
  xmlFree(result);
  if (!ok) return fail("xmlStrcmp(result, BAD_CAST ok) != 0", QK_ERROR_PARSE);
  int session = 0;
  if (!cmd_parse_int(cmd_xml_value(cmd_xml_child(root, "session_id")), &session) || session < 0)
    return fail("tmp == NULL", QK_ERROR_PARSE);
  return session;
}

// Stores the child's number when the reply has one; false when its value is
// not a whole decimal number within the field, or its elements disagree.
template <typename T>
bool store_unsigned(xmlNodePtr parent, const char *tag, T *out) {
  const char *v = nullptr;
  cmd_field f = cmd_xml_find(parent, tag, &v);
  if (f != CMD_OK) return f == CMD_MISSING;
  int64_t n = 0;
  if (*v == '-' || !json_int_text(v, strlen(v), &n) || uint64_t(n) > std::numeric_limits<T>::max()) {
    OS_LOG_E("%s: \"%.32s\" is no whole number in range", tag, v);
    return false;
  }
  *out = T(n);
  return true;
}

// The whole record or nothing of it.
bool fill_record(xmlNodePtr root, statistics_record *out) {
  statistics_record rs = *out;
  if (!store_unsigned(root, "ch", &rs.ch) || !store_unsigned(root, "push_person_num", &rs.push_person_num) ||
      !store_unsigned(root, "pop_person_num", &rs.pop_person_num))
    return false;
  xmlNodePtr t = nullptr;
  for (xmlNodePtr c = root->children; c != nullptr && t == nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST "occur_time") == 0) t = c;
  }
  vod_time &o = rs.occur_time;
  if (t != nullptr && (!store_unsigned(t, "year", &o.year) || !store_unsigned(t, "month", &o.month) ||
                       !store_unsigned(t, "day", &o.day) || !store_unsigned(t, "hour", &o.hour) ||
                       !store_unsigned(t, "minute", &o.minute) || !store_unsigned(t, "second", &o.second)))
    return false;
  *out = rs;
  return true;
}

// One find_next_statistics reply: a status, or -1 with the error code.
int deal_with_find_next_statistics_return(const std::string &reply, statistics_record *rs) {
  xml_doc d;
  xmlChar *result = nullptr;
  xmlNodePtr root = reply_root(&d, reply, "find_next_statistics", &result);
  if (root == nullptr) return -1;
  std::string r = reinterpret_cast<const char *>(result);
  xmlFree(result);
  int status = r == "ok"          ? CLIENT_STATISTICS_MORE
               : r == "end"       ? CLIENT_STATISTICS_LAST
               : r == "searching" ? CLIENT_STATISTICS_SEARCHING
               : r == "null"      ? CLIENT_STATISTICS_NONE
                                  : -1;
  if (status == -1) {
    int code = 0;
    OS_LOG_E("xmlStrcmp(result, BAD_CAST \"ok\") != 0");
    // A refusal that names no code of its own must still read as a failure.
    client_set_error(cmd_parse_int(r.c_str(), &code) && code != 0 ? code : QK_ERROR_PARSE);
    return -1;
  }
  if ((status == CLIENT_STATISTICS_MORE || status == CLIENT_STATISTICS_LAST) && !fill_record(root, rs)) {
    client_set_error(QK_ERROR_PARSE);
    return -1;
  }
  return status;
}

// The search's login with a reference, or NULL with 0x01000005.
netlogin *search_login(netfind *f) {
  netlogin *l = client_login_from_fd(f->loginfd);
  if (l == nullptr) fail("netlogin == NULL", QK_ERROR_NO_LOGIN);
  return l;
}

// The device's search lives on the link it was opened on: a login on a
// later link reaches a device that never opened it.
cmd_route search_route(const netfind *f) {
  cmd_route r{MODULE_VS};
  r.same_link = &f->link_gen;
  return r;
}

// Sends one fetch of the batch on a session of its own, under the main lock
// the caller holds; a full link queue is waited out with the lock released.
command_session *send_fetch(netlogin *login, const netfind *f, const std::string &text) {
  for (;;) {
    mslink_t *link = login->mslink;
    if (link == nullptr) {
      fail("netlogin->mslink == NULL", QK_ERROR_NOT_LINK);
      return nullptr;
    }
    if (login->link_gen != f->link_gen) {
      fail("the search's link was lost: the device on the new link never opened it", QK_ERROR_NOT_LINK);
      return nullptr;
    }
    command_session *s = new_command_session();
    if (s == nullptr) {
      fail("session[i] == NULL", QK_ERROR_NO_SESSION);
      return nullptr;
    }
    command_session_set_link(s, link);
    int ok = send_command_str(link, MODULE_VS, &login->ri, text.c_str(), int(text.size()) + 1,
                              uint32_t(command_session_id(s)), 1);
    if (ok) return s;
    bool again = client_sdk_get_last_error() == QK_ERROR_TRY_AGAIN;
    free_command_session(s);
    if (!again) {
      fail("send_command_str() failed", QK_ERROR_SEND_CMD);
      return nullptr;
    }
    os_main_unlock();
    os_sleep(10);
    os_main_lock();
  }
}

}  // namespace

extern "C" {

CLIENT_API handle_qk client_sdk_statistics_find(handle_qk loginfd, int ch, const statistics_query *qs) {
  if (qs == nullptr) return fail("qs == NULL", QK_ERROR_PARAM);
  cmd_xml text("find_statistics", cmd_lead(9, 1));
  text.num("ch", ch).num("type", qs->type).time("start_time", qs->start_time).time("end_time", qs->end_time);
  if (!text.finish("size >= MP_MAX_DATA_LEN")) return -1;
  std::string reply;
  uint32_t gen = 0;
  cmd_route route{MODULE_VS};
  route.link_gen = &gen;
  if (!cmd_exchange(loginfd, route, text.str(), 2 * client_wait_time(), &reply)) return -1;
  int32_t session = deal_with_find_statistics_return(reply);
  if (session < 0) {
    OS_LOG_E("deal_with_find_statistics_return() failed");
    return -1;
  }
  netfind *f = client_findfile_new();
  if (f == nullptr) return fail("netfind == NULL", QK_ERROR_NO_SESSION);
  f->session_id = session;
  f->loginfd = loginfd;
  f->wait_time = span_wait(*qs);
  f->link_gen = gen;
  f->link_bound = true;
  return f->head.fd;
}

CLIENT_API int client_sdk_statistics_find_next(handle_qk findfd, statistics_record *rs) {
  if (rs == nullptr) return fail("rs == NULL", QK_ERROR_PARAM);
  netfind *f = client_findfile_from_fd(findfd);
  if (f == nullptr) return -1;
  client_obj_ref fref(f);
  std::string text = next_text(f->session_id);
  if (text.empty()) return -1;
  netlogin *l = search_login(f);
  if (l == nullptr) return -1;
  client_obj_release(l);
  std::string reply;
  if (!cmd_exchange(f->loginfd, search_route(f), text, f->wait_time, &reply)) return -1;
  int status = deal_with_find_next_statistics_return(reply, rs);
  if (status == -1) OS_LOG_E("deal_with_find_next_statistics_return() failed");
  return status;
}

CLIENT_API int client_sdk_statistics_find_next_ex(handle_qk findfd, int *count, statistics_record *rs) {
  if (rs == nullptr) return fail("rs == NULL", QK_ERROR_PARAM);
  if (count == nullptr) return fail("count == NULL", QK_ERROR_PARAM);
  if (*count > MAX_FIND_STATISTICS_COUNT) return fail("*count > MAX_FIND_STATISTICS_COUNT", QK_ERROR_PARAM);
  int wanted = *count;
  // Whatever happens below, *count tells how many records are good.
  *count = 0;
  netfind *f = client_findfile_from_fd(findfd);
  if (f == nullptr) return -1;
  client_obj_ref fref(f);
  std::string text = next_text(f->session_id);
  if (text.empty()) return -1;
  netlogin *l = search_login(f);
  if (l == nullptr) return -1;
  client_obj_ref lref(l);
  std::vector<command_session *> sessions;
  bool sent = true;
  os_main_lock();
  for (int i = 0; i < wanted && sent; i++) {
    command_session *s = send_fetch(l, f, text);
    if (s != nullptr) sessions.push_back(s);
    sent = s != nullptr;
  }
  os_main_unlock();
  int status = -1;
  for (size_t i = 0; sent && i < sessions.size(); i++) {
    if (!wait_for_command_session(sessions[i], f->wait_time)) {
      fail("wait_for_command_session() timeout", QK_ERROR_RECV_CMD_TIMEOUT);
      break;
    }
    uint8_t *data = nullptr;
    int32_t n = 0;
    command_session_result(sessions[i], &data, &n);
    int r = deal_with_find_next_statistics_return(
        std::string(reinterpret_cast<const char *>(data), n > 0 ? size_t(n) : 0), &rs[*count]);
    status = r;
    if (r == -1) {
      OS_LOG_E("deal_with_find_next_statistics_return() failed");
      break;
    }
    if (r == CLIENT_STATISTICS_MORE || r == CLIENT_STATISTICS_LAST) ++*count;
    if (r == CLIENT_STATISTICS_LAST || r == CLIENT_STATISTICS_NONE) break;
  }
  for (command_session *s : sessions) free_command_session(s);
  return status;
}

CLIENT_API int client_sdk_statistics_find_close(handle_qk findfd) {
  netfind *f = client_findfile_from_fd(findfd);
  if (f == nullptr) return 0;
  {
    client_obj_ref fref(f);
    netlogin *l = search_login(f);
    if (l != nullptr) {
      client_obj_release(l);
      cmd_xml text("find_statistics_close", cmd_lead(10, 3));
      text.num("session", f->session_id);
      if (text.finish("size >= MP_MAX_DATA_LEN")) cmd_send_only(f->loginfd, search_route(f), text.str(), false);
    }
  }
  // The device's session is closed by the command above; the recording
  // search's close would name a session of another search.
  client_findfile_free(f);
  return 1;
}

}  // extern "C"
