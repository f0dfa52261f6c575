# Talks: between two clients (records, state and handler, saving and mixing)
# and with devices (net talk, video talk, audio talk).
set(ZOVCLIENT_MODULE_SOURCES
  client_talk_record.cpp
  client_talk_state.cpp
  client_talk_save.cpp
  client_talk_common.cpp
  client_talk_net.cpp
  client_talk_audio.cpp)
