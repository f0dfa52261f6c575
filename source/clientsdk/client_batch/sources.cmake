#Batch subscription on a login.
set(ZOVCLIENT_MODULE_SOURCES batch_subscribe.cpp)
