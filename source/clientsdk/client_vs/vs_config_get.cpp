// Configuration reads: client_sdk_get_config prints its elements from the
// caller's record and decodes the item back over it;
// client_sdk_get_config_ex takes a channel and an input buffer and decodes
// into a separate output buffer.
#include <string.h>

#include "vs_config_internal.h"

namespace {

using S = cfg_src;

// This name is printed into the request and is also what cfg_check_reply compares with the
// answer's function element, so a change here alters both sides at once.
const char k_get[] = "get_dvr_config";

const cfg_elem k_channel_arg{"channel", S::channel};

// Text positions are byte offsets while word positions count 32-bit units, and both describe one
// record: the four texts fill bytes 0 to 319, and alarm_type at word 80 starts at byte 320. With
// findfd_word false the last element is a printed 0 and word 83 (bytes 332 to 335) is not read, so
// a shorter record is enough.
std::vector<cfg_elem> alarm_query(bool findfd_word) {
  return {{"code", S::text, 0, 128},
          {"usercode", S::text, 128, 128},
          {"start_time", S::text, 256, 32},
          {"end_time", S::text, 288, 32},
          {"alarm_type", S::word, 80},
          {"alrm_level", S::word, 81},
          findfd_word ? cfg_elem{"findfd", S::word, 83} : cfg_elem{"findfd", S::literal, 0}};
}

const std::vector<cfg_row> &get_rows() {
  // The table is built on the first call and lives until the program ends, so a row found in it
  // stays valid for the whole request. A word's position also sets how long the record must be:
  // type 20012 reads its channel at word 15, bytes 60 to 63, and so needs 64 bytes.
  static const std::vector<cfg_row> rows = {
      {{63, 64, 1054, 1814, 5000, 72, 73}, "7T3S", {{"channel", S::literal, 0}}},
      {{194}, "0", {}},
      {{203}, "8T3S", {}},
      {{214, 215, 1809, 1812, 20011, 20014, 20015}, "7T3S", {{"channel", S::word, 0}}},
      {{1255}, "7T", {{"channel", S::word, 1}}},
      {{1802}, "8T", {}},
      {{1803}, "7T3S", {}},
      {{1804}, "7T3S", {{"cdromid", S::word, 0}}},
      {{1805}, "8T1S", {{"cdromid", S::word, 0}}},
      {{1810}, "7T3S", {{"channel", S::word, 1}}},
      {{1900}, "7T4S/8T/9T/9T/9T/9T/8T", {{"channel", S::word, 0}, {"stream", S::word, 1}}},
      {{5102, 5104}, "8T1S", {{"channel", S::word, 0}}},
      {{20008}, "8T2S", {}},
      {{20009}, "10T", {}},
      {{20012}, "0/9T2S/9T2S/9T2S/9T2S/9T2S", {{"channel", S::word, 15}}},
      {{20013}, "0/10T/10T/10T/10T/10T/10T", {{"channel", S::word, 0}, {"weekday", S::word, 1}}},
      {{90000, 90008, 90009, 90010}, "8T3S", {{"code", S::empty}}},
      {{90001}, "11T", alarm_query(false)},
      {{90002, 90003}, "11T", alarm_query(true)},
  };
  return rows;
}

// The ex reads: the channel is the call's argument unless a row says else.
const std::vector<cfg_row> &get_ex_rows() {
  // Type 60001 is the row that takes its channel from the input's first word, so the call's
  // channel argument has no effect there. In 50002 and 50003 each time is six 16-bit fields, 12
  // bytes, so starttime at byte 8 ends where endtime begins at byte 20, and 32 bytes are needed.
  static const std::vector<cfg_row> rows = {
      {{30001, 30004, 30005, 30006, 40036}, "0", {k_channel_arg}},
      {{30002}, "0", {k_channel_arg, {"cruise_no", S::signed_byte}}},
      {{30003}, "0", {k_channel_arg, {"preset_no", S::signed_byte}}},
      {{40019}, "8T2S", {k_channel_arg, {"in_buffer", S::all_hex}}},
      {{40020}, "8T1S", {k_channel_arg, {"in_buffer", S::all_hex}}},
      {{40021}, "9T1S", {k_channel_arg, {"in_buffer", S::all_hex}}},
      {{40033}, "0", {k_channel_arg, {"main_type", S::word, 0}, {"sub_type", S::word, 1}}},
      {{40034, 40035}, "0", {k_channel_arg, {"scene_no", S::word, 0}}},
      {{40037}, "0", {k_channel_arg, {"cruise_no", S::word, 0}, {"scene_no", S::word, 1}}},
      {{40038, 40040}, "0", {k_channel_arg, {"in_buffer", S::all_hex}}},
      {{50001}, "0", {k_channel_arg, {"year", S::word, 0}, {"month", S::word, 1}}},
      {{50002, 50003},
       "0",
       {k_channel_arg, {"report_pre", S::word, 1}, {"starttime", S::time, 8}, {"endtime", S::time, 20}}},
      {{60001}, "0/7T3S/7T3S/7T3S/7T3S/7T3S", {{"channel", S::word, 0}}},
      {{60002}, "7T1S", {k_channel_arg, {"data_type", S::signed_byte}}},
  };
  return rows;
}

// The ex types' own input checks; the refusal text, or empty when the input
// is fine. *code: the error code the refusal leaves (0: none).
std::string ex_input_fault(int type, const uint8_t *in, int in_size, int *code) {
  *code = 0;
  // The null tests come before everything else because the scene and data_type checks further down
  // read through the pointer. Types whose row needs nothing but the channel, such as 30001, pass
  // through with a null buffer.
  switch (type) {
    case 30002:
    case 30003:
    case 40033:
    case 40034:
    case 40035:
    case 40037:
    case 40038:
    case 40040:
      if (in == nullptr) return "in_buf == NULL";
      break;
    case 40019:
    case 40020:
    case 40021:
      // Their hex is made from in_buf whatever it is; nothing to make it of.
      *code = QK_ERROR_PARAM;
      // The code is already set when the buffer is present, which does no harm: the caller uses it
      // only together with a refusal text, and no later check refuses these three types.
      if (in == nullptr) return "in_buf == NULL";
      break;
    case 50001:
      if (in == nullptr) return "record_distribution_info  == NULL";
      break;
    case 50002:
    case 50003:
      if (in == nullptr) return "heatmap_report_info  == NULL";
      break;
    case 60001:
      if (in == nullptr) return "hutem_limit  == NULL";
      break;
    case 60002:
      if (in == nullptr) return "GET_CFG_GET_CAMERAINFO in_buf == NULL";
      break;
  }
  struct fixed {
    int type, size;
    const char *text;
  };
  static const fixed sizes[] = {{40033, 8, "in_buf_size != sizeof(AbilityLevel)"},
                                {40037, 20, "in_buf_size != sizeof(SceneTimerDetection)"},
                                {40038, 32, "in_buf_size != sizeof(SceneTimeRangeDetection)"},
                                {40040, 60, "in_buf_size != sizeof(Client_AlertWaterAlarmInfo)"},
                                {40034, 4, "in_buf_size != sizeof(int)"},
                                {40035, 4, "in_buf_size != sizeof(int)"}};
  // These sizes must match exactly, even where the row prints less: 40037 wants 20 bytes although
  // its two words take 8. Types without an entry get just the minimum length check in
  // client_sdk_get_config_ex.
  for (const fixed &f : sizes) {
    if (f.type == type && in_size != f.size) return f.text;
  }
  if (type == 40034 || type == 40035) {
    // By now the buffer is known to be non-null and exactly four bytes long, so the copy stays
    // inside it, and memcpy makes no demand on its alignment. Scenes 0 to 15 pass; 16 and -1 are
    // refused.
    int32_t scene;
    memcpy(&scene, in, sizeof scene);
    if (scene < 0 || scene >= CFG_MAX_SECENE_NUM) {
      if (type == 40035) return "scene_no < 0 || scene_no >= MAX_SECENE_NUM";
      return "scene_num < 0 || scene_num >= MAX_SECENE_NUM, scene_num: " + std::to_string(scene);
    }
  }
  if (type == 60002) {
    // The byte is taken as signed, so 0xFF becomes -1 and is refused, while 0, 1 and 2 pass.
    int data_type = int8_t(in[0]);
    if (data_type < 0 || data_type > 2)
      return "GET_CFG_GET_CAMERAINFO data_type = " + std::to_string(data_type) + " error!";
  }
  return {};
}

// This limit applies to the request text alone. The reply buffer in read_item has
// CFG_MAX_CMD_BUF_COUNT bytes for both kinds of type.
int ex_limit(int type) {
  switch (type) {
    case 30001:
    case 30002:
    case 30003:
    case 30004:
    case 30005:
    case 30006:
    case 50001:
    case 50002:
    case 50003:
    case 60001:
    case 60002:
      return CFG_MAX_CMD_BUF_COUNT;
    default:
      return MP_MAX_DATA_LEN;
  }
}

// Sends a finished read and checks its answer into target.
int read_item(handle_qk loginfd, int type, const std::string &text, void *target, int cap) {
  std::string reply;
  // Two limits are at work here: the constant bounds the raw XML answer, while cap bounds the
  // decoded bytes that may reach target.
  if (!cfg_send_return(loginfd, text, CFG_MAX_CMD_BUF_COUNT, &reply, "!client_sdk_send_return")) return 0;
  return cfg_check_reply(reply, k_get, type, target, cap);
}

}  // namespace

extern "C" {

CLIENT_API int client_sdk_get_config(handle_qk loginfd, int command_type, void *record, int record_size) {
  {
    // The login is looked up just to prove that the handle is known and is released at once, so
    // the later returns have nothing to give back. The exchange is passed the handle, not this
    // pointer.
    netlogin *login = client_login_from_fd(loginfd);
    if (login == nullptr) return cfg_refuse("netlogin == NULL", QK_ERROR_BAD_HANDLE);
    client_obj_release(login);
  }
  // A record is required even for types that send nothing from it, such as 203, because the answer
  // is decoded into it.
  if (record == nullptr || record_size <= 0) return cfg_refuse("record == NULL", QK_ERROR_PARAM);
  const cfg_row *row = cfg_find(get_rows(), command_type);
  if (row == nullptr) {
    OS_LOG_E("default cmd = %d", command_type);
    return cfg_refuse("command_type not supported", QK_ERROR_NOT_SUPPORT);
  }
  // This has to come before the record is touched: the row of type 20014 reads word 0, so passing
  // here also means that the four bytes cleared below exist.
  if (record_size < cfg_needed_size(*row)) return cfg_refuse("record_size too small", QK_ERROR_PARAM);
  uint8_t *rec = static_cast<uint8_t *>(record);
  // The device version is always asked for channel 0, and the record says so.
  if (command_type == 20014) memset(rec, 0, sizeof(int32_t));
  // The alarm history query goes out as a write, but it is answered as a read.
  const char *function = command_type == 90001 ? "set_dvr_config" : k_get;
  // The 0 is the channel argument, which no row of get_rows uses; their channels come from the
  // record or from a literal.
  std::string text = cfg_print(row, function, command_type, cfg_input{rec, record_size, 0});
  if (!cfg_fits(text, CFG_MAX_CMD_BUF_COUNT, "isize >= MAX_CMD_BUF_COUNT")) return 0;
  // The text is complete by now, so the record can be overwritten. An item shorter than
  // record_size replaces just its own length, and the bytes after it keep the caller's values.
  return read_item(loginfd, command_type, text, record, record_size);
}

CLIENT_API int client_sdk_get_config_ex(handle_qk loginfd, int command_type, int channel, const void *in_buf,
                                        int in_size, void *out_buf, int out_size) {
  {
    netlogin *login = client_login_from_fd(loginfd);
    // A code of 0 makes cfg_refuse leave no error code, unlike the same refusal in
    // client_sdk_get_config.
    if (login == nullptr) return cfg_refuse("netlogin == NULL", 0);
    client_obj_release(login);
  }
  if (out_buf == nullptr || out_size <= 0) return cfg_refuse("out_buf == NULL || out_buf_size <= 0", 0);
  const cfg_row *row = cfg_find(get_ex_rows(), command_type);
  if (row == nullptr) {
    OS_LOG_E("default cmd = %d", command_type);
    // An unknown type is logged and fails without an error code, whereas client_sdk_get_config
    // leaves QK_ERROR_NOT_SUPPORT.
    return 0;
  }
  const uint8_t *in = static_cast<const uint8_t *>(in_buf);
  if (in_size < 0) return cfg_refuse("in_buf_size < 0", QK_ERROR_PARAM);
  int code = 0;
  std::string why = ex_input_fault(command_type, in, in_size, &code);
  if (!why.empty()) return cfg_refuse(why.c_str(), code);
  // This general check runs after the per-type ones so that their more specific texts win. It also
  // covers types they let through with any size, such as 50001, which needs two words, 8 bytes.
  if (cfg_reads_input(*row) && (in == nullptr || in_size < cfg_needed_size(*row)))
    return cfg_refuse("in_buf_size too small", QK_ERROR_PARAM);
  std::string text = cfg_print(row, k_get, command_type, cfg_input{in, in_size, channel});
  int limit = ex_limit(command_type);
  if (!cfg_fits(text, limit, limit == MP_MAX_DATA_LEN ? "size >= MP_MAX_DATA_LEN" : "size >= MAX_CMD_BUF_COUNT"))
    return 0;
  return read_item(loginfd, command_type, text, out_buf, out_size);
}

}  // extern "C"
