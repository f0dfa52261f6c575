// Sync groups of playbacks: joining and leaving (the player library's group
// with them), and the controls that act on every member.
//
// The members are collected with references under the groups' lock and the
// lock is released before any player call, command or wait, so a stop of a
// member (which leaves its group) never waits for a group control.
#include <time.h>

#include <algorithm>

#include "hardplay_internal.h"

// One sync group. It is made by the first add to its index and deleted by remove_member with its
// last member, so a listed group is not empty once the lock is dropped.
struct syngroup {
  int index = 0;
  std::vector<NetHardplay *> lst_hardplays;  // each holds a reference
};

namespace {

// Group indices run from 0 to 3.
constexpr int kMaxGroups = 4;
constexpr size_t MAX_SYNGROUP_CHANNEL = 16;

// Never destroyed: controls and releases may run until the process ends.
std::mutex &s_groups_mu = *new std::mutex;
// Read and changed under s_groups_mu.
std::vector<syngroup *> &s_lst_syn_groups = *new std::vector<syngroup *>;

// The caller holds s_groups_mu, and the pointer is good only while it does: remove_member may
// delete the group as soon as the lock is free.
syngroup *find_group(int index) {
  for (syngroup *g : s_lst_syn_groups)
    if (g->index == index) return g;
  return nullptr;
}

// An index without a group, such as the -1 of a playback that joined none, gives an empty list.
// The caller owes one client_obj_release for each entry.
std::vector<NetHardplay *> members_of(int index) {
  std::lock_guard<std::mutex> g(s_groups_mu);
  std::vector<NetHardplay *> out;
  if (syngroup *grp = find_group(index)) {
    for (NetHardplay *m : grp->lst_hardplays) {
      // The reference is taken while the lock still keeps the member listed; after that a
      // concurrent leave can drop the list's own reference without freeing m under the caller.
      m->refs++;
      out.push_back(m);
    }
  }
  return out;
}

// Takes p off group `index`; false when it was not listed there.
bool remove_member(NetHardplay *p, int index) {
  bool listed = false;
  {
    std::lock_guard<std::mutex> g(s_groups_mu);
    syngroup *grp = find_group(index);
    if (grp == nullptr) return false;
    auto it = std::find(grp->lst_hardplays.begin(), grp->lst_hardplays.end(), p);
    if (it != grp->lst_hardplays.end()) {
      grp->lst_hardplays.erase(it);
      listed = true;
    }
    if (grp->lst_hardplays.empty()) {
      std::erase(s_lst_syn_groups, grp);
      delete grp;
    }
    // The index is reset only if it still names this group, so a playback that has meanwhile
    // joined another one keeps its new index.
    int expected = index;
    p->group_idx.compare_exchange_strong(expected, -1);
  }
  // Gives back the reference that the list held, after the groups' lock is dropped. Without a
  // reference of its own the caller must not touch p afterwards.
  if (listed) client_obj_release(p);
  return true;
}

// Seconds that local time is ahead of UTC. The UTC fields are read back as if they were local: at
// UTC+8 mktime gives now - 28800, so the result is 28800. With tm_isdst at -1, mktime itself
// decides on daylight saving.
int64_t local_offset() {
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  utc.tm_isdst = -1;
  return int64_t(now) - int64_t(mktime(&utc));
}

int64_t start_seconds(NetHardplay *p) {
  return vod_time_to_time_t(&p->info.start_time);
}

// Polls the sessions every 5 ms: 1 when all are answered, 0 when one failed
// or the wait ran out (0x0100001A).
int wait_sessions(const std::vector<command_session *> &sessions, int wait_ms) {
  // The wait is counted in rounds, so the time spent in the state calls comes on top; 12 ms gives
  // two rounds and less than 5 ms gives none, which ends as a timeout at once.
  for (int round = 0; round < wait_ms / 5; round++) {
    bool all = true;
    for (command_session *s : sessions) {
      uint8_t *d;
      int32_t n;
      int st = command_session_state(s, &d, &n);
      if (st < 0) {
        OS_LOG_E("session->is_error");
        client_set_error(QK_ERROR_RECV_CMD_TIMEOUT);
        return 0;
      }
      if (st == 0) all = false;
    }
    if (all) return 1;
    os_sleep(5);
  }
  client_set_error(QK_ERROR_RECV_CMD_TIMEOUT);
  return 0;
}

// Waits for every reply and reads them; 1 when all are "ok". Frees them.
int await_all(std::vector<command_session *> &sessions) {
  int ok = sessions.empty() ? 1 : wait_sessions(sessions, client_wait_time());
  for (command_session *s : sessions) {
    // After the first failure the remaining replies are not read, which leaves the error of that
    // failure in place, but their sessions are still freed.
    if (ok && !hardplay_read_reply(s, nullptr)) ok = 0;
    free_command_session(s);
  }
  sessions.clear();
  return ok;
}

void free_all(std::vector<command_session *> &sessions) {
  for (command_session *s : sessions) free_command_session(s);
  sessions.clear();
}

void reset_buffer(NetHardplay *m) {
  // playerfd changes under this lock, so the player read here stays the session's player until its
  // buffer is reset.
  os_main_lock();
  handle_qk player = m->playerfd;
  if (player != -1 && !client_player_reset_buffer(player)) OS_LOG_E("!client_player_reset_buffer");
  os_main_unlock();
}

int group_position(NetHardplay *p, const std::vector<NetHardplay *> &members, int code, int value) {
  // Checked before any command goes out: 16 members pass, 17 are refused with nothing changed.
  if (members.size() > MAX_SYNGROUP_CHANNEL) {
    OS_LOG_E("syngroup members > MAX_SYNGROUP_CHANNEL");
    client_set_error(QK_ERROR_MORE_NUM);
    return 0;
  }
  std::vector<command_session *> sessions;
  // All commands are sent before any queue is touched. If one cannot be sent, the members keep
  // their waiting data and flags.
  for (NetHardplay *m : members) {
    command_session *s = hardplay_send_control(m, code, value);
    if (s == nullptr) {
      free_all(sessions);
      return 0;
    }
    sessions.push_back(s);
  }
  for (NetHardplay *m : members) {
    {
      std::lock_guard<std::mutex> g(m->queue_mu);
      (code == 12 ? m->is_set_pos : m->is_set_time_pos) = 1;
      m->queue.clear();
    }
    hardplay_deliver(m);
    // Tells the platform that the queue has been emptied, so the stream is paced by the new count.
    hardplay_flow_report(m);
    handle_qk player = m->playerfd;
    // Takes back the end that deliver_end may have told the player; media from the new position is
    // to follow.
    if (player != -1) client_player_set_vod_player_over(player, 0);
    reset_buffer(m);
  }
  if (await_all(sessions)) return 1;
  if (client_sdk_get_last_error() != QK_ERROR_RECV_CMD_TIMEOUT) {
    p->is_set_time_pos = 0;
    p->is_set_pos = 0;
  }
  return 0;
}

int group_direction(NetHardplay *p, const std::vector<NetHardplay *> &members, int code) {
  if (members.size() > MAX_SYNGROUP_CHANNEL) {
    OS_LOG_E("syngroup members > MAX_SYNGROUP_CHANNEL");
    client_set_error(QK_ERROR_MORE_NUM);
    return 0;
  }
  int target = code == 24 ? 1 : 0;
  int former = client_player_get_direction(p->playerfd);
  int64_t offset = local_offset();
  std::vector<command_session *> sessions;
  bool failed = false;
  for (NetHardplay *m : members) {
    handle_qk player = m->playerfd;
    // A member that already runs the wanted way needs no command and keeps its queue.
    if (client_player_get_direction(player) == target) {
      client_player_set_play_direction(player, target);
      continue;
    }
    // From here on_data drops this member's media until the mark arrives, so data of the old
    // direction cannot refill the queue emptied below.
    m->set_dirction = 1;
    int64_t ts = client_player_get_play_cur_real_timestamp(player);
    // Seconds from the start of the recording to the picture now shown. With an offset of 28800, a
    // timestamp 28890 above the start gives 90.
    int value = int(ts - offset - start_seconds(m));
    client_player_set_play_direction(player, target);
    client_player_set_vod_player_over(player, 0);
    hardplay_queue_clear(m);
    reset_buffer(m);
    command_session *s = hardplay_send_control(m, code, value);
    if (s == nullptr) {
      failed = true;
      break;
    }
    sessions.push_back(s);
  }
  if (failed)
    free_all(sessions);
  else if (await_all(sessions))
    return 1;
  // No mark is to be counted on after a failure, so set_dirction is cleared here; left at 1 it
  // would keep on_data dropping media.
  for (NetHardplay *m : members) {
    m->set_dirction = 0;
    client_player_set_play_direction(m->playerfd, former);
  }
  return 0;
}

}  // namespace

int hardplay_group_index(NetHardplay *p) {
  return p->group_idx;
}

void hardplay_group_leave(NetHardplay *p) {
  int index;
  {
    // Read under the groups' lock: an add that got in before the release
    // unregistered the session is seen here, a later one sees the release.
    std::lock_guard<std::mutex> g(s_groups_mu);
    index = p->group_idx;
  }
  // Not in a group, so there is nothing to undo.
  if (index < 0) return;
  handle_qk player = p->playerfd;
  if (player != -1 && !client_player_syngroup_delete(index, player)) OS_LOG_E("!client_player_syngroup_delete");
  // Comes last because it gives up the list's reference to p.
  remove_member(p, index);
}

// Runs a control on the group of p. Player actions go to the members one by one, position and
// direction changes go through the platform for all of them together, and the codes passed to
// hardplay_control_single with p concern p alone. An unknown code gives 0.
int hardplay_group_control(NetHardplay *p, int code, int value, uint32_t *out) {
  std::vector<NetHardplay *> members = members_of(p->group_idx);
  int r = 0;
  switch (code) {
    case 1:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 39:
      for (NetHardplay *m : members) {
        r = hardplay_control_single(m, code, value, nullptr);
        if (!r) OS_LOG_E("group control %d failed on %ld", code, long(m->head.fd));
      }
      break;
    case 8:
    case 32: {
      // Single steps need the matching direction first: code 8 wants 0 and turns with code 31,
      // code 32 wants 1 and turns with code 24. If the turn fails, no member is stepped.
      int wanted = code == 8 ? 0 : 1;
      r = 1;
      if (client_player_get_direction(p->playerfd) != wanted)
        r = hardplay_control(p, code == 8 ? 31 : 24, 0, true, out);
      if (r)
        for (NetHardplay *m : members) r = client_player_one_by_one_f(m->playerfd);
      break;
    }
    case 12:
    case 25:
    case 30:
    case 34:
      r = group_position(p, members, code, value);
      break;
    case 24:
    case 31:
      r = group_direction(p, members, code);
      break;
    case 9:
    case 10:
    case 11:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 20:
    case 21:
    case 22:
    case 23:
      r = hardplay_control_single(p, code, value, out);
      break;
    default:
      r = 0;
      break;
  }
  // Returns the references taken by members_of; all cases break to this point, so none may return
  // early.
  for (NetHardplay *m : members) client_obj_release(m);
  return r;
}

extern "C" {

CLIENT_API int client_sdk_playback_syngroup_add(int group_index, handle_qk fd) {
  if (fd == -1) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  if (group_index < 0 || group_index >= kMaxGroups) {
    OS_LOG_E("group_index == %d", group_index);
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return 0;
  client_obj_ref ref(p);
  int current = p->group_idx;
  if (current == group_index) return 1;
  if (current >= 0) {
    // A player belongs to one group of its library at a time.
    OS_LOG_E("playback already in group %d", current);
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  handle_qk player = p->playerfd;
  // A playback without a player can still join: make_player adds the player to the group when the
  // accept creates it.
  if (player != -1 && !client_player_syngroup_add(group_index, player)) return 0;
  {
    std::lock_guard<std::mutex> g(s_groups_mu);
    int expected = -1;
    // Decided under the groups' lock, together with hardplay_group_leave: a released session is
    // refused here. If another thread added p in the meantime, expected holds the index it chose,
    // and the same index counts as success.
    if (p->head.fd == -1 || !p->group_idx.compare_exchange_strong(expected, group_index)) {
      if (expected == group_index) return 1;
      client_set_error(QK_ERROR_PARAM);
      return 0;
    }
    syngroup *grp = find_group(group_index);
    if (grp == nullptr) {
      grp = new syngroup;
      grp->index = group_index;
      s_lst_syn_groups.push_back(grp);
    }
    // The list's reference, given back by remove_member.
    p->refs++;
    grp->lst_hardplays.push_back(p);
    p->syn_group = grp;
  }
  return 1;
}

CLIENT_API int client_sdk_playback_syngroup_delete(int group_index, handle_qk fd) {
  if (fd == -1) {
    client_set_error(QK_ERROR_BAD_HANDLE);
    return 0;
  }
  if (group_index < 0 || group_index >= kMaxGroups) {
    OS_LOG_E("group_index < 0 || group_index > 3");
    return 0;
  }
  NetHardplay *p = net_hardplay_find(fd);
  if (p == nullptr) return 0;
  client_obj_ref ref(p);
  handle_qk player = p->playerfd;
  if (player != -1 && !client_player_syngroup_delete(group_index, player)) OS_LOG_E("!client_player_syngroup_delete");
  if (!remove_member(p, group_index)) return 0;
  // p is still valid here although the list's reference is gone, because ref holds another one.
  p->syn_group = nullptr;
  return 1;
}

}  // extern "C"
