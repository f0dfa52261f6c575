// A simulated IP module kit: the CooMonitor control with a set of Vista
// panels behind it, each reached by its module's MAC text, and an empty
// NetFinder control. Constructing a VistaSim registers both controls with the
// ipmodule layer; destroying it removes them.
//
// Panels: partitions 0 to 8 (0 stands for all), each disarmed (0) or armed
// with the arm type it was given; a set of bypassed zones. Commands to an
// unknown MAC, or before Startup, return 0. Otherwise they return 1 and
// answer, where the monitor answers, with an event:
//   VistaQueryPartitionStatus -> VistaPartitionStatus (errCode 1 for a
//                                partition outside 0-8)
//   VistaArmPartition         -> VistaArmPartitionResult (errCode 1 for a
//   VistaDisarmPartition      -> VistaDisarmPartitionResult  wrong user code)
//   VistaByPassZone / VistaUnbypassZone change the bypassed set when the
//                                user code matches; no answer
//   VistaGetZoneListByState   -> VistaZoneListByStateResult with the
//                                bypassed zones ("1,4") for kind 3, none for
//                                other kinds
// Startup returns its configured result (1 by default) and, when 1,
// reports every panel connected.
#ifndef VISTA_SIM_H
#define VISTA_SIM_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ipmodule.h"

namespace vistasim {

struct Arg {
  int type = IPM_ARG_INT;
  int32_t num = 0;
  std::optional<std::string> text;  // nullopt: no text

  static Arg Int(int32_t v) { return Arg{IPM_ARG_INT, v, std::nullopt}; }
  static Arg Text(const char *t) { return Arg{IPM_ARG_TEXT, 0, t ? std::optional<std::string>(t) : std::nullopt}; }
  bool operator==(const Arg &) const = default;
};

struct Call {
  int32_t dispid = 0;
  std::vector<Arg> args;
};

class VistaSim {
 public:
  static constexpr const char *kMonitorClsid = "{FBBA4F22-A607-4C32-9BE2-DF14B363E85D}";
  static constexpr const char *kFinderClsid = "{9D2ACC7E-B85C-433F-8A5B-043FCCF38BE9}";

  VistaSim();
  ~VistaSim();
  VistaSim(const VistaSim &) = delete;
  VistaSim &operator=(const VistaSim &) = delete;

  void add_panel(const std::string &mac, const std::string &user_code);
  void set_startup_result(int32_t result);
  // Makes Shutdown take this long before it acts.
  void set_shutdown_delay_ms(int ms);
  // Shutdown calls begun, counted as they come in, before any delay.
  int shutdowns_begun() const { return shutdowns_begun_; }
  // Makes a method return `result` without acting.
  void force_result(int32_t dispid, int32_t result);

  std::vector<Call> calls() const;
  void clear_calls();
  int monitors_created() const;
  bool monitor_alive() const;
  int32_t partition_state(const std::string &mac, int partition) const;

  // Raises an event on the live monitor; false when there is none.
  bool fire(int32_t dispid, const std::vector<Arg> &args);
  bool connect(const std::string &mac);
  bool disconnect(const std::string &mac);

 private:
  struct Panel {
    std::string user_code;
    int32_t partitions[9] = {};
    std::set<int> bypassed;
  };
  struct Monitor {
    VistaSim *sim;
    ipm_site *site;
  };

  static void *create_monitor(void *ctx, ipm_site *site);
  static int invoke_monitor(void *instance, int32_t dispid, const ipm_arg *args, int argc, int32_t *result);
  static void destroy_monitor(void *instance);
  static void *create_finder(void *ctx, ipm_site *site);
  static int invoke_finder(void *instance, int32_t dispid, const ipm_arg *args, int argc, int32_t *result);
  static void destroy_finder(void *instance);

  int invoke(int32_t dispid, const ipm_arg *args, int argc, int32_t *result);
  void fire_locked(int32_t dispid, const std::vector<Arg> &args);
  Panel *find_panel(const ipm_arg &mac);

  mutable std::mutex lock_;
  std::vector<std::string> order_;
  std::map<std::string, Panel> panels_;
  std::map<int32_t, int32_t> forced_;
  std::vector<Call> calls_;
  int32_t startup_result_ = 1;
  std::atomic<int> shutdown_delay_ms_{0};
  std::atomic<int> shutdowns_begun_{0};
  bool started_ = false;
  int monitors_created_ = 0;
  Monitor *monitor_ = nullptr;
};

}  // namespace vistasim

#endif
