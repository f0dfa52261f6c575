# The command toolkit the device and service command modules share: command
# texts in their two printed forms, the exchange with a login, reply readers.
set(ZOVCLIENT_MODULE_SOURCES
  cmd_text.cpp
  cmd_exchange.cpp
  cmd_reply.cpp)
