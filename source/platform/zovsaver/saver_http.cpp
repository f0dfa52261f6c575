// The file-saver client over libcurl: one easy handle per submission, so
// submissions from several threads never share state.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "curl_cloexec.h"
#include "zovos.h"
#include "zovsaver.h"

// "<count> <text>" at error level, at most once a second per call site.
#define SAVER_COUNT_E(fmt, ...)                                                                        \
  do {                                                                                                 \
    static log_count_t *const s_count_site = log_count_site_as(2, __FILE__, __LINE__, LOG_COUNT_LEAD); \
    log_count_from(s_count_site, "", fmt __VA_OPT__(, ) __VA_ARGS__);                                  \
  } while (0)

namespace {

// At most 200 bytes of a text for the log, on one line whatever it holds.
std::string log_head(const char *text) {
  constexpr size_t k_most = 200;
  const size_t len = strlen(text);
  std::string head(text, std::min(len, k_most));
  for (char &c : head)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (len > k_most) head += "... (" + std::to_string(len) + " bytes)";
  return head;
}

constexpr long kConnectSeconds = 10;
constexpr long kTotalSeconds = 30;

std::once_flag g_curl_once;
bool g_curl_ok = false;
std::mutex g_lock;
std::string g_base;  // "http://ip:port/", empty until set

// libcurl's global set-up is not thread-safe and must run once per process.
bool curl_ready() {
  std::call_once(g_curl_once, [] { g_curl_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return g_curl_ok;
}

struct body_reader {
  const char *data;
  size_t left;
};

size_t read_body(char *out, size_t size, size_t nitems, void *user) {
  auto *r = static_cast<body_reader *>(user);
  size_t n = size * nitems;
  if (n > r->left) n = r->left;
  std::memcpy(out, r->data, n);
  r->data += n;
  r->left -= n;
  return n;
}

size_t discard(char *, size_t size, size_t nitems, void *) {
  return size * nitems;
}

}  // namespace

extern "C" ZOVSAVER_API int zovsaver_init(const char *address) {
  if (!address) {
    OS_LOG_E("address == NULL");
    return 0;
  }
  const char *colon = std::strrchr(address, ':');
  if (!colon || colon == address || (size_t)(colon - address) >= INET_ADDRSTRLEN) {
    OS_LOG_E("file-saver address is not ip:port");
    return 0;
  }
  std::string ip(address, (size_t)(colon - address));
  in_addr parsed;
  if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1) {
    OS_LOG_E("file-saver address is not ip:port");
    return 0;
  }
  char *end = nullptr;
  long port = std::strtol(colon + 1, &end, 10);
  if (colon[1] == '\0' || *end != '\0' || port < 1 || port > 65535) {
    OS_LOG_E("file-saver port is not 1..65535");
    return 0;
  }
  if (!curl_ready()) {
    OS_LOG_E("curl_global_init failed");
    return 0;
  }
  std::lock_guard<std::mutex> lk(g_lock);
  g_base = "http://" + ip + ":" + std::to_string(port) + "/";
  return 1;
}

extern "C" ZOVSAVER_API int zovsaver_submit(const char *group, int type, const void *data, int data_len,
                                            const char *key, char *result, int result_size) {
  if (group && *group) {
    OS_LOG_E("group is not empty");
    return -1;
  }
  if (type != ZOVSAVER_TYPE_STORE) {
    OS_LOG_E("type = %d", type);
    return -1;
  }
  if (!data || data_len < 0) {
    OS_LOG_E("data == NULL or data_len < 0");
    return -1;
  }
  // The key becomes a file on the server: a path would reach outside the
  // folder the server stores into.
  if (!key || !os_is_bare_name(key)) {
    SAVER_COUNT_E("key is not a bare name");
    return -1;
  }
  std::string base;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    base = g_base;
  }
  if (base.empty()) {
    OS_LOG_E("zovsaver_init not done");
    return -1;
  }
  CURL *curl = curl_easy_init();
  if (!curl) {
    OS_LOG_E("curl_easy_init() == NULL");
    return -1;
  }
  char *escaped = curl_easy_escape(curl, key, 0);
  if (!escaped) {
    curl_easy_cleanup(curl);
    OS_LOG_E("curl_easy_escape() == NULL");
    return -1;
  }
  std::string url = base + escaped;
  curl_free(escaped);
  body_reader body{static_cast<const char *>(data), (size_t)data_len};
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
  curl_easy_setopt(curl, CURLOPT_READDATA, &body);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, (curl_off_t)data_len);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTotalSeconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, curl_cloexec_socket);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Large pictures would otherwise wait a second for "100 Continue".
  struct curl_slist *headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // A saver that is down or refuses fails every picture while records
  // flow: one counted line a second each, naming the first picture.
  if (rc != CURLE_OK) {
    SAVER_COUNT_E("PUT %s failed: %s", log_head(url.c_str()).c_str(),
                  log_head(error[0] ? error : curl_easy_strerror(rc)).c_str());
    return -1;
  }
  if (status < 200 || status > 299) {
    SAVER_COUNT_E("PUT %s answered %ld", log_head(url.c_str()).c_str(), status);
    return -1;
  }
  if (result && result_size > 0) std::snprintf(result, (size_t)result_size, "%s", url.c_str());
  return 0;
}
