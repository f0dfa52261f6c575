/* Client-to-client talk records, as both clients see them (little-endian):
 *   0   u32 type (CLIENT_TALK_*)
 *   4   char[60] sender's local client id
 *   64  char[60] parameter text (1919: volume raise in decimal)
 *   124 audio bytes (1916 only)
 * The request (1911) is 200 bytes: the local name at 124, the local IP
 * (char[16]) at 184. */
#ifndef ZOV_CLIENT_TALK_RECORD_H
#define ZOV_CLIENT_TALK_RECORD_H

enum {
  CLIENT_TALK_REQUEST = 1911,
  CLIENT_TALK_ACCEPT = 1912,
  CLIENT_TALK_REJECT = 1913,
  CLIENT_TALK_STARTED = 1914,
  CLIENT_TALK_END = 1915,
  CLIENT_TALK_DATA = 1916,
  CLIENT_TALK_END_NO_REPLY = 1917,
  CLIENT_TALK_BUSY = 1918,
  CLIENT_TALK_KEEPALIVE = 1919,
};

enum {
  CLIENT_TALK_ID_LEN = 60,
  CLIENT_TALK_ID_OFF = 4,
  CLIENT_TALK_PARAM_OFF = 64,
  CLIENT_TALK_CONTROL_LEN = 124,
  CLIENT_TALK_NAME_OFF = 124,
  CLIENT_TALK_IP_OFF = 184,
  CLIENT_TALK_IP_LEN = 16,
  CLIENT_TALK_REQUEST_LEN = 200,
  CLIENT_TALK_FILE_HEAD_LEN = 88,
};

#endif
