# Configuration of the platform's services: the two transfers, the
# video-server / NVR / TV registry commands, the system service and host
# commands, and the device configuration reads.
set(ZOVCLIENT_MODULE_SOURCES
  cfg_common.cpp
  cfg_config.cpp
  cfg_file.cpp
  cfg_host.cpp
  cfg_service.cpp
  cfg_status.cpp
  cfg_system.cpp
  cfg_transfer.cpp)
