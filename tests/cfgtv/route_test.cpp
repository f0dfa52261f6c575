// The five routing arrays share one behaviour; each is run through it with
// its own record, keys and expected JSON.
#include <string.h>

#include <string>

#include "cfgtv_fixture.h"

namespace {

// Route gives the five record types one common face: the add, delete and list calls, the array
// name, a sample record and its JSON. The typed tests run once per type and reach all of this
// through Route<TypeParam>. Only the specializations have a body, so a type in the list without
// one does not compile. Within a specialization the parts depend on each other: json has to be the
// text of make(0), and long_text has to name a text key that occurs in json.
template <typename T>
struct Route;

// Pastes the names of the library calls together: with camera_to_decoder_in and
// camera_to_decoder_ins, add becomes cfgtv_add_camera_to_decoder_in and get_all becomes
// cfgtv_get_all_camera_to_decoder_ins. The plural is passed separately because only the list call
// uses it.
#define ROUTE_FNS(T, name, plural)                 \
  static int add(cfg_tv *tv, const T *e) {         \
    return cfgtv_add_##name(tv, e);                \
  }                                                \
  static int del(cfg_tv *tv, const T *e) {         \
    return cfgtv_del_##name(tv, e);                \
  }                                                \
  static int get_all(cfg_tv *tv, T *es, int max) { \
    return cfgtv_get_all_##plural(tv, es, max);    \
  }

template <>
struct Route<tv_camera_to_decoder_in> {
  using T = tv_camera_to_decoder_in;
  ROUTE_FNS(T, camera_to_decoder_in, camera_to_decoder_ins)
  static constexpr const char *array = "camera_to_decoder_in";
  // Only the last key varies, so two records from make differ in nothing else and show whether
  // that key takes part in the comparison.
  static T make(int in_num) { return T{"h1", "s1", 2, "d1", in_num}; }
  // The number must stand last and be 0, since the uniqueness test turns the closing ":0}" into
  // ":1}" to get the text of make(1).
  static constexpr const char *json = R"({"host_id":"h1","sup_id":"s1","ch":2,"decoder_id":"d1","in_num":0})";
  // Unreadable because decoder_id is missing. The other specializations each break their entry in
  // a different way.
  static constexpr const char *incomplete = R"({"host_id":"h1","sup_id":"s1","ch":2,"in_num":0})";
  static constexpr const char *long_text = "host_id";
};

template <>
struct Route<tv_camera_to_matrix_in> {
  using T = tv_camera_to_matrix_in;
  ROUTE_FNS(T, camera_to_matrix_in, camera_to_matrix_ins)
  static constexpr const char *array = "camera_to_matrix_in";
  static T make(int in_num) { return T{"h1", "s1", 2, "m1", in_num}; }
  static constexpr const char *json = R"({"host_id":"h1","sup_id":"s1","ch":2,"matrix_id":"m1","in_num":0})";
  // Here every key is present, but ch is the text "2" and not a number.
  static constexpr const char *incomplete = R"({"host_id":"h1","sup_id":"s1","ch":"2","matrix_id":"m1","in_num":0})";
  static constexpr const char *long_text = "matrix_id";
};

template <>
struct Route<tv_decoder_out_to_matrix_in> {
  using T = tv_decoder_out_to_matrix_in;
  ROUTE_FNS(T, decoder_out_to_matrix_in, decoder_out_to_matrix_ins)
  static constexpr const char *array = "decoder_out_to_matrix_in";
  static T make(int in_num) { return T{"d1", 3, "m1", in_num}; }
  static constexpr const char *json = R"({"decoder_id":"d1","out_num":3,"matrix_id":"m1","in_num":0})";
  // The last key, in_num, is missing.
  static constexpr const char *incomplete = R"({"decoder_id":"d1","out_num":3,"matrix_id":"m1"})";
  static constexpr const char *long_text = "decoder_id";
};

template <>
struct Route<tv_matrix_out_to_camera> {
  using T = tv_matrix_out_to_camera;
  ROUTE_FNS(T, matrix_out_to_camera, matrix_out_to_cameras)
  // The last key varies here: the camera channel.
  static T make(int ch) { return T{"m1", 3, "h1", "s1", ch}; }
  static constexpr const char *array = "matrix_out_to_camera";
  static constexpr const char *json = R"({"matrix_id":"m1","out_num":3,"host_id":"h1","sup_id":"s1","ch":0})";
  // An array element that is null instead of an object.
  static constexpr const char *incomplete = R"(null)";
  static constexpr const char *long_text = "sup_id";
};

template <>
struct Route<tv_matrix_out_to_decoder_in> {
  using T = tv_matrix_out_to_decoder_in;
  ROUTE_FNS(T, matrix_out_to_decoder_in, matrix_out_to_decoder_ins)
  static constexpr const char *array = "matrix_out_to_decoder_in";
  static T make(int in_num) { return T{"m1", 3, "d1", in_num}; }
  static constexpr const char *json = R"({"matrix_id":"m1","out_num":3,"decoder_id":"d1","in_num":0})";
  // out_num is 3.0, and a number with a fraction part is not accepted as an integer, even when its
  // value is whole.
  static constexpr const char *incomplete = R"({"matrix_id":"m1","out_num":3.0,"decoder_id":"d1","in_num":0})";
  static constexpr const char *long_text = "decoder_id";
};

template <typename T>
class RouteTest : public ::testing::Test {};

using RouteTypes = ::testing::Types<tv_camera_to_decoder_in, tv_camera_to_matrix_in, tv_decoder_out_to_matrix_in,
                                    tv_matrix_out_to_camera, tv_matrix_out_to_decoder_in>;
TYPED_TEST_SUITE(RouteTest, RouteTypes);

TYPED_TEST(RouteTest, EntriesAreUniqueInAllTheirKeys) {
  using R = Route<TypeParam>;
  Doc tv(cfgtv_create());
  TypeParam a = R::make(0), b = R::make(1);
  EXPECT_EQ(R::add(tv, &a), 1);
  EXPECT_EQ(R::add(tv, &a), 0) << "already there";
  EXPECT_EQ(R::add(tv, &b), 1) << "differs in the last key only";
  std::string b_json = R::json;
  // rfind takes the last match, so an earlier zero would not be changed by mistake.
  b_json.replace(b_json.rfind(":0}"), 3, ":1}");
  EXPECT_EQ(part(tv, R::array), std::string("[") + R::json + "," + b_json + "]");

  TypeParam got[2];
  memset(got, 0, sizeof got);
  EXPECT_EQ(R::get_all(tv, got, 1), -1);
  EXPECT_EQ(R::get_all(tv, got, 2), 2);
  // This compares all bytes of the record, including those behind the NUL of each text. They are
  // zero in b because its initializer fills the rest of the arrays, and zero in got because of the
  // memset.
  EXPECT_EQ(memcmp(&got[1], &b, sizeof b), 0);

  EXPECT_EQ(R::del(tv, &a), 1);
  EXPECT_EQ(R::del(tv, &a), 0);
  EXPECT_EQ(part(tv, R::array), "[" + b_json + "]");
  EXPECT_EQ(R::add(tv, nullptr), 0);
  EXPECT_EQ(R::del(tv, nullptr), 0);
  EXPECT_EQ(R::get_all(tv, nullptr, 2), -1);
}

TYPED_TEST(RouteTest, AnUnreadableEntryRefusesEveryOperationUnchanged) {
  using R = Route<TypeParam>;
  // The unreadable entry comes first and the good one second, so a search has to pass the bad one
  // before it reaches a match.
  std::string doc = std::string(R"({")") + R::array + R"(":[)" + R::incomplete + "," + R::json + "]}";
  Doc tv(fixture(doc.c_str()));
  std::string before = whole(tv);
  // b is not in the list, so its add cannot fail as a duplicate; a is there, so its delete would
  // have found a target. Both refusals therefore come from the unreadable entry.
  TypeParam a = R::make(0), b = R::make(5);
  EXPECT_EQ(R::add(tv, &b), 0) << doc;
  EXPECT_EQ(R::del(tv, &a), 0) << doc;
  TypeParam got[2];
  EXPECT_EQ(R::get_all(tv, got, 2), -1) << doc;
  EXPECT_EQ(whole(tv), before);
}

TYPED_TEST(RouteTest, TextsLongerThanTheirFieldsAreRefused) {
  using R = Route<TypeParam>;
  std::string entry = R::json;
  std::string key = std::string("\"") + R::long_text + "\":\"";
  // key ends with the opening quote of the value, so the filler goes in front of the value's first
  // character.
  size_t at = entry.find(key) + key.size();
  entry.insert(at, std::string(59, 'x'));  // with the 2 characters already there: 61
  std::string doc = std::string(R"({")") + R::array + R"(":[)" + entry + "]}";
  Doc tv(fixture(doc.c_str()));
  TypeParam got[1];
  // The pattern makes any written byte visible: an entry copied field by field until the long text
  // would differ from before.
  memset(got, 0x5a, sizeof got);
  TypeParam before = got[0];
  EXPECT_EQ(R::get_all(tv, got, 1), -1) << doc;
  EXPECT_EQ(memcmp(&got[0], &before, sizeof before), 0) << "a refused entry is not half copied";

  TypeParam unterminated = R::make(0);
  char *text = reinterpret_cast<char *>(&unterminated);  // every record begins with a 60-byte text
  memset(text, 'x', 60);
  Doc empty(cfgtv_create());
  EXPECT_EQ(R::add(empty, &unterminated), 0);
  // The record is checked before an entry is put into the array, so a refused add leaves nothing
  // behind.
  EXPECT_EQ(part(empty, R::array), "[]");
}

}  // namespace
