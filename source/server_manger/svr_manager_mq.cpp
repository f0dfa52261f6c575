// The two message-queue links (general and alarm queue), their threads, the
// confirmation listener and the callbacks that send on them.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "comm_burst_log.h"
#include "json.h"
#include "svr_manager_alarm_spool.h"
#include "svr_manager_internal.h"
#include "svr_manager_outbox.h"
#include "zovos.h"

namespace {

enum link_state { LINK_DOWN = 0, LINK_SETTING_UP = 1, LINK_UP = 2 };

// Each handle is written by its link thread and read by the callbacks on
// the modules' threads.
std::atomic<intptr_t> s_weather_mq_fd{-1};
std::atomic<intptr_t> s_weather_producer_fd{-1};
std::atomic<intptr_t> s_alarm_mq_fd{-1};
std::atomic<intptr_t> s_alarm_consumer_fd{-1};
std::atomic<int32_t> s_is_alarm_rabbitmq{0};

// A link that is up or still being set up is not set up a second time by a
// start-up that follows a clean-up.
std::atomic<int> s_mq_state{LINK_DOWN};
std::atomic<int> s_alarm_state{LINK_DOWN};
std::atomic<int> s_busy{0};

constexpr int k_general_tries = 60;
constexpr int k_retry_ms = 1000;
// After the first minute a broker that stays away is asked less often, and
// for as long as it takes: the texts wait in the spool.
constexpr int k_slow_retry_ms = 10000;

void copy_bounded(char *dst, size_t size, const char *src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// The queue spec is JSON; json-c escapes names that hold quotes or
// backslashes, which a formatted text would pass on broken.
std::string queue_spec(const char *exchange, const char *routing_key) {
  json_object *o = json_object_new_object();
  if (!o) OS_LOG_F("!json_object_new_object");
  json_object_object_add(o, "exchange_name", json_object_new_string(exchange));
  json_object_object_add(o, "routing_key", json_object_new_string(routing_key));
  std::string s = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  json_object_put(o);
  return s;
}

json_object *member_object(json_object *obj, const char *key) {
  json_object *v = nullptr;
  if (!obj || !json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_object)) return nullptr;
  return v;
}

const char *text_or_empty(json_object *obj, const char *key) {
  const char *s = json_object_get_field_string(obj, key);
  return s ? s : "";
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A queue setting that is there but cannot be used is refused, not read as
// a site without a queue: the texts the modules acknowledge meanwhile are
// kept in the spool (of the owner's bound when mq_config.json gives one)
// until the setting is mended and the service started again.
void refuse_queue_setting(json_object *jso_mq, const std::string &what) {
  int64_t spool_max = jso_mq ? json_object_get_field_int64(jso_mq, "spool_max_bytes", -1) : -1;
  if (spool_max < 1024) spool_max = static_cast<int64_t>(k_outbox_default_max_bytes);
  OS_LOG_E(
      "%s: no general link; texts for the message queue stay in the spool until the setting is mended and the "
      "service is started again",
      what.c_str());
  svr_outbox_open(svr_manager_path("mq_spool.bin"), static_cast<size_t>(spool_max));
}

// The entry of mq_libs: the object itself, or the one object of a list
// (the shape of the other *_libs keys); nullptr when it is neither (json-c
// gives a JSON null as nullptr).
json_object *mq_libs_entry(json_object *mq_libs) {
  if (json_object_is_type(mq_libs, json_type_object)) return mq_libs;
  if (json_object_is_type(mq_libs, json_type_array) && json_object_array_length(mq_libs) == 1) {
    json_object *e = json_object_array_get_idx(mq_libs, 0);
    if (e && json_object_is_type(e, json_type_object)) return e;
  }
  return nullptr;
}

// A value as the line that refuses it shows it: its JSON text, cut.
std::string json_text_cut(json_object *v) {
  std::string text =
      v ? json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE) : "null";
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  return text;
}

// What a setting holds, for the line that refuses it.
std::string what_is_read(json_object *obj, const char *key) {
  json_object *v = nullptr;
  if (!json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &v)) return "missing";
  return json_text_cut(v);
}

// Why a member of mq_config.json that must be a number cannot be used, or
// "" when it can.
std::string number_refused(json_object *jso_mq, const char *key, const char *expected) {
  int64_t v = -1;
  if (json_object_get_field_int_checked(jso_mq, key, INT32_MIN, INT32_MAX, JSON_FIELD_INT_TEXT, -1, &v) ==
          JSON_FIELD_OK &&
      v != -1)
    return "";
  return std::string(key) + " is " + what_is_read(jso_mq, key) + ", expected " + expected;
}

// What the general link's thread takes from its settings. The password
// stays here only until the broker has answered.
struct general_plan {
  int lib_type = -1;
  std::optional<std::string> lib_name;  // none where mq_libs gives no name
  std::string ip;                       // whole, for the lines (info's is cut to its field)
  int port = -1;
  std::string queue_name, exchange;
  mq_conn_info info{};
  general_plan() = default;
  ~general_plan() { explicit_bzero(&info, sizeof info); }
  general_plan(const general_plan &) = delete;
  general_plan &operator=(const general_plan &) = delete;
};

// Reads the general link's settings and opens the spool. Without
// libs_config.json or without the key mq_libs the site has no queue, and the
// modules' texts are given up; every other slip (a null mq_libs included) is
// refused, its texts kept in the spool until it is mended. true when a link
// is to be made, as `plan` says.
bool general_settings(general_plan &plan) {
  const std::string libs_path = svr_manager_path("libs_config.json");
  const std::string mq_path = svr_manager_path("mq_config.json");
  json_object *jso_lib = json_object_from_file_ex(libs_path.c_str());
  json_object *jso_mq = nullptr;
  bool make = false;
  do {
    if (!jso_lib) {
      if (file_exists(libs_path)) {
        refuse_queue_setting(nullptr, "is_error(jso_lib): libs_config.json cannot be read as JSON");
      } else {
        OS_LOG_I("is_error(jso_lib)");
      }
      break;
    }
    if (!json_object_is_type(jso_lib, json_type_object)) {
      refuse_queue_setting(
          nullptr, "libs_config.json refused: it is " + json_text_cut(jso_lib) + ", expected an object of settings");
      break;
    }
    json_object *mq_libs = nullptr;
    if (!json_object_object_get_ex(jso_lib, "mq_libs", &mq_libs)) {
      OS_LOG_I("is_error(json_lib)");
      break;
    }
    jso_mq = json_object_from_file_ex(mq_path.c_str());
    json_object *json_lib = mq_libs_entry(mq_libs);
    if (!json_lib) {
      refuse_queue_setting(jso_mq, "libs_config.json mq_libs refused: it is " + what_is_read(jso_lib, "mq_libs") +
                                       ", expected an object (\"type\" and \"name\") or a list of one");
      break;
    }
    int lib_type = json_object_get_field_int(json_lib, "type", -1);
    const char *lib_name = json_object_get_field_string(json_lib, "name");
    if (lib_type == -1 && !lib_name) {
      refuse_queue_setting(jso_mq, "libs_config.json mq_libs refused: it names no library and no type");
      break;
    }
    if (!jso_mq) {
      refuse_queue_setting(nullptr, file_exists(mq_path)
                                        ? "is_error(json_lib): mq_config.json cannot be read as JSON"
                                        : "is_error(json_lib): mq_config.json is missing while mq_libs names a queue");
      break;
    }
    const char *ip = json_object_get_field_string(jso_mq, "ip");
    const char *username = json_object_get_field_string(jso_mq, "username");
    const char *password = json_object_get_field_string(jso_mq, "password");
    int port = json_object_get_field_int(jso_mq, "port", -1);
    int is_reconnect = json_object_get_field_int(jso_mq, "is_reconnect", -1);
    std::string missing = !ip         ? "ip == NULL"
                          : !username ? "username == NULL"
                          : !password ? "password == NULL"
                                      : number_refused(jso_mq, "port", "a port number");
    if (missing.empty())
      missing = number_refused(jso_mq, "is_reconnect", "a number (1: link again when it drops, 0: not)");
    if (!missing.empty()) {
      refuse_queue_setting(jso_mq, "mq_config.json refused: " + missing);
      break;
    }
    int64_t spool_max = json_object_get_field_int64(jso_mq, "spool_max_bytes", -1);
    if (spool_max == -1) {
      spool_max = static_cast<int64_t>(k_outbox_default_max_bytes);
    } else if (spool_max < 1024) {
      OS_LOG_E("spool_max_bytes = %lld is below 1024, using %zu", static_cast<long long>(spool_max),
               k_outbox_default_max_bytes);
      spool_max = static_cast<int64_t>(k_outbox_default_max_bytes);
    }
    // From here on texts are kept, also while the broker is away.
    svr_outbox_open(svr_manager_path("mq_spool.bin"), static_cast<size_t>(spool_max));
    plan.lib_type = lib_type;
    if (lib_name) plan.lib_name = lib_name;
    plan.ip = ip;
    plan.port = port;
    plan.queue_name = text_or_empty(jso_mq, "weather_station_queue_name");
    plan.exchange = text_or_empty(jso_mq, "rabbit_exchange_name");
    copy_bounded(plan.info.ip, sizeof plan.info.ip, ip);
    plan.info.port = port;
    plan.info.is_reconnect = is_reconnect;
    copy_bounded(plan.info.username, sizeof plan.info.username, username);
    copy_bounded(plan.info.password, sizeof plan.info.password, password);
    make = true;
  } while (false);
  if (jso_mq) json_object_put(jso_mq);
  if (jso_lib) json_object_put(jso_lib);
  return make;
}

// 1 when the general link and its producer stand.
int general_link(general_plan &plan) {
  intptr_t mq = -1;
  int ok = 0;
  do {
    if (!plan.lib_name || plan.lib_type == -1 || !svr_mq().set_lib(plan.lib_type, plan.lib_name->c_str())) {
      OS_LOG_E(
          "mq_set_lib() failed lib_name:%.256s type:%d; texts for the message queue stay in the spool until mq_libs "
          "names the library right (a bare name such as zovrabbit, and its type) and the service is started again",
          plan.lib_name ? plan.lib_name->c_str() : "(none)", plan.lib_type);
      break;
    }
    mq = svr_mq().create_mq(plan.lib_type);
    s_weather_mq_fd.store(mq);
    if (mq == -1) {
      OS_LOG_I("s_weather_mq_fd == INVALID_QK_HANDLE");
      break;
    }
    int connected = 0;
    for (int i = 0; i < k_general_tries && !connected; i++) {
      connected = svr_mq().connection_create(mq, &plan.info);
      if (!connected) {
        OS_LOG_I("mq_connection_create() failed, will retry");
        svr_mq().sleep_ms(k_retry_ms);
      }
    }
    if (!connected) {
      OS_LOG_I("mq_connection_create() failed");
      OS_LOG_E("broker %s:%d not reached in %d tries; trying every %d ms from now on, texts wait in the spool",
               plan.ip.c_str(), plan.port, k_general_tries, k_slow_retry_ms);
    }
    while (!connected) {
      connected = svr_mq().connection_create(mq, &plan.info);
      if (!connected) svr_mq().sleep_ms(k_slow_retry_ms);
    }
    explicit_bzero(&plan.info, sizeof plan.info);
    OS_LOG_I("general link to %s:%d stands", plan.ip.c_str(), plan.port);
    std::string spec = queue_spec(plan.exchange.c_str(), plan.queue_name.c_str());
    intptr_t producer = svr_mq().producer_create(mq, spec.c_str());
    if (producer == -1) {
      OS_LOG_I("mq_producer_create() failed");
      break;
    }
    s_weather_producer_fd.store(producer);
    svr_outbox_set_producer(producer);
    ok = 1;
  } while (false);
  if (!ok && mq != -1) {
    s_weather_mq_fd.store(-1);
    svr_mq().destroy_mq(mq);
  }
  return ok;
}

int alarm_link() {
  intptr_t mq = svr_mq().create_mq(MQ_TYPE_RABBIT);
  s_alarm_mq_fd.store(mq);
  if (mq == -1) {
    OS_LOG_E("s_alarm_mq_fd == INVALID_QK_HANDLE");
    return 0;
  }
  json_object *jso = json_object_from_file_ex(svr_manager_path("alarm_config.json").c_str());
  do {
    if (!jso) {
      OS_LOG_E("is_error(jso)");
      break;
    }
    json_object *q = member_object(jso, "alarm_queue");
    if (!q) {
      // A null or a slip of the shape is said as what it is, not as absent.
      if (json_object_is_type(jso, json_type_object) && json_object_object_get_ex(jso, "alarm_queue", nullptr))
        OS_LOG_E("is_error(jso_queue): alarm_config.json alarm_queue refused: it is %s, expected an object",
                 what_is_read(jso, "alarm_queue").c_str());
      else
        OS_LOG_E("is_error(jso_queue)");
      break;
    }
    const char *ip = json_object_get_field_string(q, "ip");
    const char *username = json_object_get_field_string(q, "username");
    const char *password = json_object_get_field_string(q, "password");
    int port = json_object_get_field_int(q, "port", -1);
    const char *channel = json_object_get_field_string(q, "channel");
    const char *work_type = json_object_get_field_string(q, "type");
    if (!ip) {
      OS_LOG_E("ip == NULL");
      break;
    }
    if (!username) {
      OS_LOG_E("username == NULL");
      break;
    }
    if (!password) {
      OS_LOG_E("password == NULL");
      break;
    }
    if (port == -1) {
      OS_LOG_E("port == -1");
      break;
    }
    if (!channel) {
      OS_LOG_E("queue_name == NULL");
      break;
    }
    if (!work_type) {
      OS_LOG_E("work_type == NULL");
      break;
    }
    mq_conn_info info;
    memset(&info, 0, sizeof info);
    copy_bounded(info.ip, sizeof info.ip, ip);
    info.port = port;
    info.is_reconnect = 1;
    copy_bounded(info.username, sizeof info.username, username);
    copy_bounded(info.password, sizeof info.password, password);
    // Alarm texts wait in the spool meanwhile, however late the broker.
    while (!svr_mq().connection_create(mq, &info)) svr_mq().sleep_ms(k_retry_ms);
    memset(&info, 0, sizeof info);

    std::string spec;
    if (strcmp(work_type, "workqueue") == 0) {
      spec = queue_spec("", channel);
    } else if (strcmp(work_type, "direct") == 0) {
      const char *routing_key = json_object_get_field_string(q, "routingKey");
      if (!routing_key) {
        OS_LOG_E("routingKey == NULL");
        break;
      }
      spec = queue_spec(channel, routing_key);
    } else {
      OS_LOG_E("work_type = %s", work_type);
      break;
    }
    intptr_t producer = svr_mq().producer_create(mq, spec.c_str());
    if (producer == -1) {
      OS_LOG_E("mq_producer_create() failed");
      break;
    }
    svr_alarm_spool_set_producer(producer);

    const char *confirm_key = json_object_get_field_string(q, "confirmRoutringKey");
    if (confirm_key) {
      std::string cspec = queue_spec(channel, confirm_key);
      intptr_t consumer = svr_mq().consumer_create(mq, cspec.c_str());
      if (consumer == -1) {
        OS_LOG_E("mq_consumer_create() failed");
      } else {
        s_alarm_consumer_fd.store(consumer);
        svr_mq().consumer_set_listener(consumer, &alarm_confirm_listener, 0);
      }
    }
    json_object_put(jso);
    s_is_alarm_rabbitmq.store(1);
    return 1;
  } while (false);
  if (jso) json_object_put(jso);
  if (!s_is_alarm_rabbitmq.load()) {
    s_alarm_mq_fd.store(-1);
    svr_mq().destroy_mq(mq);
  }
  return 0;
}

// Runs fn(arg) on a thread of its own for a link the caller took from down
// to setting up; false (logged, the link down again) when it cannot start.
bool run_link_thread(std::atomic<int> &state, os_thread_func fn, void *arg, const char *fail_text) {
  s_busy.fetch_add(1);
  os_thread_t thr = 0;
  if (!os_thread_create(&thr, 0, fn, arg)) {
    s_busy.fetch_sub(1);
    state.store(LINK_DOWN);
    OS_LOG_I("%s", fail_text);
    return false;
  }
  os_thread_detach(thr);
  return true;
}

int start_link_thread(std::atomic<int> &state, os_thread_func fn, const char *fail_text) {
  int expected = LINK_DOWN;
  if (!state.compare_exchange_strong(expected, LINK_SETTING_UP)) return 1;
  return run_link_thread(state, fn, nullptr, fail_text) ? 1 : 0;
}

// While the platform is not logged in every broadcast fails, and with many
// alarms open a line for each would bury the log: the run is announced once,
// and the broadcasts it cost are counted into one line when the login is
// back. Broadcasts come from the modules' threads, hence the lock.
// A broadcast while logged in, with nothing counted, takes no lock.
std::mutex s_unsent_lock;
std::atomic<uint64_t> s_unsent{0};

void note_broadcast_login(bool logged_in) {
  if (logged_in && s_unsent.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> g(s_unsent_lock);
  if (!logged_in) {
    if (s_unsent.fetch_add(1, std::memory_order_relaxed) == 0)
      OS_LOG_I(
          "!client_sdk_is_login: broadcasts are not sent until the platform is logged in; their count is logged then");
    return;
  }
  const uint64_t n = s_unsent.exchange(0, std::memory_order_relaxed);
  if (n == 0) return;
  OS_LOG_I("the platform is logged in again; broadcasts not sent meanwhile: %llu", static_cast<unsigned long long>(n));
}

const svr_mq_ops k_real_mq = {
    mq_set_lib,         mq_create_mq,       mq_connection_create,
    mq_producer_create, mq_consumer_create, mq_consumer_set_listener,
    mq_producer_send,   mq_destroy_mq,      os_sleep,
    mq_producer_post,
};
std::atomic<const svr_mq_ops *> s_mq_ops{&k_real_mq};

}  // namespace

const svr_mq_ops &svr_mq() {
  return *s_mq_ops.load();
}

void svr_manager_set_mq_ops(const svr_mq_ops *ops) {
  s_mq_ops.store(ops ? ops : &k_real_mq);
}

void *thr_mq_libs(void *arg) {
  {
    std::unique_ptr<general_plan> plan(static_cast<general_plan *>(arg));
    s_mq_state.store(svr_manager_guard(0, [&] { return general_link(*plan); }) ? LINK_UP : LINK_DOWN);
  }
  s_busy.fetch_sub(1);
  return nullptr;
}

void *thr_alarm_queue(void *) {
  int up = svr_manager_guard(0, alarm_link);
  // Before the link counts as down: a start-up that follows may make a new
  // link, and its spool must take texts again.
  if (!up) svr_alarm_spool_link_gave_up();
  s_alarm_state.store(up ? LINK_UP : LINK_DOWN);
  s_busy.fetch_sub(1);
  return nullptr;
}

int svr_manager_start_mq_thread() {
  int expected = LINK_DOWN;
  if (!s_mq_state.compare_exchange_strong(expected, LINK_SETTING_UP)) return 1;
  // The settings are read here, before any module starts: from a module's
  // first text on, the spool keeps what it acknowledges to its device, or
  // the site is known to have no queue. Read on the link's thread, they left
  // the modules' first texts refused while a busy machine had not run it
  // yet. Only the broker is waited for there.
  std::unique_ptr<general_plan> plan;
  const bool make = svr_manager_guard(false, [&] {
    plan = std::make_unique<general_plan>();
    return general_settings(*plan);
  });
  if (!make) {
    s_mq_state.store(LINK_DOWN);
    return 1;
  }
  if (!run_link_thread(s_mq_state, thr_mq_libs, plan.get(), "!os_thread_create(&thr, 0, thr_mq_libs, NULL)")) return 0;
  plan.release();  // the thread's own now
  return 1;
}

int svr_manager_start_alarm_thread() {
  // Kept from here on, before the alarm module can send: a text that came
  // before the link had read its settings would otherwise have nowhere to go.
  svr_alarm_spool_open(svr_manager_path("alarm_spool.bin"));
  return start_link_thread(s_alarm_state, thr_alarm_queue, "!os_thread_create(&thr, 0, thr_alarm_queue, NULL)");
}

int svr_manager_links_busy() {
  return s_busy.load();
}

int alarm_confirm_listener(intptr_t consumer, intptr_t, const char *data, int len, intptr_t) {
  if (consumer != s_alarm_consumer_fd.load()) {
    OS_LOG_E("fd != s_alarm_consumer_fd");
    return -1;
  }
  if (!data) {
    OS_LOG_E("buf == NULL");
    return -1;
  }
  // Whoever may publish to the confirmation queue sends these at will:
  // counted, one line a second each.
  alarm_confirm_fn confirm = g_alarm_confirm.load();
  if (!confirm) {
    COMM_BURST_E("", "alarm_bussiness_alarm_confirm == NULL");
    return -1;
  }
  if (confirm(0, data, len) < 0) {
    COMM_BURST_E("", "alarm_bussiness_alarm_confirm(0, buf, size) < 0");
    return -1;
  }
  return 0;
}

int32_t SendBroadCastFunc(int32_t type, const char *text, int32_t, intptr_t user) {
  if (!text) {
    OS_LOG_I("SendBroadCastFunc data == NULL");
    return 0;
  }
  int32_t len = static_cast<int32_t>(strlen(text)) + 1;
  // Kept until the broker confirms it; the module does not wait for that.
  if (user == 2) svr_manager_guard(0, [&] { return svr_alarm_spool_put(text, static_cast<size_t>(len)); });
  intptr_t fd = s_login_midware_fd.load();
  client_is_login_fn is_login = g_client_is_login.load();
  client_broadcast_fn broadcast = g_client_broadcast.load();
  const bool logged_in = fd != -1 && is_login && broadcast && is_login(fd, nullptr);
  note_broadcast_login(logged_in);
  return logged_in ? broadcast(fd, type, text, len) : 0;
}

int32_t SendMQFunc(int32_t, const char *data, int32_t len, intptr_t) {
  if (len < 0) {
    OS_LOG_I("len < 0");
    return 0;
  }
  // A sender asking before it acknowledges: would a text this long be kept?
  if (!data) return svr_outbox_has_room(static_cast<size_t>(len));
  // The spool keeps the text from here on, before the module acknowledges
  // it to its device, until the broker confirmed it; -1 when the site has
  // no general link at all.
  return svr_outbox_put(data, static_cast<size_t>(len));
}

void svr_manager_reset_links_for_test() {
  svr_outbox_set_producer(-1);
  svr_alarm_spool_set_producer(-1);
  for (intptr_t mq : {s_weather_mq_fd.load(), s_alarm_mq_fd.load()})
    if (mq != -1) svr_mq().destroy_mq(mq);
  svr_outbox_reset_for_test();
  s_weather_mq_fd.store(-1);
  s_weather_producer_fd.store(-1);
  svr_alarm_spool_reset_for_test();
  s_alarm_mq_fd.store(-1);
  s_alarm_consumer_fd.store(-1);
  s_is_alarm_rabbitmq.store(0);
  s_mq_state.store(LINK_DOWN);
  s_alarm_state.store(LINK_DOWN);
  s_unsent.store(0);
}
