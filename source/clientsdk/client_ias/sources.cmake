# The analysis server (restart, re-analysis) and the data server's tasks
# and result searches.
set(ZOVCLIENT_MODULE_SOURCES
  ias_common.cpp
  ias_analysis.cpp
  ids_task.cpp
  ids_search.cpp)
