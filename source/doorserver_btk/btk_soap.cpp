// The four web-service calls over gSOAP: one context per call, with
// time-outs, texts copied out before the context ends.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "btkH.h"
#include "btk_internal.h"
#include "doorserver_common.h"
#include "zovos.h"

namespace {

// Set on every context: the run time's default table is not ours.
const struct Namespace btk_namespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope", NULL},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding", NULL},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", NULL},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", NULL},
    {"btk2", "http://tempuri.org/", NULL, NULL},
    {"btk3", "http://schemas.microsoft.com/2003/10/Serialization/", NULL, NULL},
    {"btk4", "http://schemas.datacontract.org/2004/07/SKEPS.WCF.WCommon.DASData.Data", NULL, NULL},
    {"btk5", "http://schemas.microsoft.com/2003/10/Serialization/Arrays", NULL, NULL},
    {NULL, NULL, NULL, NULL}};

// The largest answer read: a device list of the most controllers and doors
// a server holds is far below it, and gSOAP's own bound (2 GB) would let a
// service that streams fill memory within the call's time.
constexpr unsigned kMaxAnswerBytes = 16u << 20;

std::atomic<int> s_connect_ms{3000};
std::atomic<int> s_io_ms{5000};

const char kControllerPath[] = "/WCommon/DASData/DASController.svc";
const char kDoorPath[] = "/Wcommon/DASData/DASController.svc";
const char kRemoteOpenPath[] = "/Wcommon/DASData/DASRemteOpen.svc";
const char kDeviceStatusPath[] = "/Wcommon/DASData/DASDeviceStatus.svc";

// A context of its own for one call. Texts are taken as UTF-8 both ways, so
// names outside Latin-1 reach the device list unchanged.
struct call_context {
  struct soap *soap;
  char endpoint[128];
  // The whole call ends by then: a service that sends a byte now and then
  // never lets the per-receive limit fire, and gSOAP's transfer limit does
  // not bound such a message, so each receive waits at most what is left.
  std::chrono::steady_clock::time_point deadline;
  int io_ms;
  size_t (*recv_part)(struct soap *, char *, size_t);

  call_context(const char *host, const char *path) {
    soap = soap_new1(SOAP_IO_DEFAULT | SOAP_C_UTFSTRING);
    if (soap == NULL) OS_LOG_F("soap == NULL");
    soap_set_namespaces(soap, btk_namespaces);
    // A dead or stalled service costs one call at most this long; negative
    // values are microseconds to gSOAP.
    int connect_ms = s_connect_ms.load();
    io_ms = s_io_ms.load();
    soap->connect_timeout = -connect_ms * 1000;
    soap->send_timeout = -io_ms * 1000;
    soap->recv_timeout = -io_ms * 1000;
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * io_ms);
    soap->user = this;
    recv_part = soap->frecv;
    soap->frecv = bounded_recv;
    soap->recv_maxlength = kMaxAnswerBytes;
    // A service that drops the link must not end the process by SIGPIPE.
    soap->socket_flags = MSG_NOSIGNAL;
    snprintf(endpoint, sizeof(endpoint), "http://%s%s", host, path);
  }

  static size_t bounded_recv(struct soap *soap, char *buf, size_t len) {
    auto *call = static_cast<call_context *>(soap->user);
    auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(call->deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      OS_LOG_COUNT_I("soap: the answer of %s took longer than %d ms", call->endpoint, 2 * call->io_ms);
      return 0;  // an end of input: the call fails
    }
    long long wait_us = std::min<long long>(left.count(), (long long)call->io_ms * 1000);
    soap->recv_timeout = -(int)std::max<long long>(wait_us, 1);
    return call->recv_part(soap, buf, len);
  }
  ~call_context() {
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
  }
  call_context(const call_context &) = delete;
  call_context &operator=(const call_context &) = delete;

  int failed() {
    const char **code = ::soap_faultcode(soap);
    const char **text = ::soap_faultstring(soap);
    // The service's texts may be as long as an answer: a head of each. A
    // service that fails every call fails one a controller of a list and
    // one a door every status pass.
    OS_LOG_COUNT_I("soap error:%d,%.128s,%.256s", soap->error, code && *code ? *code : "", text && *text ? *text : "");
    return soap->error != SOAP_OK ? soap->error : -1;
  }
};

// A host, optionally with ":port". gSOAP takes an endpoint without a host
// as its standard input and output, and anything else would change the URL.
bool valid_host(const char *host) {
  if (host == NULL || host[0] == 0) return false;
  for (const char *p = host; *p; p++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void copy_text(char *dst, const std::string *src) {
  doorserver_copy_text(dst, BTK_TEXT_LEN, src ? src->c_str() : NULL);
}

// An id cut to fit would name another controller or door (the one whose id
// is the cut text): an entry whose id does not fit whole is left out.
bool key_fits(const std::string *id, const char *what) {
  if (id == NULL || id->size() < DOOR_SERVER_ID_LEN) return true;
  OS_LOG_COUNT_I("%s of %zu bytes does not fit %d bytes whole: left out", what, id->size(), DOOR_SERVER_ID_LEN - 1);
  return false;
}

}  // namespace

// Nothing thrown may leave these: they run under exported functions.

int web_service_get_controller_datas(const char *host, std::vector<btk_controller_data> *out, bool *present, size_t max,
                                     size_t *named) {
  if (!valid_host(host) || out == NULL || present == NULL || named == NULL) {
    OS_LOG_I("server == NULL || controller_data == NULL");
    return -1;
  }
  try {
    call_context call(host, kControllerPath);
    btk::_btk2__GetControllerDatas request;
    btk::_btk2__GetControllerDatasResponse response;
    if (btk::soap_call___btk2__GetControllerDatas(call.soap, call.endpoint, NULL, &request, response) != SOAP_OK)
      return call.failed();
    *present = response.GetControllerDatasResult != NULL;
    out->clear();
    *named = 0;
    if (!*present) return SOAP_OK;
    *named = response.GetControllerDatasResult->WDASControllerViewData.size();
    if (*named > max) return SOAP_OK;
    for (const btk::btk4__WDASControllerViewData *item : response.GetControllerDatasResult->WDASControllerViewData) {
      if (item == NULL || !key_fits(item->ControllerID, "ControllerID")) continue;
      btk_controller_data data;
      memset(&data, 0, sizeof(data));
      copy_text(data.area_id, item->AreaID);
      if (item->AreaName == NULL) OS_LOG_COUNT_I("AreaName == NULL");
      copy_text(data.area_name, item->AreaName);
      copy_text(data.address, item->ControllerAddress);
      copy_text(data.ctrl_id, item->ControllerID);
      copy_text(data.name, item->ControllerName);
      data.has_no = item->ControllerNo != NULL;
      data.ctrl_no = data.has_no ? *item->ControllerNo : 0;
      out->push_back(data);
    }
    return SOAP_OK;
  } catch (...) {
    OS_LOG_I("web_service_get_controller_datas: exception");
    return -1;
  }
}

int web_service_get_door_datas_by_controller_id(const char *host, const char *ctrl_id, std::vector<btk_door_data> *out,
                                                bool *present, size_t max, size_t *named) {
  if (!valid_host(host) || ctrl_id == NULL || out == NULL || present == NULL || named == NULL) {
    OS_LOG_I("server == NULL || controller_id == NULL || door_data == NULL");
    return -1;
  }
  try {
    call_context call(host, kDoorPath);
    btk::_btk2__GetDoorDatasByControllerID request;
    std::string id(ctrl_id);
    request.controllerId = &id;
    btk::_btk2__GetDoorDatasByControllerIDResponse response;
    if (btk::soap_call___btk2__GetDoorDatasByControllerID(call.soap, call.endpoint, NULL, &request, response) !=
        SOAP_OK)
      return call.failed();
    *present = response.GetDoorDatasByControllerIDResult != NULL;
    out->clear();
    *named = 0;
    if (!*present) return SOAP_OK;
    *named = response.GetDoorDatasByControllerIDResult->WDASDoorData.size();
    if (*named > max) return SOAP_OK;
    for (const btk::btk4__WDASDoorData *item : response.GetDoorDatasByControllerIDResult->WDASDoorData) {
      if (item == NULL || !key_fits(item->DoorNo, "DoorNo")) continue;
      btk_door_data data;
      memset(&data, 0, sizeof(data));
      copy_text(data.floor_id, item->DoorFloorID);
      copy_text(data.floor_name, item->DoorFloorName);
      copy_text(data.door_no, item->DoorNo);
      data.has_floor_no = item->DoorFloorNo != NULL;
      data.floor_no = data.has_floor_no ? *item->DoorFloorNo : -1;
      out->push_back(data);
    }
    return SOAP_OK;
  } catch (...) {
    OS_LOG_I("web_service_get_door_datas_by_controller_id: exception");
    return -1;
  }
}

int web_service_remote_open(const char *host, const char *ctrl_id, int door_no, const char *remote_action,
                            int *result) {
  if (!valid_host(host) || ctrl_id == NULL || remote_action == NULL || result == NULL) {
    OS_LOG_I("server == NULL || soap_action == NULL || remote_open == NULL || result == NULL");
    return -1;
  }
  try {
    call_context call(host, kRemoteOpenPath);
    std::string id(ctrl_id), door(std::to_string(door_no)), device_type("0"), action(remote_action);
    btk::_btk2__AddRemoteOpen request;
    request.ControllerID = &id;
    request.DoorNo = &door;
    request.DeviceType = &device_type;
    request.RemoteAction = &action;
    btk::_btk2__AddRemoteOpenResponse response;
    if (btk::soap_call___btk2__AddRemoteOpen(call.soap, call.endpoint, NULL, &request, response) != SOAP_OK)
      return call.failed();
    *result = response.AddRemoteOpenResult == NULL ? -1 : (*response.AddRemoteOpenResult ? 1 : 0);
    return SOAP_OK;
  } catch (...) {
    OS_LOG_I("web_service_remote_open: exception");
    return -1;
  }
}

int web_service_get_device_status_by_device_id(const char *host, const char *device_id, char *out, size_t size,
                                               bool *present) {
  if (!valid_host(host) || device_id == NULL || out == NULL || size == 0 || present == NULL) {
    OS_LOG_I("server == NULL || device_id == NULL || result == NULL");
    return -1;
  }
  try {
    call_context call(host, kDeviceStatusPath);
    std::string id(device_id);
    btk::_btk2__GetDeviceStatusByDeviceID request;
    request.DeviceID = &id;
    btk::_btk2__GetDeviceStatusByDeviceIDResponse response;
    if (btk::soap_call___btk2__GetDeviceStatusByDeviceID(call.soap, call.endpoint, NULL, &request, response) != SOAP_OK)
      return call.failed();
    *present = response.GetDeviceStatusByDeviceIDResult != NULL;
    doorserver_copy_text(out, size < (size_t)BTK_TEXT_LEN ? size : (size_t)BTK_TEXT_LEN,
                         *present ? response.GetDeviceStatusByDeviceIDResult->c_str() : NULL);
    return SOAP_OK;
  } catch (...) {
    OS_LOG_I("web_service_get_device_status_by_device_id: exception");
    return -1;
  }
}

extern "C" ZOVBTK_API void soapsdk_set_timeouts(int connect_ms, int io_ms) {
  // gSOAP takes microseconds in an int: keep well inside it.
  const int max_ms = 600000;
  if (connect_ms > 0) s_connect_ms = connect_ms < max_ms ? connect_ms : max_ms;
  if (io_ms > 0) s_io_ms = io_ms < max_ms ? io_ms : max_ms;
}
