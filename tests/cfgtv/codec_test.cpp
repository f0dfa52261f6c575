// Lookups and readers of the document's elements over hostile elements:
// missing and wrongly typed keys, texts longer than their record fields.
#include <string.h>

#include "cfgtv_fixture.h"

namespace {

// Owns one parsed text and releases it at the end of the scope. Elements taken out with
// json_object_array_get_idx are borrowed from it and must not be used after that.
struct Json {
  json_object *o;
  explicit Json(const char *text) : o(json_tokener_parse(text)) { EXPECT_NE(o, nullptr) << text; }
  ~Json() { json_object_put(o); }
};

TEST(CodecTest, LookupsSkipElementsThatLackOrMistypeTheKey) {
  Json outs(R"([{"ch":1},null,{"ch":"0"},{"x":0},{"ch":0},{"ch":0}])");
  int idx = -1;
  // The first match wins: element 0 has another ch, 1 is null, 2 holds a text, 3 lacks the key,
  // and 4 and 5 both match, so the index is 4.
  EXPECT_EQ(json_find_tv_tv_out(outs.o, 0, &idx), json_object_array_get_idx(outs.o, 4));
  EXPECT_EQ(idx, 4);
  EXPECT_EQ(json_find_tv_tv_out(outs.o, -10, &idx), nullptr) << "the missing marker never matches";
  EXPECT_EQ(json_find_tv_tv_out(nullptr, 0, &idx), nullptr);
  // A match exists, but without a place to store its index the lookup gives nullptr.
  EXPECT_EQ(json_find_tv_tv_out(outs.o, 0, nullptr), nullptr);

  // The third id contains a NUL character. Compared as a C string it would equal "m1", and the
  // lookup would stop at index 2 instead of 3.
  Json ms(R"([{"id":5},{"ip":"a"},{"id":"m1\u0000x"},{"id":"m1"},{"id":"m1"}])");
  EXPECT_EQ(json_find_tv_matrix(ms.o, "m1", &idx), json_object_array_get_idx(ms.o, 3));
  EXPECT_EQ(idx, 3);
  EXPECT_EQ(json_find_tv_matrix(ms.o, "5", &idx), nullptr) << "a number is not the text of an id";
  EXPECT_EQ(json_find_tv_matrix(ms.o, nullptr, &idx), nullptr);

  Json times(R"([{"start":"08:00:00"},{"start":"08:00:00","end":"09:00:00"}])");
  // Both start and end must match: the first element has the right start but no end, so the second
  // is found.
  tv_switch_time tm{"08:00:00", "09:00:00"};
  EXPECT_EQ(json_find_tv_switch_time(times.o, &tm, &idx), json_object_array_get_idx(times.o, 1));
}

TEST(CodecTest, ReadersRefuseWithoutTouchingTheRecord) {
  struct Case {
    const char *element;
    bool ok;
  } cases[] = {
      {R"({"id":"m1","ip":"10.0.0.1","port":70001,"local_port":2})", true},
      {R"({"id":"m1","ip":"10.0.0.1","port":-10,"local_port":2})", false},
      {R"({"id":"m1","ip":"10.0.0.1","port":"1","local_port":2})", false},
      {R"({"id":"m1","ip":"10.0.0.1","port":1.5,"local_port":2})", false},
      {R"({"id":"m1","ip":"10.0.0.1","port":4294967297,"local_port":2})", false},
      {R"({"id":"m1","ip":"10.0.0.1","port":1})", false},
      {R"({"id":null,"ip":"10.0.0.1","port":1,"local_port":2})", false},
      {R"({"id":["m1"],"ip":"10.0.0.1","port":1,"local_port":2})", false},
      {R"({"id":"m1","ip":"255.255.255.2550","port":1,"local_port":2})", false},
      {R"({"id":"123456789012345678901234567890123456789012345678901234567890","ip":"a","port":1,"local_port":2})",
       false},
      {R"({"id":"12345678901234567890123456789012345678901234567890123456789","ip":"a","port":1,"local_port":2})",
       true},
      {R"({"id":"m1\u0000x","ip":"10.0.0.1","port":1,"local_port":2})", false},
      {"[]", false},
  };
  // 4294967297 is 2^32 + 1 and would turn into 1 if cut to 32 bits, so it is refused, while 70001
  // fits in 32 bits and is accepted. An id of 59 characters is taken and one of 60 is not.
  for (const Case &c : cases) {
    Json el(c.element);
    tv_matrix m;
    // A pattern rather than zeros, so that memcmp also catches a reader that clears the record, or
    // one that stores the id before it finds a bad port.
    memset(&m, 0x5a, sizeof m);
    tv_matrix before = m;
    EXPECT_EQ(json_parse_tv_matrix(el.o, &m), c.ok ? 1 : 0) << c.element;
    if (!c.ok) {
      EXPECT_EQ(memcmp(&m, &before, sizeof m), 0) << c.element;
    }
  }
  Json el(R"({"id":"m1","ip":"10.0.0.1","port":70001,"local_port":2})");
  tv_matrix m{};
  ASSERT_EQ(json_parse_tv_matrix(el.o, &m), 1);
  // 70001 - 65536 leaves 4465.
  EXPECT_EQ(m.port, 70001 & 0xffff) << "numbers are cut to 16 bits";
}

// The refused start "08:00:000" has nine characters against the eight of a normal time, and the
// refused sup_id has 61.
TEST(CodecTest, TimeAndCameraReadersHoldTheirFieldLimits) {
  struct Case {
    const char *element;
    bool time_ok;
  } times[] = {
      {R"({"start":"08:00:00","end":"23:59:59"})", true},
      {R"({"start":"08:00:000","end":"23:59:59"})", false},
      {R"({"start":"08:00:00"})", false},
      {R"({"start":8,"end":"23:59:59"})", false},
  };
  for (const Case &c : times) {
    Json el(c.element);
    tv_switch_time tm{};
    EXPECT_EQ(json_parse_tv_switch_time(el.o, &tm), c.time_ok ? 1 : 0) << c.element;
  }
  struct CamCase {
    const char *element;
    bool ok;
  } cams[] = {
      {R"({"host_id":"h","sup_id":"s","ch":0,"data_type":1,"time":10})", true},
      {R"({"host_id":"h","sup_id":"s","ch":-10,"data_type":1,"time":10})", false},
      {R"({"host_id":"h","sup_id":"s","ch":0,"data_type":1})", false},
      {R"({"host_id":"h","sup_id":"s","ch":true,"data_type":1,"time":10})", false},
      {R"({"host_id":"h","sup_id":"1234567890123456789012345678901234567890123456789012345678901","ch":0,)"
       R"("data_type":1,"time":10})",
       false},
  };
  for (const CamCase &c : cams) {
    Json el(c.element);
    tv_switch_camera cam{};
    EXPECT_EQ(json_parse_tv_switch_camera(el.o, &cam), c.ok ? 1 : 0) << c.element;
  }
}

TEST(CodecTest, BuildersWriteKeysInTheirOrderAndPortsUnsigned) {
  tv_matrix m{"m1", "10.0.0.1", 65535, 1};
  Json dummy("{}");
  json_object *o = json_create_tv_matrix(&m);
  EXPECT_EQ(plain(o), R"({"id":"m1","ip":"10.0.0.1","port":65535,"local_port":1})");
  json_object_put(o);
  // The address and the final 3 do not appear in the output, while max_client_num 1024 and the
  // empty out array are supplied by the builder, not by this record.
  tv_decoder d{"d1", "10.0.0.2", 9000, 3};
  o = json_create_tv_dec_decoder(&d);
  EXPECT_EQ(plain(o), R"({"id":"d1","port":9000,"max_client_num":1024,"out":[]})");
  json_object_put(o);
  tv_matrix_out_to_camera e{"m1", 2, "h", "s", 7};
  o = json_create_tv_matrix_out_to_camera(&e);
  EXPECT_EQ(plain(o), R"({"matrix_id":"m1","out_num":2,"host_id":"h","sup_id":"s","ch":7})");
  json_object_put(o);
  // The builders answer a NULL record with NULL, not with an empty object.
  EXPECT_EQ(json_create_tv_matrix(nullptr), nullptr);
  EXPECT_EQ(json_create_tv_switch_template(nullptr), nullptr);
}

}  // namespace
