// State and helpers shared by the JieLink plugin's source files.
#ifndef JIELINK_INTERNAL_H
#define JIELINK_INTERNAL_H

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "comm_burst_log.h"
#include "jielink_lockgate.h"
#include "json.h"
#include "zovos.h"

// The plugin's part of a server object, after the fields the module shares.
struct jielink_server {
  lockgate_server base;
  // Set by the first login: the module has written the configuration
  // fields, so the record thread may read them.
  std::atomic<int> ready;
  // References: one for the object's place in the server list, one for
  // each record being delivered to it. Whoever drops the last one frees it.
  std::atomic<int> refs;
};

// Drops one reference; the last frees the object.
void jielink_server_release(jielink_server *js);
// Set on the record thread, which runs the module's callbacks.
extern thread_local bool jielink_on_record_thread;

// The response buffer of one request; always one zero byte after the data.
struct lib_curl_data {
  char *data;
  int32_t len;
  // Bytes allocated at data: grown by doubling, so that a large answer
  // received in small pieces is not copied once per piece.
  int32_t cap;
  // Set by the caller: the answer is kept as its URL-safe Base64 text only,
  // encoded as it arrives (a picture is handed on in Base64, and its raw
  // bytes beside the text would more than double the memory it takes).
  bool base64;
  // With base64: the bytes received (the bound counts these), and the one
  // or two that wait for the rest of their group of three.
  int32_t raw_len;
  int32_t carry_len;
  unsigned char carry[2];
};

// A queued push.
struct lockgate_record {
  char ip[16];
  uint16_t port;
  int32_t record_type;  // 1 carin, 2 carout, 3 inrecognition, 4 outrecogintion
  // The pushed body, parsed from the journal's bytes once the record thread
  // takes the record (NULL while it waits).
  json_object *jso;
  int32_t bytes;  // the pushed body's size, counted against the queue's bound
  // Its place in the journal until it is settled there; 0 after.
  uint64_t journal_seq;
};

// Refusals that come in runs, logged as one line when a run begins and one
// with its count when it ends. A bound held (one taken, the next refused)
// would write that pair per record: the line that a run begins is written at
// most once a second, and a run it did not announce is counted into the
// next line.
class RefusalRun {
 public:
  // True when the line that refusals begin is to be written now.
  bool refuse() {
    std::lock_guard<std::mutex> g(m_);
    refused_++;
    if (announced_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (written_ && now - last_ < std::chrono::seconds(1)) return false;
    announced_ = written_ = true;
    last_ = now;
    return true;
  }
  // The refusals to report now that one was taken (0: no line).
  uint64_t take() {
    std::lock_guard<std::mutex> g(m_);
    if (!announced_) return 0;
    announced_ = false;
    uint64_t n = refused_;
    refused_ = 0;
    return n;
  }

 private:
  std::mutex m_;
  uint64_t refused_ = 0;
  bool announced_ = false, written_ = false;
  std::chrono::steady_clock::time_point last_;
};

// Lists made once per process (jielink_server.cpp).
extern adt_dlist_t *BrakeRecords;
extern adt_dlist_t *s_record_ls;
extern adt_dlist_t *DeviceStatus;
void jielink_lists_create();

// The folder of the plugin's library, with its trailing '/'.
const char *jielink_module_dir();

// Records at most queued before pushes are refused.
constexpr int JIELINK_MAX_RECORDS = 1000;
// Default bounds of one pushed body and of the bodies queued together
// (jielink_set_push_limits changes them).
constexpr int JIELINK_MAX_PUSH_BYTES = 1024 * 1024;
constexpr int JIELINK_MAX_QUEUE_BYTES = 16 * 1024 * 1024;

// ---- HTTP client (jielink_http.cpp) ---------------------------------------
struct jielink_credentials {
  char appId[64];
  char key[64];
};

void jielink_curl_global_init();
int libcurl_web_service_func(const char *url, const char *body, int body_len, lib_curl_data *out, int is_post,
                             curl_slist *headers);
int jielink_sign_head(const char *url, const char *body, int body_len, lib_curl_data *out, int is_post,
                      const jielink_credentials *cred);
// 1 when url is an http or https address whose host is the platform's
// configured address, written as configured.
int jielink_picture_url_allowed(const char *url, const char *platform_ip);
// A plain GET of a picture URL on the platform's host (also every redirect
// it follows, at most 5), with short time-outs; 1 with a non-empty body
// answered 2xx. The picture is out's Base64 text (out->len characters),
// zero-filled after it up to jielink_picture_buffer_size(out->raw_len).
int jielink_fetch_picture(const char *url, const char *platform_ip, lib_curl_data *out);
// The size of a record's picture buffer for a picture of raw bytes.
inline int32_t jielink_picture_buffer_size(int32_t raw) {
  return static_cast<int32_t>(static_cast<int64_t>(raw) * 4 / 3 + 12);
}
void jielink_curl_data_free(lib_curl_data *d);

// ---- codec (jielink_codec.cpp) --------------------------------------------
int build_md5(const unsigned char *data, size_t len, char *out, int md5_len);
// The four URL-safe Base64 characters of n (1..3) bytes, '=' padded.
void jielink_base64_quad(const unsigned char *in, int n, char *out);

// ---- API (jielink_api.cpp) ------------------------------------------------
int lockgate_jielink_get_secret_key(lockgate_server *server, char *appid, int appid_size, char *key, int key_size);
int lockgate_jielink_get_devlist(lockgate_server *server, json_object *jso_dev_list, http_code *code);
int lockgate_jielink_control_lockgate(lockgate_server *server, const char *park_id, const char *devce_id,
                                      int open_model, http_code *code);
int lockgate_get_lockgate_state(lockgate_server *server, const char *guid, json_object *obj, http_code *code);

// ---- listener and records -------------------------------------------------
int lockgate_jielink_http_init();
// The record thread gives back a taken record's share of the queue bound.
void jielink_queue_release(int32_t bytes);
// A record taken back from the journal takes its share without the bound's
// check: it was acknowledged already.
void jielink_queue_count(int32_t bytes);
// 1 when ip is the address of a configured (logged-in) platform.
int jielink_sender_is_platform(const char *ip);
void *jielink_record_thread(void *arg);
// 1 when a pushed body is an object holding every field its record type
// needs (parkId may be missing); `from` is the sender, for the log.
int jielink_record_is_complete(int record_type, json_object *jso, const char *from);
// 1 when the records whose pushed bodies, this one's included, make `bytes`
// would be kept by the module of the sender's server object now (or when
// no object takes them); 0 when the module says its message queue refuses
// them. Asked before a push is acknowledged: the platform sends again only
// what it was not told arrived.
int jielink_record_has_room(const char *ip, int record_type, int64_t bytes);
// Handles one record; 1 when it was handled (delivered or deliberately not,
// as one whose sender has no object), 0 when it was dropped for a failure, -1 when its object went before the
// module kept its text (it stays in the journal for the next start). A text
// the module did not keep is handed over again until it is. The record is
// settled in the journal once the module kept its text, or when it is
// dropped.
int deal_lockgate_server_record(lockgate_record *record);
// The module has made every configured platform's object: from now on the
// record thread hands records over (before, a record taken back from the
// journal, or pushed at once after a start, would find no object yet).
void jielink_records_start();
// Whether jielink_records_start was called: the module's objects are made.
bool jielink_records_started();
// A record was queued: the record thread, waiting for one, takes it.
void jielink_records_wake();

// ---- journal (jielink_journal.cpp) ----------------------------------------
// Opens the journal in the plugin's folder and queues the records an
// earlier run acknowledged and did not hand over, in their order. 0 (logged)
// when it cannot be opened; the next push tries again.
int jielink_journal_open();
// Writes the push to the journal and then queues the record (the queue and
// the file keep one order). 0 when the journal cannot keep it (a full disk,
// a file-size limit, a folder that cannot be written): nothing is queued and
// the push must get the failure reply.
int jielink_journal_keep(lockgate_record *record, const char *body, size_t len);
// The pushed body of a record that waits in the journal, parsed; NULL when
// the journal holds it no more (settled) or it is no JSON.
json_object *jielink_journal_parse(const lockgate_record *record);
// The record's text was kept by the module, or the record dropped: the next
// start does not take it back. Nothing for a record already settled. A mark
// that fails is tried again by jielink_journal_look.
void jielink_journal_settle(lockgate_record *record);
// At most once a second (the record thread calls it as often as it likes):
// a journal file deleted or replaced under the service is written anew with
// what waits, failed marks are tried again, and their count is logged.
void jielink_journal_look();

#endif
