/*
 * client_network - the platform's network build: hand it a router
 * configuration and start, stop and inspect the task that builds the media
 * network from it.
 *
 * client_sdk_start_build_network stores the caller's XML as the file
 * "router_config.xml" on the system service (135) through a short login of
 * its own (logged out once the file is sent) and then asks, on the caller's
 * login, for the build task of one media-server node. The other exports
 * send one command each on the caller's login. Caller texts are escaped; a
 * NULL text is refused with 0x01000002 before anything is sent.
 */
#ifndef ZOV_CLIENT_NETWORK_H
#define ZOV_CLIENT_NETWORK_H

#include "clientsdk.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NETWORK_ROUTER_CONFIG_FILE "router_config.xml"

/* 1 when the build task was started, else 0. */
CLIENT_API int client_sdk_start_build_network(handle_qk loginfd, const char *ms_node_id, const char *xml_string,
                                              int len);
/* 1 when the reply's "ret" is 0, else 0. */
CLIENT_API int client_sdk_stop_build_network(handle_qk loginfd);
CLIENT_API int client_sdk_net_set_ms_id(handle_qk loginfd, const char *id);
CLIENT_API int client_sdk_net_reload_static_links(handle_qk loginfd, const char *filename);
/* The reply's "ret" (-1 when missing), or -1. */
CLIENT_API int client_sdk_net_get_router_version(handle_qk loginfd);

#ifdef __cplusplus
}

// The build task of a node from a file the system service keeps: 1 or 0.
int start_build_network_task(handle_qk loginfd, const char *id, const char *filename);
#endif

#endif
