// The HTTP client under every call to the platform and every picture fetch.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>

#include "curl_cloexec.h"
#include "http_server.h"
#include "jielink_internal.h"

namespace {

std::atomic<int> s_connect_ms{10000};
std::atomic<int> s_total_ms{30000};

// A picture is a plain download from a host on the site's network; a peer
// that keeps the record thread waiting holds back every record behind it.
constexpr int PICTURE_CONNECT_MS = 3000;
constexpr int PICTURE_TOTAL_MS = 10000;
constexpr int PICTURE_MAX_REDIRECTS = 5;

// No platform reply or picture comes near this; a peer that sends more is
// cut off instead of filling the memory.
constexpr int32_t MAX_RESPONSE_BYTES = 64 * 1024 * 1024;

const char CONTENT_TYPE[] = "Content-Type:application/json;charset=utf-8";

// Makes room for `need` bytes at buffer->data, doubling up to `most`.
void reserve(lib_curl_data *buffer, size_t need, size_t most) {
  if (need <= static_cast<size_t>(buffer->cap)) return;
  size_t cap = std::max<size_t>({need, 2 * static_cast<size_t>(buffer->cap), 16 * 1024});
  cap = std::min(cap, std::max(need, most));
  char *grown = static_cast<char *>(realloc(buffer->data, cap));
  if (!grown) OS_LOG_F("buffer->data == NULL malloc failed");
  buffer->data = grown;
  buffer->cap = static_cast<int32_t>(cap);
}

// Encodes the whole groups of three among the carried bytes and `chunk`,
// and carries the rest to the next piece.
void append_base64(lib_curl_data *buffer, const unsigned char *p, size_t chunk) {
  reserve(buffer, static_cast<size_t>(buffer->len) + (buffer->carry_len + chunk) / 3 * 4 + 1,
          static_cast<size_t>(jielink_picture_buffer_size(MAX_RESPONSE_BYTES)));
  char *out = buffer->data + buffer->len;
  if (buffer->carry_len > 0) {
    unsigned char group[3];
    memcpy(group, buffer->carry, static_cast<size_t>(buffer->carry_len));
    size_t take = std::min(chunk, static_cast<size_t>(3 - buffer->carry_len));
    memcpy(group + buffer->carry_len, p, take);
    p += take;
    chunk -= take;
    if (buffer->carry_len + take < 3) {
      memcpy(buffer->carry, group, static_cast<size_t>(buffer->carry_len) + take);
      buffer->carry_len += static_cast<int32_t>(take);
      *out = '\0';
      return;
    }
    jielink_base64_quad(group, 3, out);
    out += 4;
    buffer->carry_len = 0;
  }
  for (; chunk >= 3; chunk -= 3, p += 3, out += 4) jielink_base64_quad(p, 3, out);
  memcpy(buffer->carry, p, chunk);
  buffer->carry_len = static_cast<int32_t>(chunk);
  buffer->len = static_cast<int32_t>(out - buffer->data);
  *out = '\0';
}

// The last group of a picture, and its buffer zero-filled after the text
// up to the record's size. The doubling's spare room beyond is left as it
// is: never touched, it takes no memory, and a shrink would copy.
void finish_base64(lib_curl_data *buffer) {
  size_t size = static_cast<size_t>(jielink_picture_buffer_size(buffer->raw_len));
  reserve(buffer, size, size);
  if (buffer->carry_len > 0) {
    jielink_base64_quad(buffer->carry, buffer->carry_len, buffer->data + buffer->len);
    buffer->len += 4;
    buffer->carry_len = 0;
  }
  memset(buffer->data + buffer->len, 0, size - static_cast<size_t>(buffer->len));
}

// Where a transfer's answer goes.
struct Sink {
  lib_curl_data *out;
  CURL *curl;
};

size_t write_callback(char *ptr, size_t size, size_t nmemb, void *userdata) {
  auto *sink = static_cast<Sink *>(userdata);
  lib_curl_data *buffer = sink ? sink->out : nullptr;
  size_t chunk = size * nmemb;
  if (!ptr || !buffer) {
    OS_LOG_E("data == NULL");
    return 0;
  }
  if (chunk == 0) return 0;
  curl_off_t announced = -1;
  if (buffer->base64 && buffer->cap == 0 &&
      curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
      announced <= MAX_RESPONSE_BYTES) {
    // A picture's whole buffer at once: grown piece by piece, its last
    // doubling would hold the old and the new buffer together. A length
    // that lies costs only address room: pages are taken as bytes arrive.
    const size_t whole = static_cast<size_t>(jielink_picture_buffer_size(static_cast<int32_t>(announced)));
    reserve(buffer, whole, whole);
  }
  const int32_t received = buffer->base64 ? buffer->raw_len : buffer->len;
  if (chunk > static_cast<size_t>(MAX_RESPONSE_BYTES - received)) {
    COMM_BURST_E("", "response larger than %d bytes", MAX_RESPONSE_BYTES);
    return 0;  // aborts the transfer
  }
  if (buffer->base64) {
    append_base64(buffer, reinterpret_cast<const unsigned char *>(ptr), chunk);
    buffer->raw_len += static_cast<int32_t>(chunk);
    return chunk;
  }
  size_t total = static_cast<size_t>(buffer->len) + chunk;
  reserve(buffer, total + 1, static_cast<size_t>(MAX_RESPONSE_BYTES) + 1);
  memcpy(buffer->data + buffer->len, ptr, chunk);
  buffer->len = static_cast<int32_t>(total);
  buffer->data[total] = '\0';
  return chunk;
}

// How one transfer goes beyond its URL and body.
struct Transfer {
  long *status = nullptr;  // receives the HTTP status when set
  // Set: redirects are not followed but handed back here (libcurl's
  // absolute form of the Location), and the picture time-outs apply.
  std::string *redirect = nullptr;
  // With redirect: what is left of the picture's one time limit, which
  // every hop of its redirects shares.
  int remaining_ms = 0;
};

// One transfer.
int perform(const char *url, const char *body, int body_len, lib_curl_data *out, int is_post, curl_slist *headers,
            const Transfer &how) {
  if (!url) {
    OS_LOG_E("url == NULL");
    curl_slist_free_all(headers);
    return 0;
  }
  if (!out) {
    OS_LOG_E("lib_curl_data == NULL");
    curl_slist_free_all(headers);
    return 0;
  }
  jielink_curl_global_init();
  char errbuf[CURL_ERROR_SIZE] = {0};
  int ok = 0;
  CURLcode rc;
  curl_slist *list = nullptr;
  CURL *curl = curl_easy_init();
  Sink sink{out, curl};
  if (!curl) {
    OS_LOG_E("Failed to create CURL connection");
    goto done;
  }
  if ((rc = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf)) != CURLE_OK) {
    OS_LOG_E("Failed to set error buffer [%d]", rc);
    goto done;
  }
  if (curl_easy_setopt(curl, CURLOPT_URL, url) != CURLE_OK) {
    OS_LOG_E("Failed to set URL [%s]", errbuf);
    goto done;
  }
  // Only plain and secure HTTP, also behind a redirect: addresses come from
  // the platform's pushes and must not reach files or other protocols.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, curl_cloexec_socket);
  // The platform sits on the site's network; a proxy from the environment
  // would only stand in the way.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  if (is_post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body : "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? body_len : 0));
  } else if (!how.redirect) {
    if (curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) != CURLE_OK) {
      OS_LOG_E("Failed to set redirect option [%s]", errbuf);
      goto done;
    }
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  }
  if (curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback) != CURLE_OK) {
    OS_LOG_E("Failed to set writer [%s]", errbuf);
    goto done;
  }
  if (curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink) != CURLE_OK) {
    OS_LOG_E("Failed to set write data [%s]", errbuf);
    goto done;
  }
  {
    int connect_ms = s_connect_ms.load(), total_ms = s_total_ms.load();
    if (how.redirect) {
      total_ms = std::max(1, how.remaining_ms);
      connect_ms = std::min({connect_ms, PICTURE_CONNECT_MS, total_ms});
    }
    if (curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms)) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total_ms)) != CURLE_OK) {
      OS_LOG_E("Failed to set time out [%s]", errbuf);
      goto done;
    }
  }
  list = curl_slist_append(headers, CONTENT_TYPE);
  if (!list) {
    OS_LOG_E("curl_slist_append failed");
    goto done;
  }
  headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if ((rc = curl_easy_perform(curl)) != CURLE_OK) {
    COMM_BURST_E("", "Failed to get %s [%s]", comm_log_head(url).c_str(), errbuf[0] ? errbuf : curl_easy_strerror(rc));
    goto done;
  }
  {
    long header_size = 0, code = 0;
    if (curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &header_size) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) {
      OS_LOG_E("Failed to get %s [%s]", url, errbuf);
      goto done;
    }
    if (how.status) *how.status = code;
    if (how.redirect) {
      char *location = nullptr;
      how.redirect->clear();
      if (code >= 300 && code <= 399 && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
          location)
        how.redirect->assign(location);
    }
  }
  ok = 1;
done:
  curl_slist_free_all(headers);
  curl_slist_free_all(list);
  if (curl) curl_easy_cleanup(curl);
  if (!ok) jielink_curl_data_free(out);
  return ok;
}

}  // namespace

void jielink_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) OS_LOG_E("curl_global_init failed");
  });
}

void jielink_curl_data_free(lib_curl_data *d) {
  if (!d) return;
  free(d->data);
  d->data = nullptr;
  d->len = 0;
  d->cap = 0;
  d->raw_len = 0;
  d->carry_len = 0;
}

int libcurl_web_service_func(const char *url, const char *body, int body_len, lib_curl_data *out, int is_post,
                             curl_slist *headers) {
  return perform(url, body, body_len, out, is_post, headers, Transfer{});
}

int jielink_sign_head(const char *url, const char *body, int body_len, lib_curl_data *out, int is_post,
                      const jielink_credentials *cred) {
  if (!cred) {
    OS_LOG_E("head_data == NULL");
    return 0;
  }
  static thread_local std::mt19937 gen{std::random_device{}()};
  unsigned random = static_cast<unsigned>(gen() % 32768);
  long long timestamp = static_cast<long long>(time(nullptr));
  char sign_text[1024];
  int n = snprintf(sign_text, sizeof sign_text, "random%utimestamp%lldkey%s", random, timestamp, cred->key);
  char sign[33] = {0};
  bool signed_ok = n > 0 && n < static_cast<int>(sizeof sign_text) &&
                   build_md5(reinterpret_cast<const unsigned char *>(sign_text), static_cast<size_t>(n), sign, 32);
  // The signing text holds the key, so it is wiped and never logged.
  volatile char *wipe = sign_text;
  for (size_t i = 0; i < sizeof sign_text; i++) wipe[i] = 0;
  if (!signed_ok) {
    OS_LOG_E("build_md5 failed");
    return 0;
  }
  char line_app[64], line_v[64], line_random[64], line_ts[64], line_sign[64];
  n = snprintf(line_app, sizeof line_app, "appId:%s", cred->appId);
  if (n < 0 || n >= static_cast<int>(sizeof line_app)) {
    OS_LOG_E("appId too long");
    return 0;
  }
  snprintf(line_v, sizeof line_v, "v:%s", "1.0");
  snprintf(line_random, sizeof line_random, "random:%u", random);
  snprintf(line_ts, sizeof line_ts, "timestamp:%lld", timestamp);
  snprintf(line_sign, sizeof line_sign, "sign:%s", sign);
  curl_slist *headers = nullptr;
  for (const char *line : {line_app, line_v, line_random, line_ts, line_sign}) {
    curl_slist *next = curl_slist_append(headers, line);
    if (!next) {
      OS_LOG_E("curl_slist_append failed");
      curl_slist_free_all(headers);
      return 0;
    }
    headers = next;
  }
  return perform(url, body, body_len, out, is_post, headers, Transfer{});
}

namespace {

// Whether an address of this machine is written as `host`: loopback, the
// wildcard, or an address of one of its interfaces. A host that is not an
// IPv4 address cannot be told apart and counts as this machine.
bool is_this_machine(const char *host) {
  in_addr a{};
  if (inet_pton(AF_INET, host, &a) != 1) return true;
  uint32_t v = ntohl(a.s_addr);
  if ((v >> 24) == 127 || v == 0) return true;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return true;
  bool found = false;
  for (ifaddrs *i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    found = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == a.s_addr;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

int jielink_picture_url_allowed(const char *url, const char *platform_ip) {
  if (!url || !platform_ip || !platform_ip[0]) return 0;
  CURLU *u = curl_url();
  if (!u) return 0;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  int ok = curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
           curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
           curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
           curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
           (strcmp(scheme, "http") == 0 || strcmp(scheme, "https") == 0) && strcmp(host, platform_ip) == 0;
  // A platform on this machine (the sample site puts it there) still never
  // gets a request sent to the service's own HTTP ports: that would be a
  // pushed record calling this service's routes, /restartapp among them.
  if (ok) {
    long n = strtol(port, nullptr, 10);
    if (n > 0 && n <= 65535 && http_server_port_is_served(static_cast<int>(n)) && is_this_machine(host)) {
      COMM_BURST_E("", "picture url names this service's own port %ld", n);
      ok = 0;
    }
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return ok;
}

int jielink_fetch_picture(const char *url, const char *platform_ip, lib_curl_data *out) {
  if (!url) {
    OS_LOG_E("url == NULL");
    return 0;
  }
  // Pictures come from the platform; any other address in a push (another
  // host, or this service's own routes) is never fetched, nor followed to.
  std::string current = url;
  jielink_curl_data_free(out);
  out->base64 = true;
  long status = 0;
  // One time limit for the picture, its redirects included: a platform that
  // answers each hop just in time must not hold the record thread for a
  // multiple of it.
  const int limit_ms = std::min(s_total_ms.load(), PICTURE_TOTAL_MS);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (int hop = 0;; hop++) {
    if (!jielink_picture_url_allowed(current.c_str(), platform_ip)) {
      COMM_BURST_E(platform_ip, "picture url is not on the platform %s: %s", platform_ip ? platform_ip : "",
                   comm_log_head(current.c_str()).c_str());
      return 0;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      COMM_BURST_E(platform_ip, "picture url:%s not fetched within %d ms", comm_log_head(url).c_str(), limit_ms);
      return 0;
    }
    std::string redirect;
    Transfer how;
    how.status = &status;
    how.redirect = &redirect;
    how.remaining_ms = static_cast<int>(left);
    if (!perform(current.c_str(), nullptr, 0, out, 0, nullptr, how)) return 0;
    if (redirect.empty()) break;
    jielink_curl_data_free(out);
    if (hop == PICTURE_MAX_REDIRECTS) {
      COMM_BURST_E(platform_ip, "picture url:%s more than %d redirects", comm_log_head(url).c_str(),
                   PICTURE_MAX_REDIRECTS);
      return 0;
    }
    current = redirect;
  }
  // An error page or an empty answer is no picture.
  if (status < 200 || status > 299 || out->raw_len <= 0) {
    COMM_BURST_E(platform_ip, "picture url:%s status:%ld length:%d", comm_log_head(current.c_str()).c_str(), status,
                 out->raw_len);
    jielink_curl_data_free(out);
    return 0;
  }
  finish_base64(out);
  return 1;
}

extern "C" JIELINK_API void jielink_set_request_timeouts(int connect_ms, int total_ms) {
  if (connect_ms > 0) s_connect_ms.store(connect_ms);
  if (total_ms > 0) s_total_ms.store(total_ms);
}
