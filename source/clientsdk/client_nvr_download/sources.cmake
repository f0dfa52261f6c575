# NVR download commands: order, position and stop of a copy made by the NVR.
set(ZOVCLIENT_MODULE_SOURCES
  nvr_download.cpp)
