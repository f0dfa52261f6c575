# Remote playback: objects and their thread and timer, requests, link events,
# the data path, controls, slices and record analysis.
set(ZOVCLIENT_MODULE_SOURCES
  hardplay_object.cpp
  hardplay_request.cpp
  hardplay_link.cpp
  hardplay_deliver.cpp
  hardplay_control.cpp
  hardplay_group.cpp
  hardplay_slice.cpp
  hardplay_capture.cpp
  hardplay_settings.cpp)
