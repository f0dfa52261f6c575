// The video-server (1) and NVR (136) services' registry commands: the same
// command names for both, told apart by module number and records.
#include <string>

#include "cfg_internal.h"
#include "cfgsdk.h"
#include "client_internal.h"
#include "cmdkit.h"

using namespace cfgx;

namespace {

// Logs the reason and hands back the caller's failure value, so a check fits on one line. It
// leaves the error code alone; a path that must report one calls client_set_error itself, as
// count_ok does.
int refuse(const char *why, int result) {
  OS_LOG_E("%s", why);
  return result;
}

// Shared body of the list getters: sends a fixed text, lets the reader fill at most max records,
// and returns the reader's count. A null array, a failed request and a failed parse all give -1,
// so 0 stays free to mean an empty list. The reader's type ties T to the record type of the
// caller's array, which keeps the video-server and NVR records from being mixed up.
template <class T>
int list_get(handle_qk fd, uint8_t module, const std::string &text, T *records, int max, const char *null_text,
             const char *parse_text, int (*reader)(json_object *, T *, int)) {
  if (records == nullptr) return refuse(null_text, -1);
  json_object *jso = get_json(fd, module, text, parse_text);
  if (jso == nullptr) return -1;
  // max goes to the reader unchecked, so the bound on writes into records is the reader's to keep.
  int n = reader(jso, records, max);
  // The reply is released before n is tested, so the failing path needs no release of its own.
  // Nothing may read jso after this.
  json_object_put(jso);
  if (n == -1) OS_LOG_E("ret == -1");
  return n;
}

// Builds the one-member query by hand. The opening text leaves two braces open, the root's and
// param's, which is why the return adds two closing ones.
std::string by_id_text(const char *cmd, const char *id) {
  std::string t = std::string("{\"cmd\":\"") + cmd + "\",\"param\":{";
  put_str(&t, "id", id);
  return t + "}}";
}

// Shared body of the single-record getters. Unlike list_get it answers 1 or 0, and its readers
// report success as non-zero. The id is tested before the record, so when both are null only the
// id is logged.
template <class T>
int by_id(handle_qk fd, uint8_t module, const char *cmd, const char *id, T *record, const char *null_text,
          int (*reader)(json_object *, T *), const char *reader_fail) {
  if (id == nullptr) return refuse("id == NULL", 0);
  if (record == nullptr) return refuse(null_text, 0);
  json_object *jso = get_json(fd, module, by_id_text(cmd, id), "is_error(jso)");
  if (jso == nullptr) return 0;
  int ok = reader(jso, record);
  json_object_put(jso);
  if (!ok) OS_LOG_E("%s", reader_fail);
  // Folds the reader's non-zero values into 1, so callers see just 1 or 0.
  return ok ? 1 : 0;
}

json_object *new_obj(const char *what) {
  json_object *o = json_object_new_object();
  if (o == nullptr) OS_LOG_F("%s", what);
  return o;
}

// {"cmd":cmd[,"param":param]} sent as a set; param is taken over.
int send_built(handle_qk fd, uint8_t module, const char *cmd, json_object *param) {
  // The text is built through json-c here, so string values are escaped when the object is
  // serialised. With a null param the member is left out altogether: del_all_rec_template goes out
  // with "cmd" alone, not with an empty "param".
  json_object *jso = new_obj("is_error(jso)");
  json_object_object_add(jso, "cmd", json_object_new_string(cmd));
  // From here jso owns param, so the single release below frees the whole tree. A caller must not
  // release param after passing it in.
  if (param != nullptr) json_object_object_add(jso, "param", param);
  std::string text;
  bool ok = serialise(jso, "jso_string == NULL", &text);
  // text is a separate string, so the tree can go before the result is tested, which covers both
  // the failing and the sending path.
  json_object_put(jso);
  if (!ok) return 0;
  return set_cmd(fd, module, text);
}

// "param" with one member, the built value (NULL: the builder failed,
// logged with what).
int send_param(handle_qk fd, uint8_t module, const char *cmd, const char *key, json_object *value, const char *what) {
  // Callers pass the builder's result straight in as an argument, so this is where a failed
  // builder is caught, before a param object exists that would need freeing.
  if (value == nullptr) return refuse(what, 0);
  json_object *param = new_obj("is_error(jso_param)");
  // Ownership of value moves to param, and then to the root object in send_built.
  json_object_object_add(param, key, value);
  return send_built(fd, module, cmd, param);
}

// Rejects negative counts and, unlike refuse, also sets QK_ERROR_PARAM. Zero passes: a count of 0
// with a non-null array still leads to a request.
bool count_ok(int count) {
  if (count >= 0) return true;
  OS_LOG_E("count < 0");
  client_set_error(QK_ERROR_PARAM);
  return false;
}

// Deletes by a list of ids under "ids". With a count of 0 both loops are skipped and an empty
// array is sent; with the ids "a" and "b" the member is ["a","b"].
int del_by_ids(handle_qk fd, uint8_t module, const char *cmd, const char *const *ids, int count) {
  if (ids == nullptr) return refuse("ids == NULL", 0);
  if (!count_ok(count)) return 0;
  // The ids are all checked before the array is created, so a null in the middle returns without
  // leaving a half-built array behind, and nothing is sent for the ids before it.
  // json_object_new_string needs a non-null string.
  for (int i = 0; i < count; i++)
    if (ids[i] == nullptr) return refuse("ids[i] == NULL", 0);
  json_object *arr = json_object_new_array();
  if (arr == nullptr) OS_LOG_F("is_error(jso_ids)");
  // json-c copies each id and the array takes over the new string object, so the caller's strings
  // need not outlive the call.
  for (int i = 0; i < count; i++) json_object_array_add(arr, json_object_new_string(ids[i]));
  return send_param(fd, module, cmd, "ids", arr, "is_error(jso_ids)");
}

// Shared by add and modify for both services: the command name and module pick the operation, and
// the writer turns the caller's records into the "hosts" array. The pointer and count are checked
// first because the writer runs while the arguments of send_param are being evaluated.
template <class T>
int hosts_set(handle_qk fd, uint8_t module, const char *cmd, const T *hosts, int count,
              json_object *(*writer)(const T *, int)) {
  if (hosts == nullptr) return refuse("hosts == NULL", 0);
  if (!count_ok(count)) return 0;
  return send_param(fd, module, cmd, "hosts", writer(hosts, count), "is_error(jso_hosts)");
}

// The same path as hosts_set, but with the module fixed to the NVR and the log text for a null
// array passed in, since the plain and the _ex records log different names.
template <class T>
int templates_set(handle_qk fd, const char *cmd, const T *templates, int count, const char *null_text,
                  json_object *(*writer)(const T *, int)) {
  if (templates == nullptr) return refuse(null_text, 0);
  if (!count_ok(count)) return 0;
  return send_param(fd, MODULE_NVR, cmd, "templates", writer(templates, count), "is_error(jso_templates)");
}

// "host_id" then one member carrying the channel or channels.
int channels_set(handle_qk fd, uint8_t module, const char *cmd, const char *host_id, const char *key,
                 json_object *value, const char *what) {
  // value was built by the caller before this call and is owned here from now on. host_id is not
  // tested, so callers have to reject a null one first.
  if (value == nullptr) return refuse(what, 0);
  json_object *param = new_obj("is_error(jso_param)");
  json_object_object_add(param, "host_id", json_object_new_string(host_id));
  json_object_object_add(param, key, value);
  return send_built(fd, module, cmd, param);
}

// Names one channel by host, num and data_type together. host_id must already be checked: both
// exported callers do so before they get here. num and data_type are sent as given, with no range
// check.
int del_channel(handle_qk fd, uint8_t module, const char *host_id, int num, int data_type) {
  json_object *param = new_obj("is_error(jso_param)");
  json_object_object_add(param, "host_id", json_object_new_string(host_id));
  json_object_object_add(param, "num", json_object_new_int(num));
  json_object_object_add(param, "data_type", json_object_new_int(data_type));
  return send_built(fd, module, "del_video_channel", param);
}

// Checks host_id itself, unlike del_channel, so its exported callers pass their argument straight
// through.
int del_all_channels(handle_qk fd, uint8_t module, const char *host_id) {
  if (host_id == nullptr) return refuse("host_id == NULL", 0);
  json_object *param = new_obj("is_error(jso_param)");
  json_object_object_add(param, "host_id", json_object_new_string(host_id));
  return send_built(fd, module, "del_all_video_channel", param);
}

}  // namespace

extern "C" {

// ---- video-server service ---------------------------------------------------

CLIENT_API int client_sdk_cfg_vs_get_all_video_host(handle_qk loginfd, video_host *hosts, int max) {
  // The command is sent without a "param" member, whereas the performance queries further down
  // send an empty one. Returns the number of hosts read, or -1.
  return list_get(loginfd, MODULE_VS, "{\"cmd\":\"get_all_video_host\"}", hosts, max, "hosts == NULL", "is_error(jso)",
                  json_parse_video_hosts);
}

CLIENT_API int client_sdk_cfg_vs_get_video_host_by_id(handle_qk loginfd, const char *id, video_host *host) {
  // Returns 1 with host filled by the reader, or 0. The last text is only logged, when the reader
  // rejects the reply.
  return by_id(loginfd, MODULE_VS, "get_video_host_by_id", id, host, "host == NULL", json_parse_video_host,
               "!json_parse_video_host(jso, host)");
}

CLIENT_API int client_sdk_cfg_vs_add_video_host(handle_qk loginfd, const video_host *hosts, int count) {
  // Add and modify differ only in the command name; both send full host records built by the same
  // writer, so a change to that writer affects both.
  return hosts_set(loginfd, MODULE_VS, "add_video_host", hosts, count, json_create_video_hosts);
}

CLIENT_API int client_sdk_cfg_vs_modify_video_host(handle_qk loginfd, const video_host *hosts, int count) {
  return hosts_set(loginfd, MODULE_VS, "modify_video_host", hosts, count, json_create_video_hosts);
}

CLIENT_API int client_sdk_cfg_vs_del_video_host_by_id(handle_qk loginfd, const char *const *ids, int count) {
  return del_by_ids(loginfd, MODULE_VS, "del_video_host_by_id", ids, count);
}

CLIENT_API int client_sdk_cfg_vs_del_all_video_host(handle_qk loginfd) {
  // Has no arguments to check or escape, so the literal goes straight to set_cmd. The NVR
  // counterpart reaches the same call through send_built.
  return set_cmd(loginfd, MODULE_VS, "{\"cmd\":\"del_all_video_host\"}");
}

// The command name is plural here, while the NVR's is add_video_channel; the member is "channels"
// in both. The null tests come before the writer call, which is evaluated as an argument of
// channels_set.
CLIENT_API int client_sdk_cfg_vs_add_video_channels(handle_qk loginfd, const char *host_id,
                                                    const video_channel *channels, int count) {
  if (host_id == nullptr) return refuse("host_id == NULL", 0);
  if (channels == nullptr) return refuse("channels == NULL", 0);
  if (!count_ok(count)) return 0;
  return channels_set(loginfd, MODULE_VS, "add_video_channels", host_id, "channels",
                      json_create_video_channels(channels, count), "jso_channels == NULL");
}

// Sends a single object under "channel", not an array. The NVR version takes a count and sends
// "channels", so the two are not interchangeable.
CLIENT_API int client_sdk_cfg_vs_modify_video_channel(handle_qk loginfd, const char *host_id,
                                                      const video_channel *channel) {
  if (host_id == nullptr) return refuse("host_id == NULL", 0);
  if (channel == nullptr) return refuse("channel == NULL", 0);
  return channels_set(loginfd, MODULE_VS, "modify_video_channel", host_id, "channel",
                      json_create_video_channel(channel), "is_error(jso_channel)");
}

CLIENT_API int client_sdk_cfg_vs_del_video_channel(handle_qk loginfd, const char *host_id, int num, int data_type) {
  // This check is the only one on the way, as del_channel does not test host_id. It logs and
  // returns 0 without setting an error code.
  if (host_id == nullptr) return refuse("host_id == NULL", 0);
  return del_channel(loginfd, MODULE_VS, host_id, num, data_type);
}

CLIENT_API int client_sdk_cfg_vs_del_all_video_channel(handle_qk loginfd, const char *host_id) {
  return del_all_channels(loginfd, MODULE_VS, host_id);
}

CLIENT_API int client_sdk_cfg_get_vs_performance(handle_qk loginfd, vs_performance *entries, int max) {
  // One entry is written per parsed record, up to max; the return value is that count, or -1.
  return list_get(loginfd, MODULE_VS, "{\"cmd\":\"get_vs_performance\",\"param\":{}}", entries, max,
                  "vs_performance == NULL", "is_error(jso_info)", json_parse_vs_performance);
}

CLIENT_API int client_sdk_cfg_get_all_dsm_register_infos(handle_qk loginfd, dsm_register_info *infos, int max) {
  // Goes to the video-server module, although the system service has DSM commands of its own.
  return list_get(loginfd, MODULE_VS, "{\"cmd\":\"get_all_dsm_register_infos\"}", infos, max, "infos == NULL",
                  "is_error(jso_register_hosts)", json_parse_dsm_register_infos);
}

// ---- NVR service --------------------------------------------------------------

CLIENT_API int client_sdk_cfg_nvr_get_all_video_host(handle_qk loginfd, nvr_video_host *hosts, int max) {
  // The text is the same as for the video server; the module number and the NVR reader are what
  // make this the NVR's list.
  return list_get(loginfd, MODULE_NVR, "{\"cmd\":\"get_all_video_host\"}", hosts, max, "hosts == NULL", "is_error(jso)",
                  json_parse_nvr_video_hosts);
}

CLIENT_API int client_sdk_cfg_nvr_get_video_host_by_id(handle_qk loginfd, const char *id, nvr_video_host *host) {
  return by_id(loginfd, MODULE_NVR, "get_video_host_by_id", id, host, "host == NULL", json_parse_nvr_video_host,
               "!json_parse_video_host(jso, host)");
}

CLIENT_API int client_sdk_cfg_nvr_add_video_host(handle_qk loginfd, const nvr_video_host *hosts, int count) {
  // The writer is the NVR's own, because nvr_video_host is a different record from video_host even
  // though both end up under "hosts".
  return hosts_set(loginfd, MODULE_NVR, "add_video_host", hosts, count, json_create_nvr_video_hosts);
}

CLIENT_API int client_sdk_cfg_nvr_modify_video_host(handle_qk loginfd, const nvr_video_host *hosts, int count) {
  return hosts_set(loginfd, MODULE_NVR, "modify_video_host", hosts, count, json_create_nvr_video_hosts);
}

CLIENT_API int client_sdk_cfg_nvr_del_video_host_by_id(handle_qk loginfd, const char *const *ids, int count) {
  return del_by_ids(loginfd, MODULE_NVR, "del_video_host_by_id", ids, count);
}

CLIENT_API int client_sdk_cfg_nvr_del_all_video_host(handle_qk loginfd) {
  // The null param makes send_built leave "param" out, which gives the same members as the video
  // server's literal text.
  return send_built(loginfd, MODULE_NVR, "del_all_video_host", nullptr);
}

CLIENT_API int client_sdk_cfg_nvr_add_video_channel(handle_qk loginfd, const char *host_id,
                                                    const nvr_video_channel *channels, int count) {
  if (host_id == nullptr) return refuse("host_id == NULL", 0);
  if (channels == nullptr) return refuse("channels == NULL", 0);
  if (!count_ok(count)) return 0;
  // The writer's result, null or not, goes directly to channels_set, which logs the last text and
  // returns 0 when it is null.
  return channels_set(loginfd, MODULE_NVR, "add_video_channel", host_id, "channels",
                      json_create_nvr_video_channels(channels, count), "is_error(jso_channels)");
}

// Takes several channels of one host in a single request, so host_id appears once, beside the
// array, and applies to each channel in it.
CLIENT_API int client_sdk_cfg_nvr_modify_video_channel(handle_qk loginfd, const char *host_id,
                                                       const nvr_video_channel *channels, int count) {
  if (host_id == nullptr) return refuse("host_id == NULL", 0);
  if (channels == nullptr) return refuse("channels == NULL", 0);
  if (!count_ok(count)) return 0;
  return channels_set(loginfd, MODULE_NVR, "modify_video_channel", host_id, "channels",
                      json_create_nvr_video_channels(channels, count), "is_error(jso_channels)");
}

CLIENT_API int client_sdk_cfg_nvr_del_video_channel(handle_qk loginfd, const char *host_id, int num, int data_type) {
  // Unlike the video-server version, this one leaves QK_ERROR_PARAM behind for a null host_id, so
  // a caller can read the cause afterwards.
  if (host_id == nullptr) {
    OS_LOG_E("host_id == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  // The handle is looked up only to report QK_ERROR_BAD_HANDLE before a request is built. The
  // login object itself is not used further; del_channel is given the handle again.
  netlogin *login = client_login_from_fd(loginfd);
  if (login == nullptr) {
    OS_LOG_E("netlogin == NULL");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  // Gives back the reference taken by the lookup. It has to come before the return below, or each
  // call would keep one reference on the login.
  client_obj_release(login);
  return del_channel(loginfd, MODULE_NVR, host_id, num, data_type);
}

CLIENT_API int client_sdk_cfg_nvr_del_all_video_channel(handle_qk loginfd, const char *host_id) {
  return del_all_channels(loginfd, MODULE_NVR, host_id);
}

CLIENT_API int client_sdk_cfg_nvr_get_all_rec_template(handle_qk loginfd, nvr_rec_template *templates, int max) {
  // Returns the number of templates read, or -1, with max as the size of the caller's array in
  // records.
  return list_get(loginfd, MODULE_NVR, "{\"cmd\":\"get_all_rec_template\"}", templates, max, "rec_templates == NULL",
                  "is_error(jso)", json_parse_nvr_rec_templates);
}

CLIENT_API int client_sdk_cfg_nvr_get_rec_template_by_id(handle_qk loginfd, const char *id,
                                                         nvr_rec_template *rec_template) {
  return by_id(loginfd, MODULE_NVR, "get_rec_template_by_id", id, rec_template, "rec_template == NULL",
               json_parse_nvr_rec_template, "!json_parse_nvr_rec_template(jso, rec_template)");
}

CLIENT_API int client_sdk_cfg_nvr_add_rec_template(handle_qk loginfd, const nvr_rec_template *templates, int count) {
  // The plain and _ex variants differ in record type, writer and command name but share the
  // "templates" member, so the service tells them apart by the command.
  return templates_set(loginfd, "add_rec_template", templates, count, "rec_templates == NULL",
                       json_create_nvr_rec_templates);
}

CLIENT_API int client_sdk_cfg_nvr_modify_rec_template(handle_qk loginfd, const nvr_rec_template *templates, int count) {
  return templates_set(loginfd, "modify_rec_template", templates, count, "rec_templates == NULL",
                       json_create_nvr_rec_templates);
}

CLIENT_API int client_sdk_cfg_nvr_add_rec_template_ex(handle_qk loginfd, const nvr_rec_template_ex *templates,
                                                      int count) {
  // The writer must match the _ex record; the template parameter T makes the compiler refuse a
  // mixed pair.
  return templates_set(loginfd, "add_rec_template_ex", templates, count, "rec_templates_ex == NULL",
                       json_create_nvr_rec_templates_ex);
}

CLIENT_API int client_sdk_cfg_nvr_modify_rec_template_ex(handle_qk loginfd, const nvr_rec_template_ex *templates,
                                                         int count) {
  return templates_set(loginfd, "modify_rec_template_ex", templates, count, "rec_templates_ex == NULL",
                       json_create_nvr_rec_templates_ex);
}

CLIENT_API int client_sdk_cfg_nvr_del_rec_template_by_id(handle_qk loginfd, const char *const *ids, int count) {
  // The same helper as for hosts: only the command says that the ids are those of templates.
  return del_by_ids(loginfd, MODULE_NVR, "del_rec_template_by_id", ids, count);
}

CLIENT_API int client_sdk_cfg_nvr_del_all_rec_template(handle_qk loginfd) {
  return send_built(loginfd, MODULE_NVR, "del_all_rec_template", nullptr);
}

CLIENT_API int client_sdk_cfg_get_nvr_performance(handle_qk loginfd, nvr_performance *entries, int max) {
  return list_get(loginfd, MODULE_NVR, "{\"cmd\":\"get_nvr_performance\",\"param\":{}}", entries, max,
                  "nvr_performance == NULL", "is_error(jso_info)", json_parse_nvr_performance);
}

CLIENT_API int client_sdk_cfg_get_nvr_diskinfo(handle_qk loginfd, nvr_disk_info *info) {
  // Here success is 0 and failure is -1, unlike the by-id getters, where 0 means failure.
  if (info == nullptr) return refuse("nvr_disk_info == NULL", -1);
  json_object *jso = get_json(loginfd, MODULE_NVR, "{\"cmd\":\"get_nvr_disk_info\",\"param\":{}}", "is_error(jso)");
  if (jso == nullptr) return -1;
  int r = json_parse_nvr_disk_info(jso, info);
  json_object_put(jso);
  // This reader reports success as 0, the reverse of the readers used by by_id, so the test must
  // not be changed to the !ok form.
  if (r != 0) return refuse("ret != 0", -1);
  return 0;
}

CLIENT_API int client_sdk_cfg_nvr_set_dsk_pre_alarm_data(handle_qk loginfd, int value) {
  // The value is sent as given, without a range check: 20 goes out as "dsk_pre_alarm":20 inside
  // param.
  json_object *param = new_obj("is_error(jso_param)");
  json_object_object_add(param, "dsk_pre_alarm", json_object_new_int(value));
  return send_built(loginfd, MODULE_NVR, "set_dsk_pre_alarm_data", param);
}

CLIENT_API int client_sdk_cfg_nvr_get_dsk_pre_alarm_data(handle_qk loginfd, int *value) {
  if (value == nullptr) return refuse("value == NULL", 0);
  json_object *jso = new_obj("is_error(jso)");
  json_object_object_add(jso, "cmd", json_object_new_string("get_dsk_pre_alarm_data"));
  std::string text;
  bool built = serialise(jso, "jso_string == NULL", &text);
  json_object_put(jso);
  if (!built) return 0;
  // A read, but sent through set_reply, because the answer travels in the reply's "ret" and the
  // reply object itself is needed. set_cmd returns only an int.
  json_object *reply = set_reply(loginfd, MODULE_NVR, text, "ret == -1");
  if (reply == nullptr) return 0;
  int ret = reply_int(reply, "ret", -1);
  json_object_put(reply);
  // "ret" carries the value here, so only -1 counts as failure: 0 is a valid setting and 30 stores
  // 30 and returns 1. On any failure *value keeps what the caller had in it.
  if (ret == -1) {
    client_set_error(-1);
    return refuse("ret != 0", 0);
  }
  *value = ret;
  return 1;
}

// ---- TV service ---------------------------------------------------------------

CLIENT_API int client_sdk_cfg_get_tv_performance(handle_qk loginfd, tv_performance *entries, int max) {
  // The one TV command in this group, on the same path as the other performance lists: a count, or
  // -1.
  return list_get(loginfd, MODULE_TV, "{\"cmd\":\"get_tv_performance\",\"param\":{}}", entries, max,
                  "tv_performance == NULL", "is_error(jso_info)", json_parse_tv_performance);
}

}  // extern "C"
