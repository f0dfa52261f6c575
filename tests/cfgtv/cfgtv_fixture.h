// Documents for the tests: built from a JSON text of the parts that differ
// from an empty document, printed back plain so that key order is checked.
#ifndef ZOV_TESTS_CFGTV_FIXTURE_H
#define ZOV_TESTS_CFGTV_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "cfgtv_internal.h"

// tv_members: an object whose members replace the arrays of
// "tv_config.json" of the same name; dec_decoders: "decoder_config.json"
// "decoders".
inline cfg_tv *fixture(const char *tv_members = "{}", const char *dec_decoders = "[]") {
  cfg_tv *tv = cfgtv_create();
  json_object *members = json_tokener_parse(tv_members);
  EXPECT_NE(members, nullptr) << tv_members;
  json_object_object_foreach(members, key, val) {
    json_object_object_add(tv->jso_tv, key, json_object_get(val));
  }
  json_object_put(members);
  json_object *dec = json_tokener_parse(dec_decoders);
  EXPECT_NE(dec, nullptr) << dec_decoders;
  json_object_object_add(tv->jso_dec_file, "decoders", dec);
  json_object *root = tv->jso_file;
  EXPECT_TRUE(cfgtv_attach(tv, root));
  return tv;
}

inline std::string plain(json_object *o) {
  return o ? json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN) : "(null)";
}

inline std::string part(cfg_tv *tv, const char *name) {
  json_object *v = nullptr;
  json_object_object_get_ex(tv->jso_tv, name, &v);
  return plain(v);
}

inline std::string whole(cfg_tv *tv) {
  return plain(tv->jso_file);
}

struct Doc {
  cfg_tv *tv;
  explicit Doc(cfg_tv *t) : tv(t) {}
  ~Doc() { cfgtv_destory(tv); }
  Doc(const Doc &) = delete;
  Doc &operator=(const Doc &) = delete;
  operator cfg_tv *() const { return tv; }
  cfg_tv *operator->() const { return tv; }
};

#endif
