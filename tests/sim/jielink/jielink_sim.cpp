/*
 * Plays an HTTP platform for tests on libevent, and pushes requests of its own to a local listener
 * with libcurl. One thread runs the event loop: it records each request, checks the signature on
 * API paths other than the sign one, and answers from settings that the test changes under a
 * mutex. Requests and replies belong to that thread while it runs, so work on them from other
 * threads is queued with post() and picked up by a short timer. The destructor stops and joins the
 * loop before it answers or frees what is left.
 */
#include "jielink_sim.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace jielinksim {

// Two lowercase digits a byte, with a leading zero where needed (10 becomes "0a"), so an MD5 gives
// 32 characters. check_sign compares the text exactly, so upper case would not match.
std::string md5_hex(const std::string &data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < len; i++) {
    snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// m guards the queue, the recorded requests, the settings, the pictures and held. The libevent
// pointers and port are set before the thread starts and are not changed afterwards.
struct Platform::Impl {
  std::string ip;
  int port = 0;
  event_base *base = nullptr;
  evhttp *http = nullptr;
  event *tick = nullptr;
  std::thread thread;

  mutable std::mutex m;
  std::vector<std::function<void()>> commands;
  std::vector<Request> requests;
  std::string user = "admin", password = "secret-pass", app_id = "app-001", key = "sim-signing-key";
  // Empty means not set: handle() then builds the regular answer.
  std::string sign_reply, devices_reply, garbage;
  std::string devices = "[]";
  std::string open_code = "0", open_msg = "success";
  int delay_ms = 0;
  std::map<std::string, Picture> pictures;
  std::vector<evhttp_request *> held;
  struct Later;
  std::vector<Later *> pending;  // delayed answers not yet sent (loop thread only)

  // Call it on the loop thread, or once that thread has been joined, as the destructor does.
  // Sending moves the bytes out of the buffer, but the buffer itself still has to be freed here.
  static void send(evhttp_request *req, int status, const std::string &body, const char *location = nullptr) {
    evbuffer *out = evbuffer_new();
    evbuffer_add(out, body.data(), body.size());
    evkeyvalq *h = evhttp_request_get_output_headers(req);
    evhttp_add_header(h, "Content-Type", "application/json;charset=utf-8");
    if (location) evhttp_add_header(h, "Location", location);
    evhttp_send_reply(req, status, status == 200 ? "OK" : "Other", out);
    evbuffer_free(out);
  }

  // Holds copies of the texts, since the caller's strings are gone by the time the timer fires.
  struct Later {
    Impl *impl;
    evhttp_request *req;
    std::string body;
    int status = 200;
    std::string location;
  };

  // Locks m to read the delay, so the caller must have let go of it first: the mutex is not
  // recursive.
  void reply_api(evhttp_request *req, const std::string &body) {
    int delay;
    {
      std::lock_guard<std::mutex> g(m);
      delay = delay_ms;
    }
    reply_later(req, 200, body, "", delay);
  }

  void reply_later(evhttp_request *req, int status, const std::string &body, const std::string &location, int delay) {
    if (delay <= 0) {
      send(req, status, body, location.empty() ? nullptr : location.c_str());
      return;
    }
    // The timer callback deletes it; if the loop ends before that, the destructor does, which is
    // why it is also listed in pending.
    auto *later = new Later{this, req, body, status, location};
    pending.push_back(later);
    // Split into seconds and microseconds: 2500 ms becomes 2 and 500000.
    timeval tv{delay / 1000, (delay % 1000) * 1000};
    event_base_once(
        base, -1, EV_TIMEOUT,
        [](evutil_socket_t, short, void *arg) {
          auto *l = static_cast<Later *>(arg);
          auto &p = l->impl->pending;
          // Unlisted before it is deleted, so the destructor cannot free it a second time.
          p.erase(std::find(p.begin(), p.end(), l));
          send(l->req, l->status, l->body, l->location.empty() ? nullptr : l->location.c_str());
          delete l;
        },
        later, &tv);
  }

  // Reads app_id and key, so the caller holds m. All five headers have to be present.
  bool check_sign(const Request &r) {
    auto get = [&](const char *k) -> const std::string * {
      auto it = r.headers.find(k);
      return it == r.headers.end() ? nullptr : &it->second;
    };
    const std::string *app = get("appId"), *v = get("v"), *random = get("random"), *ts = get("timestamp"),
                      *sign = get("sign");
    if (!app || !v || !random || !ts || !sign) return false;
    if (*app != app_id || *v != "1.0") return false;
    // Only decimal digits count as a random value; an empty one is refused too.
    if (random->empty() || random->find_first_not_of("0123456789") != std::string::npos) return false;
    long long stamp = atoll(ts->c_str());
    // In seconds, and off by up to 300 either way: a difference of 300 passes and 301 does not.
    if (llabs(stamp - static_cast<long long>(time(nullptr))) > 300) return false;
    // The hashed text has no separators: random 42, timestamp T and key abc give
    // "random42timestampTkeyabc".
    return *sign == md5_hex("random" + *random + "timestamp" + *ts + "key" + key);
  }

  // Takes over data, which is freed together with the outer object; null leaves the field out. The
  // text is copied before json_object_put because json-c keeps the serialized string inside the
  // object.
  static std::string reply_text(const std::string &code, const std::string &msg, json_object *data) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "code", json_object_new_string(code.c_str()));
    json_object_object_add(o, "msg", json_object_new_string(msg.c_str()));
    if (data) json_object_object_add(o, "data", data);
    std::string text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(o);
    return text;
  }

  // Runs on the loop thread for every request. It records the request first and then picks an
  // answer by path and method, with 404 for whatever matches nothing.
  void handle(evhttp_request *req) {
    Request r;
    switch (evhttp_request_get_command(req)) {
      case EVHTTP_REQ_GET:
        r.method = "GET";
        break;
      case EVHTTP_REQ_POST:
        r.method = "POST";
        break;
      default:
        r.method = "OTHER";
    }
    const evhttp_uri *uri = evhttp_request_get_evhttp_uri(req);
    const char *path = uri ? evhttp_uri_get_path(uri) : nullptr;
    r.path = path ? path : "/";
    evbuffer *in = evhttp_request_get_input_buffer(req);
    r.body.resize(evbuffer_get_length(in));
    // Copies without draining the buffer. The size was set from the buffer's length just before,
    // so the whole body fits.
    if (!r.body.empty()) evbuffer_copyout(in, r.body.data(), r.body.size());
    for (evkeyval *h = evhttp_request_get_input_headers(req)->tqh_first; h; h = h->next.tqe_next)
      r.headers[h->key] = h->value;

    // Held while the route is chosen and the settings are read. Each branch that replies unlocks
    // first, since reply_api locks m again and would otherwise deadlock.
    std::unique_lock<std::mutex> g(m);
    bool is_api = r.path.rfind("/api/", 0) == 0;
    // The sign path is exempt because it is where a client gets the key it needs for signing. The
    // check comes before the request is stored, so the recorded copy carries the result.
    if (is_api && r.path != "/api/internal/sign") r.signed_ok = check_sign(r);
    requests.push_back(r);
    // Overrides every /api/ path, known or not, whatever the signature; pictures outside /api/ are
    // still served.
    if (is_api && !garbage.empty()) {
      std::string body = garbage;
      g.unlock();
      reply_api(req, body);
      return;
    }
    if (r.path == "/api/internal/sign" && r.method == "POST") {
      std::string body = sign_reply;
      if (body.empty()) {
        json_object *in_body = json_tokener_parse(r.body.c_str());
        json_object *u = nullptr, *p = nullptr;
        // A body that does not parse gives null and ends the test here, so it is answered like a
        // wrong password. json_object_put accepts that null.
        bool ok = in_body && json_object_object_get_ex(in_body, "userName", &u) &&
                  json_object_object_get_ex(in_body, "password", &p) && user == json_object_get_string(u) &&
                  password == json_object_get_string(p);
        json_object_put(in_body);
        if (ok) {
          json_object *arr = json_object_new_array();
          json_object *item = json_object_new_object();
          json_object_object_add(item, "appId", json_object_new_string(app_id.c_str()));
          json_object_object_add(item, "key", json_object_new_string(key.c_str()));
          json_object_array_add(arr, item);
          body = reply_text("0", "success", arr);
        } else {
          body = reply_text("1001", "user or password error", nullptr);
        }
      }
      g.unlock();
      reply_api(req, body);
    } else if (r.path == "/api/base/devices" && r.method == "GET") {
      // A raw reply set by the test wins even over a bad signature; next comes the sign error, and
      // only then the device list.
      std::string body = devices_reply;
      if (body.empty() && !r.signed_ok) body = reply_text("SIGN_ERROR", "sign error", nullptr);
      if (body.empty()) {
        json_object *data = json_object_new_object();
        json_object *arr = json_tokener_parse(devices.c_str());
        // A device list that does not parse is sent as an empty array. data takes over the array,
        // and reply_text takes over data.
        json_object_object_add(data, "devices", arr ? arr : json_object_new_array());
        body = reply_text("0", "success", data);
      }
      g.unlock();
      reply_api(req, body);
    } else if (r.path == "/api/park/opengate" && r.method == "POST") {
      std::string body =
          r.signed_ok ? reply_text(open_code, open_msg, nullptr) : reply_text("SIGN_ERROR", "sign error", nullptr);
      g.unlock();
      reply_api(req, body);
    } else if (pictures.count(r.path) && r.method == "GET") {
      // A copy, because it is used after the unlock, when set_picture may replace the original.
      Picture pic = pictures[r.path];
      if (pic.hold) {
        // No reply is sent, so the client waits until release_held() or the destructor answers.
        // Hold goes before chunk, redirect and delay.
        held.push_back(req);
        return;
      }
      g.unlock();
      if (pic.chunk > 0) {
        evhttp_send_reply_start(req, pic.status, "OK");
        // Pieces of at most chunk bytes: 10 bytes with chunk 4 go out as 4, 4 and 2. The delay is
        // not applied on this path.
        for (size_t at = 0; at < pic.bytes.size(); at += pic.chunk) {
          evbuffer *piece = evbuffer_new();
          evbuffer_add(piece, pic.bytes.data() + at, std::min(pic.chunk, pic.bytes.size() - at));
          evhttp_send_reply_chunk(req, piece);
          evbuffer_free(piece);
        }
        evhttp_send_reply_end(req);
      } else if (!pic.redirect.empty())
        reply_later(req, 302, "", pic.redirect, pic.delay_ms);
      else
        reply_later(req, pic.status, pic.bytes, "", pic.delay_ms);
    } else {
      g.unlock();
      send(req, 404, "not found");
    }
  }

  void run_commands() {
    std::vector<std::function<void()>> todo;
    {
      std::lock_guard<std::mutex> g(m);
      // Swapped out so the commands run without m, which release_held's command locks itself.
      // Anything posted meanwhile waits for the next tick.
      todo.swap(commands);
    }
    for (auto &f : todo) f();
  }

  // Can be called from any thread; f runs later on the loop thread, at the next tick.
  void post(std::function<void()> f) {
    std::lock_guard<std::mutex> g(m);
    commands.push_back(std::move(f));
  }
};

Platform::Platform(const std::string &ip, int port) : impl_(new Impl) {
  impl_->ip = ip;
  impl_->base = event_base_new();
  impl_->http = evhttp_new(impl_->base);
  // PUT and DELETE are let through so that they reach handle() and are recorded as "OTHER" instead
  // of being turned away by libevent.
  evhttp_set_allowed_methods(impl_->http, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_PUT | EVHTTP_REQ_DELETE);
  evhttp_set_gencb(
      impl_->http, [](evhttp_request *req, void *arg) { static_cast<Impl *>(arg)->handle(req); }, impl_.get());
  evhttp_bound_socket *sock = evhttp_bind_socket_with_handle(impl_->http, ip.c_str(), static_cast<uint16_t>(port));
  if (!sock) throw std::runtime_error("jielink sim cannot listen on " + ip);
  sockaddr_in a{};
  socklen_t n = sizeof a;
  // Reads the bound port back, so that port 0 ends up as the number the system picked.
  getsockname(evhttp_bound_socket_get_fd(sock), reinterpret_cast<sockaddr *>(&a), &n);
  impl_->port = ntohs(a.sin_port);
  impl_->tick = event_new(
      impl_->base, -1, EV_PERSIST, [](evutil_socket_t, short, void *arg) { static_cast<Impl *>(arg)->run_commands(); },
      impl_.get());
  // Every 2 ms, which is roughly how long a posted command waits when the loop is idle.
  timeval tv{0, 2000};
  event_add(impl_->tick, &tv);
  impl_->thread = std::thread([b = impl_->base] { event_base_dispatch(b); });
}

Platform::~Platform() {
  // Posted so that the loop is broken from its own thread, like the other work on it. Commands
  // queued earlier still run first.
  impl_->post([b = impl_->base] { event_base_loopbreak(b); });
  impl_->thread.join();
  // With the thread joined, nothing else touches these lists. Held requests are answered while the
  // server still exists.
  for (evhttp_request *req : impl_->held) Impl::send(req, 503, "");
  // Their timers will not fire any more, so nobody else would delete them.
  for (Impl::Later *l : impl_->pending) delete l;
  event_free(impl_->tick);
  evhttp_free(impl_->http);
  // Last, because the timer and the server are both attached to it.
  event_base_free(impl_->base);
}

const std::string &Platform::ip() const {
  return impl_->ip;
}
int Platform::port() const {
  return impl_->port;
}
std::string Platform::url(const std::string &path) const {
  return "http://" + impl_->ip + ":" + std::to_string(impl_->port) + path;
}

// All four change under one lock, so a request sees either the old account or the new one.
// Signatures made with the old key fail from then on.
void Platform::set_account(const std::string &user, const std::string &password, const std::string &app_id,
                           const std::string &key) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->user = user;
  impl_->password = password;
  impl_->app_id = app_id;
  impl_->key = key;
}

void Platform::set_sign_reply(const std::string &raw) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->sign_reply = raw;
}
void Platform::set_devices_reply(const std::string &raw) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->devices_reply = raw;
}
// Kept as text and parsed at each device request, so bad JSON shows up only there, as an empty
// list.
void Platform::set_devices(const std::string &json_array) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->devices = json_array;
}
void Platform::set_opengate_reply(const std::string &code, const std::string &msg) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->open_code = code;
  impl_->open_msg = msg;
}
void Platform::set_delay_ms(int ms) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->delay_ms = ms;
}
void Platform::set_garbage(const std::string &body) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->garbage = body;
}
void Platform::set_picture(const std::string &path, const Picture &picture) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->pictures[path] = picture;
}
// Returns before the replies go out, as the work is queued for the loop thread.
void Platform::release_held() {
  impl_->post([i = impl_.get()] {
    std::vector<evhttp_request *> reqs;
    std::map<evhttp_request *, Picture> pics;
    {
      std::lock_guard<std::mutex> g(i->m);
      reqs.swap(i->held);
      // Cleared in the same locked step that takes the list, so a request arriving afterwards is
      // answered at once instead of being held with nobody to release it.
      for (auto &e : i->pictures) e.second.hold = false;
    }
    for (evhttp_request *req : reqs) {
      const evhttp_uri *uri = evhttp_request_get_evhttp_uri(req);
      std::string path = uri && evhttp_uri_get_path(uri) ? evhttp_uri_get_path(uri) : "/";
      Picture pic;
      {
        std::lock_guard<std::mutex> g(i->m);
        // Looked up again, so a set_picture made while the request was held decides the answer.
        // Only status and bytes are used here, not chunk, redirect or delay.
        pic = i->pictures[path];
      }
      Impl::send(req, pic.status, pic.bytes);
    }
  });
}
// Lets a test wait until its picture request has really arrived before it calls release_held().
int Platform::held_count() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return static_cast<int>(impl_->held.size());
}

// Returns a copy, so the caller can go through it while the loop keeps recording.
std::vector<Request> Platform::requests() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->requests;
}
void Platform::clear_requests() {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->requests.clear();
}

namespace {
size_t collect(char *p, size_t size, size_t n, void *u) {
  static_cast<std::string *>(u)->append(p, size * n);
  // libcurl aborts the transfer when the returned count differs from what it handed over.
  return size * n;
}
}  // namespace

// Runs on the caller's thread and blocks until the listener answers or the timeout ends it; the
// event loop is not involved.
PushReply Platform::push(int listener_port, const std::string &path, const std::string &body, const std::string &method,
                         const std::vector<std::string> &headers) const {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  PushReply r;
  CURL *c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(listener_port) + path;
  // The "host!" prefix makes libcurl read the value as an address rather than an interface name.
  // The listener then sees the push coming from the platform's own ip.
  std::string iface = "host!" + impl_->ip;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_INTERFACE, iface.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method != "GET") {
    // libcurl keeps only the pointer, so body has to outlive the transfer. The explicit size lets
    // it contain zero bytes. For GET the body is ignored.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist *h = curl_slist_append(nullptr, "Content-Type: application/json;charset=utf-8");
  for (const std::string &line : headers) h = curl_slist_append(h, line.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  // A push of 1 MiB parsed under the sanitizers on a busy machine takes
  // more than ten seconds.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
  // Keeps libcurl from using signals for its timeouts, which do not mix with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy also overrides proxy settings from the environment, so the push goes straight
  // to the local listener.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // On a failed transfer the status keeps the value PushReply starts with, though the body may
  // already hold part of an answer.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // Freed only now, because the transfer uses the list without copying it.
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return r;
}

}  // namespace jielinksim
