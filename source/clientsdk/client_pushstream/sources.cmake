#Push streams to a decoder unit : requests, pushes, the re - request timer.
set(ZOVCLIENT_MODULE_SOURCES pushstream.cpp)
