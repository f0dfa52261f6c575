# Live video: records and lists, requests and stops, the accept and data
# path, device commands on the live link, saving.
set(ZOVCLIENT_MODULE_SOURCES
  realplay_object.cpp
  realplay_request.cpp
  realplay_settings.cpp
  realplay_accept.cpp
  realplay_command.cpp
  realplay_timer.cpp
  realplay_save.cpp)
