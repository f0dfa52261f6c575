# Live video: records and lists, requests and stops, the accept and data
# path, device commands on the live link, saving.
set(ZOVCLIENT_MODULE_SOURCES
  realplay_object.cpp
  realplay_request.cpp
  realplay_options.cpp
  realplay_accept.cpp
  realplay_command.cpp
  realplay_timer.cpp
  realplay_save.cpp
  realplay_save_queue.cpp
  realplay_save_frames.cpp
  realplay_save_watermark.cpp
  realplay_settings.cpp
  realplay_capture.cpp)
# zovavi is loaded by name at start-up; only its header is needed here.
list(APPEND ZOVCLIENT_INCLUDES ${CMAKE_SOURCE_DIR}/source/platform/zovavi)
