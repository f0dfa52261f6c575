// The exchange of a command text with a login: the send-only forms and the
// waited one. The main lock covers only the link check and the send, so that
// the link's dispatcher and other callers run while a caller waits.
#include "client_internal.h"
#include "cmdkit.h"

namespace {

// The login with a reference, or NULL with 0x01000015.
netlogin *find_login(handle_qk loginfd) {
  netlogin *login = client_login_from_fd(loginfd);
  if (login == nullptr) {
    OS_LOG_E("netlogin == NULL");
    client_set_error(QK_ERROR_BAD_HANDLE);
  }
  return login;
}

// The login's link with the main lock held, or NULL with the lock released
// and the route's no-link code.
mslink_t *lock_link(netlogin *login, const cmd_route &route) {
  os_main_lock();
  mslink_t *link = login->mslink;
  if (link == nullptr) {
    os_main_unlock();
    OS_LOG_E("netlogin->mslink == NULL");
    client_set_error(route.no_link_code);
    return nullptr;
  }
  if (route.same_link != nullptr && login->link_gen != *route.same_link) {
    os_main_unlock();
    OS_LOG_E("the link was lost: the server on the new link never opened it");
    client_set_error(QK_ERROR_NOT_LINK);
    return nullptr;
  }
  if (route.link_gen != nullptr) *route.link_gen = login->link_gen;
  return link;
}

std::string module_name(uint8_t module) {
  return module == MODULE_VS ? "MODULE_VS" : std::to_string(module);
}

}  // namespace

int cmd_send_only(handle_qk loginfd, const cmd_route &route, const std::string &text, bool want_reply) {
  netlogin *login = find_login(loginfd);
  if (login == nullptr) return 0;
  client_obj_ref ref(login);
  mslink_t *link = lock_link(login, route);
  if (link == nullptr) return 0;
  int ok = send_command_str(link, route.module, &login->ri, text.c_str(), int(text.size()) + 1, 0, want_reply ? 1 : 0);
  os_main_unlock();
  if (!ok) {
    OS_LOG_E("!send_command_str(netlogin->mslink, %s, &netlogin->remote_info, xml_data, size + 1, 0, %s)",
             module_name(route.module).c_str(), want_reply ? "TRUE" : "FALSE");
    client_set_error(QK_ERROR_SEND_CMD);
    return 0;
  }
  return 1;
}

int cmd_exchange(handle_qk loginfd, const cmd_route &route, const std::string &text, int wait_ms, std::string *reply) {
  command_session *session;
  {
    netlogin *login = find_login(loginfd);
    if (login == nullptr) return 0;
    client_obj_ref ref(login);
    mslink_t *link = lock_link(login, route);
    if (link == nullptr) return 0;
    session = new_command_session();
    // A link lost while the caller waits fails the session at once.
    command_session_set_link(session, link);
    int ok = send_command_str(link, route.module, &login->ri, text.c_str(), int(text.size()) + 1,
                              uint32_t(command_session_id(session)), 1);
    os_main_unlock();
    if (!ok) {
      free_command_session(session);
      OS_LOG_E(
          "!send_command_str(netlogin->mslink, %s, &netlogin->remote_info, xml_data, isize + 1, "
          "session->session_id, TRUE)",
          module_name(route.module).c_str());
      client_set_error(QK_ERROR_SEND_CMD);
      return 0;
    }
  }
  return command_session_await_text(session, wait_ms, reply);
}

int cmd_send_return(handle_qk loginfd, const std::string &text, std::string *reply) {
  reply->assign(size_t(MP_MAX_DATA_LEN), '\0');
  int n = MP_MAX_DATA_LEN;
  if (!client_sdk_send_return(loginfd, text.c_str(), int(text.size()) + 1, reply->data(), &n)) {
    OS_LOG_E("!client_sdk_send_return()");
    reply->clear();
    return 0;
  }
  reply->resize(size_t(n));
  return 1;
}
