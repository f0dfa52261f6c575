# Recording download: objects and their timer, requests, link events, pause
# and the picture download, the AVI conversion.
set(ZOVCLIENT_MODULE_SOURCES
  download_object.cpp
  download_request.cpp
  download_link.cpp
  download_control.cpp
  download_avi.cpp
  download_watermark.cpp)
