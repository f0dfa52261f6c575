# Record archive tasks: the task commands and the archive list on a link of
# its own.
set(ZOVCLIENT_MODULE_SOURCES
  archive_tasks.cpp
  archive_list.cpp)
