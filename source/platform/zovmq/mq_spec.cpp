// The queue spec text: {"exchange_name":"...","routing_key":"..."}.
#include <json-c/json.h>

#include "mq_internal.h"
#include "zovos.h"

namespace zovmq {
namespace {

// AMQP short strings carry at most 255 bytes.
constexpr size_t kMaxName = 255;

bool read_name(json_object *root, const char *field, std::string *out) {
  json_object *v = nullptr;
  if (!json_object_object_get_ex(root, field, &v) || !json_object_is_type(v, json_type_string)) {
    OS_LOG_E("queue spec without %s", field);
    return false;
  }
  out->assign(json_object_get_string(v), (size_t)json_object_get_string_len(v));
  if (out->size() > kMaxName || out->find('\0') != std::string::npos) {
    OS_LOG_E("queue spec %s is not a usable name", field);
    return false;
  }
  return true;
}

}  // namespace

bool spec_parse(const char *spec, bool consumer, target *out) {
  if (!spec) {
    OS_LOG_E("spec == NULL");
    return false;
  }
  json_object *root = json_tokener_parse(spec);
  if (!root || !json_object_is_type(root, json_type_object)) {
    OS_LOG_E("queue spec is not a JSON object");
    json_object_put(root);
    return false;
  }
  bool ok = read_name(root, "exchange_name", &out->exchange) && read_name(root, "routing_key", &out->key);
  json_object_put(root);
  if (!ok) return false;
  // The routing key names the queue wherever one is declared; an empty name
  // would make the broker invent one that nobody else can find.
  if (out->key.empty() && (consumer || out->exchange.empty())) {
    OS_LOG_E("queue spec with an empty routing_key");
    return false;
  }
  return true;
}

}  // namespace zovmq
