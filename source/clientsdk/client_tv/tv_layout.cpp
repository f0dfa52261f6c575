// Regions of a decoder output: open, close, move, restack, count; the
// current layout; the mapping between TV channels and regions; and the
// reading of a layout reply, shared with the template layouts.
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "json.h"
#include "tv_internal.h"

namespace {

// Each exported call here turns its arguments into one JSON command, sends it to the login's own
// module and takes its answer from the reply. The region commands build the object with
// new_command, add_int and add_rect, and ask prints it, sends it and hands back the reply's "ret".
// The layout query keeps the whole reply and gives it to tv_read_layout, which joins the order in
// "sequence" with the coordinates in "layout". A refused argument, a failed send and an unreadable
// reply all end as -1, so callers test for that value first.
int refuse(const char *why, int code = 0) {
  OS_LOG_E("%s", why);
  if (code != 0) client_set_error(code);
  return -1;
}

bool bad(const char *why) {
  OS_LOG_E("%s", why);
  return false;
}

// A command under construction. Once new_command has attached param, obj owns it: param stays only
// as a shortcut for the add helpers, and releasing obj releases both.
struct region_object {
  json_object *obj;
  json_object *param;
};

// decoder_id must not be NULL, since json-c measures the string; the exported calls check it
// first. param is attached while it holds only decoder_id, which works because obj keeps the same
// object that later adds fill.
region_object new_command(const char *cmd, const char *decoder_id) {
  region_object r{json_object_new_object(), json_object_new_object()};
  if (r.obj == nullptr || r.param == nullptr) OS_LOG_F("json_object_new_object() == NULL");
  json_object_object_add(r.obj, "cmd", json_object_new_string(cmd));
  json_object_object_add(r.param, "decoder_id", json_object_new_string(decoder_id));
  json_object_object_add(r.obj, "param", r.param);
  return r;
}

// Keys are printed in the order they were added, so the order of these calls in a command is the
// order in its text, always after decoder_id.
void add_int(region_object &r, const char *key, int v) {
  json_object_object_add(r.param, key, json_object_new_int(v));
}

// The rectangle goes out as given, with no range check or rounding here; judging the values is
// left to the receiver.
void add_rect(region_object &r, double left, double top, double width, double height) {
  json_object_object_add(r.param, "left", json_object_new_double(left));
  json_object_object_add(r.param, "top", json_object_new_double(top));
  json_object_object_add(r.param, "width", json_object_new_double(width));
  json_object_object_add(r.param, "height", json_object_new_double(height));
}

// The printed object asked; the reply's "ret", or -1.
int ask(handle_qk loginfd, region_object r) {
  std::string text;
  // Printing releases r.obj, and r.param with it, whether or not it succeeds. Neither pointer may
  // be used after this line, and no other release is needed.
  if (!tv_print_object(r.obj, &text)) return -1;
  int ret;
  // ret has no starting value, so it is read only when tv_ask_ret reports success.
  return tv_ask_ret(loginfd, text, &ret) ? ret : -1;
}

// The kept numbers of a "sequence" text: decimal pieces between commas, at
// most cap of them; false when a piece is no whole number within int.
bool cut_sequence(const char *sequence, int cap, std::vector<long> *kept) {
  // Walks the text as a view and copies one piece at a time. For example, "3,,7" with room for two
  // keeps 3 and 7: the empty piece between the commas is passed over and takes no room.
  std::string_view rest(sequence);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string piece(rest.substr(0, comma));
    // After the last piece no comma is found; substr above has then taken all that was left, and
    // the empty view ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (piece.empty()) continue;
    // A full list ends the reading without failing: "5,6,7" with cap 2 keeps 5 and 6. Pieces past
    // that point are not looked at, so a malformed one there goes unnoticed.
    if (int(kept->size()) >= cap) {
      OS_LOG_E("count +1 > size");
      break;
    }
    int64_t v = 0;
    // The range is checked on the 64-bit value before the cast, because long has only 32 bits on
    // some platforms and would change a larger number silently.
    if (!json_int_text(piece.c_str(), piece.size(), &v) || v < INT32_MIN || v > INT32_MAX) {
      OS_LOG_E("sequence: \"%.32s\" is no region number", piece.c_str());
      return false;
    }
    kept->push_back(long(v));
  }
  return true;
}

// Writes the region numbered no from the layout into *entry: the first
// element with that number and all four coordinates wins; the coordinates
// of an incomplete element stay written until a complete one follows.
// False when an element's member has another type than its field.
bool region_by_sequence(json_object *layout, long no, tvlayout_info *entry) {
  size_t n = json_object_array_length(layout);
  for (size_t i = 0; i < n; i++) {
    json_object *e = json_object_array_get_idx(layout, i);
    if (e == nullptr) continue;
    if (!json_object_is_type(e, json_type_object)) return bad("a layout element is not an object");
    int region_no = -1;
    cmd_field f = cmd_json_get_int(e, "region_no", &region_no);
    if (f == CMD_BAD) return bad("region_no is not an integer");
    // An element without a number can't be matched and is passed over, while one with a number of
    // the wrong type has already failed the whole reply.
    if (f == CMD_MISSING || long(region_no) != no) continue;
    entry->region_no = region_no;
    double *fields[] = {&entry->left, &entry->top, &entry->width, &entry->height};
    const char *keys[] = {"left", "top", "width", "height"};
    bool whole = true;
    for (int k = 0; k < 4 && whole; k++) {
      double v = -1.0;
      f = cmd_json_get_number(e, keys[k], &v);
      if (f == CMD_BAD) return bad("a region's coordinate is not a number");
      // -1.0 counts as a missing coordinate, the same as an absent key. The loop stops at the
      // first gap, so with "width" missing, left and top are written and height is not read.
      if (f == CMD_MISSING || v == -1.0) {
        whole = false;
      } else {
        *fields[k] = v;
      }
    }
    if (whole) return true;
  }
  // Finding no complete element is not an error. The entry then keeps what it held before, apart
  // from any members written from an incomplete match.
  return true;
}

}  // namespace

// jso stays the caller's to release. layout and sequence point into it, so it must outlive this
// call; the numbers are copied out before returning.
int tv_read_layout(json_object *jso, tvlayout_info *infos, int *size) {
  json_object *layout = nullptr;
  const char *sequence = nullptr;
  if (infos == nullptr) return refuse("infos == NULL");
  if (cmd_json_int(jso, "ret", -1) != 0) return refuse("ret != 0");
  if (!json_object_object_get_ex(jso, "layout", &layout) || !json_object_is_type(layout, json_type_array))
    return refuse("layout is not an array");
  if (cmd_json_get_text(jso, "sequence", &sequence) != CMD_OK) return refuse("sequence is not a text");
  // The capacity has to be positive before it bounds cut_sequence; that bound also keeps the copy
  // of the caller's entries below within their array.
  if (*size <= 0) return refuse("*size <= 0");
  std::vector<long> kept;
  if (!cut_sequence(sequence, *size, &kept)) return -1;
  // Read aside, so that a reply that does not check out leaves the caller's
  // entries as they were. The service lists the regions from the back to
  // the front.
  std::vector<tvlayout_info> read(infos, infos + kept.size());
  tvlayout_info *entry = read.data();
  // The walk runs from the last number to the first, so the frontmost region lands in the first
  // entry. With "4,9,2" the entries receive regions 2, 9 and 4 in that order.
  for (size_t k = kept.size(); k-- > 0;) {
    // A -1 in the sequence names no region, and entry does not advance, so the next real region
    // takes the place it would have had.
    if (kept[k] == -1) continue;
    if (!region_by_sequence(layout, kept[k], entry)) return -1;
    entry++;
  }
  std::copy(read.begin(), read.end(), infos);
  *size = int(kept.size());
  return 0;
}

extern "C" {

// The result is the reply's "ret" unchanged, or -1 on a local failure. Only a NULL decoder_id sets
// QK_ERROR_PARAM here; the other arguments are passed on unchecked.
CLIENT_API int client_sdk_tv_request_region_ex(handle_qk loginfd, const char *decoder_id, int decoder_out_num,
                                               double left, double top, double width, double height, int front) {
  if (decoder_id == nullptr) return refuse("decoder_id == NULL", QK_ERROR_PARAM);
  region_object r = new_command("request_region", decoder_id);
  add_int(r, "decoder_out_num", decoder_out_num);
  add_rect(r, left, top, width, height);
  add_int(r, "front", front);
  return ask(loginfd, r);
}

// Same command with "front" sent as 0.
CLIENT_API int client_sdk_tv_request_region(handle_qk loginfd, const char *decoder_id, int decoder_out_num, double left,
                                            double top, double width, double height) {
  return client_sdk_tv_request_region_ex(loginfd, decoder_id, decoder_out_num, left, top, width, height, 0);
}

// The region is addressed by its TV channel, not by the region number found in layout replies.
CLIENT_API int client_sdk_tv_close_region(handle_qk loginfd, const char *decoder_id, int tv_ch) {
  if (decoder_id == nullptr) return refuse("decoder_id == NULL", QK_ERROR_PARAM);
  region_object r = new_command("close_region", decoder_id);
  add_int(r, "tv_ch", tv_ch);
  return ask(loginfd, r);
}

// Sends position and size together, so a caller changing just one of them must still pass the
// current values of the others.
CLIENT_API int client_sdk_tv_move_region(handle_qk loginfd, const char *decoder_id, int tv_ch, double left, double top,
                                         double width, double height) {
  if (decoder_id == nullptr) return refuse("decoder_id == NULL", QK_ERROR_PARAM);
  region_object r = new_command("move_region", decoder_id);
  add_int(r, "tv_ch", tv_ch);
  add_rect(r, left, top, width, height);
  return ask(loginfd, r);
}

CLIENT_API int client_sdk_tv_region_send2back(handle_qk loginfd, const char *decoder_id, int tv_ch) {
  if (decoder_id == nullptr) return refuse("decoder_id == NULL", QK_ERROR_PARAM);
  region_object r = new_command("region_send_back", decoder_id);
  add_int(r, "tv_ch", tv_ch);
  return ask(loginfd, r);
}

CLIENT_API int client_sdk_tv_region_bring2front(handle_qk loginfd, const char *decoder_id, int tv_ch) {
  if (decoder_id == nullptr) return refuse("decoder_id == NULL", QK_ERROR_PARAM);
  region_object r = new_command("region_bring_front", decoder_id);
  add_int(r, "tv_ch", tv_ch);
  return ask(loginfd, r);
}

// The answer travels in "ret" itself, so there is no separate status to check.
CLIENT_API int client_sdk_tv_get_current_region_size(handle_qk loginfd, const char *decoder_id, int decoder_out_num) {
  if (decoder_id == nullptr) return refuse("decoder_id == NULL", QK_ERROR_PARAM);
  region_object r = new_command("get_region_size", decoder_id);
  add_int(r, "decoder_out_num", decoder_out_num);
  return ask(loginfd, r);
}

CLIENT_API int client_sdk_tv_get_current_layout(handle_qk loginfd, const char *decoder_id, int decoder_out_num,
                                                tvlayout_info *infos, int *size) {
  // infos is not checked here: tv_read_layout refuses NULL, but only after the command has been
  // sent and answered.
  if (decoder_id == nullptr || size == nullptr) return refuse("decoder_id == NULL || size == NULL", QK_ERROR_PARAM);
  region_object r = new_command("get_current_layout", decoder_id);
  add_int(r, "decoder_out_num", decoder_out_num);
  std::string text;
  if (!tv_print_object(r.obj, &text)) return -1;
  std::string reply;
  if (!tv_send_return(loginfd, text, &reply)) return -1;
  json_object *jso = tv_parse(reply);
  if (jso == nullptr) return -1;
  int result = tv_read_layout(jso, infos, size);
  json_object_put(jso);
  return result;
}

CLIENT_API int client_sdk_tv_get_tvch_by_region(handle_qk loginfd, const char *decoder_id, int decoder_out,
                                                int region) {
  if (decoder_id == nullptr) return refuse("decoder_id == NULL", QK_ERROR_PARAM);
  // The region number goes as a quoted string while decoder_out goes as a bare number. Text built
  // by hand needs tv_esc for the caller's string, which json-c does by itself in the object-built
  // commands.
  std::string text = "{\"cmd\":\"get_tvch\",\"param\":{\"decoder_id\":\"" + tv_esc(decoder_id) +
                     "\",\"decoder_out\":" + tv_num(decoder_out) + ",\"region\":\"" + tv_num(region) + "\"}}";
  if (!tv_fits(text, QK_ERROR_MEM_OUT)) return -1;
  int ret;
  return tv_ask_ret(loginfd, text, &ret) ? ret : -1;
}

CLIENT_API int client_sdk_tv_get_region_by_tvch(handle_qk loginfd, int tvch, char *decoder_id, int *decoder_out,
                                                int *region) {
  if (decoder_id == nullptr || decoder_out == nullptr || region == nullptr)
    return refuse("decoder_id == NULL || decoder_out == NULL || region == NULL");
  if (tvch < 0) return refuse("tvch < 0");
  std::string text = "{\"cmd\":\"get_region\",\"param\":{\"tvch\":\"" + tv_num(tvch) + "\"}}";
  if (!tv_fits(text, QK_ERROR_MEM_OUT)) return -1;
  std::string reply;
  if (!tv_send_return(loginfd, text, &reply)) return -1;
  json_object *jso = tv_parse(reply);
  if (jso == nullptr) return -1;
  int result = -1;
  int ret = cmd_json_int(jso, "ret", -1);
  // The service spells the key this way.
  const char *id = nullptr;
  int out = -1;
  // "ret" carries the region number as well as the status: 0 and up is a region, and below 0 is a
  // failure.
  if (ret < 0) {
    OS_LOG_E("ret < 0, %d", ret);
  } else if (cmd_json_get_text(jso, "docoder_id", &id) == CMD_BAD ||
             cmd_json_get_int(jso, "decoder_out", &out) == CMD_BAD) {
    OS_LOG_E("docoder_id or decoder_out of another type");
  } else if (id != nullptr && strlen(id) >= TV_REGION_DECODER_ID_LEN) {
    OS_LOG_E("strlen(docoder_id) >= 60");
  } else {
    // A reply without "docoder_id" still succeeds and leaves the caller's buffer alone; a missing
    // "decoder_out" is handed over as -1. The buffer must have room for TV_REGION_DECODER_ID_LEN
    // bytes, ending zero included.
    if (id != nullptr) snprintf(decoder_id, TV_REGION_DECODER_ID_LEN, "%s", id);
    *decoder_out = out;
    *region = ret;
    result = 0;
  }
  // id points into jso, so the reply is released only after the copy above.
  json_object_put(jso);
  return result;
}

}  // extern "C"
