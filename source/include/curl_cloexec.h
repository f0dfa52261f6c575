// libcurl (before 8.17) opens its sockets without close-on-exec: a program
// started while a transfer runs would hold the connection open after it
// ended here. Handed to CURLOPT_OPENSOCKETFUNCTION.
#pragma once
#include <curl/curl.h>
#include <sys/socket.h>

inline curl_socket_t curl_cloexec_socket(void *, curlsocktype, struct curl_sockaddr *a) {
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}
