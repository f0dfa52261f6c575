// The test player library (see test_player.h). Every table member is one
// template instance that records its slot and arguments; the members with a
// behaviour of their own add it after the record.
#include "test_player.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "client_player_lib.h"

// The control functions and entry points are looked up by name with dlsym, so they need unmangled
// C names and must stay visible even if the build hides symbols by default.
#define TP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One player as the library sees it. create_player hands out only the address of head, and the
// table members cast that pointer back to tp_player, so they may be given nothing but pointers
// that came from create_player.
struct tp_player {
  client_player head;  // must stay first: the client library reads it
  std::string stream_head;
  std::string key;
  int64_t input_bytes = 0;
  int control_calls = 0;
  uint64_t input_hash = 1469598103934665603ull;
  client_player_mess_func mess_func = nullptr;
  intptr_t mess_usr = 0;
  // Registering again at the same slot replaces the earlier callback, while different slots live
  // side by side; tp_emit_yuv then goes through them in ascending slot order.
  std::map<int, std::pair<client_player_yuv_func, intptr_t>> yuv;  // by slot
};

// Guards the recording switch, the trace, the results, the entry counts and the init_ex arguments.
// It is not recursive, and it is released before a client callback runs, so a callback can call
// table members itself.
std::mutex g_mu;
// Off unless a test asks: the full variant stands in for a real player in
// applications and player processes that run for days, and a record of
// every data push would grow with each of them.
bool g_recording = false;
std::vector<tp_call> g_trace;
// Holds only the results a test has set; a slot missing here answers with default_result.
std::map<int, intptr_t> g_results;
std::map<std::string, int> g_entry_calls;
int g_init_ex_args[3] = {0, 0, 0};
std::atomic<int> g_alive{0};
std::atomic<int64_t> g_pushed{0};
std::atomic<int> g_captured{0};

// Library-level capture: one block of 640 bytes every 40 ms.
std::mutex g_cap_mu;
// Joinable exactly while a capture is running or being stopped, which is how start and stop tell
// the state. It has to be joined before the library goes away, since destroying a joinable
// std::thread ends the process.
std::thread g_cap_thread;
std::atomic<bool> g_cap_stop{false};

intptr_t default_result(int slot) {
  return slot == 63 || slot == 64 ? 0 : 1;
}

intptr_t result_of(int slot) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_results.find(slot);
  return it == g_results.end() ? default_result(slot) : it->second;
}

void count_entry(const char *name) {
  std::lock_guard<std::mutex> g(g_mu);
  g_entry_calls[name]++;
}

// Works whether or not recording is on, and reads the environment on each call, so the setting can
// change while the process runs. A call without arguments, such as record(44), gives a line with
// just "44".
void to_file(const tp_call &c) {
  const char *path = getenv("TEST_PLAYER_TRACE");
  if (path == nullptr || *path == '\0') return;
  FILE *f = fopen(path, "a");
  if (f == nullptr) return;
  fprintf(f, "%d", c.slot);
  for (int i = 0; i < c.nargs; i++) fprintf(f, " %lld", (long long)c.args[i]);
  fputc('\n', f);
  fclose(f);
}

// Words past TP_MAX_ARGS are dropped without a sign, so nargs never passes the end of args.
void add_word(tp_call &c, intptr_t v) {
  if (c.nargs < TP_MAX_ARGS) c.args[c.nargs++] = v;
}
template <typename T>
void add_arg(tp_call &c, T v) {
  // Function pointers count as pointers here too, so callbacks are traced by address. A rectangle
  // passed by value takes four of the ten words.
  if constexpr (std::is_pointer_v<T>) {
    add_word(c, reinterpret_cast<intptr_t>(v));
  } else if constexpr (std::is_same_v<T, client_player_rect>) {
    add_word(c, v.left);
    add_word(c, v.top);
    add_word(c, v.right);
    add_word(c, v.bottom);
  } else {
    add_word(c, intptr_t(v));
  }
}

// Runs before any behaviour or result lookup, so a call is traced even when its result is set to a
// refusal. The lock covers only the push; the file is written after it is released.
template <typename... A>
void record(int slot, A... args) {
  tp_call c{};
  c.slot = slot;
  (add_arg(c, args), ...);
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_recording) g_trace.push_back(c);
  }
  to_file(c);
}

// Packs a sample as sign, 3-bit exponent and 4-bit mantissa, then inverts all bits. 1000 becomes
// 1132 with the bias, which gives exponent 3 and mantissa 1, so 0x31 and after inversion 0xCE;
// -1000 gives 0x4E, and 0 gives 0xFF.
uint8_t ulaw(int16_t s) {
  const int bias = 0x84, clip = 32635;
  int sign = (s >> 8) & 0x80;
  // Negated as an int because 32768, the magnitude of the lowest sample, does not fit in 16 bits.
  int v = sign ? -int(s) : int(s);
  // 32635 plus the bias of 132 is 32767, so the biased value never has a bit above 0x4000, where
  // the search below starts.
  if (v > clip) v = clip;
  v += bias;
  int exponent = 7;
  // Looks for the highest set bit. The bias makes v at least 132, so bit 0x80 or a higher one is
  // set, and exponent 0 is right when the loop runs out.
  for (int mask = 0x4000; (v & mask) == 0 && exponent > 0; mask >>= 1) exponent--;
  int mantissa = (v >> (exponent + 3)) & 0x0F;
  return uint8_t(~(sign | (exponent << 4) | mantissa));
}

// Body of the capture thread. Each block is filled with its own number modulo 256, so a receiver
// can tell blocks apart and notice a missing one. The buffer is reused, so the callback must copy
// what it wants to keep.
void capture_loop(client_player_pcm_func cb, intptr_t user) {
  uint8_t block[640];
  int n = 0;
  while (!g_cap_stop) {
    memset(block, n & 0xFF, sizeof block);
    cb(block, int(sizeof block), user);
    g_captured++;
    n++;
    // The 40 ms are slept in eight steps of 5 ms, so that a stop, which waits for this thread, is
    // noticed after one short step and not after a whole block.
    for (int i = 0; i < 8 && !g_cap_stop; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Behaviour beyond the record, by slot; the default has none.
template <int Slot>
struct extra {
  template <typename... A>
  static void run(intptr_t, A...) {}
};
// The player's words as the play member found them.
std::atomic<int32_t> g_direction_at_play{-100};
// Both words are shared by all players, so the last play wins. tp_reset leaves them as they are.
std::atomic<intptr_t> g_hwnd_at_play{0};
template <>
struct extra<7> {
  // Taken whatever result the slot is set to, so a test can check the words even for a play that
  // is refused.
  static void run(intptr_t, client_player *p, intptr_t) {
    g_direction_at_play = p->direction;
    g_hwnd_at_play = p->hwnd;
  }
};
template <>
struct extra<19> {
  // The bytes are copied, so the caller's buffer may go afterwards. A null head or a size of zero
  // or less replaces an earlier head with an empty one.
  static void run(intptr_t, client_player *p, const void *head, int size, int, int) {
    auto *tp = reinterpret_cast<tp_player *>(p);
    tp->stream_head.assign(static_cast<const char *>(head), head != nullptr && size > 0 ? size_t(size) : 0);
  }
};
template <>
struct extra<20> {
  // The hash is carried from byte to byte, so only the order of the data matters and not how it
  // was cut up: pushes of 3 and 5 bytes end at the same value as one push of those 8.
  static void run(intptr_t, client_player *p, const void *data, int len) {
    auto *tp = reinterpret_cast<tp_player *>(p);
    if (data == nullptr || len <= 0) return;
    auto *b = static_cast<const uint8_t *>(data);
    for (int i = 0; i < len; i++) tp->input_hash = (tp->input_hash ^ b[i]) * 1099511628211ull;
    tp->input_bytes += len;
  }
};
template <>
struct extra<41> {
  // Gives a fixed picture size, even before any stream is opened; either pointer may be null.
  static void run(intptr_t, client_player *, int *w, int *h) {
    if (w != nullptr) *w = 352;
    if (h != nullptr) *h = 288;
  }
};
// The decrypt key: what was set is what the player gives back.
template <>
struct extra<50> {
  static void run(intptr_t, client_player *p, const void *key, int len) {
    auto *tp = reinterpret_cast<tp_player *>(p);
    tp->key.assign(static_cast<const char *>(key), key != nullptr && len > 0 ? size_t(len) : 0);
  }
};
template <>
struct extra<51> {
  // Writes at most size - 1 characters and a NUL, so the key "abcdef" read into 4 bytes gives
  // "abc". With a null buffer or no room nothing is written.
  static void run(intptr_t, client_player *p, char *out, int size) {
    auto *tp = reinterpret_cast<tp_player *>(p);
    if (out != nullptr && size > 0) snprintf(out, size_t(size), "%s", tp->key.c_str());
  }
};
template <>
struct extra<45> {
  // Counts accepted pushes only: with the result of slot 45 set to 0, a push of 320 bytes is
  // traced but leaves the total alone.
  static void run(intptr_t r, const void *, int len) {
    if (r != 0 && len > 0) g_pushed += len;
  }
};
template <>
struct extra<49> {
  // Replaces the earlier pair; a null function takes the callback away, after which
  // tp_emit_message returns 0.
  static void run(intptr_t, client_player *p, client_player_mess_func f, intptr_t usr) {
    auto *tp = reinterpret_cast<tp_player *>(p);
    tp->mess_func = f;
    tp->mess_usr = usr;
  }
};
// play_control with TP_CONTROL_EMIT: the player's message callback runs
// inside the member, with the int that data points to as the message.
template <>
struct extra<83> {
  static void run(intptr_t, client_player *p, int code, void *data, int, void *) {
    auto *tp = reinterpret_cast<tp_player *>(p);
    if (code == TP_CONTROL_EMIT && data != nullptr && tp->mess_func != nullptr)
      tp->mess_func(reinterpret_cast<intptr_t>(p), *static_cast<int *>(data), nullptr, 0, tp->mess_usr);
    // As a real player would, it still uses its object after the callback.
    tp->control_calls++;
  }
};
// A player that refuses a picture callback never calls it.
template <int Slot>
struct yuv_extra {
  // A refusal also leaves an earlier callback of the same slot in place. A null function is stored
  // as it is and skipped by tp_emit_yuv.
  static void run(intptr_t r, client_player *p, client_player_yuv_func f, intptr_t usr) {
    if (r != 0) reinterpret_cast<tp_player *>(p)->yuv[Slot] = {f, usr};
  }
};
// These specialisations, like the ones above, must come before make_table, which instantiates
// member and with it extra for each filled slot. The base class gives each slot its own key in the
// yuv map.
template <>
struct extra<46> : yuv_extra<46> {};
template <>
struct extra<56> : yuv_extra<56> {};
template <>
struct extra<57> : yuv_extra<57> {};
template <>
struct extra<84> : yuv_extra<84> {};
template <>
struct extra<88> : yuv_extra<88> {};
template <>
struct extra<89> : yuv_extra<89> {};

// Left undefined on purpose of the match below: only a function pointer type finds a body, so
// TP_FILL on any other kind of table field fails to compile.
template <int Slot, typename F>
struct member;
template <int Slot, typename R, typename... A>
struct member<Slot, R (*)(A...)> {
  // The function put into the table: record, look up the result, run the slot's behaviour, answer.
  // The result is read before the behaviour so that extra can see a refusal, and p is not touched
  // after extra returns.
  static R CLIENT_PLAYER_CALL call(A... args) {
    record(Slot, args...);
    intptr_t r = result_of(Slot);
    extra<Slot>::run(r, args...);
    return R(r);
  }
};

// Members with their own results.
int CLIENT_PLAYER_CALL tp_destroy(client_player *p, int flag) {
  // The address is traced before the object goes. The player is freed even when a test has set the
  // result of slot 1 to a failure; that only changes the answer.
  record(1, p, flag);
  delete reinterpret_cast<tp_player *>(p);
  g_alive--;
  return int(result_of(1));
}

int CLIENT_PLAYER_CALL tp_audio_start(void *param, client_player_pcm_func cb, intptr_t user) {
  record(43, param, cb, user);
  int r = int(result_of(43));
  // A result set to 0 means the capture was refused, so no thread starts; without a callback there
  // is nothing to feed.
  if (r == 0 || cb == nullptr) return r;
  std::lock_guard<std::mutex> g(g_cap_mu);
  // A second start while a capture runs still reports success, but the first callback and user
  // value stay in use. After a stop the thread is no longer joinable, so a new start clears the
  // flag and begins again with block 0.
  if (!g_cap_thread.joinable()) {
    g_cap_stop = false;
    g_cap_thread = std::thread(capture_loop, cb, user);
  }
  return r;
}

// Once this returns the callback will not run again, because the join waits for a call in
// progress. The callback must therefore not call stop itself: it would wait for its own thread.
// The capture ends whatever result slot 44 is set to.
int CLIENT_PLAYER_CALL tp_audio_stop(void) {
  record(44);
  std::lock_guard<std::mutex> g(g_cap_mu);
  if (g_cap_thread.joinable()) {
    g_cap_stop = true;
    g_cap_thread.join();
  }
  return int(result_of(44));
}

// (pcm, byte count, out, out capacity, encoder type, int *out length):
// 16-bit PCM to G.711 mu-law for encoder type 3.
[[maybe_unused]] int CLIENT_PLAYER_CALL tp_encode(const void *pcm, intptr_t len, intptr_t out, intptr_t cap,
                                                  intptr_t enc, intptr_t out_len) {
  record(73, pcm, len, out, cap, enc, out_len);
  if (result_of(73) == 0) return 0;
  // Each 16-bit sample becomes one byte, so the output needs half the input: 640 bytes of PCM want
  // a cap of at least 320. Nothing is written when a check fails.
  if (enc != TP_ENCODER_ULAW || pcm == nullptr || out == 0 || len < 0 || cap < len / 2) return 0;
  auto *in = static_cast<const uint8_t *>(pcm);
  auto *o = reinterpret_cast<uint8_t *>(out);
  // An odd last byte is left out: 5 bytes give two samples, which agrees with the len / 2 reported
  // below.
  for (intptr_t i = 0; i + 1 < len; i += 2) {
    int16_t s;
    // Copied byte by byte because the caller's buffer need not be aligned for int16_t.
    memcpy(&s, in + i, 2);
    o[i / 2] = ulaw(s);
  }
  if (out_len != 0) *reinterpret_cast<int *>(out_len) = int(len / 2);
  return 1;
}

// The slot is the field's position in the table: with 8-byte pointers, offset 56 is slot 7. The
// numbers in the extra specialisations and in the hand-written record calls rely on that layout,
// so moving a field in client_player_func means changing them too.
#define TP_SLOT_OF(m) int(offsetof(client_player_func, m) / sizeof(void *))
// Takes the signature from the field itself, so the generated function always has the type the
// table declares.
#define TP_FILL(m) t.m = &member<TP_SLOT_OF(m), decltype(t.m)>::call

// Starts from a table of null pointers, so a member not filled here, as in the min variant, stays
// null and can be tested for by the client.
client_player_func make_table() {
  client_player_func t{};
  // Members every library fills.
  t.client_player_destroy_ex = tp_destroy;
  TP_FILL(client_player_rigister_draw_func);
  TP_FILL(client_player_get_speed);
  TP_FILL(client_player_open_file);
  TP_FILL(client_player_close);
  TP_FILL(client_player_play);
  TP_FILL(client_player_stop);
  TP_FILL(client_player_pause);
  TP_FILL(client_player_fast);
  TP_FILL(client_player_max_fast_no_lost_frame);
  TP_FILL(client_player_normal);
  TP_FILL(client_player_slow);
  TP_FILL(client_player_set_play_pos);
  TP_FILL(client_player_get_play_pos);
  TP_FILL(client_player_set_volume);
  TP_FILL(client_player_play_sound);
  TP_FILL(client_player_stop_sound);
  TP_FILL(client_player_open_stream);
  TP_FILL(client_player_input_data);
  TP_FILL(client_player_close_stream);
  TP_FILL(client_player_get_file_time);
  TP_FILL(client_player_get_played_time);
  TP_FILL(client_player_get_played_osd);
  TP_FILL(client_player_get_played_frames);
  TP_FILL(client_player_one_by_one_f);
  TP_FILL(client_player_one_by_one_b);
  TP_FILL(client_player_get_file_total_frames);
  TP_FILL(client_player_get_current_frame_rate);
  TP_FILL(client_player_set_played_time);
  TP_FILL(client_player_set_played_frame);
  TP_FILL(client_player_set_stream_open_mode);
  TP_FILL(client_player_set_display_buf);
  TP_FILL(client_player_throw_b_frame);
  TP_FILL(client_player_set_color);
  TP_FILL(client_player_get_color);
  TP_FILL(client_player_support_change_color);
  TP_FILL(client_player_cap_bmp);
  TP_FILL(client_player_cap_jpeg);
  TP_FILL(client_player_reset_buffer);
  t.client_player_pc_audio_start = tp_audio_start;
  t.client_player_pc_audio_stop = tp_audio_stop;
  TP_FILL(client_player_pc_audio_push_data);
  TP_FILL(client_player_set_yuv_callback);
  TP_FILL(client_player_set_display_device);
  TP_FILL(client_player_draw_polygon_on_local_video);
  TP_FILL(client_player_set_mess_callback);
  TP_FILL(client_player_set_play_mode_rule);
  TP_FILL(client_player_set_lib_volume);
#ifndef TP_MIN
  // Members the client library tests before calling.
  TP_FILL(client_player_get_video_size);
  TP_FILL(client_player_set_video_decrypt_key);
  TP_FILL(client_player_get_video_decrypt_key);
  TP_FILL(client_player_rigister_draw_func_ex);
  TP_FILL(client_player_add_ezoom);
  TP_FILL(client_player_set_ezoom);
  TP_FILL(client_player_remove_ezoom);
  TP_FILL(client_player_set_yuv_callback_ex);
  TP_FILL(client_player_set_yuv_callback_ex2);
  TP_FILL(client_player_get_begin_end_frame);
  TP_FILL(client_player_get_mark);
  TP_FILL(client_player_seek_mark);
  TP_FILL(client_player_set_vod_player_over);
  TP_FILL(client_player_set_src_rect);
  TP_FILL(client_player_set_frame_buf_size);
  TP_FILL(client_player_ve_combine);
  TP_FILL(client_player_ve_segment_to_file);
  TP_FILL(client_player_ve_get_state);
  TP_FILL(client_player_ve_stop);
  TP_FILL(client_player_get_played_time_ex);
  TP_FILL(client_player_fast_backward);
  TP_FILL(client_player_input_data_ex);
  TP_FILL(client_player_reset_playwnd);
  t.client_player_pc_encode_pcm = tp_encode;
  TP_FILL(client_player_get_playerfd);
  TP_FILL(client_player_attach_file);
  TP_FILL(client_player_get_play_cur_real_timestamp);
  TP_FILL(client_player_set_play_pos_by_real_timestamp);
  TP_FILL(client_player_set_play_direction);
  TP_FILL(client_player_playback_start_segment_to_file);
  TP_FILL(client_player_playback_stop_segment_to_file);
  TP_FILL(client_player_get_cur_frame_target_data);
  TP_FILL(client_player_play_control);
  TP_FILL(client_player_reg_yuv_callback_ex);
  TP_FILL(client_player_sysgroup_add);
  TP_FILL(client_player_syngroup_delete);
  TP_FILL(client_player_set_yuv_callback_ex3);
  TP_FILL(client_player_set_yuv_callback_v3);
  TP_FILL(client_player_set_opt);
  TP_FILL(client_player_set_display_face);
  TP_FILL(client_player_set_decoder_type);
  TP_FILL(client_player_set_play_speed);
#endif
  return t;
}

// Built once while the library loads and shared by all players and get_player_function.
const client_player_func g_table = make_table();

}  // namespace

// ---- entry points ----------------------------------------------------------

TP_EXPORT client_player *CLIENT_PLAYER_CALL create_player(void) {
  count_entry("create_player");
  auto *tp = new tp_player;
  tp->head = client_player{};
  // The cast only fits the type of the field. The table is a const object, so nobody may write
  // through this pointer.
  tp->head.func = const_cast<client_player_func *>(&g_table);
  tp->head.type = TP_OWN_TYPE;
  g_alive++;
  return &tp->head;
}

#ifndef TP_NO_HEAD
TP_EXPORT int CLIENT_PLAYER_CALL get_file_head_size(void) {
  count_entry("get_file_head_size");
  return TP_HEAD_SIZE;
}
#endif

#if !defined(TP_MIN) && !defined(TP_NO_INIT)
TP_EXPORT int CLIENT_PLAYER_CALL init_player_lib(void) {
  count_entry("init_player_lib");
  return 1;
}

TP_EXPORT int CLIENT_PLAYER_CALL init_player_lib_ex(int is_set_dec, int dec_type, int dec_maxcont) {
  // Has to come before the lock below, since count_entry takes g_mu itself. The arguments are kept
  // in the failing variant as well.
  count_entry("init_player_lib_ex");
  std::lock_guard<std::mutex> g(g_mu);
  g_init_ex_args[0] = is_set_dec;
  g_init_ex_args[1] = dec_type;
  g_init_ex_args[2] = dec_maxcont;
#ifdef TP_INITEX_FAIL
  return 0;
#else
  return 1;
#endif
}
#endif

#ifndef TP_MIN
TP_EXPORT const client_player_func *CLIENT_PLAYER_CALL get_player_function(void) {
  count_entry("get_player_function");
  return &g_table;
}
#endif

// ---- control ---------------------------------------------------------------

TP_EXPORT void tp_set_recording(int on) {
  std::lock_guard<std::mutex> g(g_mu);
  g_recording = on != 0;
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  if (!g_recording) std::vector<tp_call>().swap(g_trace);
}

TP_EXPORT int tp_trace_count(void) {
  std::lock_guard<std::mutex> g(g_mu);
  return int(g_trace.size());
}

TP_EXPORT int tp_trace_get(int index, tp_call *out) {
  std::lock_guard<std::mutex> g(g_mu);
  // On a bad index out is left untouched.
  if (index < 0 || size_t(index) >= g_trace.size()) return 0;
  *out = g_trace[size_t(index)];
  return 1;
}

// The recording switch, the init_ex arguments, the count of living players and the players' own
// data survive a reset.
TP_EXPORT void tp_reset(void) {
  std::lock_guard<std::mutex> g(g_mu);
  g_trace.clear();
  g_results.clear();
  g_entry_calls.clear();
  g_pushed = 0;
  g_captured = 0;
}

TP_EXPORT void tp_set_result(int slot, intptr_t result) {
  std::lock_guard<std::mutex> g(g_mu);
  g_results[slot] = result;
}

TP_EXPORT int tp_alive(void) {
  return g_alive;
}

// Returns the full length even when less is copied: a 40-byte head with a cap of 16 copies 16 and
// returns 40. cap must not be negative.
TP_EXPORT int tp_head(intptr_t player, void *buf, int cap) {
  auto *tp = reinterpret_cast<tp_player *>(player);
  int n = int(tp->stream_head.size());
  memcpy(buf, tp->stream_head.data(), size_t(n < cap ? n : cap));
  return n;
}

// The player's own fields have no lock, so read them when no other thread is feeding the player.
TP_EXPORT int64_t tp_input_bytes(intptr_t player) {
  return reinterpret_cast<tp_player *>(player)->input_bytes;
}

TP_EXPORT uint64_t tp_input_hash(intptr_t player) {
  return reinterpret_cast<tp_player *>(player)->input_hash;
}

// Calls back on the caller's thread and adds nothing to the trace, as it does not go through the
// table.
TP_EXPORT int tp_emit_message(intptr_t player, int msg) {
  auto *tp = reinterpret_cast<tp_player *>(player);
  if (tp->mess_func == nullptr) return 0;
  tp->mess_func(player, msg, nullptr, 0, tp->mess_usr);
  return 1;
}

TP_EXPORT int tp_emit_yuv(intptr_t player, int width, int height) {
  auto *tp = reinterpret_cast<tp_player *>(player);
  // The chroma planes have a quarter of the luma size: 352 x 288 makes 101376 bytes of Y and 25344
  // each of Cb and Cr.
  std::vector<uint8_t> y(size_t(width * height), 0x10), cb(size_t(width * height / 4), 0x80),
      cr(size_t(width * height / 4), 0xF0);
  // Taken out first: a callback may set another one, or close the player
  // the map belongs to, as an application does from its picture callback.
  std::vector<std::pair<client_player_yuv_func, intptr_t>> calls;
  for (auto &[slot, cbk] : tp->yuv)
    if (cbk.first != nullptr) calls.push_back(cbk);
  // From here on the player is not touched, and the count comes from the copy. A callback removed
  // by an earlier one in this round is still called.
  for (auto &[fn, usr] : calls) fn(y.data(), cb.data(), cr.data(), width, height, usr);
  return int(calls.size());
}

TP_EXPORT int tp_entry_calls(const char *entry) {
  std::lock_guard<std::mutex> g(g_mu);
  // Uses find so that asking for an unknown name gives 0 without adding an entry.
  auto it = g_entry_calls.find(entry);
  return it == g_entry_calls.end() ? 0 : it->second;
}

TP_EXPORT void tp_init_ex_args(int *is_set_dec, int *dec_type, int *dec_maxcont) {
  std::lock_guard<std::mutex> g(g_mu);
  *is_set_dec = g_init_ex_args[0];
  *dec_type = g_init_ex_args[1];
  *dec_maxcont = g_init_ex_args[2];
}

// The two words are read one after the other, so they belong together only when no play is running
// at that moment.
TP_EXPORT void tp_play_state(int *direction, intptr_t *hwnd) {
  *direction = g_direction_at_play;
  *hwnd = g_hwnd_at_play;
}

TP_EXPORT int64_t tp_pushed_bytes(void) {
  return g_pushed;
}

// A block counts once its callback has returned, so the number can be one behind what the callback
// has seen.
TP_EXPORT int tp_captured_blocks(void) {
  return g_captured;
}
