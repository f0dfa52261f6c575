# The network build: the router configuration file and the build task.
set(ZOVCLIENT_MODULE_SOURCES
  network_build.cpp)
