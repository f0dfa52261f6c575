# Configuration reads and the chunked buffer transfer (the least the
# recording search needs; the configuration items complete it here).
set(ZOVCLIENT_MODULE_SOURCES
  cfg_transfer.cpp)
