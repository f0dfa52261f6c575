// The exported functions: start and stop of the monitor, and the commands.
#include <condition_variable>
#include <mutex>
#include <new>

#include "vista_dialog.h"
#include "zovos.h"

namespace {

// Guards the dialog's life; commands never take it, they use the monitor's
// handle, which a destroy leaves stale rather than dangling. It is never
// held while the monitor is called: a call waits for the monitor's running
// event callback, and that callback may destroy the library, which takes
// this lock.
std::mutex vista_lock;
CLS_DlgVista *pdlgVista = nullptr;
enum class vista_state { stopped, starting, started };
vista_state vista_started = vista_state::stopped;
// Counts destroys, so that a start that ran unlocked can tell its dialog
// went meanwhile.
uint64_t vista_generation = 0;
// Destroys under way outside the lock. A start or a destroy waits for them,
// so that it never meets a monitor still being torn down (the kit hosts one
// at a time) and the caller may free what the old monitor used once destroy
// returns. Inside a callback nothing waits: a destroy under way may be
// waiting for that very callback to return.
int vista_destroying = 0;
std::condition_variable vista_destroyed;

void wait_for_destroys(std::unique_lock<std::mutex> &g) {
  if (!vista_in_callback()) vista_destroyed.wait(g, [] { return vista_destroying == 0; });
}

// The monitor of a started dialog, -1 otherwise.
std::atomic<intptr_t> vista_monitor{-1};

bool partition_ok(int partition) {
  return partition >= 0 && partition <= 8;
}

int command_result(int32_t result) {
  return result != 0 ? 0 : -1;
}

}  // namespace

extern "C" VISTA_API int VistaInitEnviroment(vista_msg_cb pMSGCallbackFun, vista_online_cb pOnLineCallbackFun) {
  if (pMSGCallbackFun == nullptr) {
    OS_LOG_E("pMSGCallbackFun == NULL");
    return -1;
  }
  if (pOnLineCallbackFun == nullptr) {
    OS_LOG_E("pOnLineCallbackFun == NULL");
    return -1;
  }
  CCoomonitor1 monitor;
  uint64_t generation;
  {
    std::unique_lock<std::mutex> g(vista_lock);
    wait_for_destroys(g);
    if (vista_started == vista_state::started) return 0;
    if (vista_started == vista_state::starting) {
      OS_LOG_E("Vista monitor is starting on another thread");
      return -1;
    }
    if (pdlgVista == nullptr) {
      pdlgVista = new (std::nothrow) CLS_DlgVista;
      if (pdlgVista == nullptr) {
        OS_LOG_E("pdlgVista == NULL");
        return -1;
      }
    }
    // A dialog whose controls could not be hosted stays for the next attempt,
    // like one whose start failed.
    if (!pdlgVista->Create()) {
      OS_LOG_E("pdlgVista->Create() failed");
      return -1;
    }
    pdlgVista->set_callbacks(pMSGCallbackFun, pOnLineCallbackFun);
    monitor = pdlgVista->monitor();
    generation = vista_generation;
    vista_started = vista_state::starting;
  }
  const int32_t result = monitor.Startup();
  std::lock_guard<std::mutex> g(vista_lock);
  if (generation != vista_generation) {
    // Destroyed while starting (its monitor with it): nothing is started.
    OS_LOG_E("Vista monitor destroyed while starting");
    return -1;
  }
  if (result != 1) {
    vista_started = vista_state::stopped;
    OS_LOG_E("Vista monitor Startup error");
    return -1;
  }
  vista_started = vista_state::started;
  vista_monitor.store(monitor.handle());
  return 0;
}

extern "C" VISTA_API int VistaArmHost(const char *strMac, int lPartitionNo, int ArmType, const char *strUserCode) {
  if (strMac == nullptr || strUserCode == nullptr || !partition_ok(lPartitionNo)) return -1;
  CCoomonitor1 monitor(vista_monitor.load());
  if (monitor.handle() == -1) return -1;
  return command_result(monitor.VistaArmPartition(strMac, lPartitionNo, ArmType, strUserCode));
}

extern "C" VISTA_API int VistaDisArmHost(const char *strMac, int lPartitionNo, const char *strUserCode) {
  if (strMac == nullptr || strUserCode == nullptr || !partition_ok(lPartitionNo)) return -1;
  CCoomonitor1 monitor(vista_monitor.load());
  if (monitor.handle() == -1) return -1;
  return command_result(monitor.VistaDisarmPartition(strMac, lPartitionNo, strUserCode));
}

extern "C" VISTA_API int VistaByPassHost(const char *strMac, const char *strZoneList, const char *strUserCode) {
  if (strMac == nullptr || strZoneList == nullptr || strUserCode == nullptr) return -1;
  CCoomonitor1 monitor(vista_monitor.load());
  if (monitor.handle() == -1) return -1;
  return command_result(monitor.VistaByPassZone(strMac, strZoneList, strUserCode));
}

extern "C" VISTA_API int VistaUnByPassHost(const char *strMac, const char *strZoneList, const char *strUserCode) {
  if (strMac == nullptr || strZoneList == nullptr) return -1;
  CCoomonitor1 monitor(vista_monitor.load());
  if (monitor.handle() == -1) return -1;
  return command_result(monitor.VistaUnbypassZone(strMac, strZoneList, strUserCode));
}

extern "C" VISTA_API int VistaGetPartitionStatus(const char *strMac, int lPartitionNo) {
  if (strMac == nullptr) return -1;
  CCoomonitor1 monitor(vista_monitor.load());
  if (monitor.handle() == -1) return -1;
  return command_result(monitor.VistaQueryPartitionStatus(strMac, lPartitionNo));
}

extern "C" VISTA_API int VistaGetZoneStatus(const char *strMac, int lPartitionNo, int ZoneType) {
  if (strMac == nullptr || !partition_ok(lPartitionNo)) return -1;
  CCoomonitor1 monitor(vista_monitor.load());
  if (monitor.handle() == -1) return -1;
  return command_result(monitor.VistaGetZoneListByState(strMac, lPartitionNo, ZoneType));
}

extern "C" VISTA_API int VistaDestoryDLL(void) {
  CLS_DlgVista *dlg;
  bool started;
  {
    std::lock_guard<std::mutex> g(vista_lock);
    dlg = pdlgVista;
    started = vista_started == vista_state::started;
    pdlgVista = nullptr;
    vista_started = vista_state::stopped;
    vista_generation++;
    vista_monitor.store(-1);
    if (dlg != nullptr) vista_destroying++;
  }
  // Outside the lock: a callback running meanwhile may itself call into the
  // library, and destroying the dialog waits for it.
  if (dlg != nullptr) {
    if (started) dlg->monitor().Shutdown();
    dlg->DestroyWindow();
    delete dlg;
  }
  std::unique_lock<std::mutex> g(vista_lock);
  if (dlg != nullptr && --vista_destroying == 0) vista_destroyed.notify_all();
  wait_for_destroys(g);
  return 1;
}
