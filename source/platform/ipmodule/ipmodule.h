/*
 * ipmodule - hosting of the IP module kit's controls.
 *
 * The kit's controls (CooMonitor, NetFinder) are objects with a dispatch
 * interface: methods called by dispatch id with integer and text arguments,
 * each returning a 32-bit integer, and events raised by dispatch id with
 * their own arguments. This layer hosts such a control for a caller and lets
 * a panel implementation (a provider) stand behind it.
 *
 * Caller side
 *   ipm_control_create  makes a control of a class id; -1 when no provider is
 *                       registered for it or the provider refuses.
 *   ipm_control_invoke  calls a method. 1 with the method's result in
 *                       *result; 0 for an unknown or destroyed control, or
 *                       when the provider has no such method or the
 *                       arguments do not fit it (*result is then 0).
 *   ipm_control_destroy ends the control: pending events are dropped, the
 *                       provider's instance is destroyed, and once it
 *                       returns no event callback of that control runs
 *                       (called from inside one, the running callback
 *                       finishes and no further one starts). The handle is
 *                       stale afterwards; passing it again is harmless.
 *
 * Events
 *   Each control has one dispatcher thread. Events raised by the provider,
 *   from any thread, are queued in order and handed to the caller's event
 *   callback on that thread, one at a time. Method calls and event callbacks
 *   of one control are serialised: a method call waits while an event
 *   callback runs and vice versa, except that a callback may call methods of
 *   its own control. Texts in arguments are zero-terminated byte strings
 *   passed through unchanged; a NULL text means "no text". Arguments given
 *   to the event callback are valid only during the call.
 *   The queue holds at most IPM_MAX_QUEUED_EVENTS events and
 *   IPM_MAX_QUEUED_BYTES of their texts: past that the oldest queued events
 *   are dropped, with one log line per burst (until the queue drains).
 *
 * Provider side
 *   ipm_register_provider  registers (or, with NULL, removes) the provider of
 *                          a class id; the record is copied. Controls made
 *                          earlier keep the provider they were made with.
 *   create(ctx, site)      makes an instance; NULL refuses.
 *   invoke(...)            as ipm_control_invoke; never called concurrently
 *                          for one instance.
 *   destroy(instance)      after it returns the provider raises no event on
 *                          that site.
 *   ipm_site_fire          raises an event; the arguments are copied. 0 when
 *                          the control is being destroyed.
 */
#ifndef IPMODULE_H
#define IPMODULE_H

#include <stdint.h>

#if defined(__GNUC__)
#define IPM_API __attribute__((visibility("default")))
#else
#define IPM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum { IPM_ARG_INT = 1, IPM_ARG_TEXT = 2 };

#define IPM_MAX_QUEUED_EVENTS 4096
#define IPM_MAX_QUEUED_BYTES (4 * 1024 * 1024)

typedef struct ipm_arg {
  int type;         /* IPM_ARG_INT or IPM_ARG_TEXT */
  int32_t num;      /* IPM_ARG_INT */
  const char *text; /* IPM_ARG_TEXT; NULL: no text */
} ipm_arg;

typedef void (*ipm_event_cb)(void *user, int32_t dispid, const ipm_arg *args, int argc);

typedef struct ipm_site ipm_site;

typedef struct ipm_provider {
  void *(*create)(void *ctx, ipm_site *site);
  int (*invoke)(void *instance, int32_t dispid, const ipm_arg *args, int argc, int32_t *result);
  void (*destroy)(void *instance);
  void *ctx;
} ipm_provider;

IPM_API int ipm_register_provider(const char *clsid, const ipm_provider *provider);
IPM_API int ipm_site_fire(ipm_site *site, int32_t dispid, const ipm_arg *args, int argc);

IPM_API intptr_t ipm_control_create(const char *clsid, ipm_event_cb cb, void *user);
IPM_API int ipm_control_invoke(intptr_t control, int32_t dispid, const ipm_arg *args, int argc, int32_t *result);
IPM_API void ipm_control_destroy(intptr_t control);

#ifdef __cplusplus
}
#endif

#endif
