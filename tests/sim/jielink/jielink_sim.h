// A stand-in for the JieLink parking platform: its HTTP API (signing key,
// devices, gate opening) with signature checks, picture downloads, and its
// pushes of records and device states to a plugin's listener. Runs on its
// own thread; every method may be called from any thread.
#ifndef JIELINK_SIM_H
#define JIELINK_SIM_H

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace jielinksim {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query
  std::string body;
  std::map<std::string, std::string> headers;
  bool signed_ok = false;  // the five signing headers were present and right
};

struct Picture {
  std::string bytes;
  int status = 200;
  std::string redirect;  // non-empty: answered 302 with this Location
  bool hold = false;     // answered only after release_held()
  int delay_ms = 0;      // answered this many ms late
  size_t chunk = 0;      // > 0: sent chunked (no Content-Length), this many bytes a chunk
};

struct PushReply {
  long status = 0;  // 0: no answer
  std::string body;
};

class Platform {
 public:
  // Listens on ip (any 127.x.y.z address works on loopback) and port
  // (0: a free one).
  explicit Platform(const std::string &ip = "127.0.0.1", int port = 0);
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  const std::string &ip() const;
  int port() const;
  std::string url(const std::string &path) const;

  // The account the signing-key call accepts and the key it hands out.
  void set_account(const std::string &user, const std::string &password, const std::string &app_id,
                   const std::string &key);
  // Raw reply bodies that replace the normal ones ("" restores them).
  void set_sign_reply(const std::string &raw);
  void set_devices_reply(const std::string &raw);
  // The devices array of a normal device-list reply (a JSON array text).
  void set_devices(const std::string &json_array);
  // `code` and `msg` texts of the gate-opening reply.
  void set_opengate_reply(const std::string &code, const std::string &msg);
  // Every API answer is delayed by this many ms (0: none).
  void set_delay_ms(int ms);
  // Every API answer is this body instead (empty: normal answers).
  void set_garbage(const std::string &body);

  void set_picture(const std::string &path, const Picture &picture);
  // Sends the pictures that are held.
  void release_held();
  int held_count() const;

  std::vector<Request> requests() const;
  void clear_requests();

  // POSTs (or sends with another method) body to the listener at
  // 127.0.0.1:listener_port, from this platform's address; headers are
  // whole lines ("Name: value") sent besides the usual ones.
  PushReply push(int listener_port, const std::string &path, const std::string &body,
                 const std::string &method = "POST", const std::vector<std::string> &headers = {}) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// MD5 of data as 32 lower-case hexadecimal digits.
std::string md5_hex(const std::string &data);

}  // namespace jielinksim

#endif
