// The plugin's two entry points.
#include "door_gt.h"
#include "gt_internal.h"

extern "C" {

ZOV_API int init_lib(void) {
  return gt_init_lib();
}

ZOV_API door_host *create_host(void) {
  return gt_create_host();
}

}  // extern "C"
