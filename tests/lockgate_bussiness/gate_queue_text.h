// Reading the parking texts the service puts on the broker's queue.
#ifndef GATE_QUEUE_TEXT_H
#define GATE_QUEUE_TEXT_H

#include <string>

#include "json.h"

// The record id inside a queued message, or the text when it holds none.
inline std::string record_id_of(const std::string &message) {
  json_object *msg = json_tokener_parse(message.c_str()), *obj = nullptr;
  std::string id = message;
  if (msg && json_object_object_get_ex(msg, "obj", &obj)) {
    json_object *param = json_tokener_parse(json_object_get_field_string(obj, "param"));
    const char *v = param ? json_object_get_field_string(param, "record_id") : nullptr;
    if (v) id = v;
    json_object_put(param);
  }
  json_object_put(msg);
  return id;
}

#endif
