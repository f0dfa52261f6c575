/*
 * Plays the monitor control in process: calls arrive through static provider functions, are
 * recorded, checked against an argument shape, and then change panel state or raise an answering
 * event before the call returns. One mutex, lock_, guards the panels, the call log and the live
 * monitor. It stays held while events go out and is not recursive, so nothing on that path may
 * take it again. Panels belong to the simulator and not to the monitor, so their state outlives a
 * destroyed monitor. A new monitor needs a successful Startup before panel commands take effect.
 */
#include "vista_sim.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace vistasim {

namespace {

// The monitor's dispatch ids, as the kit numbers them.
enum : int32_t {
  // Calls and events are numbered separately, so 1 is Startup as a call and a connected device as
  // an event.
  kStartup = 1,
  kShutdown = 2,
  kQueryPartitionStatus = 26,
  kArmPartition = 28,
  kDisarmPartition = 29,
  kByPassZone = 30,
  kUnbypassZone = 31,
  kGetZoneListByState = 32,
  kEvDeviceConnected = 1,
  kEvDeviceDisConnected = 2,
  kEvPartitionStatus = 36,
  kEvArmPartitionResult = 38,
  kEvDisarmPartitionResult = 39,
  kEvZoneListByStateResult = 42,
};

// One letter per argument: t demands text, any other letter an integer, so "tit" accepts exactly
// text, integer, text. Only the type tags are compared; a text argument may still hold a null
// pointer.
bool has_shape(const ipm_arg *args, int argc, const char *shape) {
  if (argc != static_cast<int>(strlen(shape))) return false;
  for (int i = 0; i < argc; i++) {
    if (args[i].type != (shape[i] == 't' ? IPM_ARG_TEXT : IPM_ARG_INT)) return false;
  }
  return true;
}

std::string text_of(const ipm_arg &a) {
  return a.text != nullptr ? a.text : "";
}

// "1,4, 7" -> {1, 4, 7}; anything that is not a number is skipped.
std::set<int> parse_zones(const std::string &list) {
  std::set<int> zones;
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find(',', i);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(i, end - i);
    // stoi skips leading blanks and throws for an item without digits or beyond int; either way
    // the item is dropped and the scan goes on. It stops at the first non-digit, so "7x" yields 7.
    try {
      zones.insert(std::stoi(item));
    } catch (...) {
    }
    i = end + 1;
  }
  return zones;
}

std::string join_zones(const std::set<int> &zones) {
  std::string out;
  // The set iterates in ascending order, so zones bypassed as 7 and then 1 are reported as "1,7".
  for (int z : zones) {
    if (!out.empty()) out += ",";
    out += std::to_string(z);
  }
  return out;
}

}  // namespace

VistaSim::VistaSim() {
  // The last field comes back as ctx in the create functions, which is how the static callbacks
  // reach this object.
  ipm_provider monitor{&VistaSim::create_monitor, &VistaSim::invoke_monitor, &VistaSim::destroy_monitor, this};
  ipm_provider finder{&VistaSim::create_finder, &VistaSim::invoke_finder, &VistaSim::destroy_finder, this};
  ipm_register_provider(kMonitorClsid, &monitor);
  ipm_register_provider(kFinderClsid, &finder);
}

VistaSim::~VistaSim() {
  ipm_register_provider(kMonitorClsid, nullptr);
  ipm_register_provider(kFinderClsid, nullptr);
}

void VistaSim::add_panel(const std::string &mac, const std::string &user_code) {
  std::lock_guard<std::mutex> g(lock_);
  // Adding a known MAC again changes just its code; its place in order_, armed states and bypassed
  // zones stay.
  if (panels_.count(mac) == 0) order_.push_back(mac);
  panels_[mac].user_code = user_code;
}

void VistaSim::set_startup_result(int32_t result) {
  std::lock_guard<std::mutex> g(lock_);
  startup_result_ = result;
}

void VistaSim::set_shutdown_delay_ms(int ms) {
  // Atomic rather than guarded, because invoke reads it before taking lock_.
  shutdown_delay_ms_ = ms;
}

void VistaSim::force_result(int32_t dispid, int32_t result) {
  std::lock_guard<std::mutex> g(lock_);
  // Stays in force until replaced by another value for the same id. A forced Startup leaves
  // started_ as it was.
  forced_[dispid] = result;
}

std::vector<Call> VistaSim::calls() const {
  std::lock_guard<std::mutex> g(lock_);
  return calls_;
}

void VistaSim::clear_calls() {
  std::lock_guard<std::mutex> g(lock_);
  calls_.clear();
}

int VistaSim::monitors_created() const {
  std::lock_guard<std::mutex> g(lock_);
  return monitors_created_;
}

bool VistaSim::monitor_alive() const {
  std::lock_guard<std::mutex> g(lock_);
  return monitor_ != nullptr;
}

int32_t VistaSim::partition_state(const std::string &mac, int partition) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = panels_.find(mac);
  // Entry 0 is stored on its own and is not a summary: arming partition 3 leaves it unchanged.
  if (it == panels_.end() || partition < 0 || partition > 8) return -1;
  return it->second.partitions[partition];
}

bool VistaSim::fire(int32_t dispid, const std::vector<Arg> &args) {
  std::lock_guard<std::mutex> g(lock_);
  if (monitor_ == nullptr) return false;
  fire_locked(dispid, args);
  return true;
}

bool VistaSim::connect(const std::string &mac) {
  return fire(kEvDeviceConnected, {Arg::Text(mac.c_str())});
}

bool VistaSim::disconnect(const std::string &mac) {
  return fire(kEvDeviceDisConnected, {Arg::Text(mac.c_str())});
}

// Holding lock_ keeps the monitor, and with it its site, alive.
void VistaSim::fire_locked(int32_t dispid, const std::vector<Arg> &args) {
  std::vector<ipm_arg> raw;
  // raw borrows the strings held by args, so args must stay unchanged until ipm_site_fire returns.
  for (const Arg &a : args) raw.push_back(ipm_arg{a.type, a.num, a.text ? a.text->c_str() : nullptr});
  ipm_site_fire(monitor_->site, dispid, raw.data(), static_cast<int>(raw.size()));
}

VistaSim::Panel *VistaSim::find_panel(const ipm_arg &mac) {
  // Before Startup each panel counts as unknown, which leaves callers a single null case. The
  // result points into panels_, so use it only while holding lock_.
  if (!started_ || mac.text == nullptr) return nullptr;
  auto it = panels_.find(mac.text);
  return it == panels_.end() ? nullptr : &it->second;
}

void *VistaSim::create_monitor(void *ctx, ipm_site *site) {
  auto *sim = static_cast<VistaSim *>(ctx);
  std::lock_guard<std::mutex> g(sim->lock_);
  // One monitor per process, as the wrapper hosts it.
  if (sim->monitor_ != nullptr) return nullptr;
  sim->monitor_ = new Monitor{sim, site};
  sim->monitors_created_++;
  sim->started_ = false;
  return sim->monitor_;
}

int VistaSim::invoke_monitor(void *instance, int32_t dispid, const ipm_arg *args, int argc, int32_t *result) {
  return static_cast<Monitor *>(instance)->sim->invoke(dispid, args, argc, result);
}

void VistaSim::destroy_monitor(void *instance) {
  auto *m = static_cast<Monitor *>(instance);
  // Waits for an event or call that holds lock_, so the monitor is not deleted under it.
  std::lock_guard<std::mutex> g(m->sim->lock_);
  if (m->sim->monitor_ == m) {
    m->sim->monitor_ = nullptr;
    m->sim->started_ = false;
  }
  delete m;
}

int VistaSim::invoke(int32_t dispid, const ipm_arg *args, int argc, int32_t *result) {
  static const std::map<int32_t, const char *> shapes = {
      {kStartup, ""},
      {kShutdown, ""},
      {kQueryPartitionStatus, "ti"},
      {kArmPartition, "tiit"},
      {kDisarmPartition, "tit"},
      {kByPassZone, "ttt"},
      {kUnbypassZone, "ttt"},
      {kGetZoneListByState, "tii"},
  };
  // The count and the sleep come before lock_ is taken, so other calls go on during the delay. A
  // test can see shutdowns_begun() rise while the call is not yet in calls().
  if (dispid == kShutdown) {
    shutdowns_begun_++;
    std::this_thread::sleep_for(std::chrono::milliseconds(shutdown_delay_ms_.load()));
  }
  std::lock_guard<std::mutex> g(lock_);
  Call call{dispid, {}};
  for (int i = 0; i < argc; i++) {
    call.args.push_back(args[i].type == IPM_ARG_TEXT ? Arg::Text(args[i].text) : Arg::Int(args[i].num));
  }
  // Logged before any check, so calls() also shows unknown ids and badly shaped arguments.
  calls_.push_back(call);

  auto shape = shapes.find(dispid);
  // Returning 0 rejects the call and leaves *result untouched; returning 1 accepts it, with the
  // outcome in *result. The shape check also makes the fixed args indexes below valid.
  if (shape == shapes.end() || !has_shape(args, argc, shape->second)) return 0;
  auto forced = forced_.find(dispid);
  if (forced != forced_.end()) {
    *result = forced->second;
    return 1;
  }
  *result = 0;
  if (dispid == kStartup) {
    *result = startup_result_;
    if (startup_result_ == 1) {
      started_ = true;
      // order_ keeps the order in which panels were added; the map itself sorts by MAC.
      for (const std::string &mac : order_) fire_locked(kEvDeviceConnected, {Arg::Text(mac.c_str())});
    }
    return 1;
  }
  if (dispid == kShutdown) {
    started_ = false;
    return 1;
  }
  Panel *panel = find_panel(args[0]);
  if (panel == nullptr) return 1;
  const char *mac = args[0].text;
  *result = 1;
  switch (dispid) {
    case kQueryPartitionStatus: {
      int32_t p = args[1].num;
      // p indexes a nine-entry array, so it is checked before the read. Partition 9 answers with
      // errCode 1 and state 0.
      bool ok = p >= 0 && p <= 8;
      fire_locked(kEvPartitionStatus,
                  {Arg::Text(mac), Arg::Int(ok ? 0 : 1), Arg::Int(p), Arg::Int(ok ? panel->partitions[p] : 0)});
      break;
    }
    case kArmPartition:
    case kDisarmPartition: {
      bool arm = dispid == kArmPartition;
      int32_t p = args[1].num;
      // The code follows the arm type when arming and the partition when disarming, hence index 3
      // or 2.
      std::string code = text_of(args[arm ? 3 : 2]);
      bool ok = p >= 0 && p <= 8 && code == panel->user_code;
      if (ok) {
        int32_t state = arm ? args[2].num : 0;
        // Partition 0 writes all nine entries, its own included: arming with type 2 sets each to
        // 2.
        if (p == 0) {
          for (int32_t &s : panel->partitions) s = state;
        } else {
          panel->partitions[p] = state;
        }
      }
      fire_locked(arm ? kEvArmPartitionResult : kEvDisarmPartitionResult,
                  {Arg::Text(mac), Arg::Int(ok ? 0 : 1), Arg::Int(p)});
      break;
    }
    case kByPassZone:
    case kUnbypassZone: {
      // A wrong code leaves the set alone, yet the result is still 1.
      if (text_of(args[2]) != panel->user_code) break;
      for (int z : parse_zones(text_of(args[1]))) {
        if (dispid == kByPassZone) {
          panel->bypassed.insert(z);
        } else {
          panel->bypassed.erase(z);
        }
      }
      break;
    }
    case kGetZoneListByState: {
      int32_t kind = args[2].num;
      // args[1] is echoed in the event but does not narrow the list, since bypassed zones are kept
      // per panel.
      std::string list = kind == 3 ? join_zones(panel->bypassed) : "";
      fire_locked(kEvZoneListByStateResult,
                  {Arg::Text(mac), Arg::Int(0), Arg::Int(args[1].num), Arg::Int(kind), Arg::Text(list.c_str())});
      break;
    }
  }
  return 1;
}

void *VistaSim::create_finder(void *ctx, ipm_site *) {
  // The finder keeps no state, so the context doubles as its instance and destroy_finder has
  // nothing to free.
  return ctx;
}

int VistaSim::invoke_finder(void *, int32_t, const ipm_arg *, int, int32_t *) {
  return 0;
}

void VistaSim::destroy_finder(void *) {}

}  // namespace vistasim
