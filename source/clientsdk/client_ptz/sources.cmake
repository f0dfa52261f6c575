# PTZ control: commands on a live video's link or a login's, and the timer
# that reports the outcome of lock, unlock and right-level control.
set(ZOVCLIENT_MODULE_SOURCES
  ptz_text.cpp
  ptz_live_route.cpp
  ptz_live.cpp
  ptz_login.cpp
  ptz_timer.cpp)
