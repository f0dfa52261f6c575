// What the hub's own source files share.
#ifndef ZOV_EV_OPT_INTERNAL_H
#define ZOV_EV_OPT_INTERNAL_H

// Starts the worker thread that publishes queued event texts; false when the
// thread could not be made.
bool ev_opt_worker_startup();

#endif
