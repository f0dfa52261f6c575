// The lead-ins of the PTZ command texts and the hex form of caller bytes.
#include <string.h>

#include "media_frames.h"
#include "ptz_internal.h"

namespace {

// The device side's printed texts carry these runs before every line.
const cmd_lead_in k_leads[] = {
    {"ctrl_ptz", 8, 1},
    {"ctrl_ptz_lock", 9, 2},
    {"ctrl_ptz_unlock", 10, 0},
    {"ctrl_ptz_right", 10, 2},
    {"trans_ptz", 7, 3},
    {"ptz_get_last_ctrl_info", 11, 0},
    {"track_manual_locked_start", 11, 3},
    {"track_manual_locked_stop", 11, 2},
    {"set_track_zoomx", 9, 1},
    {"get_track_zoomx", 9, 1},
    {"get_ptz_pos", 8, 1},
    {"ctrl_ptz_other", 9, 3},
    {"ctrl_remote", 9, 1},
    {"trans_ptz_other", 9, 1},
    {"set_ptz_pos", 8, 1},
    {"get_camera_max_zoom", 9, 1},
};

}  // namespace

cmd_xml ptz_command(const char *name) {
  // The control with a right level is a ctrl_ptz of its own lead-in.
  return cmd_xml_from_table(k_leads, name, strcmp(name, "ctrl_ptz_right") == 0 ? "ctrl_ptz" : nullptr);
}

int ptz_hex(const void *buf, int size, std::string *hex) {
  // Unsigned, so that a negative size fails here too.
  if (unsigned(size) * 2u + 1u > unsigned(MP_MAX_DATA_LEN) || unsigned(size) > unsigned(MP_MAX_DATA_LEN))
    return ptz_refuse("size * 2 + 1 > MP_MAX_DATA_LEN");
  hex->assign(size_t(size) * 2 + 1, '\0');
  if (!buf_to_string(static_cast<const uint8_t *>(buf), size, hex->data(), int(hex->size()))) {
    OS_LOG_E("!buf_to_string(ptz_buf, size, hex, size * 2 + 1)");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  hex->resize(size_t(size) * 2);
  return 1;
}

int ptz_refuse(const char *why) {
  OS_LOG_E("%s", why);
  client_set_error(QK_ERROR_PARAM);
  return 0;
}
