# The TV-wall configuration document: documents with fetch and store, the
# element codec, device and layout operations, TV outputs with their links
# and schedules, routing entries, and the composite operations.
set(ZOVCLIENT_MODULE_SOURCES
  cfgtv_doc.cpp
  cfgtv_codec.cpp
  cfgtv_device.cpp
  cfgtv_tvout.cpp
  cfgtv_route.cpp
  cfgtv_composite.cpp)
