// The TV-wall "save_template" command.
#include "cfgsdk_field.h"

using namespace cfgsdk;

extern "C" {

// Builds {"cmd", "param"} from the inside out: layouts first, then param holding them, then the
// outer object. The caller owns the returned object and releases it.
json_object *json_create_save_template(const char *decoder_id, int decoder_out, const tv_template_info *tmplate,
                                       const tvlayout_info *tv_outs, int size) {
  // Output number 0 is valid; only negative ones are refused.
  if (decoder_id == nullptr || decoder_out < 0 || tmplate == nullptr || tv_outs == nullptr) {
    CFG_LOG_E("decoder_id == NULL || tmplate == NULL || tv_outs == NULL");
    return nullptr;
  }
  // At least one region is required, so a command with an empty "layouts" is never produced.
  if (size <= 0) {
    CFG_LOG_E("size <= 0");
    return nullptr;
  }
  // Has to stay ahead of the first new_array, since returning later would leave objects
  // unreleased.
  if (!CFG_ENDED(tmplate, caption) || !CFG_ENDED(tmplate, description)) return nullptr;
  json_object *jso_layouts = new_array("is_error(jso_layouts)");
  for (int i = 0; i < size; i++) {
    json_object *jso_layout = new_object("is_error(jso_layout)");
    // Regions are sent in the order of tv_outs, and repeated region_no values are not filtered
    // out.
    put_int(jso_layout, "region_no", tv_outs[i].region_no);
    put_double(jso_layout, "left", tv_outs[i].left);
    put_double(jso_layout, "top", tv_outs[i].top);
    put_double(jso_layout, "width", tv_outs[i].width);
    put_double(jso_layout, "height", tv_outs[i].height);
    append(jso_layouts, jso_layout);
  }
  json_object *jso_param = new_object("is_error(jso_param)");
  put(jso_param, "decoder_id", json_object_new_string(decoder_id));
  put_int(jso_param, "decoder_out", decoder_out);
  put_text(jso_param, "caption", tmplate->caption);
  put_text(jso_param, "description", tmplate->description);
  put(jso_param, "layouts", jso_layouts);
  json_object *jso = new_object();
  put(jso, "cmd", json_object_new_string("save_template"));
  put(jso, "param", jso_param);
  return jso;
}

}  // extern "C"
