# Players: library slots and players, the table-made exports, the process
# seam, and PC talk over the audio layer.
set(ZOVCLIENT_MODULE_SOURCES
  client_player_lib.cpp
  client_player_exports.cpp
  clientplayer_process.cpp
  client_player_pctalk.cpp)
# The audio layer; the library's own tests link the simulated one instead.
set(ZOVCLIENT_MODULE_LIBS zovwave)
