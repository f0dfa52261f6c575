// Door events from the plugins, turned into event texts for the callbacks.
#include <cstdio>
#include <cstring>
#include <string>

#include "door_internal.h"
#include "json_text.h"
#include "scratch_buffer.h"
#include "zovos.h"

int door_event_cb(door_event *event) {
  // A record that can never become an event is handled (-1), not left with
  // the device: sent again it would fail again.
  if (!event) {
    OS_LOG_I("event == NULL");
    return -1;
  }
  char id[DOOR_HOST_ID_LEN + 1];
  memcpy(id, event->id, DOOR_HOST_ID_LEN);
  id[DOOR_HOST_ID_LEN] = '\0';
  door_host *host = door_find_host(id);
  if (!host) {
    OS_LOG_I("no find door host id = %s", id);
    return -1;
  }
  std::string card = zov::json_escaped(event->card_no, sizeof event->card_no);
  std::string eid = zov::json_escaped(id, sizeof id);
  zov::scratch_buffer<char, MP_MAX_DATA_LEN> text;
  if (host->type == 10) {
    snprintf(text.data(), text.size,
             "{\"event\":%d,\"time\":%d,\"obj\":{\"type\":%d,\"idx\":%d,\"control_direction\":%d,"
             "\"param\":{\"card_no\":\"%s\"},\"parent\":{\"id\":\"%s\"}}}",
             event->event, event->time, 50, event->idx, event->control_direction, card.c_str(), eid.c_str());
  } else {
    snprintf(text.data(), text.size,
             "{\"event\":%d,\"time\":%d,\"obj\":{\"type\":%d,\"idx\":%d,\"param\":{\"card_no\":\"%s\"},"
             "\"parent\":{\"id\":\"%s\"}}}",
             event->event, event->time, 50, event->idx, card.c_str(), eid.c_str());
  }
  int len = static_cast<int>(strlen(text.data()));
  // The queue is where the event is kept: when its text was not taken, the
  // device must send the record again rather than be told it arrived, and
  // the broadcast waits for that copy, so that each event goes out once. A
  // site with no queue at all (-1) never keeps one: the broadcast goes out.
  int32_t kept = -1;
  if (host->is_rabbitmq && s_mq.call(&kept, 1, text.data(), len) && kept == 0) return 0;
  if (host->is_broadcast) s_broadcast.call(nullptr, 1, text.data(), len + 1);
  return 1;
}
