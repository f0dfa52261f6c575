// The service's HTTP server and its two routes: /config rewrites
// configuration files of the service folder, /restartapp asks the host to
// restart.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "comm_burst_log.h"
#include "comm_func.h"
#include "http_server.h"
#include "json.h"
#include "svr_manager_internal.h"
#include "zovos.h"

namespace {

// One request names a handful of files; more is a mistake or an attack that
// would fill the folder.
constexpr size_t k_max_config_entries = 64;
constexpr size_t k_max_config_name = 255;
// What /config may make the service folder hold, all configuration files
// together (other_config.json "config_files"): a client may send any number
// of requests, and nothing else stops them from filling the disk.
constexpr int64_t k_default_config_max_files = 128;
constexpr int64_t k_default_config_max_bytes = 8 * 1024 * 1024;
std::atomic<int64_t> s_config_max_files{k_default_config_max_files};
std::atomic<int64_t> s_config_max_bytes{k_default_config_max_bytes};
// Requests that write are taken one at a time, so that two of them cannot
// both pass the folder's bound.
std::mutex s_config_write_lock;

std::mutex s_http_lock;
// The server this library made, kept so that a start-up after a clean-up
// serves on it instead of adding a second server, without our routes, on the
// same shared socket.
intptr_t s_http_svr = -1;
int s_http_port = -1;
// The server that carries our routes.
intptr_t s_routes_svr = -1;

// The address of the client whose request a thread handles, for the log: a
// client may repeat a refused request at will, so those lines are counted
// (comm_burst_log.h). Set by the route while it handles the request. Keyed
// by thread, not thread_local: the library is loaded with dlopen, and leak
// checkers trip over dynamic TLS.
std::mutex s_clients_lock;
// Never destroyed: workers may still run while the process exits.
auto &s_clients = *new std::unordered_map<std::thread::id, const char *>;

const char *request_client() {
  std::lock_guard g(s_clients_lock);
  auto it = s_clients.find(std::this_thread::get_id());
  return it == s_clients.end() ? "" : it->second;
}

struct client_scope {
  explicit client_scope(const httpcmd *cmd) {
    if (!cmd || !cmd->remote_host) return;
    std::lock_guard g(s_clients_lock);
    try {
      s_clients[std::this_thread::get_id()] = cmd->remote_host;
    } catch (...) {
      // Out of memory: the lines go without the address.
    }
  }
  ~client_scope() {
    std::lock_guard g(s_clients_lock);
    s_clients.erase(std::this_thread::get_id());
  }
  client_scope(const client_scope &) = delete;
  client_scope &operator=(const client_scope &) = delete;
};

#define REQUEST_LOG_E(fmt, ...)                                                     \
  do {                                                                              \
    const char *from_ = request_client();                                           \
    COMM_BURST_E(from_, fmt ", request from %s" __VA_OPT__(, ) __VA_ARGS__, from_); \
  } while (0)
#define REQUEST_LOG_I(fmt, ...)                                                     \
  do {                                                                              \
    const char *from_ = request_client();                                           \
    COMM_BURST_I(from_, fmt ", request from %s" __VA_OPT__(, ) __VA_ARGS__, from_); \
  } while (0)
// A line of a check that both the start-up and /config run: it names the
// client only when a request is handled.
#define CHECK_LOG_E(fmt, ...)                                                                           \
  do {                                                                                                  \
    const char *from_ = request_client();                                                               \
    COMM_BURST_E(from_, fmt "%s%s" __VA_OPT__(, ) __VA_ARGS__, *from_ ? ", request from " : "", from_); \
  } while (0)

void reply(struct evhttp_request *req, int ret) {
  char buf[256];
  int n = snprintf(buf, sizeof buf, "{\"ret\":%d, \"content\":{}}", ret);
  http_server_send_reply(req, buf, n, 200, "ok");
}

// The whole body must be one JSON value; trailing bytes are refused. The
// terminating zero goes to the tokener too, so that a value that may still
// continue (a bare number) ends with the body.
json_object *parse_body(const char *body, int len) {
  json_tokener *tok = json_tokener_new();
  if (!tok) return nullptr;
  json_object *jso = json_tokener_parse_ex(tok, body, len + 1);
  if (jso && json_tokener_get_error(tok) == json_tokener_success) {
    for (size_t i = json_tokener_get_parse_end(tok); i < static_cast<size_t>(len); i++) {
      if (!body[i] || !strchr(" \t\r\n", body[i])) {
        json_object_put(jso);
        jso = nullptr;
        break;
      }
    }
  } else if (jso) {
    json_object_put(jso);
    jso = nullptr;
  }
  json_tokener_free(tok);
  return jso;
}

bool is_json_name(const char *name) {
  static const char k_suffix[] = ".json";
  const size_t len = strlen(name), suffix_len = sizeof k_suffix - 1;
  return len > suffix_len && strcmp(name + len - suffix_len, k_suffix) == 0;
}

// Only the configuration files the service reads may be written: the
// service folder also holds its programs, libraries, lock file and
// config.xml, and a route that replaced those would break or take over the
// service.
bool is_config_file_name(json_object *name) {
  if (!name || !json_object_is_type(name, json_type_string)) return false;
  const char *text = json_object_get_string(name);
  size_t len = static_cast<size_t>(json_object_get_string_len(name));
  return text && strlen(text) == len && len <= k_max_config_name && is_json_name(text) && os_is_bare_name(text);
}

// The bounds that keep the service within its disk and its threads are the
// owner's, set by hand: a request that could raise one could fill the disk
// after the next start (the folder of /config, the log's files, the spool,
// which keeps its texts in memory too) or let slow peers hold the HTTP
// servers' workers.
// Each bound counts its refusals apart (a counted line per instance), so
// that the refusal of one is never folded into another's line.
template <int bound>
void tell_bound_refused(const char *name, const char *says) {
  REQUEST_LOG_E("/config: %s refused: %s changed by hand only", name, says);
}
struct owner_bound {
  const char *file;
  const char *object;  // nullptr: the keys stand at the top of the file
  const char *keys[2];
  const char *says;  // what the refusal names
  void (*tell)(const char *name, const char *says);
};
constexpr owner_bound k_owner_bounds[] = {
    {"other_config.json",
     "config_files",
     {"max_files", "max_bytes"},
     "config_files.max_files and max_bytes are",
     tell_bound_refused<0>},
    {"other_config.json", "log", {"max_bytes", "max_files"}, "log.max_bytes and max_files are", tell_bound_refused<1>},
    {"mq_config.json", nullptr, {"spool_max_bytes", nullptr}, "spool_max_bytes is", tell_bound_refused<2>},
    // Read by this server and by the parking listener: a longer time-out
    // lets a slow body hold a worker for longer, more workers take threads.
    {"other_config.json",
     "http_server",
     {"timeout", "max_thr"},
     "http_server.timeout and max_thr are",
     tell_bound_refused<3>},
};

bool same_member(json_object *a, json_object *b, const char *key) {
  json_object *va = nullptr, *vb = nullptr;
  bool has_a = a && json_object_is_type(a, json_type_object) && json_object_object_get_ex(a, key, &va) && va;
  bool has_b = b && json_object_is_type(b, json_type_object) && json_object_object_get_ex(b, key, &vb) && vb;
  if (has_a != has_b) return false;
  return !has_a || json_object_equal(va, vb);
}

json_object *member(json_object *o, const char *key) {
  json_object *v = nullptr;
  if (!o || !json_object_is_type(o, json_type_object) || !json_object_object_get_ex(o, key, &v)) return nullptr;
  return v;
}

// A file sent without a bound keeps the one in force, so that a client that
// knows nothing of it neither is refused nor lowers it by accident.
bool keeps_owner_bounds(const char *name, json_object *data) {
  json_object *now = nullptr;
  bool read = false, same = true;
  for (const owner_bound &b : k_owner_bounds) {
    if (strcmp(name, b.file) != 0) continue;
    if (!read) now = json_object_from_file_ex(svr_manager_path(name).c_str());
    read = true;
    json_object *bound_now = b.object ? member(now, b.object) : now;
    json_object *bound_new = b.object ? member(data, b.object) : data;
    if (b.object && bound_now && !bound_new && json_object_is_type(data, json_type_object)) {
      json_object_object_add(data, b.object, json_object_get(bound_now));
      bound_new = bound_now;
    }
    for (const char *key : b.keys) {
      if (!key) continue;
      if (!b.object && bound_now && !member(bound_new, key) && member(bound_now, key) &&
          json_object_is_type(data, json_type_object))
        json_object_object_add(data, key, json_object_get(member(bound_now, key)));
      if (!same_member(bound_now, bound_new, key)) same = false;
    }
    if (!same) {
      b.tell(name, b.says);
      break;
    }
  }
  json_object_put(now);
  return same;
}

// A file the start-up reads and would refuse is as bad as no file: written,
// it leaves a service that does not start again. Checked with the readers
// the host and the start-up use.
bool startup_would_take(const char *name, json_object *data) {
  if (strcmp(name, "http_svr_config.json") == 0 && !svr_manager_platform_info_from(data, nullptr)) {
    REQUEST_LOG_E(
        "/config: http_svr_config.json refused: no text \"id\" that fits the settings record, or \"port\" "
        "missing or not 1..65535; the service would not start");
    return false;
  }
  if (strcmp(name, "other_config.json") == 0) {
    int timeout = 0, max_thr = 0;
    if (!svr_manager_http_settings(data, &timeout, &max_thr)) {
      REQUEST_LOG_E("/config: other_config.json refused: the service would not start its HTTP server");
      return false;
    }
  }
  return keeps_owner_bounds(name, data);
}

int64_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

struct folder_files {
  int64_t count = 0;
  int64_t bytes = 0;
};

// The configuration files the folder holds now.
folder_files config_files_now() {
  folder_files f;
  const std::string dir = svr_manager_service_dir();
  DIR *d = opendir(dir.c_str());
  if (!d) return f;
  while (struct dirent *e = readdir(d)) {
    if (!is_json_name(e->d_name)) continue;
    int64_t size = file_size(dir + e->d_name);
    if (size < 0) continue;
    f.count++;
    f.bytes += size;
  }
  closedir(d);
  return f;
}

struct config_entry {
  const char *name;
  json_object *data;
};

// Whether the folder stays within its bound once the entries are written:
// a new name adds a file, a rewrite replaces the file's bytes.
bool within_folder_bound(const std::vector<config_entry> &entries) {
  const folder_files before = config_files_now();
  folder_files f = before;
  std::vector<std::pair<std::string, int64_t>> sizes;  // name, size once written
  for (const config_entry &e : entries) {
    const char *text = json_object_to_json_string_ext(e.data, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    const int64_t size = text ? static_cast<int64_t>(strlen(text)) : 0;
    bool again = false;
    for (auto &[name, old] : sizes) {
      if (name != e.name) continue;
      f.bytes += size - old;  // the later entry is what stays
      old = size;
      again = true;
    }
    if (again) continue;
    const int64_t old = file_size(svr_manager_path(e.name));
    if (old < 0) f.count++;
    f.bytes += size - (old > 0 ? old : 0);
    sizes.emplace_back(e.name, size);
  }
  const int64_t max_files = s_config_max_files.load(), max_bytes = s_config_max_bytes.load();
  // A folder already past the bound (files put there by hand) still takes
  // rewrites that do not make it larger.
  if ((f.count > max_files && f.count > before.count) || (f.bytes > max_bytes && f.bytes > before.bytes)) {
    REQUEST_LOG_E(
        "/config refused: the folder would hold %lld configuration files of %lld bytes, at most %lld and %lld "
        "(other_config.json config_files)",
        static_cast<long long>(f.count), static_cast<long long>(f.bytes), static_cast<long long>(max_files),
        static_cast<long long>(max_bytes));
    return false;
  }
  return true;
}

// Every entry is checked before anything is written, so that a refused one
// leaves the folder as it was.
bool entries_acceptable(json_object *jso_cfg, size_t n) {
  if (n > k_max_config_entries) {
    REQUEST_LOG_I("zovhost_cfg holds %zu entries, at most %zu", n, k_max_config_entries);
    return false;
  }
  std::vector<config_entry> entries;
  for (size_t i = 0; i < n; i++) {
    json_object *jso_file = json_object_array_get_idx(jso_cfg, i);
    json_object *name = nullptr;
    if (!jso_file || !json_object_is_type(jso_file, json_type_object) ||
        !json_object_object_get_ex(jso_file, "file_name", &name) || !name)
      continue;  // handled in the walk as before
    if (!is_config_file_name(name)) {
      REQUEST_LOG_I("file_name of entry %zu is not a configuration file name (text ending in .json)", i);
      return false;
    }
    json_object *data = nullptr;
    if (!json_object_object_get_ex(jso_file, "data", &data) || !data) continue;
    if (!startup_would_take(json_object_get_string(name), data)) return false;
    entries.push_back({json_object_get_string(name), data});
  }
  return within_folder_bound(entries);
}

// The request's files as the service will read them.
int place_files(const std::vector<config_entry> &entries) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const config_entry &e : entries) {
    const char *text = json_object_to_json_string_ext(e.data, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    if (!text) {
      REQUEST_LOG_E("/config: %s cannot be written (no text); no file was changed", comm_log_head(e.name).c_str());
      return -1;
    }
    files.emplace_back(e.name, text);
  }
  return svr_manager_config_place(files);
}

int write_files(json_object *jso_param) {
  if (!jso_param) {
    REQUEST_LOG_I("jso_param == NULL");
    return -1;
  }
  json_object *jso_cfg = nullptr;
  if (!json_object_object_get_ex(jso_param, "zovhost_cfg", &jso_cfg) || !jso_cfg) {
    REQUEST_LOG_I("is_error(jso_cfg");
    return -1;
  }
  if (!json_object_is_type(jso_cfg, json_type_array)) {
    REQUEST_LOG_I("!json_object_is_type");
    return -1;
  }
  size_t n = json_object_array_length(jso_cfg);
  std::lock_guard<std::mutex> g(s_config_write_lock);
  if (!entries_acceptable(jso_cfg, n)) return -1;
  std::vector<config_entry> entries;
  for (size_t i = 0; i < n; i++) {
    json_object *jso_file = json_object_array_get_idx(jso_cfg, i);
    if (!jso_file) {
      REQUEST_LOG_I("is_error(jso_file)");
      return -1;
    }
    json_object *name = nullptr;
    if (!json_object_object_get_ex(jso_file, "file_name", &name) || !name) {
      REQUEST_LOG_I("file_name == NULL");
      continue;
    }
    json_object *jso_data = nullptr;
    if (!json_object_object_get_ex(jso_file, "data", &jso_data) || !jso_data) {
      REQUEST_LOG_I("is_error(jso_data");
      continue;
    }
    entries.push_back({json_object_get_string(name), jso_data});
  }
  return place_files(entries);
}

int config_request(httpcmd *cmd) {
  if (cmd->cmd_type != 2) return -1;
  int len = cmd->in_buffer && cmd->in_buffer_len > 0 ? cmd->in_buffer_len : 0;
  std::string body(len ? reinterpret_cast<const char *>(cmd->in_buffer) : "", static_cast<size_t>(len));
  // json-c keeps the bytes of a string as they came, and the modules would
  // read them back after a restart into their routes and events. Every name
  // and every text of a file comes from the body (an escape always makes
  // UTF-8), so the body alone is checked.
  if (!text_is_utf8(body.data(), body.size())) {
    REQUEST_LOG_E("/config refused: the body is not UTF-8");
    return -1;
  }
  json_object *jso_param = parse_body(body.c_str(), len);
  if (!jso_param) {
    REQUEST_LOG_I("is_error(jso_param)");
    return -1;
  }
  int ret = write_files(jso_param);
  json_object_put(jso_param);
  return ret;
}

void config_cb(struct evhttp_request *req, void *) {
  int ret = -1;
  httpcmd *cmd = http_sever_request_parse(req);
  if (!cmd) {
    REQUEST_LOG_I("http_cmd == NULL");
  } else {
    const client_scope scope(cmd);
    ret = svr_manager_guard(-1, [cmd] { return config_request(cmd); });
    http_sever_httpcmd_destroy(cmd);
  }
  reply(req, ret);
}

// Answered once the host has tried to start the new process, with its
// result: a restart that cannot happen is not reported as done. Files that
// would not start the service would end the running copy for nothing and
// leave nobody listening: the restart is refused and this copy serves on.
void restartapp_cb(struct evhttp_request *req, void *) {
  // Counted before the host is asked: it ends this copy only once the
  // reply has left.
  svr_manager_restart_reply_begun();
  if (!http_server_on_reply_sent(req, svr_manager_restart_reply_left, nullptr)) svr_manager_restart_reply_left(nullptr, 0);
  httpcmd *cmd = http_sever_request_parse(req);  // for the client's address only
  int ok = 0;
  {
    const client_scope scope(cmd);
    ok = svr_manager_guard(0, [] {
      if (!svr_manager_startup_files_ok()) {
        REQUEST_LOG_E("/restartapp refused: the service folder's start-up files would not start the service");
        return 0;
      }
      return svr_manager_restart_and_wait();
    });
  }
  if (cmd) http_sever_httpcmd_destroy(cmd);
  reply(req, ok ? 0 : -1);
}

}  // namespace

// Its lines are counted: /restartapp checks the file on every request.
int svr_manager_config_port(bool log_problems) {
  json_object *jso = json_object_from_file_ex(svr_manager_path("http_svr_config.json").c_str());
  if (!jso) {
    if (log_problems) OS_LOG_COUNT_I("jso == NULL || is_error(jso)");
  }
  int port = svr_manager_http_port_field(jso);
  json_object_put(jso);
  // A port made up here would move the service: the host checks one port,
  // the server listens on another, and a settings save writes it back.
  if (port < 0 && log_problems) OS_LOG_COUNT_E("http_svr_config.json: \"port\" missing or not 1..65535");
  return port;
}

int svr_manager_http_settings(json_object *other, int *timeout, int *max_thr) {
  constexpr int64_t k_max_timeout_s = 86400;  // kept in milliseconds by the server
  *timeout = 60;
  *max_thr = 20;
  json_object *http = member(other, "http_server");
  if (!http) return 1;
  // Values no server takes as numbers have always meant the defaults, and
  // stored files rely on that; only a negative time-out leaves no server.
  int64_t t = 60;
  json_object_get_field_int_checked(http, "timeout", INT32_MIN, INT32_MAX, JSON_FIELD_INT_TEXT, 60, &t);
  if (t < 0) {
    CHECK_LOG_E("other_config.json: http_server.timeout %lld is negative: no server takes it",
                static_cast<long long>(t));
    return 0;
  }
  if (t > k_max_timeout_s) {
    CHECK_LOG_E("other_config.json: http_server.timeout %lld above %lld, %lld used", static_cast<long long>(t),
                static_cast<long long>(k_max_timeout_s), static_cast<long long>(k_max_timeout_s));
    t = k_max_timeout_s;
  }
  *timeout = static_cast<int>(t);
  *max_thr = json_object_get_field_int(http, "max_thr", 20);
  return 1;
}

// Names the service answers to besides its addresses and localhost
// (other_config.json http_server.host_names; none by default): a request
// naming another host is refused, as a page that rebinds its own name to the
// service's address would send it.
static void apply_host_names(json_object *other) {
  json_object *names = member(member(other, "http_server"), "host_names");
  std::vector<const char *> list;
  if (names && json_object_is_type(names, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(names); i++) {
      json_object *name = json_object_array_get_idx(names, i);
      if (name && json_object_is_type(name, json_type_string))
        list.push_back(json_object_get_string(name));
      else
        OS_LOG_E("other_config.json: http_server.host_names[%zu] is not a text, ignored", i);
    }
  } else if (names) {
    OS_LOG_E("other_config.json: http_server.host_names is not a list of texts, ignored");
  }
  if (!http_server_set_host_names(list.data(), static_cast<int>(list.size()))) http_server_set_host_names(nullptr, 0);
}

bool svr_manager_http_server_startup(int port) {
  int max_thr = 20;
  int timeout = 60;
  int64_t max_files = k_default_config_max_files, max_bytes = k_default_config_max_bytes;
  json_object *jso = json_object_from_file_ex(svr_manager_path("other_config.json").c_str());
  bool usable = svr_manager_http_settings(jso, &timeout, &max_thr);
  json_object *files = member(jso, "config_files");
  if (usable && files) {
    max_files = json_object_get_field_int64(files, "max_files", k_default_config_max_files);
    max_bytes = json_object_get_field_int64(files, "max_bytes", k_default_config_max_bytes);
    if (max_files < 1 || max_bytes < 1) {
      OS_LOG_E("other_config.json: config_files.max_files and max_bytes must be above 0, defaults kept");
      max_files = k_default_config_max_files;
      max_bytes = k_default_config_max_bytes;
    }
  }
  if (usable) apply_host_names(jso);
  json_object_put(jso);
  if (!usable) return false;
  s_config_max_files.store(max_files);
  s_config_max_bytes.store(max_bytes);
  max_thr = http_server_workers_bound(max_thr, "other_config.json: http_server.max_thr");
  if (!http_server_startup()) {
    OS_LOG_I("!http_server_startup()");
    return false;
  }
  std::lock_guard<std::mutex> g(s_http_lock);
  if (s_http_svr != -1 && s_http_port == port && http_server_svr_get(port) == s_http_svr) return true;
  // Accepts once the modules have set their routes on it
  // (svr_manager_http_server_accept).
  intptr_t svr = http_server_svr_create_stopped(port, timeout, max_thr);
  if (svr == -1) {
    // Otherwise the service would report itself started with no HTTP at all.
    OS_LOG_E("http_server_svr_create(%d, %d, %d) failed", port, timeout, max_thr);
    return false;
  }
  s_http_svr = svr;
  s_http_port = port;
  return true;
}

int svr_manager_http_server_func_init() {
  int port = svr_manager_config_port(false);
  intptr_t svr = port < 0 ? -1 : http_server_svr_get(port);
  if (svr == -1) {
    OS_LOG_I("server_fd == (handle_qk)-1");
    return 0;
  }
  std::lock_guard<std::mutex> g(s_http_lock);
  if (svr == s_routes_svr) return 1;
  http_server_set_cb(svr, "/config", config_cb, nullptr);
  http_server_set_cb(svr, "/restartapp", restartapp_cb, nullptr);
  // Any method restarts, as it always has, so an image on a page would too.
  http_server_refuse_browsers(svr, "/restartapp");
  s_routes_svr = svr;
  return 1;
}

void svr_manager_http_server_accept() {
  std::lock_guard<std::mutex> g(s_http_lock);
  if (s_http_svr != -1) http_server_svr_start(s_http_svr);
}

void svr_manager_reset_routes_for_test() {
  std::lock_guard<std::mutex> g(s_http_lock);
  s_http_svr = -1;
  s_http_port = -1;
  s_routes_svr = -1;
}
