// The talk: exports that start, accept, reject, stop and control it, the
// capture path, received records and the keepalive.
//
// The state lock is never held across PC talk start/stop (its capture thread
// takes the lock) nor across a message to the application.
#include <stdlib.h>
#include <string.h>

#include "client_talk_internal.h"
#include "scratch_buffer.h"

namespace {

// Allocated and not deleted, so no destructor runs at exit while capture or mixer threads may
// still use the state. Destroying a std::thread that is still joinable would also end the process.
client_talk_state &s_client_talk = *new client_talk_state;

// Returns 1 once the package is handed to the link and 0 otherwise. A login without a link gives a
// null mslink and ends up as a plain failure.
int send_client_talk_package(mslink_t *mslink, const std::vector<uint8_t> &info, const char *remote_client_id) {
  if (mslink == nullptr) {
    OS_LOG_E("mslink == NULL");
    return 0;
  }
  if (remote_client_id == nullptr) {
    OS_LOG_E("remote_client_id == NULL");
    return 0;
  }
  zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
  MpPackage pkg;
  if (!mp_build_package_client_talk(buf.data(), buf.size, remote_client_id, info.data(), int(info.size()), &pkg)) {
    OS_LOG_E("!mp_build_package_client_talk");
    client_set_error(QK_ERROR_MEM_OUT);
    return 0;
  }
  if (!ms_send_package(mslink, &pkg)) {
    OS_LOG_E("!ms_send_package(mslink, &send_package)");
    client_take_ms_error();
    return 0;
  }
  return 1;
}

// Sends on the login's current link under os_main_lock.
int send_on(netlogin *l, const std::vector<uint8_t> &info, const char *remote_client_id) {
  os_main_lock();
  int ok = send_client_talk_package(l->mslink.load(), info, remote_client_id);
  os_main_unlock();
  return ok;
}

void on_capture(const void *pcm, int len, intptr_t loginfd);

// The login handle travels as the capture's user value and comes back in on_capture, which
// compares it with the talk's holder. A failed start is logged and leaves the talk's state as it
// is.
void start_pc_talk(handle_qk loginfd) {
  if (!client_player_pc_talk_start(on_capture, intptr_t(loginfd))) OS_LOG_E("start client talk failed");
}

// Ends PC talk and the player that stood in for it; the player goes with
// its talk.
void stop_pc_talk() {
  if (!client_player_pc_talk_stop()) OS_LOG_E("stop client talk failed");
  handle_qk p;
  {
    std::lock_guard<std::mutex> g(s_client_talk.mu);
    // The handle is swapped for -1 under the lock, so of two threads ending the same talk just one
    // destroys the player. The destroy itself runs unlocked.
    p = s_client_talk.playerfd;
    s_client_talk.playerfd = -1;
  }
  if (p != -1) client_player_destroy(p);
}

// Resolves a login for an export: NULL with the error set.
netlogin *login_of(handle_qk loginfd) {
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) client_set_error(QK_ERROR_BAD_HANDLE);
  return l;
}

// A request from another client that this side has neither accepted nor
// rejected; mu held.
bool unanswered(const client_talk_state &t) {
  // Both sides are in the request state while a talk is pending. asked marks the side that made
  // the request, and holder stays -1 on the other side until it accepts.
  return t.talk_status == CLIENT_TALK_REQUEST && !t.asked && t.holder == -1;
}

// What a start or an accept sets before its record goes out (a fast peer's
// answer may come back before the send returns), kept so that a send that
// fails leaves the talk as it was.
struct talk_setup {
  char remote_client_id[CLIENT_TALK_ID_LEN];
  int32_t talk_status;
  bool asked;
  handle_qk holder, talk_login;
  int send_flag, recv_raise, mic_raise;
  client_talk_data_func data_callback;
  intptr_t user;
  uint32_t play_info[3];
  handle_qk playerfd;
  int file_head_size;
  bool ex;
};

// Copies the fields a start or an accept sets, either way between the talk
// and a talk_setup.
template <class To, class From>
void copy_setup(To &to, const From &from) {
  // A field that a start or an accept newly sets has to be added here and to talk_setup, or a
  // failed send leaves it changed.
  memcpy(to.remote_client_id, from.remote_client_id, sizeof to.remote_client_id);
  to.talk_status = from.talk_status;
  to.asked = from.asked;
  to.holder = from.holder;
  to.talk_login = from.talk_login;
  to.send_flag = from.send_flag;
  to.recv_raise = from.recv_raise;
  to.mic_raise = from.mic_raise;
  to.data_callback = from.data_callback;
  to.user = from.user;
  memcpy(to.play_info, from.play_info, sizeof to.play_info);
  to.playerfd = from.playerfd;
  to.file_head_size = from.file_head_size;
  to.ex = from.ex;
}

// Puts back what a failed start or accept set, unless a record since moved
// the talk on; mu held.
void undo_setup(client_talk_state &t, handle_qk loginfd, const talk_setup &s) {
  // A fast answer may have been handled before the send reported failure. An accept has then moved
  // the status to started, or a reject has set holder to -1; in both cases restoring the old
  // values would overwrite newer state.
  if (t.holder == loginfd && t.talk_status == CLIENT_TALK_REQUEST) copy_setup(t, s);
}

// Forgets the talk; mu held. Its microphone stays shut until the next talk
// is set up.
void end_talk(client_talk_state &t) {
  t.talk_status = 0;
  t.holder = -1;
  t.talk_login = -1;
  t.remote_client_id[0] = 0;
  t.asked = false;
  t.send_flag = 0;
}

// Takes over a reference the caller already holds and gives it back on each way out of the scope.
// It does not add one of its own.
struct login_ref {
  netlogin *l;
  explicit login_ref(netlogin *x) : l(x) {}
  ~login_ref() {
    if (l) client_obj_release(l);
  }
};

// Builds and sends one audio record without looking at the talk's state. Callers check what they
// need and reset the keepalive count themselves after a success.
int send_audio(handle_qk loginfd, netlogin *l, const char *remote, const void *pcm, int len) {
  if (len <= 0 || pcm == nullptr) {
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  if (!send_on(l, client_talk_audio_record(client_local_id(), pcm, len), remote)) return 0;
  (void)loginfd;
  return 1;
}

// Runs on the capture thread. It copies the peer's id under mu and sends without the lock, so a
// slow send does not block the exports or the handling of received records.
void on_capture(const void *pcm, int len, intptr_t user) {
  handle_qk loginfd = handle_qk(user);
  client_talk_state &t = s_client_talk;
  char remote[CLIENT_TALK_ID_LEN];
  {
    std::lock_guard<std::mutex> g(t.mu);
    // Capture may outlast its talk for a moment, and the holder test drops such late buffers. A
    // send_flag of 0 is the shut microphone.
    if (t.holder != loginfd || t.send_flag == 0) return;
    memcpy(remote, t.remote_client_id, sizeof remote);
  }
  netlogin *l = client_login_from_fd(loginfd);
  if (l == nullptr) return;
  login_ref r(l);
  if (!send_audio(loginfd, l, remote, pcm, len)) return;
  {
    std::lock_guard<std::mutex> g(t.mu);
    // Audio that went out shows the peer this side is alive, so the count towards the next
    // keepalive starts again.
    t.keepalive = 0;
  }
  if (t.mixer_running) {
    // pcm is const and was sent as captured; the volume is raised on a copy that goes to the save
    // alone. Audio that could not be sent has returned above and is not saved.
    std::vector<uint8_t> copy(static_cast<const uint8_t *>(pcm), static_cast<const uint8_t *>(pcm) + len);
    client_player_pc_talk_raise_volume(copy.data(), len, t.mic_raise);
    client_talk_queue(true, copy.data(), len);
  }
}

// Received audio: PC playback, else a stream player of type 3.
void play_received(client_talk_state &t, uint8_t *audio, int n) {
  // Raises the samples in place. The save queue is filled from the same buffer afterwards, so the
  // file holds the raised audio too.
  client_player_pc_talk_raise_volume(audio, n, t.recv_raise);
  // A true result means PC talk took the audio, and no stream player is needed.
  if (client_player_pc_talk_push_data(audio, n)) return;
  std::unique_lock<std::mutex> g(t.mu);
  // The first record to get here opens the player: its first 88 bytes, or all of it when shorter,
  // serve as the stream's head. A record of 40 bytes gives a head of 40. If creating the player
  // fails, playerfd stays -1 and the next record tries again.
  if (t.playerfd == -1) {
    t.file_head_size = n < 88 ? n : 88;
    memcpy(t.file_head, audio, size_t(t.file_head_size));
    handle_qk p = client_player_create(3);
    if (p == -1) {
      OS_LOG_E("s_client_talk.player == -1");
      return;
    }
    t.playerfd = p;
    client_player_open_stream(p, t.file_head, t.file_head_size, 0, 0);
    client_player_set_display_device(p, client_display_device());
    client_player_play(p, intptr_t(t.play_info[2]));
    client_player_play_sound(p);
    // A stored volume of 0 leaves the new player's volume as it came.
    if (t.volume != 0) client_player_set_volume(p, t.volume);
    return;
  }
  handle_qk p = t.playerfd;
  client_talk_data_func cb = t.data_callback;
  intptr_t user = t.user;
  // The handle, callback and user value are copied first, then the lock is released, because the
  // callback is application code and may call an export that takes mu.
  g.unlock();
  if (cb) cb(0, 2, audio, n, user);
  if (!client_player_input_data(p, audio, n)) OS_LOG_E("deal_with_recv_client_talk_data faild");
}

}  // namespace

client_talk_state &client_talk_get() {
  return s_client_talk;
}

// Handles one received talk record: checks its form, its addressee and its sender, moves the state
// under mu, then starts or stops PC talk and tells the application with the lock released. A
// record that is refused returns early and does not reach the application.
void client_login_on_client_talk(netlogin *l, MpPackage *pkg) {
  if (pkg->size < 2 || mp_attr_type(pkg->attr[0]) != MP_TYPE_USER || mp_attr_data_len(pkg->attr[0]) != 60 ||
      mp_attr_type(pkg->attr[1]) != MP_TYPE_DATA) {
    OS_LOG_E("client talk package malformed");
    return;
  }
  char to[CLIENT_TALK_ID_LEN];
  mp_attr_get_text(pkg->attr[0], 0, to, sizeof to);
  if (strcmp(to, client_local_id()) != 0) {
    OS_LOG_E("strcmp(attr_dev_id->dev_id, s_local_id) != 0");
    return;
  }
  uint8_t *data = mp_attr_data(pkg->attr[1]);
  int len = mp_attr_data_len(pkg->attr[1]);
  client_talk_record_view rec;
  if (!client_talk_parse_record(data, len, &rec)) {
    OS_LOG_E("talk record shorter than its control part: %d", len);
    return;
  }
  client_talk_state &t = s_client_talk;
  handle_qk fd = l->head.fd;
  // The application is told the record's own type, except where a no-reply end closes a talk that
  // had started.
  int msg = int(rec.type);
  bool start_pc = false, stop_pc = false;
  std::unique_lock<std::mutex> g(t.mu);
  // Only the client the talk is with may move it on; anyone may ask.
  if (rec.type != CLIENT_TALK_REQUEST &&
      (rec.type < CLIENT_TALK_ACCEPT || rec.type > CLIENT_TALK_KEEPALIVE || t.remote_client_id[0] == 0 ||
       strcmp(t.remote_client_id, rec.local_client_id) != 0)) {
    // Two different refusals share this branch: a type outside the known range, and a known type
    // from a client the talk is not with.
    if (rec.type < CLIENT_TALK_REQUEST || rec.type > CLIENT_TALK_KEEPALIVE)
      OS_LOG_E("Unknown:%d", int(rec.type));
    else
      OS_LOG_E("talk record %d from %s, not from %s", int(rec.type), rec.local_client_id, t.remote_client_id);
    return;
  }
  // Anything accepted from the peer, audio included, restarts the count of silent ticks that
  // client_talk_on_login_tick uses to end a dead talk.
  if (t.remote_client_id[0] != 0 && strcmp(t.remote_client_id, rec.local_client_id) == 0) t.remote_silent = 0;
  switch (rec.type) {
    case CLIENT_TALK_REQUEST:
      // Any pending or running talk makes this side busy, even for a repeated request from the
      // same peer. The reply goes out with mu released; the talk is unchanged and the application
      // hears nothing.
      if (t.talk_status != 0) {
        g.unlock();
        send_on(l, client_talk_control_record(CLIENT_TALK_BUSY, client_local_id(), nullptr), rec.local_client_id);
        return;
      }
      t.talk_status = CLIENT_TALK_REQUEST;
      // Marks this as the asked side. An accept record arriving now is refused, and accept_talk
      // supplies the holder later.
      t.asked = false;
      memcpy(t.remote_client_id, rec.local_client_id, sizeof t.remote_client_id);
      break;
    case CLIENT_TALK_ACCEPT: {
      if (t.talk_status != CLIENT_TALK_REQUEST) {
        OS_LOG_E("s_client_talk.talk_status != CLIENT_TALK_REQUEST  : %d", t.talk_status);
        return;
      }
      // The side that was asked is in the requested state too: an accept
      // from its asker must not put it into a talk nobody accepted here.
      if (!t.asked || t.holder != fd) {
        OS_LOG_E("accept of a talk this side did not ask for");
        return;
      }
      // Sending takes os_main_lock, so mu is released around it and taken again before the state
      // changes.
      g.unlock();
      int sent =
          send_on(l, client_talk_control_record(CLIENT_TALK_STARTED, client_local_id(), nullptr), rec.local_client_id);
      g.lock();
      if (sent) {
        t.talk_status = CLIENT_TALK_STARTED;
        t.holder = fd;
        if (t.talk_login == -1) t.talk_login = fd;
        t.keepalive = 0;
      }
      start_pc = true;
      break;
    }
    case CLIENT_TALK_REJECT:
      // Refuses this side's request or answer, or withdraws a request this
      // side has not answered yet; anything else changes nothing and the
      // application must not take it for an end.
      if (t.talk_status != CLIENT_TALK_REQUEST || (t.holder != fd && !unanswered(t))) {
        OS_LOG_E("reject of no pending talk: %d", t.talk_status);
        return;
      }
      // Capture and playback start only when a talk does, so a pending one has nothing to stop.
      end_talk(t);
      break;
    case CLIENT_TALK_STARTED:
      // Only the side that accepted waits for it: a start before any accept,
      // or a second one, is no talk.
      if (t.holder != fd || t.talk_status != CLIENT_TALK_REQUEST || t.asked) {
        OS_LOG_E("talk started without an accept: %d", t.talk_status);
        return;
      }
      // The accepting side set holder in accept_talk but stayed in the request state. This record
      // from the asker completes the exchange of request, accept and started.
      t.talk_status = CLIENT_TALK_STARTED;
      t.talk_login = fd;
      t.keepalive = 0;
      start_pc = true;
      break;
    case CLIENT_TALK_END:
      end_talk(t);
      stop_pc = true;
      break;
    case CLIENT_TALK_DATA: {
      // Audio before the talk has started, or over a login other than the holder, is dropped
      // without a notice.
      if (t.holder != fd || t.talk_status != CLIENT_TALK_STARTED) return;
      g.unlock();
      // Playback raises the volume in place, while the application later gets data itself; the
      // copy keeps the record it sees as it was received.
      std::vector<uint8_t> audio(rec.audio, rec.audio + rec.audio_len);
      if (!audio.empty()) {
        play_received(t, audio.data(), int(audio.size()));
        if (t.mixer_running) client_talk_queue(false, audio.data(), int(audio.size()));
      }
      // The common path below unlocks g, and unlocking a std::unique_lock that does not own its
      // mutex throws.
      g.lock();
      break;
    }
    case CLIENT_TALK_END_NO_REPLY:
      if (t.holder == fd) {
        // The application gets an ordinary end for a talk that was running. For one still pending
        // it gets the no-reply type, so it can tell the two apart.
        if (t.talk_status == CLIENT_TALK_STARTED) msg = CLIENT_TALK_END;
        end_talk(t);
      } else if (unanswered(t)) {
        end_talk(t);  // the asker gave up waiting
      }
      stop_pc = true;
      break;
    case CLIENT_TALK_BUSY:
      // The holder test keeps a busy answer over another login from ending this talk.
      if (t.holder == fd) end_talk(t);
      break;
    case CLIENT_TALK_KEEPALIVE:
      // The receiving half of client_sdk_client_talk_control: a value of 5 set by the peer arrives
      // as the text "5" and becomes this side's microphone raise. Without text the record is a
      // plain sign of life.
      if (rec.param[0] != 0) t.mic_raise = atoi(rec.param);
      break;
    default:
      break;
  }
  g.unlock();
  // Both calls wait until mu is released, since stop_pc_talk locks it itself and the capture
  // thread needs it.
  if (start_pc) start_pc_talk(fd);
  if (stop_pc) stop_pc_talk();
  client_login_notify(l, msg, data, len);
}

// Called for a login's periodic pass. It reports failed saves first, then for the login carrying a
// started talk it counts the peer's silence and sends a keepalive when this side has been quiet.
void client_talk_on_login_tick(netlogin *l) {
  client_talk_state &t = s_client_talk;
  // Done before the talk's state is tested, so a failure from a save whose talk is already over
  // still gets told.
  client_talk_tell_save_failures(l);
  char remote[CLIENT_TALK_ID_LEN];
  bool gone = false;
  {
    std::lock_guard<std::mutex> g(t.mu);
    if (t.talk_status != CLIENT_TALK_STARTED || t.talk_login != l->head.fd) {
      t.remote_silent = 0;
      return;
    }
    // Received records put the count back to 0, so the limit means that many passes in a row
    // without one.
    if (++t.remote_silent >= CLIENT_TALK_SILENT_TICKS) {
      OS_LOG_E("talk with %s silent for %d passes: ended", t.remote_client_id, t.remote_silent);
      end_talk(t);
      gone = true;
    } else {
      // Counting from 0, nine passes return here and the tenth sends. Sent audio resets the count,
      // so a talk with an open microphone seldom needs a keepalive.
      if (++t.keepalive < 10) return;
      t.keepalive = 0;
      memcpy(remote, t.remote_client_id, sizeof remote);
    }
  }
  if (gone) {
    stop_pc_talk();
    uint8_t none[CLIENT_TALK_CONTROL_LEN] = {};
    // There is no record behind this end, so the length is 0, though the pointer is still valid.
    client_login_notify(l, CLIENT_TALK_END, none, 0);
    return;
  }
  send_on(l, client_talk_control_record(CLIENT_TALK_KEEPALIVE, client_local_id(), nullptr), remote);
}

void client_talk_on_login_gone(netlogin *l, handle_qk fd, bool lost) {
  client_talk_state &t = s_client_talk;
  if (fd == -1) return;
  bool was_talking;
  {
    std::lock_guard<std::mutex> g(t.mu);
    // talk_login is tested as well as holder, so the talk ends with either login it depends on;
    // other logins leave it alone.
    if (t.holder != fd && t.talk_login != fd) return;
    // Has to be read before end_talk clears the status. A lost login reports an end only for a
    // talk that had started; a pending request is dropped silently.
    was_talking = t.talk_status == CLIENT_TALK_STARTED;
    end_talk(t);
  }
  stop_pc_talk();
  if (lost && was_talking) {
    uint8_t none[CLIENT_TALK_CONTROL_LEN] = {};
    client_login_notify(l, CLIENT_TALK_END, none, 0);
  }
}

void client_talk_reset() {
  // Stopping the save comes before untold is cleared, because the closing of the file can itself
  // add a failure there. Both stop calls take mu or the queue locks themselves, so they run before
  // mu is locked below.
  client_talk_stop_save();
  stop_pc_talk();
  client_talk_state &t = s_client_talk;
  {
    std::lock_guard<std::mutex> g(t.untold_mu);
    t.untold.clear();
  }
  std::lock_guard<std::mutex> g(t.mu);
  end_talk(t);
  t.keepalive = 0;
  t.recv_raise = t.mic_raise = 2;
  t.playerfd = -1;
  t.data_callback = nullptr;
  t.ex = false;
}

int client_talk_keepalive_ticks() {
  std::lock_guard<std::mutex> g(s_client_talk.mu);
  return s_client_talk.keepalive;
}

extern "C" {

namespace {

// Sets up the asking side before the request goes out, so an accept that arrives during the send
// finds asked and holder in place. Returning 1 means the request was sent, not that the peer has
// accepted.
int start_talk(handle_qk loginfd, const char *local_name, const char *local_ip, const char *remote_client_id, bool ex,
               const uint32_t *play_info, client_talk_data_func cb, intptr_t user) {
  if (local_name == nullptr || remote_client_id == nullptr || local_ip == nullptr) {
    OS_LOG_E("local_name == NULL || remote_client_id == NULL || local_ip == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  // An id must leave room for its terminator. Longer ones are refused rather than cut, since a
  // shortened id would name a different client and would not match the peer's answers.
  if (strlen(remote_client_id) >= CLIENT_TALK_ID_LEN) {
    OS_LOG_E("strlen(remote_client_id) >= MP_MAX_DEVID_LEN");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  netlogin *l = login_of(loginfd);
  if (l == nullptr) return 0;
  login_ref r(l);
  client_talk_state &t = s_client_talk;
  talk_setup before;
  {
    std::lock_guard<std::mutex> g(t.mu);
    if (t.holder == loginfd) {
      OS_LOG_E("already start a talk!!!");
      return 0;
    }
    // Taken before the first change, so undo_setup can bring back exactly what was there,
    // including a request from another client that was still waiting.
    copy_setup(before, t);
    snprintf(t.remote_client_id, sizeof t.remote_client_id, "%s", remote_client_id);
    t.talk_status = CLIENT_TALK_REQUEST;
    t.asked = true;
    t.holder = loginfd;
    t.talk_login = loginfd;
    t.send_flag = 1;
    t.recv_raise = 2;
    t.mic_raise = 2;
    if (ex) {
      t.data_callback = cb;
      t.user = user;
      if (play_info) memcpy(t.play_info, play_info, sizeof t.play_info);
      t.playerfd = -1;
      t.file_head_size = 0;
      t.ex = true;
    }
  }
  // The extended start sends the local name in both text fields; the plain one leaves the first
  // empty.
  if (!send_on(l, client_talk_request_record(client_local_id(), ex ? local_name : "", local_name, local_ip),
               remote_client_id)) {
    OS_LOG_E("send_client_talk_package failed!");
    std::lock_guard<std::mutex> g(t.mu);
    undo_setup(t, loginfd, before);
    return 0;
  }
  return 1;
}

// Answers a waiting request. The talk stays in the request state afterwards and becomes started
// when the asker's started record comes in.
int accept_talk(handle_qk loginfd, const char *remote_client_id, const void *info, int info_len, bool ex) {
  // info and its length matter to the extended form alone, where an empty info is allowed and may
  // then be null.
  if (remote_client_id == nullptr || (ex && (info_len < 0 || (info_len > 0 && info == nullptr)))) {
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  netlogin *l = login_of(loginfd);
  if (l == nullptr) return 0;
  login_ref r(l);
  client_talk_state &t = s_client_talk;
  talk_setup before;
  {
    std::lock_guard<std::mutex> g(t.mu);
    if (t.holder == loginfd) {
      OS_LOG_E("already accept a talk!!!");
      return 0;
    }
    if (t.talk_status != CLIENT_TALK_REQUEST) {
      OS_LOG_E("s_client_talk.talk_status != CLIENT_TALK_REQUEST  : %d", t.talk_status);
      return 0;
    }
    // The caller has to name the client that asked, so an accept meant for an earlier request
    // cannot land on a newer one from someone else.
    if (strcmp(t.remote_client_id, remote_client_id) != 0) {
      OS_LOG_E("s_client_talk.remote_client_id != remote_client_id");
      return 0;
    }
    copy_setup(before, t);
    // Setting holder while asked stays false is what lets the handler of the started record
    // recognise the side that accepted.
    t.holder = loginfd;
    t.talk_login = loginfd;
    if (ex) {
      // Twelve bytes are exactly the three 32-bit values of play_info. Info of another length
      // changes nothing in the local playback settings.
      if (info_len == 12 && info != nullptr) {
        if (t.playerfd != -1) OS_LOG_I("s_client_talk has played");
        memcpy(t.play_info, info, 12);
        t.playerfd = -1;
      }
    } else {
      t.send_flag = 1;
      t.recv_raise = 2;
      t.mic_raise = 2;
    }
  }
  std::vector<uint8_t> rec = client_talk_control_record(CLIENT_TALK_ACCEPT, client_local_id(), nullptr);
  if (ex && info_len > 0) {
    // The control part stays as filled; the caller's info follows it.
    rec.resize(size_t(CLIENT_TALK_CONTROL_LEN) + size_t(info_len), 0);
  }
  if (!send_on(l, rec, remote_client_id)) {
    OS_LOG_E("send_client_talk_package failed!");
    std::lock_guard<std::mutex> g(t.mu);
    undo_setup(t, loginfd, before);
    return 0;
  }
  return 1;
}

}  // namespace

CLIENT_API int client_sdk_start_client_talk(handle_qk loginfd, const char *local_name, const char *local_ip,
                                            const char *remote_client_id) {
  return start_talk(loginfd, local_name, local_ip, remote_client_id, false, nullptr, nullptr, 0);
}

CLIENT_API int client_sdk_start_client_talk_ex(handle_qk loginfd, const char *local_name, const char *local_ip,
                                               const char *remote_client_id, const uint32_t *play_info,
                                               client_talk_data_func data_callback, intptr_t user) {
  return start_talk(loginfd, local_name, local_ip, remote_client_id, true, play_info, data_callback, user);
}

CLIENT_API int client_sdk_accept_client_talk(handle_qk loginfd, const char *remote_client_id) {
  return accept_talk(loginfd, remote_client_id, nullptr, 0, false);
}

CLIENT_API int client_sdk_accept_client_talk_ex(handle_qk loginfd, const char *remote_client_id, const void *info,
                                                int info_len) {
  return accept_talk(loginfd, remote_client_id, info, info_len, true);
}

// Serves both sides of a pending talk: the asked one refuses, and the asker can withdraw by naming
// the client it asked. A started talk is refused here and has to be ended with
// client_sdk_stop_client_talk.
CLIENT_API int client_sdk_reject_client_talk(handle_qk loginfd, const char *remote_client_id) {
  if (remote_client_id == nullptr) {
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  netlogin *l = login_of(loginfd);
  if (l == nullptr) return 0;
  login_ref r(l);
  client_talk_state &t = s_client_talk;
  {
    std::lock_guard<std::mutex> g(t.mu);
    if (t.talk_status != CLIENT_TALK_REQUEST) {
      OS_LOG_E("s_client_talk.talk_status != CLIENT_TALK_REQUEST  : %d", t.talk_status);
      return 0;
    }
    if (strcmp(t.remote_client_id, remote_client_id) != 0) {
      OS_LOG_E("s_client_talk.remote_client_id != remote_client_id");
      return 0;
    }
  }
  // The state is cleared only after the record is out, so a failed send leaves the request pending
  // and the call can be repeated.
  if (!send_on(l, client_talk_control_record(CLIENT_TALK_REJECT, client_local_id(), nullptr), remote_client_id)) {
    OS_LOG_E("send_client_talk_package failed!");
    return 0;
  }
  std::lock_guard<std::mutex> g(t.mu);
  end_talk(t);
  return 1;
}

CLIENT_API int client_sdk_stop_client_talk(handle_qk loginfd) {
  if (loginfd == -1) {
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  netlogin *l = login_of(loginfd);
  if (l == nullptr) return 0;
  login_ref r(l);
  client_talk_state &t = s_client_talk;
  char remote[CLIENT_TALK_ID_LEN];
  {
    std::lock_guard<std::mutex> g(t.mu);
    if (t.holder != loginfd) {
      OS_LOG_I("talk == NULL");
      // A login that holds no talk has nothing to stop, and that counts as success.
      return 1;
    }
    // The id is copied because end_talk empties it and the send runs without the lock.
    memcpy(remote, t.remote_client_id, sizeof remote);
  }
  // If the peer cannot be told, the call fails and the talk goes on, microphone included, so the
  // application may try again.
  if (!send_on(l, client_talk_control_record(CLIENT_TALK_END, client_local_id(), nullptr), remote)) {
    OS_LOG_E("send_client_talk_package failed!");
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(t.mu);
    end_talk(t);
  }
  // Stopping PC talk comes after mu is released: the capture thread may be waiting for that lock
  // inside on_capture, and stopping it with the lock held could deadlock.
  stop_pc_talk();
  return 1;
}

CLIENT_API int send_client_talk_data_ex(handle_qk loginfd, const char *remote_client_id, const void *audio,
                                        int audio_len) {
  if (remote_client_id == nullptr) {
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  netlogin *l = login_of(loginfd);
  if (l == nullptr) return 0;
  login_ref r(l);
  if (!send_audio(loginfd, l, remote_client_id, audio, audio_len)) return 0;
  std::lock_guard<std::mutex> g(s_client_talk.mu);
  // Audio supplied by the application counts as a sign of life just like captured audio.
  s_client_talk.keepalive = 0;
  return 1;
}

// One number serves two settings. From 1000 up it is stored as send_flag and stays local; below
// that it is a volume raise, used here for received audio and sent to the peer for its microphone.
CLIENT_API int client_sdk_client_talk_control(handle_qk loginfd, int value) {
  netlogin *l = login_of(loginfd);
  if (l == nullptr) return 0;
  login_ref r(l);
  client_talk_state &t = s_client_talk;
  char remote[CLIENT_TALK_ID_LEN];
  {
    // Checked and set in one hold of the lock: a value must not outlive the
    // talk it was meant for and land on the next one.
    std::lock_guard<std::mutex> g(t.mu);
    if (t.holder != loginfd) {
      OS_LOG_E("not start a talk!!!");
      return 0;
    }
    if (value >= 1000) {
      // on_capture tests this for zero alone, so 1000 and 1001 both leave the microphone open.
      t.send_flag = value;
      return 1;
    }
    t.recv_raise = value;
    memcpy(remote, t.remote_client_id, sizeof remote);
  }
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  // The local raise is already in force, so a failed send is logged and the call still returns 1.
  if (!send_on(l, client_talk_control_record(CLIENT_TALK_KEEPALIVE, client_local_id(), text), remote))
    OS_LOG_E("send_client_talk_package failed!");
  return 1;
}

}  // extern "C"
