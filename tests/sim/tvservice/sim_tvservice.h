// The TV service behind the buffer transfer: "get_config" answers the stored
// document, "set_config" stores the document it carries and answers
// {"ret":n} with the scripted n. Replies carry their NUL, as the service
// sends them. One service is current at a time; send_buf speaks for it.
#ifndef ZOV_TESTS_SIM_TVSERVICE_H
#define ZOV_TESTS_SIM_TVSERVICE_H

#include <stdint.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client_mess.h"

class SimTvService {
 public:
  SimTvService();
  ~SimTvService();

  // The buffer transfer's shape: payload bytes written, or -1.
  static int send_buf(handle_qk loginfd, uint8_t module, const void *send_data, int size, void *recv_data,
                      int recv_size);

  void set_document(const std::string &text) { document_ = text; }
  const std::string &document() const { return document_; }
  void set_ret(int ret) { ret_ = ret; }
  // The next reply's payload as given (hostile replies); used once.
  void script_reply(const std::string &payload) { scripted_ = payload; }
  // The next transfer fails with -1; used once.
  void script_failure() { fail_next_ = true; }

  // Request texts as received, without their NUL.
  std::vector<std::string> requests() const;
  std::vector<uint8_t> modules() const;

 private:
  int answer(uint8_t module, const std::string &request, void *recv, int cap);

  mutable std::mutex mu_;
  std::string document_;
  int ret_ = 0;
  std::optional<std::string> scripted_;
  bool fail_next_ = false;
  std::vector<std::string> requests_;
  std::vector<uint8_t> modules_;
};

#endif
