# The record codec of the configuration services.
set(ZOVCLIENT_MODULE_SOURCES
  cfgsdk_field.cpp
  cfgsdk_registry.cpp
  cfgsdk_template.cpp
  cfgsdk_performance.cpp
  cfgsdk_platform.cpp
  cfgsdk_status.cpp
  cfgsdk_tvwall.cpp)
