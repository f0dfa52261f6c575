// Hosting of the two controls and the monitor's methods.
#include "vista_dialog.h"

namespace {

ipm_arg text_arg(const char *text) {
  return ipm_arg{IPM_ARG_TEXT, 0, text};
}
ipm_arg int_arg(int32_t num) {
  return ipm_arg{IPM_ARG_INT, num, nullptr};
}

}  // namespace

int32_t CCoomonitor1::call(int32_t dispid, const ipm_arg *args, int argc) const {
  int32_t result = 0;
  if (ipm_control_invoke(control_, dispid, args, argc, &result) == 0) return 0;
  return result;
}

int32_t CCoomonitor1::Startup() const {
  return call(DISPID_STARTUP, nullptr, 0);
}

void CCoomonitor1::Shutdown() const {
  call(DISPID_SHUTDOWN, nullptr, 0);
}

int32_t CCoomonitor1::VistaQueryPartitionStatus(const char *strMac, int32_t lPartitionNo) const {
  const ipm_arg args[] = {text_arg(strMac), int_arg(lPartitionNo)};
  return call(DISPID_VISTA_QUERY_PARTITION_STATUS, args, 2);
}

int32_t CCoomonitor1::VistaArmPartition(const char *strMac, int32_t lPartitionNo, int32_t ArmType,
                                        const char *strUserCode) const {
  const ipm_arg args[] = {text_arg(strMac), int_arg(lPartitionNo), int_arg(ArmType), text_arg(strUserCode)};
  return call(DISPID_VISTA_ARM_PARTITION, args, 4);
}

int32_t CCoomonitor1::VistaDisarmPartition(const char *strMac, int32_t lPartitionNo, const char *strUserCode) const {
  const ipm_arg args[] = {text_arg(strMac), int_arg(lPartitionNo), text_arg(strUserCode)};
  return call(DISPID_VISTA_DISARM_PARTITION, args, 3);
}

int32_t CCoomonitor1::VistaByPassZone(const char *strMac, const char *strZoneList, const char *strUserCode) const {
  const ipm_arg args[] = {text_arg(strMac), text_arg(strZoneList), text_arg(strUserCode)};
  return call(DISPID_VISTA_BYPASS_ZONE, args, 3);
}

int32_t CCoomonitor1::VistaUnbypassZone(const char *strMac, const char *strZoneList, const char *strUserCode) const {
  const ipm_arg args[] = {text_arg(strMac), text_arg(strZoneList), text_arg(strUserCode)};
  return call(DISPID_VISTA_UNBYPASS_ZONE, args, 3);
}

int32_t CCoomonitor1::VistaGetZoneListByState(const char *strMac, int32_t lPartitionNo, int32_t ZoneType) const {
  const ipm_arg args[] = {text_arg(strMac), int_arg(lPartitionNo), int_arg(ZoneType)};
  return call(DISPID_VISTA_GET_ZONE_LIST_BY_STATE, args, 3);
}

CLS_DlgVista::~CLS_DlgVista() {
  DestroyWindow();
}

bool CLS_DlgVista::Create() {
  if (m_coomonitor1.handle() != -1) return true;
  intptr_t monitor = ipm_control_create(kCooMonitorClsid, &CLS_DlgVista::OnControlEvent, this);
  if (monitor == -1) return false;
  // The finder is hosted like on the original dialog but never called, and
  // none of its events is handled.
  intptr_t finder = ipm_control_create(kNetFinderClsid, nullptr, nullptr);
  if (finder == -1) {
    ipm_control_destroy(monitor);
    return false;
  }
  m_coomonitor1 = CCoomonitor1(monitor);
  m_netfinder1 = finder;
  return true;
}

void CLS_DlgVista::DestroyWindow() {
  ipm_control_destroy(m_coomonitor1.handle());
  ipm_control_destroy(m_netfinder1);
  m_coomonitor1 = CCoomonitor1();
  m_netfinder1 = -1;
}
