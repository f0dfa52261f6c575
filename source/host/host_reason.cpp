// Why a start could not go on, in the user's words: the service manager
// only answers that the settings could not be read, so the host looks at
// the file itself to name what is wrong with it.
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <cstring>

#include "host.h"
#include "json.h"
#include "zovos.h"

namespace {

// The errno of reading the whole file, 0 when it reads.
int read_error(const std::string &path) {
  int fd = os_file_open_plain(path.c_str());  // a fifo in its place would hold the host for good
  if (fd < 0) return errno;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
  }
  int err = n < 0 ? errno : 0;
  close(fd);
  return err;
}

// As the service reads it: absent (9500), or a whole number or a decimal
// text within 1..65535.
bool port_in_range(json_object *jso) {
  if (!json_object_object_get_ex(jso, "port", nullptr)) return true;
  return json_object_get_field_int_checked(jso, "port", 1, 65535, JSON_FIELD_INT_TEXT, 0, nullptr) == JSON_FIELD_OK;
}

}  // namespace

QString host_settings_fault(const std::string &folder) {
  std::string path = folder + "http_svr_config.json";
  QString file = QString::fromStdString(path);
  if (int err = read_error(path))
    return host_text(IDS_MSG_SETTINGS_UNREADABLE).arg(file, QString::fromLocal8Bit(strerror(err)));
  json_object *jso = json_object_from_file_ex(path.c_str());
  if (!jso) return host_text(IDS_MSG_SETTINGS_NOT_JSON).arg(file);
  QString fault;
  const char *id = json_object_get_field_string(jso, "id");
  char gb[PLATFORM_INFO_ID_LEN];
  if (!id)
    fault = host_text(IDS_MSG_SETTINGS_NO_ID).arg(file);
  else if (os_code_convert("utf-8", "GB18030", gb, sizeof gb, id, static_cast<int>(strlen(id))) < 1)
    fault = host_text(IDS_MSG_SETTINGS_BAD_ID).arg(file);
  else if (!port_in_range(jso))
    fault = host_text(IDS_MSG_SETTINGS_NO_PORT).arg(file);
  json_object_put(jso);
  return fault;
}
