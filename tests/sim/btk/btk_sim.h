// The BTK access-control web service, for tests: the SOAP server side made
// from the same service description as the plugin's client, on an ephemeral
// loopback port. It answers the controller list, the doors of a controller,
// remote door commands and device states from what a test sets, records
// every call (operation, HTTP path, SOAPAction, request fields), and can
// answer with a SOAP fault or late.
#ifndef TESTS_SIM_BTK_SIM_H
#define TESTS_SIM_BTK_SIM_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace btksim {

// Fields left empty are not sent.
struct controller {
  std::optional<std::string> area_id, area_name, address, ctrl_id, name;
  std::optional<int> ctrl_no;
};

struct door {
  std::optional<std::string> floor_id, floor_name, door_no;
  std::optional<int> floor_no;
};

struct call {
  std::string op;      // GetControllerDatas, GetDoorDatasByControllerID, AddRemoteOpen, GetDeviceStatusByDeviceID
  std::string path;    // the HTTP request path
  std::string action;  // the SOAPAction
  std::map<std::string, std::string> args;  // request fields that were sent
  int64_t at_ms = 0;                        // monotonic time the call arrived
};

class service {
 public:
  service();
  ~service();
  service(const service &) = delete;
  service &operator=(const service &) = delete;

  bool ok() const;
  uint16_t port() const;
  // "127.0.0.1:<port>", what the plugin takes as the server's address.
  std::string host() const;

  // nullopt: the response holds no list at all.
  void set_controllers(std::optional<std::vector<controller>> list);
  // Doors of a controller; a controller with none set gets a SOAP fault.
  void set_doors(const std::string &ctrl_id, std::optional<std::vector<door>> list);
  // The state text answered for a device id; unknown ids get no text.
  void set_status(const std::string &device_id, std::optional<std::string> text);
  // The AddRemoteOpenResult (default true); nullopt sends none.
  void set_open_result(std::optional<bool> result);
  // Answers every call of `op` with a SOAP fault ("" for all operations).
  void set_fault(const std::string &op, bool on);
  // Answers every call of `op` this late ("" for all); calls that wait
  // are answered at once when the delay is set to 0 or the service stops.
  void set_delay(const std::string &op, int ms);

  std::vector<call> calls() const;
  std::vector<call> calls_of(const std::string &op) const;
  // Waits until at least n calls of op arrived; false on time-out.
  bool wait_calls(const std::string &op, size_t n, int timeout_ms) const;
  void clear_calls();

  struct state;

 private:
  std::unique_ptr<state> s_;
};

}  // namespace btksim

#endif
