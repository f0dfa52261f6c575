// Configuration writes: client_sdk_set_config prints its elements from the
// caller's record, client_sdk_set_config_ex from a channel and an input
// buffer; both take the device's "ok" as the answer. A type this library
// does not know still goes out, as an empty text, for the device to judge.
#include <stddef.h>
#include <string.h>

#include <algorithm>

#include "vs_config_internal.h"

namespace {

using S = cfg_src;

// Printed as the function of a write request and expected again in the device's answer, so
// write_item passes the same constant to the check.
const char k_set[] = "set_dvr_config";

const cfg_elem k_channel_arg{"channel", S::channel};

// The address area starts at byte 44 of ip_filter. Its 768 bytes hold 48 slots of 16 bytes, which
// split_addresses uses as its upper bound.
constexpr int IP_FILTER_AREA = 44;
constexpr int IP_FILTER_AREA_LEN = 768;
constexpr int IP_FILTER_SLOT = 16;
constexpr int IP_FILTER_SLOTS = IP_FILTER_AREA_LEN / IP_FILTER_SLOT;
constexpr int ENCRYPT_KEY_AREA = 28;

const std::vector<cfg_row> &set_rows() {
  // Word positions count 32-bit units, while text and byte positions count bytes, and the two must
  // be kept in step. In type 113 the text fills bytes 4 to 263, so text_color is word 66 (byte
  // 264); in type 184 dvdname ends at byte 311 and burnfilemode is word 78 (byte 312). Type 1817
  // has no row because the length of its key element depends on record_size; set_video_encrypt
  // builds one for each call.
  static const std::vector<cfg_row> rows = {
      {{107}, "8T3S", {{"channel", S::word, 0}, {"stream_no", S::word, 1}, {"byte_rate", S::word, 2}}},
      {{111}, "8T1S", {{"channel", S::word, 0}, {"code_type", S::word, 1}}},
      {{113}, "7T", {{"channel", S::word, 0}, {"text_word", S::text_hex, 4, 260}, {"text_color", S::word, 66}}},
      {{147},
       "0/0/1T/2T/3T/3T/3T/3T/0",
       {{"rule", S::word, 0}, {"time_len", S::word, 1}, {"free_disk", S::word, 2}, {"file_size", S::word, 3}}},
      {{149}, "0/1T/2T/3T/4T/4T/3T", {{"channel", S::word, 0}, {"enable", S::word, 1}}},
      {{157}, "8T", {}},
      {{158, 3001}, "8T", {{"function_type", S::literal, 1}}},
      {{182}, "9T3S", {{"cdromid", S::word, 0}, {"flagbits", S::word, 1}}},
      {{183}, "9T2S", {{"cdromid", S::word, 0}, {"flagbits", S::word, 1}}},
      {{184},
       "7T3S",
       {{"cdromid", S::word, 0},
        {"mode", S::word, 1},
        {"channelbits", S::word, 2},
        {"devicebits", S::word, 34},
        {"disktype", S::word, 66},
        {"burnspeed", S::word, 67},
        {"burnhour", S::word, 68},
        {"resspace", S::word, 69},
        {"dvdname", S::bytes_hex, 280, 32},
        {"burnfilemode", S::word, 78}}},
      {{195}, "0", {{"in_buffer", S::all_hex}}},
      {{202}, "7T1S", {{"in_buffer", S::all_hex}}},
      {{213}, "8T", {{"channel", S::word, 0}, {"audio_sample", S::word, 1}}},
      {{1256}, "0/1T/1T/1T/1T/1T/0", {{"channel", S::word, 0}, {"in_buffer", S::all_hex}}},
      {{1813}, "7T1S", {{"in_buffer", S::word, 0}}},
      {{1814}, "7T1S", {{"in_buffer", S::bytes_hex, 0, int(sizeof(ip_filter))}}},
      {{1815}, "9T", {{"vc_id", S::word, 1}, {"vo_devid", S::word, 2}}},
      {{1816}, "8T1S", {{"data_src_ip", S::text, 8, 16}, {"data_type", S::word, 1}, {"channel", S::word, 6}}},
      {{1819}, "7T", {{"channel", S::word, 0}, {"osd_type", S::word, 2}, {"font_size", S::word, 3}}},
      {{1821}, "8T1S", {{"channel", S::word, 0}, {"osd_type", S::word, 2}, {"font_color", S::word, 3}}},
      {{1824}, "8T1S", {{"enable", S::word, 2}, {"data_type", S::word, 1}, {"channel", S::word, 3}}},
      {{1830}, "8T3S", {{"channel", S::word, 0}, {"logo_name", S::text, 4, 260}, {"bk_color", S::word, 66}}},
      {{5100}, "0", {{"volume", S::word, 0}}},
      {{5101, 5103}, "8T1S", {{"channel", S::word, 0}, {"enable", S::word, 1}}},
      {{90004},
       "11T",
       {{"code", S::bytes_hex, 0, 1320}, {"type", S::literal, 0}, {"status", S::word, 330}, {"exprise", S::word, 331}}},
      {{90005}, "11T", {{"code", S::bytes_hex, 0, 1280}, {"status", S::literal, 0}, {"exprise", S::word, 320}}},
      {{90006},
       "11T",
       {{"code", S::text, 0, 128},
        {"alarm_method", S::text, 128, 32},
        {"start_time", S::text, 160, 32},
        {"end_time", S::text, 192, 32},
        {"start_priority", S::word, 56},
        {"end_priority", S::word, 57}}},
      {{90007}, "11T", {{"code", S::text, 0, 128}, {"start_time", S::text, 128, 32}, {"end_time", S::text, 160, 32}}},
  };
  return rows;
}

// The record each type names in its refusal of a missing record.
const char *record_name(int type) {
  // This is reached only when a type needs its record and got null, so types without input
  // elements, such as 157, never ask for a text. Types that need a record but have no case, such
  // as 147, get the default text.
  switch (type) {
    case 107:
      return "cfg_bitrate == NULL";
    case 111:
      return "encode == NULL";
    case 113:
      return "cfg_channel_name_info == NULL";
    case 182:
    case 183:
      return "cfg_cdburn_mode == NULL";
    case 184:
      return "cfg_cdrom_mode == NULL";
    case 195:
    case 202:
    case 5100:
      return "inbuf == NULL";
    case 213:
      return "sample == NULL";
    case 1813:
      return "enable == NULL";
    case 1814:
      return "ip_filter == NULL";
    case 1815:
      return "vc_affinal_info == NULL";
    case 1816:
      return "zf_data_form == NULL";
    case 1817:
      return "cfg_video_encrypt == NULL";
    case 1819:
    case 1821:
      return "cfg_osd_info == NULL";
    case 1824:
      return "data_param == NULL";
    case 1830:
      return "cfg_logo_info == NULL";
    case 5101:
    case 5103:
      return "param_info == NULL";
    case 90004:
      return "cfg_subscrib_alarm_gd == NULL";
    case 90005:
      return "cfg_subscrib_status_gd == NULL";
    case 90006:
      return "cfg_subscrib_alarm_28181 == NULL";
    case 90007:
      return "cfg_subscrib_dir_28181 == NULL";
    default:
      return "record == NULL";
  }
}

const std::vector<cfg_row> &set_ex_rows() {
  // Types 131, 132, 133 and 40008 have no channel element, so the call's channel argument does not
  // reach the device for them. In 40027 the name follows three words at byte 12 and takes 32
  // bytes, which ends at 44, the exact size that ex_checks demands.
  static const std::vector<cfg_row> rows = {
      {{114},
       "1S",
       {k_channel_arg, {"osd_type", S::word, 0}, {"pos_x", S::word, 1}, {"pos_y", S::word, 2}, {"enable", S::word, 3}}},
      {{131}, "0", {{"inport", S::word, 0}, {"enable", S::word, 1}}},
      {{132}, "0/0/4S/4S/4S/4S/0", {{"inport", S::word, 0}, {"low_or_high", S::word, 1}}},
      {{133}, "0/0/4S/4S/4S/0", {{"in_buffer", S::all_hex}}},
      {{188}, "0/0/4S/4S/4S/4S/0", {k_channel_arg, {"in_buffer", S::all_hex}}},
      {{189}, "7T", {k_channel_arg, {"in_buffer", S::all_hex}}},
      {{279}, "0", {k_channel_arg, {"enable", S::word, 0}}},
      {{3019}, "0", {k_channel_arg, {"enable", S::word, 0}, {"light_value", S::word, 1}}},
      {{3020}, "0", {k_channel_arg, {"sample_no", S::word, 0}}},
      {{40001, 40002}, "0", {k_channel_arg, {"buf", S::all_hex}}},
      {{40003}, "0", {k_channel_arg, {"installation", S::signed_byte}}},
      {{40006}, "0", {k_channel_arg, {"threshold", S::word, 0}}},
      {{40007}, "1S", {k_channel_arg, {"enable", S::word, 0}}},
      {{40008}, "1S", {}},
      {{40009}, "0", {k_channel_arg}},
      {{40010}, "1S", {k_channel_arg, {"in_buffer", S::all_hex}}},
      {{40012, 40013, 40014, 40015, 40016, 40017, 40018, 40025, 40026, 40029, 40039},
       "0",
       {k_channel_arg, {"in_buffer", S::all_hex}}},
      {{40027},
       "0",
       {k_channel_arg,
        {"scene_no", S::word, 0},
        {"arithmetic", S::word, 1},
        {"dev_type", S::word, 2},
        {"scene_name", S::text, 12, 32}}},
      {{40028},
       "0",
       {k_channel_arg, {"scene_no", S::word, 0}, {"detect_loop", S::word, 1}, {"detect_time", S::word, 2}}},
      {{40030}, "0", {k_channel_arg, {"scene_no", S::word, 0}, {"status", S::word, 1}}},
      {{40031}, "0", {k_channel_arg, {"mode", S::word, 0}}},
  };
  return rows;
}

// The checks a type gets before the general length test. A null null_text means that a missing
// buffer is not refused at this stage, and a null_code of 0 means that the refusal leaves no error
// code.
struct ex_check {
  const char *null_text;
  int null_code;
  int size;  // the exact in_size, 0: any
  const char *size_text;
};

ex_check ex_checks(int type) {
  const char *in_buf = "in_buf == NULL";
  // The codes for a missing buffer differ by type: most leave none, 40006 leaves QK_ERROR_PARSE
  // and 40007 QK_ERROR_BAD_HANDLE. Merging cases would therefore change what a caller sees.
  switch (type) {
    case 114:
      // A size of 0 does not mean that any length will do in the end: the row of type 114 reads
      // four words, so client_sdk_set_config_ex still wants 16 bytes.
      return {"osd_info == NULL", 0, 0, nullptr};
    case 131:
      return {"port_info == NULL", 0, 0, nullptr};
    case 132:
      return {"mode == NULL", 0, 0, nullptr};
    case 133:
      return {"alarm_schedule == NULL", 0, 0, nullptr};
    case 188:
      return {"video_schedule == NULL", 0, 0, nullptr};
    case 40001:
      return {"cruise_info == NULL", 0, 0, nullptr};
    case 40002:
      return {"fec_preset == NULL", 0, 0, nullptr};
    case 40006:
      return {"threshold == NULL", QK_ERROR_PARSE, 0, nullptr};
    case 40007:
      return {"enable == NULL", QK_ERROR_BAD_HANDLE, 0, nullptr};
    case 279:
    case 3020:
    case 40031:
      return {in_buf, 0, 4, "in_buf_size != sizeof(int)"};
    case 3019:
      return {in_buf, 0, 8, "in_buf_size != sizeof(WhiteInfo)"};
    case 40025:
      return {in_buf, 0, 20, "in_buf_size != sizeof(SceneTimerDetection)"};
    case 40026:
      return {in_buf, 0, 32, "in_buf_size != sizeof(SceneTimeRangeDetection)"};
    case 40027:
      return {in_buf, 0, 44, "in_buf_size != sizeof(SceneFaceEnable)"};
    case 40028:
      return {in_buf, 0, 12, "in_buf_size != sizeof(DetectParam)"};
    case 40029:
      return {in_buf, 0, 276, "in_buf_size != sizeof(DetectAreaInfo)"};
    case 40030:
      return {in_buf, 0, 8, "in_buf_size != sizeof(DetectAreaReport)"};
    case 40039:
      return {in_buf, 0, 60, "in_buf_size != sizeof(Client_AlertWaterAlarmInfo)"};
    case 40003:
    case 40010:
    case 40012:
    case 40013:
    case 40014:
    case 40015:
    case 40016:
    case 40017:
    case 40018:
      // Their text is made from in_buf whatever it is; nothing to make it of.
      return {in_buf, QK_ERROR_PARAM, 0, nullptr};
    default:
      // Of the types in set_ex_rows, 189, 40008 and 40009 end here, as do types without a row.
      // None of them is refused for a null buffer.
      return {nullptr, 0, 0, nullptr};
  }
}

// The type 1814 address split, on a copy: each '*'-ended address of the
// area goes NUL-ended into its 16-byte slot, until the entry count is
// reached or the area ends. False (nothing changed) when an address would
// not fit its slot or a 49th would be needed.
bool split_addresses(uint8_t *rec) {
  uint8_t area[IP_FILTER_AREA_LEN];
  memcpy(area, rec + IP_FILTER_AREA, sizeof area);
  int32_t count;
  memcpy(&count, rec + offsetof(ip_filter, count), sizeof count);
  int copied = 0, start = 0;
  for (int i = 0; i < IP_FILTER_AREA_LEN; i++) {
    if (area[i] == '*') {
      int len = i - start;
      // A length of 15 still leaves room for the NUL, 16 does not. Slots filled before a refusal
      // stay written in rec, which is why the caller hands in a working copy and drops it on
      // false.
      if (copied >= IP_FILTER_SLOTS || len >= IP_FILTER_SLOT) return false;
      uint8_t *slot = rec + IP_FILTER_AREA + IP_FILTER_SLOT * copied;
      memcpy(slot, area + start, size_t(len));
      slot[len] = 0;
      copied++;
      start = i + 1;
    }
    // The test runs after each byte, so with a count of 2 the loop ends right at the second '*'
    // and any text behind it is not split. A negative count never matches, and the scan then runs
    // to the end of the area. Text without a closing '*' is not moved to a slot.
    if (copied == count) break;
  }
  return true;
}

int write_item(handle_qk loginfd, int type, const std::string &text, const char *limit_text) {
  // A type without a row arrives here with an empty text, which passes through the same steps as
  // any other request.
  if (!cfg_fits(text, MP_MAX_DATA_LEN, limit_text)) return 0;
  std::string reply;
  if (!cfg_send_return(loginfd, text, MP_MAX_DATA_LEN, &reply, "client_sdk_send_return failed")) return 0;
  // With no target the check needs just the matching function and command_type and the "ok", so
  // the result is 1 or 0 and nothing is written back.
  return cfg_check_reply(reply, k_set, type, nullptr, 0);
}

// Type 1817: the key is the text at byte 8; the device takes it from a
// 28-byte area, and the element carries as much of that area as the record
// is long, never more than the area.
int set_video_encrypt(handle_qk loginfd, const uint8_t *rec, int record_size) {
  // The zeroed copy makes whatever follows the key go out as zeros instead of leftover bytes of
  // the caller's record. The first copy takes 8 bytes without a test of its own, as
  // client_sdk_set_config has already required that many.
  uint8_t in[8 + ENCRYPT_KEY_AREA] = {};
  memcpy(in, rec, 8);
  // The key search is bounded by what the record really holds after its first 8 bytes. A record of
  // 8 bytes gives room 0 and an empty key, and one of 100 bytes gives 28.
  int room = std::min(record_size - 8, ENCRYPT_KEY_AREA);
  size_t key = room > 0 ? strnlen(reinterpret_cast<const char *>(rec + 8), size_t(room)) : 0;
  if (key > 17) key = 16;
  memcpy(in + 8, rec + 8, key);
  // The element's length counts from the whole record_size, not from the room for the key. A
  // 20-byte record has 12 bytes of room, yet the element is 20 bytes long and its last 8 are zeros
  // from the copy. The limit of 28 keeps the element inside the 36 bytes of the copy.
  cfg_row row{{1817},
              "10T",
              {{"channel", S::word, 0},
               {"encrypttype", S::word, 1},
               {"encryptkey", S::bytes_hex, 8, std::min(record_size, ENCRYPT_KEY_AREA)}}};
  // The input is the padded copy with its own size; the caller's record may be shorter than the
  // element.
  std::string text = cfg_print(&row, k_set, 1817, cfg_input{in, int(sizeof in), 0});
  return write_item(loginfd, 1817, text, "isize >= MP_MAX_DATA_LEN");
}

}  // namespace

extern "C" {

CLIENT_API int client_sdk_set_config(handle_qk loginfd, int command_type, void *record, int record_size) {
  {
    netlogin *login = client_login_from_fd(loginfd);
    if (login == nullptr) return cfg_refuse("netlogin == NULL", QK_ERROR_BAD_HANDLE);
    // The login served just to validate the handle. Releasing it here keeps the many returns below
    // free of clean-up.
    client_obj_release(login);
  }
  uint8_t *rec = static_cast<uint8_t *>(record);
  const cfg_row *row = cfg_find(set_rows(), command_type);
  // Type 1817 has to be named because it has no row in set_rows. Other types without a row need no
  // record, so they may come with a null one.
  bool needs_record = command_type == 1817 || (row != nullptr && cfg_reads_input(*row));
  if (needs_record && rec == nullptr) return cfg_refuse(record_name(command_type), QK_ERROR_BAD_HANDLE);
  if (needs_record && record_size < 0) return cfg_refuse("record_size < 0", QK_ERROR_PARAM);
  int needed = command_type == 1817 ? 8 : row != nullptr ? cfg_needed_size(*row) : 0;
  // When needed is 0 this still refuses a negative record_size, so the rule holds for types that
  // read no record as well.
  if (record_size < needed) return cfg_refuse("record_size too small", QK_ERROR_PARAM);
  if (command_type == 1817) return set_video_encrypt(loginfd, rec, record_size);
  if (command_type == 1814) {
    // The split works on a copy so that a refused address leaves the caller's record unchanged.
    // The row of type 1814 covers sizeof(ip_filter) bytes, so the length check above already
    // vouches for both copies.
    ip_filter work;
    memcpy(&work, rec, sizeof work);
    if (!split_addresses(reinterpret_cast<uint8_t *>(&work)))
      return cfg_refuse("ip_filter: an address does not fit its slot", QK_ERROR_PARAM);
    // The split form goes back into the caller's record before printing, since the text is made
    // from rec. The caller therefore finds the addresses in slots afterwards, even if the exchange
    // fails.
    memcpy(rec, &work, sizeof work);
  }
  std::string text = cfg_print(row, k_set, command_type, cfg_input{rec, record_size, 0});
  return write_item(loginfd, command_type, text, "isize >= MP_MAX_DATA_LEN");
}

CLIENT_API int client_sdk_set_config_ex(handle_qk loginfd, int command_type, int channel, const void *in_buf,
                                        int in_size) {
  {
    netlogin *login = client_login_from_fd(loginfd);
    if (login == nullptr) return cfg_refuse("netlogin == NULL", 0);
    client_obj_release(login);
  }
  const uint8_t *in = static_cast<const uint8_t *>(in_buf);
  const cfg_row *row = cfg_find(set_ex_rows(), command_type);
  ex_check check = ex_checks(command_type);
  // The null test precedes the size test so that a missing buffer gets its own text and code, not
  // a complaint about its size.
  if (in == nullptr && check.null_text != nullptr) return cfg_refuse(check.null_text, check.null_code);
  if (in != nullptr && in_size < 0) return cfg_refuse("in_buf_size < 0", QK_ERROR_PARAM);
  // The match is exact, so a longer buffer is refused too: type 279 takes 4 bytes and not 8.
  if (check.size != 0 && in_size != check.size) return cfg_refuse(check.size_text, 0);
  // A missing buffer of type 189 sends an empty in_buffer.
  int size = in == nullptr ? 0 : in_size;
  // Type 189 is exempt so that its missing buffer can pass. Rows that read no input, such as
  // 40009, and types without a row skip the length test as well.
  if (row != nullptr && command_type != 189 && cfg_reads_input(*row) && (in == nullptr || size < cfg_needed_size(*row)))
    return cfg_refuse("in_buf_size too small", QK_ERROR_PARAM);
  if (command_type == 40039) {
    // The checks above have established a buffer of exactly 60 bytes, so bytes 44 to 55 are there
    // to copy. The three levels must rise strictly: 1, 2, 3 passes, while 1, 2, 2 is refused.
    int32_t level[3];
    memcpy(level, in + 44, sizeof level);
    if (!(level[0] < level[1] && level[1] < level[2]))
      return cfg_refuse(
          "water_alarm_info->first_water_level_thershold < water_alarm_info->second_water_level_thershold && "
          "water_alarm_info->second_water_level_thershold < water_alarm_info->third_water_level_thershold",
          0);
  }
  // The size given here is the adjusted one, 0 for a null buffer, so the printer is not told of
  // bytes that do not exist.
  std::string text = cfg_print(row, k_set, command_type, cfg_input{in, size, channel});
  if (command_type == 40029 || command_type == 40039) OS_LOG_I("xml_data: %s", text.c_str());
  // This choice affects the log text alone; write_item applies MP_MAX_DATA_LEN to every type, 132
  // included.
  const char *limit_text = command_type == 132   ? "size >= MAX_CMD_BUF_COUNT"
                           : command_type == 189 ? "SET_APPEND_OSD false! size >= MP_MAX_DATA_LEN"
                                                 : "size >= MP_MAX_DATA_LEN";
  return write_item(loginfd, command_type, text, limit_text);
}

}  // extern "C"
