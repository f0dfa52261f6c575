// Device registry: video-server hosts and their channels, NVR hosts and their
// recorded channels, DSM registrations.
#include "cfgsdk_field.h"
#include "client_internal.h"

using namespace cfgsdk;

namespace {

// Both ids are required, while a missing is_register reads as 0. After a refusal host_id may
// already be stored, so the caller clears the slot.
int parse_dsm_register_info(json_object *jso, dsm_register_info *info) {
  if (!CFG_TEXT(jso, info, host_id, MP_MAX_DEVID_LEN)) return 0;
  if (!CFG_TEXT(jso, info, factory_id, MP_MAX_DEVID_LEN)) return 0;
  info->is_register = json_object_get_field_int(jso, "is_register", 0);
  return 1;
}

// The optional login of a dynamic-address host: missing reads as empty.
bool take_dynamic(json_object *jso, const char *key, char (&dst)[MAX_USERNAME_LEN], const char *missing_cond,
                  const char *long_cond) {
  // Absence is logged but accepted. Writing the empty text keeps an older login in the caller's
  // memory from being taken for this host's.
  const char *s = json_object_get_field_string(jso, key);
  if (s == nullptr) {
    dst[0] = '\0';
    CFG_LOG_E("%s", missing_cond);
    return true;
  }
  // A text that is present must still fit: more than 59 characters refuse the host.
  return take_text(jso, key, dst, MAX_USERNAME_LEN - 1, long_cond, __FILE__, __LINE__);
}

// The host's channel capacity bounds the channel writers: never read past
// the record's array.
bool count_fits(int count, const char *cond) {
  // Both ends matter: a negative count would otherwise give an empty array without complaint, and
  // 641 would read past the 640 channels.
  if (count < 0 || count > MAX_HOST_CHANNEL_NUM) {
    CFG_LOG_E("%s", cond);
    return false;
  }
  return true;
}

// A host's channel array under key; the host is refused when the array is
// missing or any channel is.
template <typename T, typename Count>
int read_host_channels(json_object *jso, const char *key, T *channels, int (*reader)(json_object *, T *, int),
                       Count *count) {
  // The array found here still belongs to jso, so it must not be released.
  json_object *jso_channels = nullptr;
  if (!json_object_object_get_ex(jso, key, &jso_channels) || is_error(jso_channels)) {
    CFG_LOG_E("is_error(jso_channels)");
    return 0;
  }
  *count = reader(jso_channels, channels, MAX_HOST_CHANNEL_NUM);
  // Only -1 refuses the host; an empty array is accepted with a count of 0. The reader's result is
  // stored first, so a refused host can be left with a count of -1.
  if (*count == -1) {
    CFG_LOG_E("host->channels_count == -1");
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" {

// Usable alone or per element by json_parse_video_channels. On 0 the channel may be partly
// written, because the chain stops at the first missing number.
int json_parse_video_channel(json_object *jso, video_channel *channel) {
  if (CFG_ERROR(jso)) return 0;
  if (CFG_NULL(channel)) return 0;
  return CFG_INT(jso, channel, num) && CFG_INT(jso, channel, conn_type) && CFG_INT(jso, channel, data_type) &&
                 CFG_INT(jso, channel, buf_num) && CFG_INT(jso, channel, delay_num) &&
                 CFG_INT(jso, channel, protocol_type) && CFG_INT(jso, channel, ptz_addr) &&
                 CFG_INT(jso, channel, com_port) && CFG_INT(jso, channel, baudrate)
             ? 1
             : 0;
}

// Packs the accepted channels together instead of keeping positions: from an array of a good, a
// null, a refused and a good element, the good ones land in slots 0 and 1 and the result is 2. Use
// a channel's num, not its index, to identify it.
int json_parse_video_channels(json_object *jso, video_channel *channels, int size) {
  if (CFG_NULL(channels)) return -1;
  int len = fitting_length(jso, size);
  if (len < 0) return -1;
  int stored = 0;
  for (int i = 0; i < len; i++) {
    json_object *item = element(jso, i);
    if (item == nullptr) {
      CFG_LOG_E("jso_channel == NULL, index:%d", i);
      continue;
    }
    // The slot index advances only on success, so the next element reuses the slot of a refused
    // one.
    if (json_parse_video_channel(item, &channels[stored]) == 1)
      stored++;
    else
      zero(channels[stored]);  // no half-read channel past the count
  }
  return stored;
}

// Returns 1 only when the whole host was read. After 0 the record may be half filled and
// channels_count may not have been set, so its contents must not be used.
int json_parse_video_host(json_object *jso, video_host *host) {
  if (CFG_ERROR(jso)) return 0;
  if (CFG_NULL(host)) return 0;
  if (!CFG_TEXT(jso, host, id, MP_MAX_DEVID_LEN) || !CFG_INT(jso, host, type) || !CFG_TEXT(jso, host, ip, MAX_IP_LEN) ||
      !CFG_PORT(jso, host, port) || !CFG_TEXT(jso, host, username, MAX_USERNAME_LEN) ||
      !CFG_TEXT(jso, host, password, MAX_PASSWORD_LEN) || !CFG_TEXT(jso, host, dns, MP_MAX_DEVID_LEN) ||
      !CFG_TEXT(jso, host, dns_ip, MAX_IP_LEN) || !CFG_PORT(jso, host, dns_port) || !CFG_INT(jso, host, dns_type) ||
      !CFG_TEXT(jso, host, product_id, MP_MAX_DEVID_LEN))
    return 0;
  // Only a text that is too long fails here, since take_dynamic accepts a missing one.
  if (!take_dynamic(jso, "dynamic_username", host->dynamic_username, "dynamic_username == NULL",
                    "strlen(dynamic_username) >= MAX_USERNAME_LEN") ||
      !take_dynamic(jso, "dynamic_password", host->dynamic_password, "dynamic_password == NULL",
                    "strlen(dynamic_password) >= MAX_PASSWORD_LEN"))
    return 0;
  if (!CFG_INT(jso, host, apply_type)) return 0;
  // A bad channel is dropped by the channel reader and does not refuse the host; a missing array,
  // or one with more than 640 elements, does.
  return read_host_channels(jso, "channels", host->channels, json_parse_video_channels, &host->channels_count);
}

// One refused host fails the whole list with -1, while a null element becomes a zeroed host that
// is counted in the result.
int json_parse_video_hosts(json_object *jso, video_host *hosts, int size) {
  if (CFG_NULL(hosts)) return -1;
  return read_slots(jso, hosts, size, json_parse_video_host, false);
}

// The most tolerant list reader here: a list that is too long is cut, and a refused entry costs
// only its own slot. Just a NULL target or a value that is not an array gives -1.
int json_parse_dsm_register_infos(json_object *jso, dsm_register_info *infos, int size) {
  if (CFG_NULL(infos)) return -1;
  if (!is_array(jso)) {
    CFG_LOG_E("!json_object_is_type(json_type_array)");
    return -1;
  }
  int len = array_length(jso);
  if (len > size) {
    CFG_LOG_E("len > size, len:%d, size:%d", len, size);
    // With 6 elements and size 4 the first 4 are read. A negative size becomes 0, so nothing is
    // written.
    len = size < 0 ? 0 : size;
  }
  for (int i = 0; i < len; i++) {
    json_object *item = element(jso, i);
    if (item == nullptr) {
      CFG_LOG_E("jso_info == NULL, index:%d", i);
      zero(infos[i]);
      continue;
    }
    // A half-read entry would pair one host with another's factory.
    if (!parse_dsm_register_info(item, &infos[i])) zero(infos[i]);
  }
  // Zeroed entries are included, so entry i always belongs to element i and callers have to expect
  // empty ids.
  return len;
}

// template_id is required along with both numbers, so a reply that omits it refuses the channel.
int json_parse_nvr_video_channel(json_object *jso, nvr_video_channel *channel) {
  if (CFG_ERROR(jso)) return 0;
  if (CFG_NULL(channel)) return 0;
  return CFG_INT(jso, channel, num) && CFG_INT(jso, channel, data_type) &&
                 CFG_TEXT(jso, channel, template_id, MP_MAX_DEVID_LEN)
             ? 1
             : 0;
}

// Stricter than json_parse_video_channels: the first refused channel gives -1, which then refuses
// its host. A null element is kept as a zeroed channel, so positions are preserved.
int json_parse_nvr_video_channels(json_object *jso, nvr_video_channel *channels, int size) {
  if (CFG_NULL(channels)) return -1;
  return read_slots(jso, channels, size, json_parse_nvr_video_channel, false);
}

// The channels are read last, so channels_count is set only once all other members have passed.
int json_parse_nvr_video_host(json_object *jso, nvr_video_host *host) {
  if (CFG_ERROR(jso)) return 0;
  if (CFG_NULL(host)) return 0;
  if (!CFG_TEXT(jso, host, dev_id, MP_MAX_DEVID_LEN) || !CFG_TEXT(jso, host, dev_username, MAX_USERNAME_LEN) ||
      !CFG_TEXT(jso, host, dev_password, MAX_PASSWORD_LEN) || !CFG_TEXT(jso, host, dev_ms_id, MP_MAX_DEVID_LEN) ||
      !CFG_TEXT(jso, host, rec_ms_id, MP_MAX_DEVID_LEN) || !CFG_TEXT(jso, host, rec_ms_ip, MAX_IP_LEN))
    return 0;
  // The marker is 0 and not the usual -1, so port 0 is refused while other values, negative ones
  // included, pass.
  if (!take_int(jso, "rec_ms_port", &host->rec_ms_port, 0, "host->rec_ms_port == 0", __FILE__, __LINE__) ||
      !CFG_INT(jso, host, is_static_link))
    return 0;
  return read_host_channels(jso, "rec_channels", host->rec_channels, json_parse_nvr_video_channels,
                            &host->channels_count);
}

// Treats refused and null hosts as json_parse_video_hosts does.
int json_parse_nvr_video_hosts(json_object *jso, nvr_video_host *hosts, int size) {
  if (CFG_NULL(hosts)) return -1;
  return read_slots(jso, hosts, size, json_parse_nvr_video_host, false);
}

// A NULL channel is the only refusal, as the record has no text to check. The caller owns the
// result until it is added to an array or object.
json_object *json_create_video_channel(const video_channel *channel) {
  if (CFG_NULL(channel)) return nullptr;
  json_object *jso = new_object();
  put_int(jso, "num", channel->num);
  put_int(jso, "conn_type", channel->conn_type);
  put_int(jso, "data_type", channel->data_type);
  put_int(jso, "buf_num", channel->buf_num);
  put_int(jso, "delay_num", channel->delay_num);
  put_int(jso, "protocol_type", channel->protocol_type);
  put_int(jso, "ptz_addr", channel->ptz_addr);
  put_int(jso, "com_port", channel->com_port);
  put_int(jso, "baudrate", channel->baudrate);
  return jso;
}

// A NULL pointer is refused even when count is 0, unlike in json_create_link_info.
json_object *json_create_video_channels(const video_channel *channels, int count) {
  if (CFG_NULL(channels)) return nullptr;
  return write_array(channels, count, json_create_video_channel);
}

json_object *json_create_video_host(const video_host *host) {
  if (CFG_NULL(host)) return nullptr;
  // Checked before the channels are touched, since the count comes from the caller's memory and
  // drives the loop in write_array.
  if (!count_fits(host->channels_count, "host->channels_count < 0 || host->channels_count > 640")) return nullptr;
  // All texts are tested before the object exists, so a refusal has nothing to release.
  if (!CFG_ENDED(host, id) || !CFG_ENDED(host, ip) || !CFG_ENDED(host, username) || !CFG_ENDED(host, password) ||
      !CFG_ENDED(host, dns) || !CFG_ENDED(host, dns_ip) || !CFG_ENDED(host, product_id))
    return nullptr;
  json_object *jso = new_object();
  put_int(jso, "apply_type", host->apply_type);
  put_text(jso, "id", host->id);
  put_int(jso, "type", host->type);
  put_text(jso, "ip", host->ip);
  put_int(jso, "port", host->port);
  put_text(jso, "username", host->username);
  put_text(jso, "password", host->password);
  put_text(jso, "dns", host->dns);
  put_text(jso, "dns_ip", host->dns_ip);
  put_int(jso, "dns_port", host->dns_port);
  put_int(jso, "dns_type", host->dns_type);
  put_text(jso, "product_id", host->product_id);
  // Can be built in place because it cannot be NULL: the array is part of the host and a video
  // channel has nothing the writer refuses. The new object owns it afterwards.
  put(jso, "channels", json_create_video_channels(host->channels, host->channels_count));
  return jso;
}

// All or nothing: one refused host releases those already written and gives NULL.
json_object *json_create_video_hosts(const video_host *hosts, int count) {
  if (CFG_NULL(hosts)) return nullptr;
  return write_array(hosts, count, json_create_video_host);
}

// The NULL test has to come first, as CFG_ENDED reads through the pointer.
json_object *json_create_nvr_video_channel(const nvr_video_channel *channel) {
  if (CFG_NULL(channel) || !CFG_ENDED(channel, template_id)) return nullptr;
  json_object *jso = new_object();
  put_int(jso, "num", channel->num);
  put_int(jso, "data_type", channel->data_type);
  put_text(jso, "template_id", channel->template_id);
  return jso;
}

// Gives NULL as soon as one template_id lacks its terminator, so callers must test the result.
json_object *json_create_nvr_video_channels(const nvr_video_channel *channels, int count) {
  if (CFG_NULL(channels)) return nullptr;
  return write_array(channels, count, json_create_nvr_video_channel);
}

json_object *json_create_nvr_video_host(const nvr_video_host *host) {
  if (CFG_NULL(host)) return nullptr;
  if (!count_fits(host->channels_count, "host->channels_count < 0 || host->channels_count > 640")) return nullptr;
  if (!CFG_ENDED(host, dev_id) || !CFG_ENDED(host, dev_username) || !CFG_ENDED(host, dev_password) ||
      !CFG_ENDED(host, dev_ms_id) || !CFG_ENDED(host, rec_ms_id) || !CFG_ENDED(host, rec_ms_ip))
    return nullptr;
  // Built before the host's object because a channel can be refused here: returning at this point
  // leaves nothing to release, and put never receives NULL.
  json_object *channels = json_create_nvr_video_channels(host->rec_channels, host->channels_count);
  if (channels == nullptr) return nullptr;
  json_object *jso = new_object();
  put_text(jso, "dev_id", host->dev_id);
  put_text(jso, "dev_username", host->dev_username);
  put_text(jso, "dev_password", host->dev_password);
  put_text(jso, "dev_ms_id", host->dev_ms_id);
  put_text(jso, "rec_ms_id", host->rec_ms_id);
  put_text(jso, "rec_ms_ip", host->rec_ms_ip);
  put_int(jso, "rec_ms_port", host->rec_ms_port);
  put_int(jso, "is_static_link", host->is_static_link);
  // Hands the channel array over to the host's object, so releasing the host frees both.
  put(jso, "rec_channels", channels);
  return jso;
}

// The list is complete or NULL, so a host with a bad channel stops the whole list from being sent.
json_object *json_create_nvr_video_hosts(const nvr_video_host *hosts, int count) {
  if (CFG_NULL(hosts)) return nullptr;
  return write_array(hosts, count, json_create_nvr_video_host);
}

}  // extern "C"
