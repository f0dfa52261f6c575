# NVR recording commands: recordings and back recordings, recorded files,
# and the recording state of channels, disks and templates.
set(ZOVCLIENT_MODULE_SOURCES
  nvr_common.cpp
  nvr_record.cpp
  nvr_files.cpp
  nvr_status.cpp)
