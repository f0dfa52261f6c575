#include "plugin_libs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "zovos.h"

namespace fs = std::filesystem;

namespace {

std::string service_dir() {
  char dir[4096];
  os_module_dir(reinterpret_cast<const void *>(&os_startup), dir, sizeof dir);
  return dir;
}

const char *made_by(void *obj) {
  return static_cast<const char *>(obj);
}

int fixture_count(const char *lib_name, const char *fn) {
  void *lib = os_lib_load(service_dir().c_str(), lib_name);
  auto f = reinterpret_cast<int (*)(void)>(os_lib_symbol(lib, fn));
  int n = f ? f() : -1;
  os_lib_unload(lib);
  return n;
}

// A module folder of its own: libs_config.json beside links to the fixture
// plugins, so that tests running in parallel never share a file.
class LibsConfig {
 public:
  explicit LibsConfig(const std::string &json) {
    static int seq = 0;
    dir_ = (fs::temp_directory_path() / ("plugin-libs-" + std::to_string(getpid()) + "-" + std::to_string(seq++)))
               .string() +
           "/";
    fs::create_directories(dir_);
    for (auto &e : fs::directory_iterator(service_dir())) {
      std::string name = e.path().filename().string();
      if (name.rfind("libfixplug_", 0) == 0) fs::create_symlink(e.path(), fs::path(dir_) / name);
    }
    std::ofstream(fs::path(dir_) / "libs_config.json") << json;
  }
  ~LibsConfig() { fs::remove_all(dir_); }
  const char *dir() const { return dir_.c_str(); }

 private:
  std::string dir_;
};

}  // namespace

TEST(PluginLibs, DoorFirstEntryOfATypeWins) {
  plugin_lib_t table[MAX_LIB_NUM] = {};
  LibsConfig cfg(R"({"door_libs":[{"type":0,"name":"fixplug_ok.dll"},{"type":0,"name":"fixplug_ok2"},
                      {"type":1,"name":"libfixplug_ok2.so"},{"type":50,"name":"fixplug_ok"},{"type":-1,"name":"fixplug_ok"},
                      "not an object",{"type":2},{"type":3,"name":"../fixplug_ok"},{"type":4,"name":"no_such_lib"}]})");
  ASSERT_EQ(plugin_libs_add_all(table, PLUGIN_KIND_DOOR, cfg.dir()), 1);
  EXPECT_STREQ(made_by(plugin_libs_create(table, PLUGIN_KIND_DOOR, 0)), "fixplug_ok");
  EXPECT_STREQ(made_by(plugin_libs_create(table, PLUGIN_KIND_DOOR, 1)), "fixplug_ok2");
  for (int t : {2, 3, 4, 49}) EXPECT_EQ(plugin_libs_create(table, PLUGIN_KIND_DOOR, t), nullptr) << t;
  for (int t : {-1, 50}) EXPECT_EQ(plugin_libs_create(table, PLUGIN_KIND_DOOR, t), nullptr) << t;
  EXPECT_EQ(table[0].uninit_func, nullptr);  // the door module does not look it up
  // A slot is called only as the kind it was loaded as.
  for (plugin_kind_t k : {PLUGIN_KIND_ALARM, PLUGIN_KIND_LOCKGATE}) EXPECT_EQ(plugin_libs_create(table, k, 0), nullptr);
}

TEST(PluginLibs, LockgateLaterEntryOfATypeWins) {
  plugin_lib_t table[MAX_LIB_NUM] = {};
  LibsConfig cfg(R"({"lockgate_libs":[{"type":5,"name":"fixplug_gate"},{"type":5,"name":"fixplug_gate2"},
                      {"type":6,"name":"fixplug_ok"},{"name":"fixplug_gate"}]})");
  ASSERT_EQ(plugin_libs_add_all(table, PLUGIN_KIND_LOCKGATE, cfg.dir()), 1);
  EXPECT_STREQ(made_by(plugin_libs_create(table, PLUGIN_KIND_LOCKGATE, 5)), "fixplug_gate2");
  EXPECT_EQ(plugin_libs_create(table, PLUGIN_KIND_LOCKGATE, 6), nullptr);  // not a lockgate plugin
}

TEST(PluginLibs, FailedInitialiserLeavesSlotFreeForALaterEntry) {
  plugin_lib_t table[MAX_LIB_NUM] = {};
  LibsConfig cfg(R"({"alarm_libs":[{"type":7,"name":"fixplug_initfail"},{"type":7,"name":"fixplug_noinit"},
                      {"type":7,"name":"fixplug_nouninit"},{"type":8,"name":"fixplug_alarm"}]})");
  ASSERT_EQ(plugin_libs_add_all(table, PLUGIN_KIND_ALARM, cfg.dir()), 1);
  EXPECT_STREQ(made_by(plugin_libs_create(table, PLUGIN_KIND_ALARM, 7)), "fixplug_nouninit");
  EXPECT_EQ(table[7].uninit_func, nullptr);
  ASSERT_NE(table[8].uninit_func, nullptr);
  int before = fixture_count("fixplug_alarm", "fixture_uninit_calls");
  EXPECT_EQ(plugin_libs_uninit(table), 1);  // the plugin without uninit_lib is skipped
  EXPECT_EQ(fixture_count("fixplug_alarm", "fixture_uninit_calls"), before + 1);
  EXPECT_NE(table[8].lib, nullptr);  // libraries stay loaded
}

// A later entry of a type that fails (its initialiser refuses, its entry
// points are missing, or it is not there) leaves the working library in
// place; on a free type it leaves the slot free.
TEST(PluginLibs, LockgateFailedLaterEntryKeepsTheWorkingLibrary) {
  plugin_lib_t table[MAX_LIB_NUM] = {};
  LibsConfig cfg(R"({"lockgate_libs":[{"type":9,"name":"fixplug_gate"},{"type":9,"name":"fixplug_gatefail"},
                      {"type":9,"name":"fixplug_ok"},{"type":9,"name":"no_such_lib"},
                      {"type":10,"name":"fixplug_gatefail"}]})");
  ASSERT_EQ(plugin_libs_add_all(table, PLUGIN_KIND_LOCKGATE, cfg.dir()), 1);
  EXPECT_NE(table[9].lib, nullptr);
  EXPECT_STREQ(made_by(plugin_libs_create(table, PLUGIN_KIND_LOCKGATE, 9)), "fixplug_gate");
  EXPECT_EQ(table[10].lib, nullptr);
  EXPECT_EQ(plugin_libs_create(table, PLUGIN_KIND_LOCKGATE, 10), nullptr);
  EXPECT_EQ(plugin_libs_add(table, PLUGIN_KIND_LOCKGATE, cfg.dir(), 9, nullptr), 0);
  EXPECT_STREQ(made_by(plugin_libs_create(table, PLUGIN_KIND_LOCKGATE, 9)), "fixplug_gate");
}

TEST(PluginLibs, MissingOrMalformedLists) {
  struct {
    const char *json;  // nullptr: no file at all
    plugin_kind_t kind;
    int expect;
  } cases[] = {
      {nullptr, PLUGIN_KIND_ALARM, 0},
      {"not json", PLUGIN_KIND_DOOR, 0},
      {"{}", PLUGIN_KIND_ALARM, 1},  // alarm starts with no plugins
      // A list written in another shape (null too) loads nothing, but the
      // alarm and door modules still start.
      {R"({"alarm_libs":{}})", PLUGIN_KIND_ALARM, 1},
      {R"({"alarm_libs":{"type":1,"name":"fixplug_alarm"}})", PLUGIN_KIND_ALARM, 1},
      {R"({"alarm_libs":null})", PLUGIN_KIND_ALARM, 1},
      {"{}", PLUGIN_KIND_DOOR, 0},
      {R"({"door_libs":"x"})", PLUGIN_KIND_DOOR, 1},
      {R"({"door_libs":{"type":12,"name":"fixplug_door"}})", PLUGIN_KIND_DOOR, 1},
      {R"({"door_libs":null})", PLUGIN_KIND_DOOR, 1},
      {R"({"lockgate_libs":null})", PLUGIN_KIND_LOCKGATE, 0},
      {"{}", PLUGIN_KIND_LOCKGATE, 0},
      {R"({"lockgate_libs":[]})", PLUGIN_KIND_LOCKGATE, 0},
      {R"({"lockgate_libs":{}})", PLUGIN_KIND_LOCKGATE, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.json ? c.json : "(no file)");
    plugin_lib_t table[MAX_LIB_NUM] = {};
    if (c.json) {
      LibsConfig cfg(c.json);
      EXPECT_EQ(plugin_libs_add_all(table, c.kind, cfg.dir()), c.expect);
    } else {
      EXPECT_EQ(plugin_libs_add_all(table, c.kind, "/nonexistent/"), c.expect);
    }
    for (auto &slot : table) EXPECT_EQ(slot.lib, nullptr);
  }
}
