#Picture streams : requests, set reassembly, the set parsers, the timer.
set(ZOVCLIENT_MODULE_SOURCES realimage_stream.cpp realimage_sets.cpp)
