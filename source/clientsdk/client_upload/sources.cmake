# Uploads: the module (lists, timer, data queue, chunk reader), recordings,
# the uploader service and video-server uploads.
set(ZOVCLIENT_MODULE_SOURCES
  upload_module.cpp
  upload_link.cpp
  upload_record.cpp
  upload_uploader.cpp
  upload_device.cpp)
