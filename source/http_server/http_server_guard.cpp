// Who may call: nothing authenticates the routes, so a request that a web
// page may have made is refused before any handler runs. Any site a browser
// on the network visits could otherwise open doors, rewrite the
// configuration and restart the service, or read its state through a name
// it rebinds to the service's address.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/util.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "http_server_internal.h"
#include "zovos.h"

namespace {

std::mutex s_names_lock;
// Lower case, without a trailing dot. Never destroyed: loops may still run
// while the process exits.
auto &s_names = *new std::shared_ptr<const std::vector<std::string>>;

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool is_port(std::string_view v) {
  return v.size() <= 5 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string_view v) {
  std::string s(v);
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_listed(const std::string &name) {
  std::shared_ptr<const std::vector<std::string>> names;
  {
    std::lock_guard lock(s_names_lock);
    names = s_names;
  }
  return names != nullptr && std::find(names->begin(), names->end(), name) != names->end();
}

// A host as a request names it (Host, or the authority of an absolute
// target): an IP address, localhost, or a name of the setting, each with or
// without a port. A page that rebinds its own name to the service's
// address still sends its own name; a browser always writes an address as
// the address itself.
bool host_allowed(std::string_view v) {
  v = trimmed(v);
  if (v.empty()) return true;  // no authority: HTTP/1.0 clients, raw tools
  if (v.front() == '[') {
    size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return false;
    std::string addr(v.substr(1, close - 1));
    addr = addr.substr(0, addr.find('%'));  // a zone, as curl may send it
    struct in6_addr a6;
    return inet_pton(AF_INET6, addr.c_str(), &a6) == 1;
  }
  size_t colon = v.rfind(':');
  if (colon != std::string_view::npos) {
    if (!is_port(v.substr(colon + 1))) return false;
    v = v.substr(0, colon);
  }
  if (!v.empty() && v.back() == '.') v.remove_suffix(1);
  if (v.empty()) return false;
  std::string host = lower(v);
  struct in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return true;
  return host == "localhost" || is_listed(host);
}

// The host a refusal's log line names: printable and short, since it comes
// from outside.
std::string shown(const char *text) {
  std::string s;
  for (const char *p = text; *p != '\0' && s.size() < 80; p++) s += (*p >= 0x20 && *p < 0x7f) ? *p : '?';
  return s;
}

void reply_refused(struct evhttp_request *req) {
  static const char body[] = "{\"ret\":-1, \"content\":{}}";
  if (!http_reply_now(req, 200, "ok", body, sizeof(body) - 1)) evhttp_send_error(req, HTTP_SERVUNAVAIL, nullptr);
}

// A browser names the page it sends a request for (Origin), or says whether
// a page sent it at all (Sec-Fetch-Site; "none" is the user's own typing).
// The platform, curl and scripts send neither.
bool sent_for_a_page(struct evkeyvalq *headers) {
  for (struct evkeyval *h = headers->tqh_first; h != nullptr; h = h->next.tqe_next) {
    if (evutil_ascii_strcasecmp(h->key, "Origin") == 0) return true;
    if (evutil_ascii_strcasecmp(h->key, "Sec-Fetch-Site") == 0 && evutil_ascii_strcasecmp(h->value, "none") != 0)
      return true;
  }
  return false;
}

// The first host the request names that the service does not answer to,
// or null.
const char *foreign_host(struct evhttp_request *req, struct evkeyvalq *headers) {
  const struct evhttp_uri *uri = evhttp_request_get_evhttp_uri(req);
  const char *target = uri != nullptr ? evhttp_uri_get_host(uri) : nullptr;
  if (target != nullptr && !host_allowed(target)) return target;
  for (struct evkeyval *h = headers->tqh_first; h != nullptr; h = h->next.tqe_next) {
    if (evutil_ascii_strcasecmp(h->key, "Host") == 0 && !host_allowed(h->value)) return h->value;
  }
  return nullptr;
}

// Every browser sends "Mozilla/<version> (<platform>) ...", and a page
// cannot change it; curl, Python, Java, Go and .NET send other names or
// none. Qt's QNetworkAccessManager sends the bare "Mozilla/5.0" unless told
// otherwise, so only the browsers' form with its comment counts.
bool sent_by_a_browser(struct evkeyvalq *headers) {
  for (struct evkeyval *h = headers->tqh_first; h != nullptr; h = h->next.tqe_next) {
    if (evutil_ascii_strcasecmp(h->key, "User-Agent") != 0) continue;
    if (strncmp(h->value, "Mozilla/", 8) == 0 && strchr(h->value + 8, ' ') != nullptr) return true;
  }
  return false;
}

}  // namespace

bool http_guard_refuses(struct evhttp_request *req) {
  struct evkeyvalq *headers = evhttp_request_get_input_headers(req);
  if (sent_for_a_page(headers)) {
    // A page can send requests as fast as a loop takes them.
    HTTP_BURST_LOG("requests a browser sent for a web page refused (Origin or Sec-Fetch-Site)");
    reply_refused(req);
    return true;
  }
  if (const char *host = foreign_host(req, headers)) {
    HTTP_BURST_LOG(
        "requests naming a host the service does not answer to refused (Host: %s, the first of them; "
        "other_config.json http_server.host_names lists further names)",
        shown(host).c_str());
    reply_refused(req);
    return true;
  }
  return false;
}

bool http_guard_refuses_on_route(struct evhttp_request *req, const http_route &route) {
  if (!route.refuse_browsers || !sent_by_a_browser(evhttp_request_get_input_headers(req))) return false;
  // An image, a frame or a link on any page is such a request: a GET with no
  // Origin, and with no Sec-Fetch-Site to a plain-HTTP address.
  HTTP_BURST_LOG("requests a browser sent refused on a route that acts on any request (User-Agent: Mozilla/...)");
  reply_refused(req);
  return true;
}

extern "C" int http_server_set_host_names(const char *const *names, int count) {
  if (count < 0 || (count > 0 && names == nullptr)) {
    OS_LOG_E("names == NULL || count < 0");
    return 0;
  }
  std::shared_ptr<std::vector<std::string>> list;
  try {
    list = std::make_shared<std::vector<std::string>>();
  } catch (...) {
    OS_LOG_E("host names not kept");
    return 0;
  }
  for (int i = 0; i < count; i++) {
    std::string_view name = names[i] != nullptr ? names[i] : "";
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    bool ok = !name.empty() && name.size() <= 253 && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
             c == '_';
    });
    if (!ok) {
      // One mistyped entry (a port, a URL) must not cost the others: the
      // clients that use them would all be refused.
      OS_LOG_E("host name %d (%s) is not a bare host name, skipped", i,
               names[i] != nullptr ? shown(names[i]).c_str() : "null");
      continue;
    }
    try {
      list->push_back(lower(name));
    } catch (...) {
      OS_LOG_E("host names not kept");
      return 0;
    }
  }
  std::lock_guard lock(s_names_lock);
  s_names = std::move(list);
  return 1;
}
