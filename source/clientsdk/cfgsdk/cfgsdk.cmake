# The record codec of the configuration services, built into zovclient.
list(APPEND ZOVCLIENT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cfgsdk_field.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cfgsdk_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cfgsdk_template.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cfgsdk_performance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cfgsdk_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cfgsdk_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cfgsdk_tvwall.cpp)
