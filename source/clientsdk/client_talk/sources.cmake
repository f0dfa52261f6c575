# Talks between clients: records, state and handler, saving and mixing.
set(ZOVCLIENT_MODULE_SOURCES
  client_talk_record.cpp
  client_talk_state.cpp
  client_talk_save.cpp)
