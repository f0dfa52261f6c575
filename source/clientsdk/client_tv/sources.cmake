# TV-wall and decoder commands: one JSON command per export, sent to the
# TV-wall service or to the module the login was opened for.
set(ZOVCLIENT_MODULE_SOURCES
  tv_transport.cpp
  tv_commands.cpp
  tv_queries.cpp
  tv_hardplay.cpp
  tv_find.cpp
  tv_templates.cpp
  tv_layout.cpp)
