// The monitor's events turned into message records and online reports.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vista_dialog.h"
#include "zovos.h"

namespace {

// Cuts to fit and always terminates; no text gives an empty field.
void copy_text(char *dst, size_t size, const char *src) {
  if (src == nullptr) {
    dst[0] = '\0';
    return;
  }
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

const char *text_or_empty(const char *text) {
  return text != nullptr ? text : "";
}

// The event's arguments must have the types in `shape` ('t' text, 'i'
// integer), in order; anything else did not come from a monitor we know.
bool has_shape(const ipm_arg *args, int argc, const char *shape) {
  int n = static_cast<int>(strlen(shape));
  if (argc != n) return false;
  for (int i = 0; i < n; i++) {
    int want = shape[i] == 't' ? IPM_ARG_TEXT : IPM_ARG_INT;
    if (args[i].type != want) return false;
  }
  return true;
}

// The decimal number at the start of a code text, the way the panels write
// contact ids ("003"); 0 when there is none, kept within int32 so that the
// zone derived from it cannot overflow.
int32_t leading_number(const char *text) {
  if (text == nullptr) return 0;
  long long v = strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN + 1) return INT32_MIN + 1;
  return static_cast<int32_t>(v);
}

// The MAC comes from the module over the network; a control character in it
// must not be able to start a forged line in the log. Every line an event
// writes is counted: a panel may raise events at any rate.
void log_mac(const char *mac) {
  char safe[sizeof(vista_alarm_info::mac)];
  size_t i = 0;
  for (; mac[i] != '\0' && i + 1 < sizeof(safe); i++) {
    unsigned char c = static_cast<unsigned char>(mac[i]);
    safe[i] = c < 0x20 || c == 0x7f ? '?' : mac[i];
  }
  safe[i] = '\0';
  OS_LOG_COUNT_I("strMac = %s", safe);
}

// How deep the thread is in the caller's callbacks.
thread_local int callback_depth = 0;

struct in_callback {
  in_callback() { callback_depth++; }
  ~in_callback() { callback_depth--; }
  in_callback(const in_callback &) = delete;
  in_callback &operator=(const in_callback &) = delete;
};

}  // namespace

bool vista_in_callback() {
  return callback_depth > 0;
}

void CLS_DlgVista::OnControlEvent(void *user, int32_t dispid, const ipm_arg *a, int argc) {
  auto *dlg = static_cast<CLS_DlgVista *>(user);
  const char *shape = nullptr;
  switch (dispid) {
    case DISPID_DEVICE_CONNECTED:
    case DISPID_DEVICE_DISCONNECTED:
      shape = "t";
      break;
    case DISPID_NEW_ALARM:
      shape = "ttiii";
      break;
    case DISPID_VISTA_CID_REPORT:
      shape = "titittit";
      break;
    case DISPID_VISTA_PARTITION_STATUS:
      shape = "tiii";
      break;
    case DISPID_VISTA_ARM_PARTITION_RESULT:
    case DISPID_VISTA_DISARM_PARTITION_RESULT:
      shape = "tii";
      break;
    case DISPID_VISTA_ZONE_LIST_BY_STATE_RESULT:
      shape = "tiiit";
      break;
    default:
      return;
  }
  if (!has_shape(a, argc, shape)) {
    OS_LOG_COUNT_E("event %d: unexpected arguments", static_cast<int>(dispid));
    return;
  }
  in_callback inside;
  switch (dispid) {
    case DISPID_DEVICE_CONNECTED:
      dlg->OnDeviceConnectedCoomonitor1(a[0].text);
      break;
    case DISPID_DEVICE_DISCONNECTED:
      dlg->OnDeviceDisConnectedCoomonitor1(a[0].text);
      break;
    case DISPID_NEW_ALARM:
      dlg->OnNewAlarmCoomonitor1(a[0].text, a[1].text, a[3].num, a[4].num);
      break;
    case DISPID_VISTA_CID_REPORT:
      dlg->OnVistaCIDReportCoomonitor1(a[0].text, a[3].num, a[6].num, a[7].text);
      break;
    case DISPID_VISTA_PARTITION_STATUS:
      dlg->OnVistaPartitionStatusCoomonitor1(a[0].text, a[1].num, a[2].num, a[3].num);
      break;
    case DISPID_VISTA_ARM_PARTITION_RESULT:
    case DISPID_VISTA_DISARM_PARTITION_RESULT:
      dlg->OnVistaPartitionResultCoomonitor1(a[0].text, a[1].num, a[2].num);
      break;
    case DISPID_VISTA_ZONE_LIST_BY_STATE_RESULT:
      dlg->OnVistaZoneListByStateResultCoomonitor1(a[0].text, a[1].num, a[2].num, a[3].num, a[4].text);
      break;
  }
}

void CLS_DlgVista::OnDeviceConnectedCoomonitor1(const char *strMac) {
  vista_online_cb cb = m_pOnLineCallbackFun.load();
  if (cb != nullptr) cb(text_or_empty(strMac), 1);
}

void CLS_DlgVista::OnDeviceDisConnectedCoomonitor1(const char *strMac) {
  vista_online_cb cb = m_pOnLineCallbackFun.load();
  if (cb != nullptr) cb(text_or_empty(strMac), 0);
}

void CLS_DlgVista::OnNewAlarmCoomonitor1(const char *strMac, const char *strTime, int32_t lZone, int32_t lState) {
  if (lState != 1 && lState != 0) {
    OS_LOG_COUNT_E("NewAlarmCoomonitor1 lState != 1 && lState != 0");
    return;
  }
  vista_alarm_info alarmInfo;
  memset(&alarmInfo, 0, sizeof(alarmInfo));
  alarmInfo.kind = VISTA_KIND_ALARM;
  alarmInfo.zone = lZone;
  alarmInfo.state = lState;
  copy_text(alarmInfo.time, sizeof(alarmInfo.time), strTime);
  copy_text(alarmInfo.mac, sizeof(alarmInfo.mac), strMac);
  vista_msg_cb cb = m_pMSGCallbackFun.load();
  if (cb != nullptr) cb(&alarmInfo);
}

void CLS_DlgVista::OnVistaCIDReportCoomonitor1(const char *strMac, int32_t IsNewEvent, int32_t IsZone,
                                               const char *strCode) {
  if ((IsNewEvent != 1 && IsNewEvent != 0) || IsZone != 1) {
    OS_LOG_COUNT_E("VistaCIDReportCoomonitor1 IsNewEvent != 1 && IsNewEvent != 0 && IsZone != 1");
    return;
  }
  vista_alarm_info alarmInfo;
  memset(&alarmInfo, 0, sizeof(alarmInfo));
  alarmInfo.state = IsNewEvent;
  alarmInfo.zone = leading_number(strCode) - 1;
  copy_text(alarmInfo.mac, sizeof(alarmInfo.mac), strMac);
  log_mac(alarmInfo.mac);
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) {
    snprintf(alarmInfo.time, sizeof(alarmInfo.time), "%d:%d:%d", local.tm_hour, local.tm_min, local.tm_sec);
  }
  OS_LOG_COUNT_I("alarmInfo.time = %s", alarmInfo.time);
  alarmInfo.kind = VISTA_KIND_ALARM;
  vista_msg_cb cb = m_pMSGCallbackFun.load();
  if (cb != nullptr) cb(&alarmInfo);
}

void CLS_DlgVista::OnVistaPartitionStatusCoomonitor1(const char *strMac, int32_t errCode, int32_t lPartitionNo,
                                                     int32_t lState) {
  if (errCode != 0) {
    OS_LOG_COUNT_E("errCode = %d", static_cast<int>(errCode));
    return;
  }
  vista_alarm_info alarmInfo;
  memset(&alarmInfo, 0, sizeof(alarmInfo));
  alarmInfo.kind = VISTA_KIND_PARTITION_STATUS;
  alarmInfo.partition = lPartitionNo;
  alarmInfo.state = lState;
  copy_text(alarmInfo.mac, sizeof(alarmInfo.mac), strMac);
  vista_msg_cb cb = m_pMSGCallbackFun.load();
  if (cb != nullptr) cb(&alarmInfo);
}

void CLS_DlgVista::OnVistaPartitionResultCoomonitor1(const char *strMac, int32_t errCode, int32_t lPartitionNo) {
  vista_alarm_info alarmInfo;
  memset(&alarmInfo, 0, sizeof(alarmInfo));
  alarmInfo.kind = VISTA_KIND_ARM_RESULT;
  alarmInfo.partition = lPartitionNo;
  alarmInfo.state = errCode == 0 ? 1 : 0;
  copy_text(alarmInfo.mac, sizeof(alarmInfo.mac), strMac);
  vista_msg_cb cb = m_pMSGCallbackFun.load();
  if (cb != nullptr) cb(&alarmInfo);
}

void CLS_DlgVista::OnVistaZoneListByStateResultCoomonitor1(const char *strMac, int32_t errCode, int32_t lPartitionNo,
                                                           int32_t lState, const char *strResult) {
  if (errCode != 0) return;
  if (lState != 0 && lState != 3) {
    OS_LOG_COUNT_E("Vista lState = %d", static_cast<int>(lState));
    return;
  }
  vista_alarm_info alarmInfo;
  memset(&alarmInfo, 0, sizeof(alarmInfo));
  alarmInfo.kind = VISTA_KIND_ZONE_LIST;
  alarmInfo.partition = lPartitionNo;
  alarmInfo.state = lState;
  copy_text(alarmInfo.mac, sizeof(alarmInfo.mac), strMac);
  copy_text(alarmInfo.text, sizeof(alarmInfo.text), strResult);
  vista_msg_cb cb = m_pMSGCallbackFun.load();
  if (cb != nullptr) cb(&alarmInfo);
}
