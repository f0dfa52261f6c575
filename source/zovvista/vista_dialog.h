// The hidden dialog that hosts the panel monitor (CooMonitor) and the module
// finder (NetFinder) and turns the monitor's events into message records.
#ifndef VISTA_DIALOG_H
#define VISTA_DIALOG_H

#include <atomic>
#include <cstdint>

#include "ipmodule.h"
#include "zovvista.h"

enum {
  IDD_DLG_VISTA = 12000,
  IDC_COOMONITOR1 = 12000,
  IDC_NETFINDER1 = 12001,
};

inline constexpr const char *kCooMonitorClsid = "{FBBA4F22-A607-4C32-9BE2-DF14B363E85D}";
inline constexpr const char *kNetFinderClsid = "{9D2ACC7E-B85C-433F-8A5B-043FCCF38BE9}";

// Dispatch ids of the monitor's methods.
enum {
  DISPID_STARTUP = 1,
  DISPID_SHUTDOWN = 2,
  DISPID_VISTA_QUERY_PARTITION_STATUS = 26,
  DISPID_VISTA_ARM_PARTITION = 28,
  DISPID_VISTA_DISARM_PARTITION = 29,
  DISPID_VISTA_BYPASS_ZONE = 30,
  DISPID_VISTA_UNBYPASS_ZONE = 31,
  DISPID_VISTA_GET_ZONE_LIST_BY_STATE = 32,
};

// Dispatch ids of the monitor's events that the dialog handles.
enum {
  DISPID_DEVICE_CONNECTED = 1,
  DISPID_DEVICE_DISCONNECTED = 2,
  DISPID_NEW_ALARM = 25,
  DISPID_VISTA_CID_REPORT = 33,
  DISPID_VISTA_PARTITION_STATUS = 36,
  DISPID_VISTA_ARM_PARTITION_RESULT = 38,
  DISPID_VISTA_DISARM_PARTITION_RESULT = 39,
  DISPID_VISTA_ZONE_LIST_BY_STATE_RESULT = 42,
};

// Calls the monitor's methods on a hosted control by its handle. A method
// the control cannot run counts as the result 0.
class CCoomonitor1 {
 public:
  explicit CCoomonitor1(intptr_t control = -1) : control_(control) {}
  intptr_t handle() const { return control_; }

  int32_t Startup() const;
  void Shutdown() const;
  int32_t VistaQueryPartitionStatus(const char *strMac, int32_t lPartitionNo) const;
  int32_t VistaArmPartition(const char *strMac, int32_t lPartitionNo, int32_t ArmType, const char *strUserCode) const;
  int32_t VistaDisarmPartition(const char *strMac, int32_t lPartitionNo, const char *strUserCode) const;
  int32_t VistaByPassZone(const char *strMac, const char *strZoneList, const char *strUserCode) const;
  int32_t VistaUnbypassZone(const char *strMac, const char *strZoneList, const char *strUserCode) const;
  int32_t VistaGetZoneListByState(const char *strMac, int32_t lPartitionNo, int32_t ZoneType) const;

 private:
  int32_t call(int32_t dispid, const ipm_arg *args, int argc) const;
  intptr_t control_;
};

// True on a thread that is inside one of the caller's callbacks.
bool vista_in_callback();

class CLS_DlgVista {
 public:
  CLS_DlgVista() = default;
  ~CLS_DlgVista();
  CLS_DlgVista(const CLS_DlgVista &) = delete;
  CLS_DlgVista &operator=(const CLS_DlgVista &) = delete;

  // Hosts both controls; false (and nothing hosted) when either fails.
  bool Create();
  // Ends both controls; no event handler runs once it returns.
  void DestroyWindow();

  const CCoomonitor1 &monitor() const { return m_coomonitor1; }
  void set_callbacks(vista_msg_cb msg, vista_online_cb online) {
    m_pMSGCallbackFun.store(msg);
    m_pOnLineCallbackFun.store(online);
  }

 private:
  static void OnControlEvent(void *user, int32_t dispid, const ipm_arg *args, int argc);

  // The handlers read what they need of the dialog before calling the
  // caller, who may destroy the dialog from inside the callback.
  void OnDeviceConnectedCoomonitor1(const char *strMac);
  void OnDeviceDisConnectedCoomonitor1(const char *strMac);
  void OnNewAlarmCoomonitor1(const char *strMac, const char *strTime, int32_t lZone, int32_t lState);
  void OnVistaCIDReportCoomonitor1(const char *strMac, int32_t IsNewEvent, int32_t IsZone, const char *strCode);
  void OnVistaPartitionStatusCoomonitor1(const char *strMac, int32_t errCode, int32_t lPartitionNo, int32_t lState);
  void OnVistaPartitionResultCoomonitor1(const char *strMac, int32_t errCode, int32_t lPartitionNo);
  void OnVistaZoneListByStateResultCoomonitor1(const char *strMac, int32_t errCode, int32_t lPartitionNo,
                                               int32_t lState, const char *strResult);

  CCoomonitor1 m_coomonitor1;
  intptr_t m_netfinder1 = -1;
  std::atomic<vista_msg_cb> m_pMSGCallbackFun{nullptr};
  std::atomic<vista_online_cb> m_pOnLineCallbackFun{nullptr};
};

#endif
