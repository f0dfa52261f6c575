// Customer texts shown on a channel's picture. They go to the module the
// login was opened for, through the plain command with reply.
#include "vs_internal.h"

namespace {

int send_customer_text(handle_qk loginfd, cmd_xml &text) {
  if (!text.finish()) return 0;
  std::string reply;
  if (!cmd_send_return(loginfd, text.str(), &reply)) return 0;
  // Both forms are answered under the plain command's name.
  cmd_xml_reply r;
  if (!vs_parse(&r, reply, "set_customer_text", "deal_with_set_customer_text_return")) return 0;
  return r.ok() ? 1 : 0;
}

}  // namespace

extern "C" {

CLIENT_API int client_sdk_set_customer_text(handle_qk loginfd, int ch, int data_type, int x, int y, const char *content,
                                            int store) {
  if (content == nullptr) return vs_refuse("content == NULL");
  cmd_xml text = vs_command("set_customer_text");
  text.num("ch", ch).num("data_type", data_type).text("content", content).num("x", x).num("y", y);
  text.num("store", store);
  return send_customer_text(loginfd, text);
}

CLIENT_API int client_sdk_set_customer_text_ex(handle_qk loginfd, int ch, int data_type, int x, int y,
                                               const char *content, int store, int time_out) {
  if (content == nullptr) return vs_refuse("content == NULL");
  {
    netlogin *login = client_login_from_fd(loginfd);
    if (login == nullptr) {
      OS_LOG_E("netlogin == NULL");
      client_set_error(QK_ERROR_BAD_HANDLE);
      return 0;
    }
    client_obj_release(login);
  }
  cmd_xml text = vs_command("set_customer_text_ex");
  text.num("ch", ch).num("data_type", data_type).text("content", content).num("x", x).num("y", y);
  text.num("store", store).num("time_out", time_out);
  return send_customer_text(loginfd, text);
}

}  // extern "C"
