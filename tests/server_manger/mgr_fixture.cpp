/*
 * Replaces the modules, the message-queue layer and the file saver with functions that note their
 * calls in one shared recorder and answer as the test has set it. SetUp makes a new recorder and
 * directory, resets the manager and then installs the doubles: module functions are found through
 * double_resolver, the other two through tables of function pointers. The link threads and the
 * test both use the recorder, so its mutex guards what they share. TearDown first lets waiting
 * links connect and end, and only then takes the doubles away. A small libcurl client for requests
 * to the local machine completes the set.
 */
#include "mgr_fixture.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/counted_settle.h"
#include "support/files.h"
#include "zovos.h"

namespace mgrtest {

namespace {

// Replaced as a whole in SetUp, so no reference obtained from rec() may be kept from one test to
// the next.
std::unique_ptr<recorder> g_rec = std::make_unique<recorder>();

// Lets a string literal be a template argument. Each symbol name thereby gets its own function
// with its own address, which a resolver can hand out as a plain pointer.
template <size_t N>
struct name_t {
  // Must be public for the type to be allowed as a template parameter. N counts the terminator, so
  // s can be used as a C string.
  char s[N];
  constexpr name_t(const char (&a)[N]) { std::copy_n(a, N, s); }
};

// Turns the registered pointer into a stable word for the call list, since an address would differ
// from run to run. Anything but the three callbacks, null included, gives "?".
const char *callback_name(const void *f) {
  if (f == reinterpret_cast<const void *>(&SendBroadCastFunc)) return "broadcast";
  if (f == reinterpret_cast<const void *>(&SendMQFunc)) return "mq";
  if (f == reinterpret_cast<const void *>(&SendRPCFunc)) return "rpc";
  return "?";
}

// The name serves twice, as the entry in the call list and as the key for the answer, so a test
// can make one single function fail.
template <name_t Name>
int32_t plain_double() {
  rec().add(Name.s);
  return rec().result(Name.s);
}

template <name_t Name, typename Cb>
int32_t setter_double(Cb f, intptr_t user) {
  void *p = reinterpret_cast<void *>(f);
  rec().add(std::string(Name.s) + "(" + callback_name(p) + "," + std::to_string(user) + ")");
  std::lock_guard<std::mutex> g(rec().m);
  // Kept under the function's name, so a test can find out which callback a module was given.
  rec().callbacks[Name.s] = p;
  return 1;
}

int32_t lockgate_startup(const char *ip, int32_t port) {
  rec().add(std::string("lockgate_bussiness_startup(") + ip + "," + std::to_string(port) + ")");
  return rec().result("lockgate_bussiness_startup");
}

// The data is taken by its length and needs no terminator. The answer is read under the same lock
// as the entry is made.
int32_t alarm_confirm(int32_t reserved, const char *data, int32_t len) {
  std::lock_guard<std::mutex> g(rec().m);
  rec().confirms.push_back(std::to_string(reserved) + ":" + std::string(data, len));
  return rec().confirm_result;
}

int client_set_max(int n) {
  rec().add("client_sdk_set_max_client_num(" + std::to_string(n) + ")");
  return rec().result("client_sdk_set_max_client_num");
}

// Notes all eight arguments in the order of the call, so a mix-up of two neighbouring texts, such
// as the two sup ids, shows in the entry.
intptr_t client_login2(const char *dev_id, const char *user, const char *password, const char *client_sup_id,
                       const char *dev_sup_id, const char *ip, int port, int module) {
  std::ostringstream o;
  o << "client_sdk_login2_by_id(" << dev_id << "," << user << "," << password << "," << client_sup_id << ","
    << dev_sup_id << "," << ip << "," << port << "," << module << ")";
  rec().add(o.str());
  return rec().login_handle;
}

// The standing is given only for the handle handed out at login and a null buffer; other arguments
// look like a platform that is logged out.
int client_is_login(intptr_t login, void *buf) {
  return login == rec().login_handle && buf == nullptr ? rec().is_login : 0;
}

int client_logout(intptr_t login) {
  rec().add("client_sdk_logout(" + std::to_string(login) + ")");
  return 1;
}

// A broadcast on a foreign handle is refused and leaves no record. The data is stored by length,
// so a trailing zero stays visible to the test.
int client_broadcast(intptr_t login, int type, const void *data, int len) {
  if (login != rec().login_handle) return 0;
  std::lock_guard<std::mutex> g(rec().m);
  rec().broadcasts.emplace_back(type, std::string(static_cast<const char *>(data), len));
  return 1;
}

struct entry {
  const char *lib;
  const char *symbol;
  void *fn;
};

// One spelling of the symbol yields both the lookup key and the recorded name, so the two cannot
// drift apart.
#define PLAIN(lib, sym) \
  { lib, #sym, reinterpret_cast<void *>(&plain_double<#sym>) }
// cb is the callback type the setter takes; it is needed to choose the right instance of
// setter_double before its address is taken.
#define SETTER(lib, sym, cb) \
  { lib, #sym, reinterpret_cast<void *>(&setter_double<#sym, cb>) }

// Looked up by exact comparison of library and symbol, so the unusual spellings have to stay as
// they are. A function with arguments worth checking has a double of its own instead of a macro.
const entry k_entries[] = {
    SETTER("zovalarm", alarm_bussiness_set_broadcast_callback, broadcast_cb_func),
    PLAIN("zovalarm", alarm_bussiness_startup),
    PLAIN("zovalarm", alarm_bussiness_cleanup),
    {"zovalarm", "alarm_bussiness_alarm_confirm", reinterpret_cast<void *>(&alarm_confirm)},
    SETTER("zovtalk", talk_bussiness_set_broadcast_callback, broadcast_cb_func),
    PLAIN("zovtalk", talk_bussiness_startup),
    SETTER("zovdoor", door_bussiness_bussiness_set_mq_callback, mq_cb_func),
    SETTER("zovdoor", door_bussiness_set_broadcast_callback, broadcast_cb_func),
    PLAIN("zovdoor", door_bussiness_startup),
    PLAIN("zovcabinet", cabinet_business_startup),
    PLAIN("zovcard", card_business_startup),
    PLAIN("zovreader", reader_business_startup),
    PLAIN("zovfinger", finger_business_startup),
    PLAIN("zovfinger2", finger_business2_startup),
    PLAIN("zovreaderic", reader_ic_business_startup),
    PLAIN("zovreaderic2", reader_ic_business2_startup),
    SETTER("zovdoorsvr", doorsvr_buss_set_broadcast_callback, broadcast_cb_func),
    PLAIN("zovdoorsvr", doorsvr_buss_startup),
    {"zovclient", "client_sdk_set_max_client_num", reinterpret_cast<void *>(&client_set_max)},
    PLAIN("zovclient", client_sdk_startup),
    {"zovclient", "client_sdk_login2_by_id", reinterpret_cast<void *>(&client_login2)},
    {"zovclient", "client_sdk_is_login", reinterpret_cast<void *>(&client_is_login)},
    {"zovclient", "client_sdk_logout", reinterpret_cast<void *>(&client_logout)},
    {"zovclient", "client_sdk_broadcast_data", reinterpret_cast<void *>(&client_broadcast)},
    SETTER("zovfibre", optics_fibre_business_set_broadcast_callback, broadcast_cb_func),
    PLAIN("zovfibre", optics_fibre_business_startup),
    SETTER("zovweather", weather_station_bussiness_set_mq_callback, mq_cb_func),
    PLAIN("zovweather", weather_station_bussiness_startup),
    SETTER("zovgate", lockgate_bussiness_set_mq_callback, mq_cb_func),
    SETTER("zovgate", lockgate_bussiness_set_rpc_callback, rpc_cb_func),
    SETTER("zovgate", lockgate_bussiness_set_broadcast_callback, broadcast_cb_func),
    {"zovgate", "lockgate_bussiness_startup", reinterpret_cast<void *>(&lockgate_startup)},
    SETTER("zovswitch", switch_bussiness_set_broadcast_callback, broadcast_cb_func),
    PLAIN("zovswitch", switch_bussiness_startup),
};

// ---- message-queue layer double ------------------------------------------

int mq_set_lib_d(int type, const char *name) {
  rec().add_mq("set_lib(" + std::to_string(type) + "," + name + ")");
  return rec().set_lib_result;
}

// Connections, producers and consumers draw from this one counter. Number and entry are made under
// one lock, so the order in the list agrees with the handles.
intptr_t mq_create_d(int type) {
  std::lock_guard<std::mutex> g(rec().m);
  intptr_t h = rec().next_handle++;
  rec().mq_calls.push_back("create_mq(" + std::to_string(type) + ")=" + std::to_string(h));
  return h;
}

int mq_connect_d(intptr_t mq, const mq_conn_info *info) {
  std::lock_guard<std::mutex> g(rec().m);
  recorder &r = rec();
  r.connect_calls++;
  r.last_conn = *info;
  // The call is counted before the comparison: with 75 failures, calls 1 to 75 are refused and
  // call 76 succeeds. A negative number refuses without end. Refused calls appear in connect_calls
  // but not in mq_calls.
  if (r.connect_failures < 0 || r.connect_calls <= r.connect_failures) return 0;
  r.mq_calls.push_back("connect(" + std::to_string(mq) + ")");
  return 1;
}

intptr_t mq_producer_d(intptr_t mq, const char *spec) {
  std::lock_guard<std::mutex> g(rec().m);
  recorder &r = rec();
  // A failure uses up no handle, yet the entry is still written, with "=-1" at its end, so a count
  // by prefix includes it.
  intptr_t h = r.producer_fails ? -1 : r.next_handle++;
  r.mq_calls.push_back("producer(" + std::to_string(mq) + "," + spec + ")=" + std::to_string(h));
  return h;
}

intptr_t mq_consumer_d(intptr_t mq, const char *spec) {
  std::lock_guard<std::mutex> g(rec().m);
  recorder &r = rec();
  intptr_t h = r.consumer_fails ? -1 : r.next_handle++;
  r.mq_calls.push_back("consumer(" + std::to_string(mq) + "," + spec + ")=" + std::to_string(h));
  return h;
}

// Nothing is delivered from here. Listener and consumer are kept so that a test can make the call
// itself.
int mq_listener_d(intptr_t consumer, mq_listener listener, intptr_t user) {
  std::lock_guard<std::mutex> g(rec().m);
  rec().listener = listener;
  rec().listener_consumer = consumer;
  rec().mq_calls.push_back("listener(" + std::to_string(consumer) + "," + std::to_string(user) + ")");
  return 1;
}

int mq_send_d(intptr_t producer, const mq_msg *msg) {
  std::lock_guard<std::mutex> g(rec().m);
  // Recorded before the answer is known, so sent also holds the texts that the double refuses.
  rec().sent.emplace_back(producer, std::string(static_cast<const char *>(msg->data), msg->len));
  return rec().send_result;
}

// Answers like the layer: later, on a thread of its own, never from inside
// the call.
int mq_post_d(intptr_t producer, const mq_msg *msg, mq_send_done done, intptr_t user) {
  // Read in the same locked block as the text is recorded, so a later change of send_result does
  // not alter the answer for this text.
  int result;
  {
    std::lock_guard<std::mutex> g(rec().m);
    rec().sent.emplace_back(producer, std::string(static_cast<const char *>(msg->data), msg->len));
    result = rec().send_result;
  }
  // The lambda copies done, user and result, and nothing of msg, so the message need not outlive
  // the call. Detached, since the caller has no handle to join it by.
  std::thread([=] { done(user, result); }).detach();
  // Only says that the text was accepted; whether it was sent is told through done.
  return 1;
}

int mq_destroy_d(intptr_t mq) {
  rec().add_mq("destroy(" + std::to_string(mq) + ")");
  return 1;
}

// Counts the pause and returns at once, so tests with dozens of retries take no real time. A
// length other than the two known paces fails the test.
void mq_sleep_d(int ms) {
  std::lock_guard<std::mutex> g(rec().m);
  if (ms == 1000)
    rec().sleeps++;
  else if (ms == 10000)
    rec().slow_sleeps++;
  else
    ADD_FAILURE() << "a pause of " << ms << " ms";
}

// ---- file-saver double -----------------------------------------------------

int saver_init_d(const char *address) {
  rec().add(std::string("zovsaver_init(") + address + ")");
  return rec().saver_init_result;
}

int saver_submit_d(const char *name, int type, const void *data, int data_len, const char *key, char *result,
                   int result_size) {
  EXPECT_EQ(result_size, 10240);
  std::lock_guard<std::mutex> g(rec().m);
  // The result buffer must arrive emptied, so that its content can be read as text even when the
  // saver writes nothing.
  EXPECT_EQ(result[0], '\0');
  rec().submits.push_back(std::string(name) + "|" + std::to_string(type) + "|" + key + "|" +
                          std::string(static_cast<const char *>(data), data_len));
  return rec().submit_result;
}

// Tells the directories of one process apart; the process id in the name does so for test programs
// running side by side.
std::atomic<int> s_dir_seq{0};

// libcurl may deliver a body in several pieces, hence the append. Returning fewer bytes than were
// given would make it abort the transfer.
size_t collect(char *p, size_t size, size_t n, void *user) {
  static_cast<std::string *>(user)->append(p, size * n);
  return size * n;
}

size_t collect_header(char *p, size_t size, size_t n, void *user) {
  std::string line(p, size * n);
  auto *reply = static_cast<http_reply *>(user);
  if (line.rfind("HTTP/", 0) == 0) {
    // In "HTTP/1.1 404 Not Found" the second space stands after the code, so the reason is "Not
    // Found". Without a second space the reason is empty. A later status line replaces an earlier
    // one.
    size_t sp = line.find(' ', line.find(' ') + 1);
    reply->reason = sp == std::string::npos ? "" : line.substr(sp + 1);
    while (!reply->reason.empty() && (reply->reason.back() == '\r' || reply->reason.back() == '\n'))
      reply->reason.pop_back();
  }
  return size * n;
}

}  // namespace

// The entries are matched by position, so their order must follow the fields of svr_mq_ops; the
// post function comes last, after the sleep.
const svr_mq_ops k_double_mq = {mq_set_lib_d,  mq_create_d, mq_connect_d, mq_producer_d, mq_consumer_d,
                                mq_listener_d, mq_send_d,   mq_destroy_d, mq_sleep_d,    mq_post_d};
const svr_saver_ops k_double_saver = {saver_init_d, saver_submit_d};

recorder &rec() {
  return *g_rec;
}

void *double_resolver(const char *lib, const char *symbol) {
  recorder &r = rec();
  {
    std::lock_guard<std::mutex> g(r.m);
    // Lets a test act as if a library or a single symbol were not installed. The lock is released
    // before the search, as the table itself is constant.
    if (r.missing_libs.count(lib) || r.missing_symbols.count(symbol)) return nullptr;
  }
  for (const entry &e : k_entries)
    if (!strcmp(e.lib, lib) && !strcmp(e.symbol, symbol)) return e.fn;
  return nullptr;
}

void MgrTest::SetUp() {
  // Comes first, because the doubles write to the recorder as soon as the manager calls them.
  g_rec = std::make_unique<recorder>();
  dir_ =
      fs::temp_directory_path() / ("zovmgr-" + std::to_string(getpid()) + "-" + std::to_string(s_dir_seq.fetch_add(1)));
  // A directory of the same name can be left from an earlier run whose process id has come round
  // again; its settings and log must not leak into this test.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  log_dir_ = dir_ / "log";
  fs::create_directories(log_dir_);
  log_set_path(log_dir_.c_str());
  log_start("mgr", 1);
  svr_manager_reset_for_test();
  svr_manager_set_service_dir(dir_.c_str());
  svr_manager_set_resolver(double_resolver);
  svr_manager_set_mq_ops(&k_double_mq);
  svr_manager_set_saver_ops(&k_double_saver);
}

void MgrTest::TearDown() {
  // A link that retries forever is released by letting it connect.
  {
    std::lock_guard<std::mutex> g(rec().m);
    // Set under the lock because a link thread may be reading it in mq_connect_d. With 0 the next
    // attempt succeeds, as the call count is then above the limit.
    rec().connect_failures = 0;
  }
  // Must come before the doubles are taken away: a thread still in its retry loop calls them and
  // writes to the recorder.
  wait_links();
  svr_manager_reset_for_test();
  svr_manager_set_resolver(nullptr);
  svr_manager_set_mq_ops(nullptr);
  svr_manager_set_saver_ops(nullptr);
  svr_manager_set_service_dir(nullptr);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Replaces an existing file. The stream is closed on return, so a link started afterwards finds
// the whole text; binary mode keeps every byte as given.
void MgrTest::write(const std::string &name, const std::string &text) {
  std::ofstream f(dir_ / name, std::ios::binary);
  f << text;
}

std::string MgrTest::read(const std::string &name) {
  std::ifstream f(dir_ / name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Reads from the offset log_from_, so after settle_log a test sees only what was logged later.
std::string MgrTest::log_text() {
  return zovtest::read_file((log_dir_ / "mgr.log").string(), log_from_);
}

void MgrTest::settle_log() {
  log_from_ = zovtest::settle_counted_lines((log_dir_ / "mgr.log").string());
}

// Waits at most 2000 times 5 ms, about ten seconds, so a link that hangs fails the test instead of
// blocking the run.
void MgrTest::wait_links() {
  for (int i = 0; i < 2000 && svr_manager_links_busy() > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(svr_manager_links_busy(), 0) << "a link thread did not end";
}

http_reply http_request(const std::string &method, int port, const std::string &path, const std::string &body,
                        const std::vector<std::string> &headers) {
  http_reply reply;
  CURL *c = curl_easy_init();
  struct curl_slist *list = nullptr;
  for (const std::string &h : headers) list = curl_slist_append(list, h.c_str());
  // With no headers the list is still null, which libcurl takes as no custom headers. It does not
  // copy the list, so the list is freed only after the transfer.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    // The explicit size lets a body contain zero bytes. It is cast because the option expects a
    // long through a variadic call. libcurl does not copy the body either, which is fine here
    // since it lives until the function returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  // Keeps libcurl from using signals for its timeouts, which would not go well with the other
  // threads of the test program.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The status is filled in only after a completed transfer. On a failed connection or a timeout
  // it keeps its initial value.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(c);
  curl_slist_free_all(list);
  return reply;
}

}  // namespace mgrtest
