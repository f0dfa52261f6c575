/*
 * Answers buffer transfers in place of a TV service. send_buf is static, so it finds its object
 * through g_current, which the constructor sets and the destructor clears, and passes the request
 * to answer. There it is logged under mu_; a scripted failure then goes before a scripted reply,
 * and that before the JSON commands.
 */
#include "sim_tvservice.h"

#include <string.h>

#include <atomic>

#include "json.h"

namespace {
std::atomic<SimTvService *> g_current{nullptr};
}

SimTvService::SimTvService() {
  g_current = this;
}

SimTvService::~SimTvService() {
  g_current = nullptr;
}

int SimTvService::send_buf(handle_qk, uint8_t module, const void *send_data, int size, void *recv_data, int recv_size) {
  SimTvService *s = g_current.load();
  if (s == nullptr || send_data == nullptr || size <= 0 || recv_data == nullptr) return -1;
  const char *text = static_cast<const char *>(send_data);
  // Requests arrive with their NUL; keep the text before it.
  return s->answer(module, std::string(text, strnlen(text, size_t(size))), recv_data, recv_size);
}

std::vector<std::string> SimTvService::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

std::vector<uint8_t> SimTvService::modules() const {
  std::lock_guard<std::mutex> g(mu_);
  return modules_;
}

int SimTvService::answer(uint8_t module, const std::string &request, void *recv, int cap) {
  std::lock_guard<std::mutex> g(mu_);
  requests_.push_back(request);
  modules_.push_back(module);
  // A scripted reply that is also waiting is kept for the next transfer.
  if (fail_next_) {
    fail_next_ = false;
    return -1;
  }
  std::string reply;
  if (scripted_) {
    reply = *scripted_;
    scripted_.reset();
  } else {
    json_object *req = json_tokener_parse(request.c_str());
    json_object *cmd = nullptr;
    json_object *param = nullptr;
    const char *name = json_object_object_get_ex(req, "cmd", &cmd) ? json_object_get_string(cmd) : "";
    if (module == 134 && strcmp(name, "get_config") == 0) {
      reply = document_;
      reply.push_back('\0');
    } else if (module == 134 && strcmp(name, "set_config") == 0 && json_object_object_get_ex(req, "param", &param)) {
      document_ = json_object_to_json_string_ext(param, JSON_C_TO_STRING_PLAIN);
      reply = "{\"ret\":" + std::to_string(ret_) + "}";
      reply.push_back('\0');
    } else {
      reply = std::string("{\"ret\":-1}") + '\0';
    }
    // Frees cmd and param too, which are borrowed from req; document_ holds its own copy by now.
    json_object_put(req);
  }
  // The NUL counts: {"ret":0} needs 10 bytes. A set_config has already stored its document when
  // this gives -1.
  if (reply.size() > size_t(cap)) return -1;
  memcpy(recv, reply.data(), reply.size());
  return int(reply.size());
}
