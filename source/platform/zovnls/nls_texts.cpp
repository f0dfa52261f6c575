// The loaded texts of one language, replaced as a whole on each load so that
// a reader never sees a half-loaded table.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "json.h"
#include "zovnls.h"
#include "zovos.h"

namespace {

using text_table = std::map<std::string, std::string>;

struct nls_state {
  std::mutex lock;
  std::shared_ptr<const text_table> texts = std::make_shared<text_table>();
  std::string lang;
};

nls_state &state() {
  static nls_state *s = new nls_state;  // threads may still ask for texts during exit
  return *s;
}

// Cuts a UTF-8 text to at most `limit` bytes without splitting a character.
size_t fit_utf8(const char *text, size_t len, size_t limit) {
  if (len <= limit) return len;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

extern "C" {

ZOV_NLS_API int nls_startup(void) {
  state();
  return 1;
}

ZOV_NLS_API int nls_load_lang(const char *path, const char *lang) {
  if (!path || !*path) {
    OS_LOG_I("path == NULL");
    return 0;
  }
  json_object *jso = json_object_from_file_ex(path);
  if (!jso || !json_object_is_type(jso, json_type_object)) {
    OS_LOG_I("!json_object_from_file_ex(%s)", path);
    if (jso) json_object_put(jso);
    return 0;
  }
  auto texts = std::make_shared<text_table>();
  json_object_object_foreach(jso, key, val) {
    if (json_object_is_type(val, json_type_string)) (*texts)[key] = json_object_get_string(val);
  }
  json_object_put(jso);
  nls_state &s = state();
  std::lock_guard<std::mutex> l(s.lock);
  s.texts = std::move(texts);
  s.lang = lang ? lang : "";
  return 1;
}

ZOV_NLS_API int nls_get_local_value_def(const char *key, const char *def, char *buf, int size) {
  if (!buf || size < 1) return -1;
  std::shared_ptr<const text_table> texts;
  {
    nls_state &s = state();
    std::lock_guard<std::mutex> l(s.lock);
    texts = s.texts;
  }
  const char *text = def ? def : "";
  size_t len = strlen(text);
  if (key) {
    auto it = texts->find(key);
    if (it != texts->end()) {
      text = it->second.c_str();
      len = it->second.size();
    }
  }
  len = fit_utf8(text, len, static_cast<size_t>(size - 1));
  memcpy(buf, text, len);
  buf[len] = '\0';
  return static_cast<int>(len);
}

}  // extern "C"
