// Layout templates of a decoder output: list, save (through the buffer
// transfer), save the current screen, apply, delete, and a template's
// layout and region count.
#include <json-c/json.h>
#include <stdio.h>
#include <string.h>

#include "cfgsdk.h"
#include "json.h"
#include "tv_internal.h"

namespace {

// Stores, lists, applies and removes layout templates by sending JSON commands and reading the
// replies. Short commands are assembled as text with tv_esc and go through ask_printed, while the
// layout and region count queries build a json-c object in template_object. Saving a given layout
// can be far larger, so it alone uses the buffer transfer, with this constant as the limit of its
// text in bytes. Listing waits on the TV service and copies the records out in read_templates; a
// template's layout is decoded by tv_read_layout, as the current layout is.
constexpr size_t kMaxCmdBufCount = 5242880;

// Logs the reason, sets an error code only when one is given, and returns the -1 that the callers
// pass on.
int refuse(const char *why, int code = 0) {
  OS_LOG_E("%s", why);
  if (code != 0) client_set_error(code);
  return -1;
}

// cmd goes in unescaped because the callers pass fixed words; decoder_id and caption come from
// outside and are escaped, so a quote in a caption can't end the string early. The output number
// is called "decoder_out" here but "decoder_out_num" in template_object.
std::string caption_text(const char *cmd, const char *decoder_id, int decoder_out_num, const char *caption) {
  return std::string("{\"cmd\":\"") + cmd + "\",\"param\":{\"decoder_id\":\"" + tv_esc(decoder_id) +
         "\",\"decoder_out\":" + tv_num(decoder_out_num) + ",\"caption\":\"" + tv_esc(caption) + "\"}}";
}

// A printed command whose reply's "ret" is the result.
int ask_printed(handle_qk loginfd, const std::string &text, int wait_ms = 0) {
  // The length is checked first, and a text that is too long sets no error code. A wait of 0 means
  // the library's own reply wait.
  if (!tv_fits(text, 0)) return -1;
  int ret;
  return tv_ask_ret(loginfd, text, &ret, wait_ms) ? ret : -1;
}

// {"cmd":cmd,"param":{"decoder_id","decoder_out_num","caption"}}.
json_object *template_object(const char *cmd, const char *decoder_id, int decoder_out_num, const char *caption) {
  // The returned object is the caller's and owns its param. Both users hand it straight to
  // tv_print_object, which releases it. No escaping is needed, as json-c does it when printing.
  json_object *obj = json_object_new_object();
  json_object *p = json_object_new_object();
  if (obj == nullptr || p == nullptr) OS_LOG_F("json_object_new_object() == NULL");
  json_object_object_add(obj, "cmd", json_object_new_string(cmd));
  json_object_object_add(p, "decoder_id", json_object_new_string(decoder_id));
  json_object_object_add(p, "decoder_out_num", json_object_new_int(decoder_out_num));
  json_object_object_add(p, "caption", json_object_new_string(caption));
  json_object_object_add(obj, "param", p);
  return obj;
}

// The templates of a get_templates reply into out (cap entries); the count
// or -1. Templates whose texts do not fit the record are skipped.
int read_templates(json_object *jso, tv_template_info *out, int cap) {
  json_object *list = nullptr;
  if (cmd_json_int(jso, "ret", -1) != 0) return refuse("ret != 0");
  if (!json_object_object_get_ex(jso, "templates", &list) || !json_object_is_type(list, json_type_array))
    return refuse("templates is not an array");
  int count = 0;
  size_t n = json_object_array_length(list);
  for (size_t i = 0; i < n; i++) {
    json_object *t = json_object_array_get_idx(list, i);
    // A null element fails the whole list, while a template with an unusable text is only skipped
    // further down.
    if (t == nullptr) return refuse("jso_template == NULL");
    const char *caption = nullptr;
    const char *description = nullptr;
    if (cmd_json_get_text(t, "caption", &caption) == CMD_BAD ||
        cmd_json_get_text(t, "description", &description) == CMD_BAD)
      return refuse("caption or description is not a text");
    // The sizes include the ending zero, so a text as long as its field is already too long. A
    // skipped template takes no entry: if the second of three is too long, the first and third
    // fill entries 0 and 1.
    if (caption == nullptr || strlen(caption) >= sizeof out->caption || description == nullptr ||
        strlen(description) >= sizeof out->description) {
      OS_LOG_E("caption or description missing or too long, skipped");
      continue;
    }
    // The check comes after the skipping, so only templates that would be stored count against the
    // room. With room for 2, a third usable one fails the call with QK_ERROR_PARAM rather than
    // cutting the list, though two entries have already been written.
    if (count >= cap) return refuse("count >= *size", QK_ERROR_PARAM);
    snprintf(out[count].caption, sizeof out[count].caption, "%s", caption);
    snprintf(out[count].description, sizeof out[count].description, "%s", description);
    count++;
  }
  return count;
}

}  // namespace

extern "C" {

// A *size of 0 is accepted and succeeds as long as the reply holds no template that would need an
// entry. *size is changed only on success.
CLIENT_API int client_sdk_tv_get_templates(handle_qk loginfd, const char *decoder_id, int decoder_out_num,
                                           tv_template_info *templates, int *size) {
  if (loginfd == -1 || decoder_id == nullptr || decoder_out_num < 0 || templates == nullptr || size == nullptr ||
      *size < 0)
    return refuse("loginfd == -1 || decoder_id == NULL || decoder_out_num < 0 || templates == NULL || size == NULL");
  std::string text = "{\"cmd\":\"get_templates\",\"param\":{\"decoder_id\":\"" + tv_esc(decoder_id) +
                     "\",\"decoder_out\":" + tv_num(decoder_out_num) + "}}";
  if (!tv_fits(text, 0)) return -1;
  std::string reply;
  // This query goes to the TV service itself and waits the library's reply wait, unlike the
  // template queries below, which ask the login's own module.
  if (!tv_send_waited(loginfd, text, client_wait_time(), &reply)) return -1;
  json_object *jso = tv_parse(reply);
  if (jso == nullptr) return -1;
  int count = read_templates(jso, templates, *size);
  json_object_put(jso);
  if (count < 0) return -1;
  *size = count;
  return 0;
}

CLIENT_API int client_sdk_tv_save_template(handle_qk loginfd, const char *decoder_id, int decoder_out_num,
                                           const tv_template_info *tmplate, const tvlayout_info *tv_outs, int size) {
  if (loginfd == -1 || decoder_id == nullptr || decoder_out_num < 0 || tmplate == nullptr || tv_outs == nullptr ||
      size < 0)
    return refuse("loginfd == -1 || decoder_id == NULL || decoder_out_num < 0 || tmplate == NULL || size < 0");
  {
    // Only checks that the login exists before the possibly large text is built. The reference is
    // dropped at once and the send takes the handle, so the login may still disappear in between
    // and the send then has to report it.
    netlogin *login = client_login_from_fd(loginfd);
    if (login == nullptr) return refuse("netlogin == NULL");
    client_obj_release(login);
  }
  json_object *obj = json_create_save_template(decoder_id, decoder_out_num, tmplate, tv_outs, size);
  if (obj == nullptr) return refuse("jso == NULL");
  std::string text;
  // The larger limit replaces the default of MP_MAX_DATA_LEN, which a layout with many regions
  // could exceed. Printing releases obj on failure too.
  if (!tv_print_object(obj, &text, kMaxCmdBufCount)) return -1;
  std::string reply;
  // Only the request may be large: the reply is still held to MP_MAX_DATA_LEN bytes. Failure is a
  // negative length here, not 0 as with the other sends.
  if (tv_send_buf(loginfd, text, MP_MAX_DATA_LEN, &reply) < 0) return -1;
  json_object *jso = tv_parse(reply);
  if (jso == nullptr) return -1;
  int ret = cmd_json_int(jso, "ret", -1);
  json_object_put(jso);
  // Any nonzero "ret" becomes -1, so the service's own number is not passed on, unlike in the
  // calls that go through ask_printed.
  return ret == 0 ? 0 : refuse("ret != 0");
}

CLIENT_API int client_sdk_tv_save_screen_to_template(handle_qk loginfd, const char *decoder_id, int decoder_out_num,
                                                     const tv_template_info *tmplate) {
  if (loginfd == -1 || decoder_id == nullptr || decoder_out_num < 0 || tmplate == nullptr)
    return refuse("loginfd == -1 || decoder_id == NULL || decoder_out_num < 0 || tmplate == NULL");
  // The field sizes bound the reading of caption and description, so texts that fill their fields
  // without an ending zero are still read correctly.
  return ask_printed(loginfd, "{\"cmd\":\"save_screen_to_template\",\"param\":{\"decoder_id\":\"" + tv_esc(decoder_id) +
                                  "\",\"decoder_out\":" + tv_num(decoder_out_num) + ",\"caption\":\"" +
                                  tv_esc(tmplate->caption, sizeof tmplate->caption) + "\",\"description\":\"" +
                                  tv_esc(tmplate->description, sizeof tmplate->description) + "\"}}");
}

// Applying a template rebuilds the output's regions, which takes the TV
// service longer than other commands: this call alone waits four times the
// reply wait, and the library-wide wait stays as it is.
CLIENT_API int client_sdk_tv_apply_template(handle_qk loginfd, const char *decoder_id, int decoder_out_num,
                                            const char *caption) {
  if (loginfd == -1 || decoder_id == nullptr || decoder_out_num < 0 || caption == nullptr)
    return refuse("loginfd == -1 || decoder_id == NULL || decoder_out_num < 0 || caption == NULL");
  // The wait is computed at each call, so a changed library wait carries over: a reply wait of
  // 5000 gives 20000 here.
  return ask_printed(loginfd, caption_text("apply_template", decoder_id, decoder_out_num, caption),
                     4 * client_wait_time());
}

CLIENT_API int client_sdk_tv_delete_template(handle_qk loginfd, const char *decoder_id, int decoder_out_num,
                                             const char *caption) {
  if (loginfd == -1 || decoder_id == nullptr || decoder_out_num < 0 || caption == nullptr)
    return refuse("loginfd == -1 || decoder_id == NULL || decoder_out_num < 0 || caption == NULL");
  // Deleting passes no wait, so it uses the normal reply wait. The template is picked by its
  // caption alone within the given decoder output.
  return ask_printed(loginfd, caption_text("delete_template", decoder_id, decoder_out_num, caption));
}

CLIENT_API int client_sdk_tv_get_template_layout(handle_qk loginfd, const char *decoder_id, int decoder_out_num,
                                                 const char *caption, tvlayout_info *infos, int *size) {
  // infos is left to tv_read_layout, which refuses NULL after the reply has arrived. A negative
  // output number is not refused here, unlike in the calls above.
  if (loginfd == -1 || decoder_id == nullptr || caption == nullptr || size == nullptr)
    return refuse("loginfd == -1 || decoder_id == NULL || caption == NULL", QK_ERROR_PARAM);
  std::string text;
  if (!tv_print_object(template_object("get_template_layout", decoder_id, decoder_out_num, caption), &text)) return -1;
  std::string reply;
  if (!tv_send_return(loginfd, text, &reply)) return -1;
  json_object *jso = tv_parse(reply);
  if (jso == nullptr) return -1;
  // *size is the capacity on entry and must be above 0. tv_read_layout leaves the entries and
  // *size unchanged when it fails, and it must run before the reply is released.
  int r = tv_read_layout(jso, infos, size);
  json_object_put(jso);
  return r;
}

CLIENT_API int client_sdk_tv_get_template_region_size(handle_qk loginfd, const char *decoder_id, int decoder_out_num,
                                                      const char *caption) {
  if (loginfd == -1 || decoder_id == nullptr || caption == nullptr)
    return refuse("loginfd == -1 || decoder_id == NULL || caption == NULL", QK_ERROR_PARAM);
  std::string text;
  // The object made in the argument has no other holder; the print releases it, so neither way out
  // leaks it.
  if (!tv_print_object(template_object("get_template_region_size", decoder_id, decoder_out_num, caption), &text))
    return -1;
  int ret;
  // The count comes back as "ret" itself, and -1 also covers a failed send or an unreadable reply.
  return tv_ask_ret(loginfd, text, &ret) ? ret : -1;
}

}  // extern "C"
