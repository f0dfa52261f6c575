/* A configurable plugin library for loader tests. The macros choose which
 * entry points it exports, what its initialiser answers and which kind's
 * object its factory gives. Built as C++ like the real plugins, so that
 * clang's -fsanitize=function checks every call into it: a loader that calls
 * a factory through another function type stops the test. */
#if defined(FIXTURE_ALARM)
#include "alarm_host.h"
#define FIXTURE_OBJECT alarm_host
#elif defined(FIXTURE_DOOR)
#include "door_host.h"
#define FIXTURE_OBJECT door_host
#endif
#ifdef WITH_LOCKGATE
#include "lockgate_server.h"
#endif

#define API extern "C" __attribute__((visibility("default")))

static int s_init_calls, s_uninit_calls;
static const char s_object[] = FIXTURE_NAME;

API int fixture_init_calls(void) {
  return s_init_calls;
}
API int fixture_uninit_calls(void) {
  return s_uninit_calls;
}

// The object is the fixture's name, which the tests read back; no loader
// under test looks inside it.
#ifdef FIXTURE_OBJECT
API FIXTURE_OBJECT *create_host(void) {
  return (FIXTURE_OBJECT *)s_object;
}
#endif
#ifdef WITH_INIT_LIB
API int init_lib(void) {
  s_init_calls++;
  return INIT_RESULT;
}
#endif
#ifdef WITH_UNINIT_LIB
API int uninit_lib(void) {
  s_uninit_calls++;
  return 1;
}
#endif
#ifdef WITH_LOCKGATE
API int init_lockgate_lib(void) {
  s_init_calls++;
  return INIT_RESULT;
}
API lockgate_server *create_lockgate_server(void) {
  return (lockgate_server *)s_object;
}
#endif
