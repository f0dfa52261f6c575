# The core: start-up, objects and handles, messages and dispatch, command
# sessions and sends, logins.
set(ZOVCLIENT_MODULE_SOURCES
  client_startup.cpp
  client_object.cpp
  client_message.cpp
  client_dispatch.cpp
  client_session.cpp
  client_command.cpp
  client_login.cpp
  client_gps.cpp
  client_player_settings.cpp
  client_yuv_dispatch.cpp
  client_bmp.cpp)
