# Recording search: record-search objects, the paged search, its command
# texts and reply parsing, and the one-shot queries about a channel.
set(ZOVCLIENT_MODULE_SOURCES
  findfile_text.cpp
  findfile_wire.cpp
  findfile_search.cpp
  findfile_query.cpp)
