// The loop of the player program: commands come as media-link packages on the
// command socket, media data (code 10) on the data socket; each is carried out
// on one in-process player made with the client library's own loader.
#include "player_program.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client_player.h"
#include "zovmedia.h"

namespace {

constexpr int kRecv = 163840;
constexpr uint8_t kAttrData = 8;

// Gives a connected stream socket or -1. The length test keeps room for the terminator in
// sun_path, which strcpy fills without a bound of its own.
int connect_to(const char *path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) return -1;
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The text ends at the first zero byte or at the attribute's end, so a value sent without a
// terminator is not read past its length.
std::string text_of(const uint8_t *attr) {
  const char *v = reinterpret_cast<const char *>(mp_attr_data(const_cast<uint8_t *>(attr)));
  return std::string(v, strnlen(v, size_t(mp_attr_data_len(attr))));
}

uint32_t u32_of(const uint8_t *attr) {
  uint32_t v = 0;
  mp_attr_get_u32(attr, &v);
  return v;
}

// Bytes kept from a socket until they make whole packages.
struct reader {
  int fd = -1;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kRecv);
  int len = 0;

  // false once the peer is gone.
  bool fill() {
    // With a full buffer the size asked of recv would be 0, and its result of 0 would look like a
    // closed peer.
    if (len == kRecv) len = 0;  // nothing parseable in a full buffer
    ssize_t n = recv(fd, buf.data() + len, size_t(kRecv - len), 0);
    // An interrupted call adds nothing but counts as alive; poll reports the socket again if bytes
    // are waiting.
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    len += int(n);
    return true;
  }
  template <typename F>
  void each(F &&f) {
    // Hands every whole package to f and keeps the remainder for the next fill. With 100 bytes
    // held, a first package of 60 and nothing skipped by the parser, pos ends at 60, the last 40
    // bytes move to the front and len becomes 40.
    int pos = 0;
    for (;;) {
      MpPackage pkg;
      pos += mp_parase_package(buf.data() + pos, len - pos, &pkg);
      if (pkg.head == nullptr) break;
      f(pkg);
      pos += mp_get_length(&pkg);
    }
    // Keeps the size given to memmove from going negative.
    if (pos > len) pos = len;
    memmove(buf.data(), buf.data() + pos, size_t(len - pos));
    len -= pos;
  }
};

struct program {
  explicit program(const player_program_hooks &h) : hooks(h) {}
  // A reference, so the hooks must outlive the program object; player_program_run's own parameter
  // does.
  const player_program_hooks &hooks;
  int command = -1;
  reader data;
  handle_qk player = -1;
  // The library path last accepted for each type; client_player_set_lib is called again only when
  // a different path arrives.
  std::string loaded[MAX_PLAYER_LIB_NUM];

  // Replaces the current player. The old one is destroyed first, so a bad type or a refused
  // library leaves no player (-1) instead of the former one.
  void create(const std::string &lib, int type) {
    if (player != -1) client_player_destroy(player);
    player = -1;
    if (type < 0 || type >= MAX_PLAYER_LIB_NUM) return;
    if (loaded[type] != lib) {
      if (!client_player_set_lib(type, lib.c_str())) return;
      loaded[type] = lib;
    }
    player = client_player_create_ex(type, 0);
  }

  void reply(int code, const char *text) {
    // Matches the 260 bytes promised to before_reply; a longer text is cut to 259 characters.
    char out[260];
    snprintf(out, sizeof out, "%s", text);
    if (hooks.before_reply != nullptr) hooks.before_reply(command, code, out);
    player_program_send_text(command, code, out);
  }

  // Carries out one package by its code. The attributes are read by position through t (text), d
  // (decimal text) and u (32-bit number), and a missing one reads as empty or 0, so a short
  // package still runs its command with those values. Cases that pass raw bytes check n themselves
  // because they index pkg.attr directly.
  void run(const MpPackage &pkg) {
    int code = mp_get_code(&pkg);
    int n = pkg.size;
    if (hooks.on_package != nullptr) hooks.on_package(code, pkg.attr, n);
    auto t = [&](int i) { return i < n ? text_of(pkg.attr[i]) : std::string(); };
    auto d = [&](int i) { return atoi(t(i).c_str()); };
    auto u = [&](int i) { return i < n ? int(u32_of(pkg.attr[i])) : 0; };
    handle_qk p = player;
    switch (code) {
      // Changes to the data socket named in the first attribute, dropping half-received bytes of
      // the old one so that they are not joined to the new stream. If the connection fails, fd is
      // -1 and the loop polls the command socket alone. The second attribute is a hexadecimal
      // handle: "1f" becomes 31.
      case 0: {
        if (data.fd >= 0) close(data.fd);
        data.len = 0;
        data.fd = connect_to(t(0).c_str());
        client_player_play(p, intptr_t(strtoull(t(1).c_str(), nullptr, 16)));
        break;
      }
      case 1:
        client_player_stop(p);
        break;
      case 2:
        client_player_fast(p);
        break;
      case 3:
        client_player_slow(p);
        break;
      case 4:
        client_player_normal(p);
        break;
      case 5:
        client_player_set_play_pos(p, d(0));
        break;
      case 6:
        client_player_set_volume(p, d(0));
        break;
      case 7:
        client_player_play_sound(p);
        break;
      case 8:
        client_player_stop_sound(p);
        break;
      case 9:
        if (n >= 3) client_player_open_stream(p, mp_attr_data(pkg.attr[0]), mp_attr_data_len(pkg.attr[0]), u(1), u(2));
        break;
      case 10:
        if (n >= 1) client_player_input_data(p, mp_attr_data(pkg.attr[0]), mp_attr_data_len(pkg.attr[0]));
        break;
      case 11:
        client_player_close_stream(p);
        break;
      case 12:
        client_player_one_by_one_f(p);
        break;
      case 13:
        client_player_one_by_one_b(p);
        break;
      case 14:
        client_player_set_played_time(p, d(0));
        break;
      case 15:
        client_player_set_played_frame(p, u(0));
        break;
      case 16:
        client_player_set_stream_open_mode(p, d(0));
        break;
      case 17:
        client_player_set_display_buf(p, d(0));
        break;
      case 18:
        client_player_throw_b_frame(p, u(0));
        break;
      case 19:
        client_player_cap_bmp(p, t(0).c_str());
        break;
      case 20:
        client_player_cap_jpeg(p, t(0).c_str());
        break;
      case 21:
        client_player_reset_buffer(p);
        break;
      case 22:
        client_player_set_display_device(p, d(0));
        break;
      case 23:
        if (n >= 1) client_player_set_video_decrypt_key(p, mp_attr_data(pkg.attr[0]), mp_attr_data_len(pkg.attr[0]));
        break;
      case 24:
        client_player_set_play_mode_rule(p, u(0));
        break;
      case 25:
        create(t(0), d(1));
        break;
      case 26:
        // The fd goes to -1 so that the loop stops polling it and a later code 0 does not close
        // the same number again.
        if (data.fd >= 0) close(data.fd);
        data.fd = -1;
        data.len = 0;
        if (player != -1) client_player_destroy_ex(player, d(0));
        player = -1;
        break;
      case 27:
        client_player_pause(p, d(0));
        break;
      case 28: {
        // Zeroed so that the reply is an empty text when the call writes nothing.
        char key[260] = {};
        client_player_get_video_decrypt_key(p, key, sizeof key);
        reply(28, key);
        break;
      }
      case 30: {
        client_player_rect r{};
        long l = 0, rt = 0, tp = 0, b = 0;
        // The text's second and third numbers change places in the rectangle: "0-100-20-80"
        // becomes {0, 20, 100, 80}. Numbers that are missing stay 0. Codes 31 and 34 reorder
        // theirs the same way.
        sscanf(t(1).c_str(), "%ld-%ld-%ld-%ld", &l, &rt, &tp, &b);
        r = {int32_t(l), int32_t(tp), int32_t(rt), int32_t(b)};
        int index = 0;
        client_player_add_ezoom(p, intptr_t(strtoull(t(0).c_str(), nullptr, 16)), &r, 0, &index);
        break;
      }
      case 31: {
        long l = 0, rt = 0, tp = 0, b = 0;
        sscanf(t(0).c_str(), "%ld-%ld-%ld-%ld", &l, &rt, &tp, &b);
        client_player_set_ezoom(p, 0, client_player_rect{int32_t(l), int32_t(tp), int32_t(rt), int32_t(b)});
        break;
      }
      case 32:
        client_player_remove_ezoom(p, 0);
        break;
      case 33: {
        // Zeros make the reply "0-0" when the player gives no size; otherwise it reads like
        // "1920-1080".
        int w = 0, h = 0;
        client_player_get_video_size(p, &w, &h);
        char size[32];
        snprintf(size, sizeof size, "%d-%d", w, h);
        reply(33, size);
        break;
      }
      case 34: {
        double l = 0, r = 0, tp = 0, b = 0;
        sscanf(t(0).c_str(), "%lf-%lf-%lf-%lf", &l, &r, &tp, &b);
        const double rect[4] = {l, tp, r, b};
        client_player_set_src_rect(p, rect);
        break;
      }
      case 35:
        client_player_set_frame_buf_size(p, d(0), d(1));
        break;
      case 36:
        client_player_max_fast_no_lost_frame(p);
        break;
      case 37:
        client_player_set_play_pos_by_real_timestamp(p, d(0));
        break;
      // Codes without a case, 29 among them, are ignored, though on_package has seen them.
      default:
        break;
    }
  }
};

}  // namespace

int player_program_send_text(int fd, int code, const char *text) {
  std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
  MpPackage pkg;
  if (!mp_build_package(buf.data(), MP_MAX_PACKAGE_LEN, uint8_t(code), 0, 0, &pkg)) return 0;
  // The length counts the terminator, so it travels with the text.
  if (mp_add_attr(&pkg, kAttrData, text, int(strlen(text)) + 1) == nullptr) return 0;
  const uint8_t *p = pkg.head;
  int left = mp_get_length(&pkg);
  while (left > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error result; without it SIGPIPE would by default
    // end the process. The loop is needed because send may take only part of the package.
    ssize_t w = send(fd, p, size_t(left), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    p += w;
    left -= int(w);
  }
  return 1;
}

// Exit status 2 for too few arguments, 1 when the command socket cannot be reached, and 0 once the
// loop has ended, whatever ended it. Library and type for the player arrive with code 25.
int player_program_run(int argc, char **argv, const player_program_hooks &hooks) {
  if (argc < 4) {
    fprintf(stderr, "usage: zovplayer <command socket> <player library> <type>\n");
    return 2;
  }
  program prog(hooks);
  reader cmd;
  cmd.fd = connect_to(argv[1]);
  if (cmd.fd < 0) return 1;
  prog.command = cmd.fd;
  for (;;) {
    // Built anew each round because codes 0 and 26 change the data socket.
    pollfd p[2] = {{cmd.fd, POLLIN, 0}, {prog.data.fd, POLLIN, 0}};
    int r = poll(p, prog.data.fd >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Data is served before commands, so media read in this round reaches the player before a
    // command of the same round stops or destroys it. A hang-up also leads to a read, which
    // collects remaining bytes before it reports the end.
    if (prog.data.fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!prog.data.fill()) {
        // Losing the data socket only closes it, and a later code 0 can open another; losing the
        // command socket ends the program.
        close(prog.data.fd);
        prog.data.fd = -1;
      } else {
        prog.data.each([&](const MpPackage &pkg) {
          // Other codes are not run from here: codes 0 and 26 reset prog.data, the very reader
          // that each is walking through at this point.
          if (mp_get_code(&pkg) == 10) prog.run(pkg);
        });
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!cmd.fill()) break;
      bool go = true;
      cmd.each([&](const MpPackage &pkg) {
        // The walk over the buffer cannot be left early, so packages after the one that ended the
        // program are skipped here.
        if (!go) return;
        prog.run(pkg);
        if (hooks.after_command != nullptr && !hooks.after_command()) go = false;
      });
      if (!go) break;
    }
  }
  if (prog.player != -1) client_player_destroy(prog.player);
  return 0;
}
