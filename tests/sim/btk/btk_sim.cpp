// The simulated BTK web service: a gSOAP server on its own accept thread,
// one thread per connection.
#include "btk_sim.h"

#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "btkH.h"

namespace btksim {

namespace {

// gSOAP needs the four standard rows first and in this order, and the NULL row as the end mark.
// The btk2 and btk4 prefixes must match those in the generated code.
const struct Namespace sim_namespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope", NULL},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding", NULL},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", NULL},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", NULL},
    {"btk2", "http://tempuri.org/", NULL, NULL},
    {"btk4", "http://schemas.datacontract.org/2004/07/SKEPS.WCF.WCommon.DASData.Data", NULL, NULL},
    {NULL, NULL, NULL, NULL}};

// Monotonic time, so a clock change cannot disturb it; only differences between two values mean
// anything.
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// An unset value becomes a null pointer, which leaves the element out of the response, while an
// empty string is still sent. The string belongs to the soap context and lives until soap_destroy.
std::string *text(struct soap *soap, const std::optional<std::string> &value) {
  if (!value) return nullptr;
  std::string *s = btk::soap_new_std__string(soap);
  *s = *value;
  return s;
}

// Same rule as text(), but the memory comes from soap_malloc and lives until soap_end.
int *number(struct soap *soap, const std::optional<int> &value) {
  if (!value) return nullptr;
  int *n = static_cast<int *>(soap_malloc(soap, sizeof(int)));
  *n = *value;
  return n;
}

}  // namespace

// Shared by the test's threads, the accept thread and the connection threads. The lock guards the
// configured answers, the call log and the workers list; stop is atomic because the accept loop
// reads it without the lock.
struct service::state {
  struct soap *master = nullptr;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread acceptor;

  mutable std::mutex lock;
  mutable std::condition_variable cv;
  std::vector<std::thread> workers;
  std::optional<std::vector<controller>> controllers = std::vector<controller>{};
  // Three cases differ here: an unknown controller gets a fault, a known one with no list gets a
  // response without a result, and an empty list gets a result with no doors.
  std::map<std::string, std::optional<std::vector<door>>> doors;
  std::map<std::string, std::optional<std::string>> status;
  std::optional<bool> open_result = true;
  std::set<std::string> faults;
  std::map<std::string, int> delays;
  std::vector<call> calls;

  // The caller must hold the lock. An operation's own entry wins over the fallback entry even when
  // it is 0: with a fallback of 500 and AddRemoteOpen set to 0, AddRemoteOpen answers at once and
  // the others wait 500 ms.
  int delay_of(const std::string &op) { return delays.count(op) ? delays[op] : delays.count("") ? delays[""] : 0; }

  // Records the call; gives the SOAP error to answer with, or SOAP_OK.
  int enter(struct soap *soap, const std::string &op, std::map<std::string, std::string> args) {
    call c;
    c.op = op;
    c.path = soap->path;
    c.action = soap->action ? soap->action : "";
    c.args = std::move(args);
    c.at_ms = now_ms();
    std::unique_lock<std::mutex> g(lock);
    // Logged before the delay, so wait_calls can return while the response is still held back.
    calls.push_back(c);
    cv.notify_all();
    int delay = delay_of(op);
    // Waiting releases the lock, so other calls and the setters go on meanwhile. The wait ends
    // early only on stop or when the delay becomes 0; changing 5000 to 100 does not shorten a wait
    // already begun.
    if (delay > 0)
      cv.wait_for(g, std::chrono::milliseconds(delay), [this, &op] { return stop.load() || delay_of(op) == 0; });
    // Checked after the delay, so a fault switched on while a call is held still applies to it.
    if (faults.count(op) || faults.count("")) return soap_sender_fault(soap, "simulated fault", nullptr);
    return SOAP_OK;
  }

  void serve() {
    while (!stop) {
      SOAP_SOCKET s = soap_accept(master);
      // The accept may have blocked while stop was set, so it is tested again before a new worker
      // is started.
      if (stop) break;
      if (!soap_valid_socket(s)) continue;
      // Each connection gets its own context, so the master can go back to accepting. The copy
      // keeps the user pointer, through which the handlers reach this state.
      struct soap *copy = soap_copy(master);
      if (!copy) {
        soap_force_closesock(master);
        continue;
      }
      std::lock_guard<std::mutex> g(lock);
      workers.emplace_back([copy] {
        btk::soap_serve(copy);
        // The order matters: first the C++ objects, then the soap_malloc memory, and last the
        // context that tracks both.
        soap_destroy(copy);
        soap_end(copy);
        soap_free(copy);
      });
    }
  }
};

service::service() : s_(new state) {
  s_->master = soap_new1(SOAP_C_UTFSTRING);
  s_->master->user = s_.get();
  s_->master->bind_flags = SO_REUSEADDR;
  s_->master->accept_timeout = -100000;  // wakes every 100 ms to see stop
  // Without this flag, writing to a connection the client has closed would raise SIGPIPE and could
  // end the whole test process.
  s_->master->socket_flags = MSG_NOSIGNAL;
  soap_set_namespaces(s_->master, sim_namespaces);
  // Port 0 lets the system pick a free port, which getsockname reads back below. If either step
  // fails, port stays 0, no thread starts and ok() returns false.
  if (!soap_valid_socket(soap_bind(s_->master, "127.0.0.1", 0, 64))) return;
  sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  if (getsockname(s_->master->master, (sockaddr *)&addr, &len) != 0) return;
  s_->port = ntohs(((sockaddr_in *)&addr)->sin_port);
  s_->acceptor = std::thread([this] { s_->serve(); });
}

service::~service() {
  s_->stop = true;
  {
    // stop is set outside the lock, so taking the lock here ensures that a delayed worker either
    // sees stop or is already waiting when the notification comes.
    std::lock_guard<std::mutex> g(s_->lock);
    s_->cv.notify_all();
  }
  // Joined before the workers are collected, because only the accept thread adds to that list.
  if (s_->acceptor.joinable()) s_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(s_->lock);
    // The threads are moved out and joined without the lock, since a worker still in enter() or a
    // handler needs it to finish.
    workers.swap(s_->workers);
  }
  for (auto &w : workers) w.join();
  soap_destroy(s_->master);
  soap_end(s_->master);
  soap_free(s_->master);
}

bool service::ok() const {
  return s_->port != 0;
}
uint16_t service::port() const {
  return s_->port;
}
std::string service::host() const {
  return "127.0.0.1:" + std::to_string(s_->port);
}

void service::set_controllers(std::optional<std::vector<controller>> list) {
  std::lock_guard<std::mutex> g(s_->lock);
  s_->controllers = std::move(list);
}
void service::set_doors(const std::string &ctrl_id, std::optional<std::vector<door>> list) {
  std::lock_guard<std::mutex> g(s_->lock);
  s_->doors[ctrl_id] = std::move(list);
}
void service::set_status(const std::string &device_id, std::optional<std::string> text) {
  std::lock_guard<std::mutex> g(s_->lock);
  s_->status[device_id] = std::move(text);
}
// No value leaves the result out of the response, which is different from answering false.
void service::set_open_result(std::optional<bool> result) {
  std::lock_guard<std::mutex> g(s_->lock);
  s_->open_result = result;
}
void service::set_fault(const std::string &op, bool on) {
  std::lock_guard<std::mutex> g(s_->lock);
  if (on)
    s_->faults.insert(op);
  else
    s_->faults.erase(op);
}
void service::set_delay(const std::string &op, int ms) {
  std::lock_guard<std::mutex> g(s_->lock);
  s_->delays[op] = ms;
  // Wakes held calls so that they look at their delay again; setting 0 lets them go.
  s_->cv.notify_all();
}

std::vector<call> service::calls() const {
  std::lock_guard<std::mutex> g(s_->lock);
  return s_->calls;
}
std::vector<call> service::calls_of(const std::string &op) const {
  std::lock_guard<std::mutex> g(s_->lock);
  std::vector<call> out;
  for (const auto &c : s_->calls)
    if (c.op == op) out.push_back(c);
  return out;
}
// Counts matching calls in the whole log since the last clear_calls, not just new ones: after two
// calls, waiting for one more takes n = 3. Returns at once if enough are there, and false on
// timeout.
bool service::wait_calls(const std::string &op, size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> g(s_->lock);
  return s_->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
    size_t k = 0;
    for (const auto &c : s_->calls)
      if (c.op == op) k++;
    return k >= n;
  });
}
void service::clear_calls() {
  std::lock_guard<std::mutex> g(s_->lock);
  s_->calls.clear();
}

}  // namespace btksim

using btksim::service;

namespace btk {

namespace {
service::state *state_of(struct soap *soap) {
  return static_cast<service::state *>(soap->user);
}
// A missing argument leaves its key out, so a test can tell it from one sent empty.
void put(std::map<std::string, std::string> &args, const char *key, const std::string *value) {
  if (value) args[key] = *value;
}
}  // namespace

int __btk2__GetControllerDatas(struct soap *soap, _btk2__GetControllerDatas *,
                               _btk2__GetControllerDatasResponse &response) {
  service::state *s = state_of(soap);
  // enter() takes the lock itself and the mutex is not recursive, so the handler may lock only
  // after it returns. The other handlers keep this order too.
  if (int err = s->enter(soap, "GetControllerDatas", {})) return err;
  std::lock_guard<std::mutex> g(s->lock);
  // The call still succeeds, with no list element at all; an empty list would produce an empty
  // element.
  if (!s->controllers) return SOAP_OK;
  response.GetControllerDatasResult = btk::soap_new_btk4__ArrayOfWDASControllerViewData(soap);
  for (const auto &c : *s->controllers) {
    btk4__WDASControllerViewData *item = btk::soap_new_btk4__WDASControllerViewData(soap);
    item->AreaID = btksim::text(soap, c.area_id);
    item->AreaName = btksim::text(soap, c.area_name);
    item->ControllerAddress = btksim::text(soap, c.address);
    item->ControllerID = btksim::text(soap, c.ctrl_id);
    item->ControllerName = btksim::text(soap, c.name);
    item->ControllerNo = btksim::number(soap, c.ctrl_no);
    response.GetControllerDatasResult->WDASControllerViewData.push_back(item);
  }
  return SOAP_OK;
}

int __btk2__GetDoorDatasByControllerID(struct soap *soap, _btk2__GetDoorDatasByControllerID *request,
                                       _btk2__GetDoorDatasByControllerIDResponse &response) {
  service::state *s = state_of(soap);
  std::map<std::string, std::string> args;
  put(args, "controllerId", request->controllerId);
  if (int err = s->enter(soap, "GetDoorDatasByControllerID", args)) return err;
  std::lock_guard<std::mutex> g(s->lock);
  std::string id = request->controllerId ? *request->controllerId : "";
  auto it = s->doors.find(id);
  if (it == s->doors.end()) return soap_sender_fault(soap, "no such controller", nullptr);
  if (!it->second) return SOAP_OK;
  response.GetDoorDatasByControllerIDResult = btk::soap_new_btk4__ArrayOfWDASDoorData(soap);
  for (const auto &d : *it->second) {
    btk4__WDASDoorData *item = btk::soap_new_btk4__WDASDoorData(soap);
    item->DoorFloorID = btksim::text(soap, d.floor_id);
    item->DoorFloorName = btksim::text(soap, d.floor_name);
    item->DoorFloorNo = btksim::number(soap, d.floor_no);
    item->DoorNo = btksim::text(soap, d.door_no);
    response.GetDoorDatasByControllerIDResult->WDASDoorData.push_back(item);
  }
  return SOAP_OK;
}

int __btk2__AddRemoteOpen(struct soap *soap, _btk2__AddRemoteOpen *request, _btk2__AddRemoteOpenResponse &response) {
  service::state *s = state_of(soap);
  std::map<std::string, std::string> args;
  put(args, "ControllerID", request->ControllerID);
  put(args, "DoorNo", request->DoorNo);
  put(args, "DeviceType", request->DeviceType);
  put(args, "RemoteAction", request->RemoteAction);
  put(args, "Operator", request->Operator);
  put(args, "ModuleName", request->ModuleName);
  if (int err = s->enter(soap, "AddRemoteOpen", args)) return err;
  std::lock_guard<std::mutex> g(s->lock);
  if (s->open_result) {
    response.AddRemoteOpenResult = static_cast<bool *>(soap_malloc(soap, sizeof(bool)));
    *response.AddRemoteOpenResult = *s->open_result;
  }
  return SOAP_OK;
}

int __btk2__GetDeviceStatusByDeviceID(struct soap *soap, _btk2__GetDeviceStatusByDeviceID *request,
                                      _btk2__GetDeviceStatusByDeviceIDResponse &response) {
  service::state *s = state_of(soap);
  std::map<std::string, std::string> args;
  put(args, "DeviceID", request->DeviceID);
  if (int err = s->enter(soap, "GetDeviceStatusByDeviceID", args)) return err;
  std::lock_guard<std::mutex> g(s->lock);
  auto it = s->status.find(request->DeviceID ? *request->DeviceID : "");
  // Unlike an unknown controller, an unknown device is no fault: it gets a response without a
  // result, just like a device whose status text is unset.
  if (it != s->status.end()) response.GetDeviceStatusByDeviceIDResult = btksim::text(soap, it->second);
  return SOAP_OK;
}

}  // namespace btk
