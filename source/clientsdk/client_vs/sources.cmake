# Device commands to video servers: one XML command per export, sent to the
# video-server service and, for most, answered.
set(ZOVCLIENT_MODULE_SOURCES
  vs_command.cpp
  vs_send_only.cpp
  vs_flag_commands.cpp
  vs_value_commands.cpp
  vs_customer_text.cpp
  vs_config_text.cpp
  vs_config_reply.cpp
  vs_config_get.cpp
  vs_config_set.cpp
  vs_statistics.cpp)
