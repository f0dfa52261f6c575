/* A configurable plugin library for loader tests. The macros choose which
 * entry points it exports and what its initialiser answers. */
#define API __attribute__((visibility("default")))

static int s_init_calls, s_uninit_calls;
static const char s_object[] = FIXTURE_NAME;

API int fixture_init_calls(void) {
  return s_init_calls;
}
API int fixture_uninit_calls(void) {
  return s_uninit_calls;
}

#ifdef WITH_CREATE_HOST
API void *create_host(void) {
  return (void *)s_object;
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
API void *create_lockgate_server(void) {
  return (void *)s_object;
}
#endif
