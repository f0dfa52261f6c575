// The helpers shared by the door-server plugins: device lists by the DS and
// WG rules, the array bounds, and the shared table operations.
#include "doorserver_common.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json.h"

namespace {

// Both tables are empty because only their addresses count here: the tests compare the func
// pointers of loaded controllers and doors with them.
const controller_func kCtrlTable = {};
const door_func kDoorTable = {};

// Starts from zeroed heap memory, so no controllers are counted and no callback is bound. The
// destructor hands the block to the library's own destroy, with no list, so the tests must not
// free the server or what was added to it.
struct ServerHolder {
  Server *s = static_cast<Server *>(calloc(1, sizeof(Server)));
  ~ServerHolder() { doorserver_server_destroy(nullptr, s); }
};

// controllers as "ctrl_id:door_id/door_no,door_id/door_no;..." for compact
// comparison.
std::string shape(const Server *s) {
  // Separators go in front of an entry, not after it, so a controller without doors still shows as
  // "c:" and a server without controllers as an empty string.
  std::string out;
  for (int i = 0; i < s->controller_num; i++) {
    const Controller *c = s->controllers[i];
    out += std::string(i ? ";" : "") + c->ctrl_id + ":";
    for (int j = 0; j < c->count; j++)
      out += std::string(j ? "," : "") + c->doors[j]->door_id + "/" + std::to_string(c->doors[j]->door_no);
  }
  return out;
}

// Bad entries are dropped one at a time and loading goes on: with c2 lacking its sn, c1 and c3
// still load, in input order. A null, a number or an incomplete object in an array is passed over
// in the same way.
TEST(DoorserverDevlist, RulesPassOverBadEntries) {
  struct Case {
    const char *name;
    // The DS cases need ctrl_id, ip, name, sn and type for a controller, and door_id, name and
    // door_no for a door. The WG case gets by with ctrl_id, and with door_id and door_no.
    int rules;
    const char *text;
    // 1 means a controllers array was found, even if entries in it were dropped. 0 means the text
    // did not parse, or devlist or its controllers array was missing or of the wrong type.
    int result;
    const char *shape;
  } cases[] = {
      {"ds full", DOORSERVER_RULES_DS,
       R"({"devlist":{"server_id":"s","controllers":[
          {"ctrl_id":"c1","ip":"1.2.3.4","name":"n1","sn":"m1","type":3,
           "doors":[{"door_id":"d1","name":"x","door_no":0},{"door_id":"d2","name":"y","door_no":1}]}]}})",
       1, "c1:d1/0,d2/1"},
      {"ds second controller lacks sn", DOORSERVER_RULES_DS,
       R"({"devlist":{"controllers":[
          {"ctrl_id":"c1","ip":"i","name":"n","sn":"m","type":1,"doors":[{"door_id":"d1","name":"x","door_no":0}]},
          {"ctrl_id":"c2","ip":"i","name":"n","type":1,"doors":[{"door_id":"d2","name":"x","door_no":0}]},
          {"ctrl_id":"c3","ip":"i","name":"n","sn":"m","type":1,"doors":[{"door_id":"d3","name":"x","door_no":5}]}]}})",
       1, "c1:d1/0;c3:d3/5"},
      {"ds each required key", DOORSERVER_RULES_DS,
       R"({"devlist":{"controllers":[
          {"ip":"i","name":"n","sn":"m","type":1},
          {"ctrl_id":"a","name":"n","sn":"m","type":1},
          {"ctrl_id":"b","ip":"i","sn":"m","type":1},
          {"ctrl_id":"c","ip":"i","name":"n","sn":"m"},
          null, 5,
          {"ctrl_id":"ok","ip":"i","name":"n","sn":"m","type":1}]}})",
       1, "ok:"},
      {"ds door rules", DOORSERVER_RULES_DS,
       R"({"devlist":{"controllers":[{"ctrl_id":"c","ip":"i","name":"n","sn":"m","type":1,"doors":[
          {"door_id":"d1","door_no":0},{"name":"x","door_no":1},{"door_id":"d3","name":"x"},null,
          {"door_id":"d5","name":"x","door_no":4}]}]}})",
       1, "c:d5/4"},
      {"ds doors not an array", DOORSERVER_RULES_DS,
       R"({"devlist":{"controllers":[{"ctrl_id":"c","ip":"i","name":"n","sn":"m","type":1,"doors":{}}]}})", 1, "c:"},
      {"wg needs only ids", DOORSERVER_RULES_WG,
       R"({"devlist":{"controllers":[{"ctrl_id":"111","doors":[{"door_id":"A1","door_no":0},
          {"door_id":"A2"},{"door_no":2},{"door_id":"A3","door_no":1}]},{"doors":[]},{"ctrl_id":"222"}]},
          "server_id":"s"})",
       1, "111:A1/0,A3/1;222:"},
      {"not json", DOORSERVER_RULES_WG, "{devlist", 0, ""},
      {"no devlist", DOORSERVER_RULES_WG, R"({"controllers":[{"ctrl_id":"c"}]})", 0, ""},
      {"no controllers", DOORSERVER_RULES_WG, R"({"devlist":{}})", 0, ""},
      {"controllers is an object", DOORSERVER_RULES_WG, R"({"devlist":{"controllers":{"ctrl_id":"c"}}})", 0, ""},
  };
  for (const Case &c : cases) {
    // A new server for each case, since loading adds to what is already there and shapes would
    // otherwise run together.
    ServerHolder h;
    EXPECT_EQ(doorserver_load_devlist(h.s, c.text, c.rules, &kCtrlTable, &kDoorTable), c.result) << c.name;
    EXPECT_EQ(shape(h.s), c.shape) << c.name;
  }
  // A null server or null text is refused with 0 before anything is loaded.
  EXPECT_EQ(doorserver_load_devlist(nullptr, "{}", DOORSERVER_RULES_DS, nullptr, nullptr), 0);
  ServerHolder h;
  EXPECT_EQ(doorserver_load_devlist(h.s, nullptr, DOORSERVER_RULES_DS, nullptr, nullptr), 0);
}

TEST(DoorserverDevlist, FieldsTablesAndBackPointers) {
  ServerHolder h;
  const char *text = R"({"devlist":{"controllers":[{"ctrl_id":"c1","ip":"10.0.0.9","name":"北门","sn":"AA-BB",
      "type":12,"doors":[{"door_id":"d1","name":"一号门","door_no":3}]}]}})";
  // ASSERT rather than EXPECT, because the lines below index into the arrays and would read a null
  // pointer after a failed load.
  ASSERT_EQ(doorserver_load_devlist(h.s, text, DOORSERVER_RULES_DS, &kCtrlTable, &kDoorTable), 1);
  ASSERT_EQ(h.s->controller_num, 1);
  Controller *c = h.s->controllers[0];
  EXPECT_STREQ(c->ip, "10.0.0.9");
  EXPECT_STREQ(c->name, "北门");
  EXPECT_STREQ(c->sn, "AA-BB");
  EXPECT_STREQ(c->type, "12") << "a number is taken as its decimal text";
  // Back pointers let code holding only a door reach its controller, and from there the server.
  EXPECT_EQ(c->server, h.s);
  EXPECT_EQ(c->func, &kCtrlTable);
  ASSERT_EQ(c->count, 1);
  EXPECT_STREQ(c->doors[0]->name, "一号门");
  EXPECT_EQ(c->doors[0]->controller, c);
  EXPECT_EQ(c->doors[0]->func, &kDoorTable);

  // WG doors carry their id as name.
  ServerHolder w;
  // Null tables are accepted under either set of rules; func is then simply null, as checked
  // below.
  std::string wg = R"({"devlist":{"controllers":[{"ctrl_id":"c","doors":[{"door_id":"x1","door_no":0}]}]}})";
  ASSERT_EQ(doorserver_load_devlist(w.s, wg.c_str(), DOORSERVER_RULES_WG, nullptr, nullptr), 1);
  Door *d = w.s->controllers[0]->doors[0];
  EXPECT_STREQ(d->door_id, "x1");
  EXPECT_STREQ(d->name, d->door_id);
  EXPECT_EQ(w.s->controllers[0]->func, nullptr);
  EXPECT_EQ(d->func, nullptr);
}

// An id is never cut: cut, two controllers or doors that differ only past
// the field's width would become one, and commands and events meant for one
// would reach the other. Ids that do not fit are passed over.
TEST(DoorserverDevlist, IdsThatDoNotFitArePassedOverNeverCut) {
  auto chinese = [](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += "门";  // three bytes each
    return s;
  };
  struct Case {
    const char *what;
    std::string id;
    // The limit counts bytes, not characters: 59 is the longest id kept, so "aa" and 19 Chinese
    // characters (2 + 57) fit, while 20 characters (60) do not.
    bool kept;
  } cases[] = {
      {"59 bytes", std::string(59, 'a'), true},         {"60 bytes", std::string(59, 'a') + "b", false},
      {"61 bytes", std::string(59, 'a') + "bc", false}, {"59 bytes, Chinese", "aa" + chinese(19), true},
      {"60 bytes, Chinese", chinese(20), false},        {"61 bytes, Chinese", "a" + chinese(20), false},
  };
  for (const Case &c : cases) {
    for (int rules : {DOORSERVER_RULES_DS, DOORSERVER_RULES_WG}) {
      SCOPED_TRACE(std::string(c.what) + (rules == DOORSERVER_RULES_DS ? " DS" : " WG"));
      ServerHolder h;
      // The long id as a controller beside a controller holding its 59-byte
      // prefix, and as a door beside the door of that prefix.
      std::string prefix = c.id.substr(0, 59);
      while (!prefix.empty() && (static_cast<unsigned char>(c.id[prefix.size()]) & 0xC0) == 0x80) prefix.pop_back();
      // The DS rules need these keys; they are given in both runs so that the id's length alone
      // decides what is dropped.
      std::string fields = R"("ip":"i","name":"n","sn":"m","type":1,)";
      std::string text = R"({"devlist":{"controllers":[{"ctrl_id":")" + c.id + "\"," + fields +
                         R"("doors":[{"door_id":"d","name":"x","door_no":1}]},{"ctrl_id":"p",)" + fields +
                         R"("doors":[{"door_id":")" + c.id + R"(","name":"x","door_no":2},{"door_id":")" + prefix +
                         R"(","name":"y","door_no":3}]}]}})";
      ASSERT_EQ(doorserver_load_devlist(h.s, text.c_str(), rules, nullptr, nullptr), 1);
      // A controller whose id is too long goes together with its door d, while p stays and loses
      // only door 2. For 20 Chinese characters the prefix steps back from 59 bytes to 57, a whole
      // 19 characters. For a 59-byte id the prefix is the id itself, so p holds two doors with the
      // same id, and both are kept.
      std::string want = c.kept ? c.id + ":d/1;p:" + c.id + "/2," + prefix + "/3" : "p:" + prefix + "/3";
      EXPECT_EQ(shape(h.s), want);
    }
  }
}

// Ids are not matched against what is already loaded, so a caller wanting a reload rather than an
// addition must start with an empty server.
TEST(DoorserverDevlist, LoadingTwiceAppends) {
  ServerHolder h;
  const char *text = R"({"devlist":{"controllers":[{"ctrl_id":"c","doors":[{"door_id":"d","door_no":0}]}]}})";
  ASSERT_EQ(doorserver_load_devlist(h.s, text, DOORSERVER_RULES_WG, nullptr, nullptr), 1);
  ASSERT_EQ(doorserver_load_devlist(h.s, text, DOORSERVER_RULES_WG, nullptr, nullptr), 1);
  EXPECT_EQ(shape(h.s), "c:d/0;c:d/0");
}

TEST(DoorserverBounds, ArraysHold1024) {
  std::string text = R"({"devlist":{"controllers":[)";
  // Makes 1025 controllers, c0 to c1024, one more than the array holds.
  for (int i = 0; i < 1025; i++) text += std::string(i ? "," : "") + R"({"ctrl_id":"c)" + std::to_string(i) + "\"}";
  text += "]}}";
  ServerHolder h;
  // Running out of room is not a failed load: the result is still 1, and c1024 is left out.
  ASSERT_EQ(doorserver_load_devlist(h.s, text.c_str(), DOORSERVER_RULES_WG, nullptr, nullptr), 1);
  EXPECT_EQ(h.s->controller_num, 1024);
  EXPECT_STREQ(h.s->controllers[1023]->ctrl_id, "c1023");
  EXPECT_EQ(doorserver_add_controller(h.s, "more", "", "", "", "", nullptr), nullptr);

  Controller *c = h.s->controllers[0];
  // c0 was loaded without doors, so exactly 1024 fit. They all share the id "d", which shows that
  // adding does not look for duplicates.
  for (int i = 0; i < 1024; i++) ASSERT_NE(doorserver_add_door(c, "d", "d", "", i, nullptr), nullptr);
  EXPECT_EQ(doorserver_add_door(c, "d", "d", "", 1024, nullptr), nullptr);
  EXPECT_EQ(c->count, 1024);

  struct Case {
    int index;
    bool found;
  } cases[] = {{0, true}, {1023, true}, {1024, false}, {-1, false}, {2000, false}};
  // Valid indexes run from 0 to controller_num - 1; a negative index or one past the end gives
  // null instead of reading outside the array.
  for (const Case &k : cases) EXPECT_EQ(doorserver_get_controller(h.s, k.index) != nullptr, k.found) << k.index;
  EXPECT_EQ(doorserver_get_controller(nullptr, 0), nullptr);
  EXPECT_EQ(doorserver_get_controller_num(h.s), 1024);
  // -1 cannot be a real count, so a null server stands apart from one that was counted.
  EXPECT_EQ(doorserver_get_controller_num(nullptr), -1);
}

// The owner and the id are required, but other texts may be null; a null sn is stored as an empty
// string. Refused calls leave the counts alone, so one controller and no doors remain.
TEST(DoorserverAdd, RefusedWithoutOwnerOrId) {
  ServerHolder h;
  EXPECT_EQ(doorserver_add_controller(nullptr, "c", "", "", "", "", nullptr), nullptr);
  EXPECT_EQ(doorserver_add_controller(h.s, nullptr, "", "", "", "", nullptr), nullptr);
  Controller *c = doorserver_add_controller(h.s, "c", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->sn, "");
  EXPECT_EQ(doorserver_add_door(nullptr, "d", "", "", 0, nullptr), nullptr);
  EXPECT_EQ(doorserver_add_door(c, nullptr, "", "", 0, nullptr), nullptr);
  EXPECT_EQ(h.s->controller_num, 1);
  EXPECT_EQ(c->count, 0);
}

TEST(DoorserverText, CutNeverSplitsACharacter) {
  struct Case {
    const char *src;
    // The size includes the terminating zero. With 5, "ab门" has 4 bytes for text; "ab" takes 2 and
    // the remaining 2 cannot hold the 3-byte character, so it is left out whole. With 6 it fits
    // exactly.
    size_t size;
    const char *want;
  } cases[] = {
      {"abcdef", 4, "abc"}, {"abc", 4, "abc"}, {"ab门", 5, "ab"},  // 门 is 3 bytes
      {"ab门", 6, "ab门"},  {"门门", 5, "门"}, {nullptr, 4, ""},
  };
  for (const Case &c : cases) {
    char buf[16];
    // Filled with a non-zero byte, so the terminator that EXPECT_STREQ relies on can only come
    // from the copy.
    memset(buf, 'Z', sizeof buf);
    doorserver_copy_text(buf, c.size, c.src);
    EXPECT_STREQ(buf, c.want) << (c.src ? c.src : "NULL") << " in " << c.size;
  }
}

// Global because the callback is a plain function pointer and receives nothing but the event.
int g_calls[2];
int cb0(door_server_event *) {
  return ++g_calls[0];
}
int cb1(door_server_event *) {
  return ++g_calls[1];
}

TEST(DoorserverEvents, BindReplacesTheCallback) {
  g_calls[0] = g_calls[1] = 0;  // a run before in this process (the binary repeated) counted its own
  ServerHolder h;
  door_server_event e{};
  // Must come before the first bind, as it checks emitting with no callback.
  EXPECT_EQ(doorserver_emit(h.s, &e), 0) << "nothing bound";
  // A null callback or a null server is refused with 0.
  EXPECT_EQ(doorserver_bind_on_event(h.s, nullptr), 0);
  EXPECT_EQ(doorserver_bind_on_event(nullptr, cb0), 0);
  ASSERT_EQ(doorserver_bind_on_event(h.s, cb0), 1);
  doorserver_emit(h.s, &e);
  ASSERT_EQ(doorserver_bind_on_event(h.s, cb1), 1);
  doorserver_emit(h.s, &e);
  doorserver_emit(h.s, &e);
  // One emit while cb0 was bound and two after cb1 took over give 1 and 2; had both stayed bound,
  // cb0 would have reached 3.
  EXPECT_EQ(g_calls[0], 1);
  EXPECT_EQ(g_calls[1], 2);
}

TEST(DoorserverFree, DestroyFreesEverythingItOwns) {
  // Leaks or double frees show under the sanitizer.
  adt_dlist_t *list = adt_dlist_create(sizeof(Server *));
  ASSERT_NE(list, nullptr);
  // The size passed may exceed sizeof(Server), here by 64 bytes. Creation also enters the server
  // in the list, as the size check below shows.
  Server *s = doorserver_server_create(list, sizeof(Server) + 64, 2, nullptr, 0, "server == NULL");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->type, 2);
  EXPECT_EQ(adt_dlist_size(list), 1);
  Controller *c = doorserver_add_controller(s, "c", "", "", "", "", nullptr);
  Door *d = doorserver_add_door(c, "d", "", "", 0, nullptr);
  // Readers come from malloc because destroying the door frees them. The null sits between two
  // real blocks, so a loop that stopped at it would leak the third.
  d->readers[0] = malloc(16);
  d->readers[1] = nullptr;  // passed over
  d->readers[2] = malloc(8);
  // Set by hand since the slots were filled directly; it counts the null slot too, or readers[2]
  // would be missed.
  d->reader_num = 3;
  // Takes the server out of the list as well as freeing it, but leaves the list itself, which is
  // destroyed last.
  EXPECT_EQ(doorserver_server_destroy(list, s), 1);
  EXPECT_EQ(adt_dlist_size(list), 0);
  EXPECT_EQ(doorserver_server_destroy(list, nullptr), 0);
  EXPECT_EQ(doorserver_controller_destroy(nullptr), 0);
  EXPECT_EQ(doorserver_door_destroy(nullptr), 0);
  EXPECT_EQ(doorserver_resource_release(nullptr), 0);
  adt_dlist_destroy(list);
}

TEST(DoorserverDevlist, BuiltTextReadsBack) {
  json_object *ctrls = nullptr;
  // ctrls is set to the controllers array inside root, so what is added to it shows up in the
  // finished text.
  json_object *root = doorserver_devlist_new("srv", 0, &ctrls);
  ASSERT_NE(root, nullptr);
  json_object *c = json_object_new_object();
  // In json-c, adding to an object or array hands over the reference, so c, doors and d are not
  // released separately.
  json_object_object_add(c, "ctrl_id", json_object_new_string("c1"));
  json_object *doors = json_object_new_array();
  json_object *d = json_object_new_object();
  json_object_object_add(d, "door_id", json_object_new_string("d1"));
  json_object_object_add(d, "door_no", json_object_new_int(2));
  json_object_array_add(doors, d);
  json_object_object_add(c, "doors", doors);
  json_object_array_add(ctrls, c);
  char *text = doorserver_devlist_finish(root);
  ASSERT_NE(text, nullptr);
  // Compares the exact text, so key order and spacing count too.
  EXPECT_STREQ(
      text,
      R"({ "devlist": { "server_id": "srv", "controllers": [ { "ctrl_id": "c1", "doors": [ { "door_id": "d1", "door_no": 2 } ] } ] } })");
  ServerHolder h;
  EXPECT_EQ(doorserver_load_devlist(h.s, text, DOORSERVER_RULES_WG, nullptr, nullptr), 1);
  EXPECT_EQ(shape(h.s), "c1:d1/2");
  // The finished text belongs to the caller and is given back through the library's release
  // function.
  EXPECT_EQ(doorserver_resource_release(text), 1);

  // With 1 as the second argument server_id stands beside devlist, after it, instead of inside it.
  // No controllers are added this time, which leaves an empty array rather than no key.
  root = doorserver_devlist_new("srv", 1, &ctrls);
  text = doorserver_devlist_finish(root);
  EXPECT_STREQ(text, R"({ "devlist": { "controllers": [ ] }, "server_id": "srv" })");
  doorserver_resource_release(text);
}

}  // namespace
