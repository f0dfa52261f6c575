// The HTTP client under every call to the platform and every picture fetch.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "jielink_internal.h"

namespace {

std::atomic<int> s_connect_ms{10000};
std::atomic<int> s_total_ms{30000};

// No platform reply or picture comes near this; a peer that sends more is
// cut off instead of filling the memory.
constexpr int32_t MAX_RESPONSE_BYTES = 64 * 1024 * 1024;

const char CONTENT_TYPE[] = "Content-Type:application/json;charset=utf-8";

size_t write_callback(char *ptr, size_t size, size_t nmemb, void *userdata) {
  auto *buffer = static_cast<lib_curl_data *>(userdata);
  size_t chunk = size * nmemb;
  if (!ptr || !buffer) {
    OS_LOG_E("data == NULL");
    return 0;
  }
  if (chunk == 0) return 0;
  if (chunk > static_cast<size_t>(MAX_RESPONSE_BYTES - buffer->len)) {
    OS_LOG_E("response larger than %d bytes", MAX_RESPONSE_BYTES);
    return 0;  // aborts the transfer
  }
  size_t total = static_cast<size_t>(buffer->len) + chunk;
  char *grown = static_cast<char *>(realloc(buffer->data, total + 1));
  if (!grown) OS_LOG_F("buffer->data == NULL malloc failed");
  buffer->data = grown;
  memcpy(buffer->data + buffer->len, ptr, chunk);
  buffer->len = static_cast<int32_t>(total);
  buffer->data[total] = '\0';
  return chunk;
}

// One transfer; *status receives the HTTP status when it is wanted.
int perform(const char *url, const char *body, int body_len, lib_curl_data *out, int is_post, curl_slist *headers,
            long *status) {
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
  // The platform sits on the site's network; a proxy from the environment
  // would only stand in the way.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  if (is_post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body : "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? body_len : 0));
  } else {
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
  if (curl_easy_setopt(curl, CURLOPT_WRITEDATA, out) != CURLE_OK) {
    OS_LOG_E("Failed to set write data [%s]", errbuf);
    goto done;
  }
  if (curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s_connect_ms.load())) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(s_total_ms.load())) != CURLE_OK) {
    OS_LOG_E("Failed to set time out [%s]", errbuf);
    goto done;
  }
  list = curl_slist_append(headers, CONTENT_TYPE);
  if (!list) {
    OS_LOG_E("curl_slist_append failed");
    goto done;
  }
  headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if ((rc = curl_easy_perform(curl)) != CURLE_OK) {
    OS_LOG_E("Failed to get %s [%s]", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
    goto done;
  }
  {
    long header_size = 0, code = 0;
    if (curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &header_size) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) {
      OS_LOG_E("Failed to get %s [%s]", url, errbuf);
      goto done;
    }
    if (status) *status = code;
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
}

int libcurl_web_service_func(const char *url, const char *body, int body_len, lib_curl_data *out, int is_post,
                             curl_slist *headers) {
  return perform(url, body, body_len, out, is_post, headers, nullptr);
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
  return perform(url, body, body_len, out, is_post, headers, nullptr);
}

int jielink_fetch_picture(const char *url, lib_curl_data *out) {
  if (!url) {
    OS_LOG_E("url == NULL");
    return 0;
  }
  if (strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "https://", 8) != 0) {
    OS_LOG_E("picture url is not http or https: %s", url);
    return 0;
  }
  long status = 0;
  if (!perform(url, nullptr, 0, out, 0, nullptr, &status)) return 0;
  // An error page or an empty answer is no picture.
  if (status < 200 || status > 299 || out->len <= 0) {
    OS_LOG_E("picture url:%s status:%ld length:%d", url, status, out->len);
    jielink_curl_data_free(out);
    return 0;
  }
  return 1;
}

extern "C" JIELINK_API void jielink_set_request_timeouts(int connect_ms, int total_ms) {
  if (connect_ms > 0) s_connect_ms.store(connect_ms);
  if (total_ms > 0) s_total_ms.store(total_ms);
}
