// The host's interface texts: the language the Lang folder selects, with the
// program's own texts wherever the language file has none.
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>
#include <cstring>

#include "host.h"
#include "json.h"
#include "zovnls.h"
#include "zovos.h"

namespace {

struct text_default {
  const char *key;
  const char *text;
};

// The order of the entries does not matter to the lookup. A %1 or %2 must stay in its text,
// because callers fill it with QString::arg: for port 8080, host_service::try_start turns
// IDS_MSG_PORT_BUSY into "端口 8080 已被其他程序占用".
const text_default k_defaults[] = {
    {IDS_APPLICATION_NAME, "安防系统对接服务"},
    {IDS_STC_LOCAL_ID, "本地ID"},
    {IDS_STC_LOACAL_PORT, "服务端口"},
    {IDS_CHK_RESTART, "是否重启服务"},
    {IDS_BTN_SET, "保存"},
    {IDS_MESSAGE_NOTICE, "::提示::"},
    {IDS_MSG_READ_INFO_FAILED, "读取配置信息失败！"},
    {IDS_MSG_PORT_CONFLICT, "本地端口发生冲突，请修改端口并重启服务！"},
    {IDS_MSG_SETTINGS_UNREADABLE, "无法读取 %1：%2"},
    {IDS_MSG_SETTINGS_NOT_JSON, "%1 不是有效的 JSON"},
    {IDS_MSG_SETTINGS_NO_ID, "%1 中缺少文本 id"},
    {IDS_MSG_SETTINGS_BAD_ID, "%1 中的 id 过长或无法转换为 GB18030"},
    {IDS_MSG_SETTINGS_NO_PORT, "%1 中缺少 port，或其值不在 1~65535 之间"},
    {IDS_MSG_PORT_BUSY, "端口 %1 已被其他程序占用"},
    {IDS_MSG_SERVICE_STOPPED, "服务未运行：%1"},
    {IDS_MSG_STARTUP_FAILED, "服务启动失败，原因见日志 log/zovhost.log"},
    {IDS_MSG_ID_ILLEGAL, "ID包含非法字符！"},
    {IDS_MSG_ID_EMPTY, "ID不能为空！"},
    {IDS_MSG_ID_TOO_LONG, "ID过长（最多59字节，一个汉字占2字节）！"},
    {IDS_MSG_PORT_INPUT, "请输入一个可用的端口(1~65535)"},
    {IDS_MSG_CONFIRM_RESTARTAPP, "保存配置时，请确定是否重启服务！"},
    {IDS_MSG_SAVE_SUCCESS, "保存配置信息成功，重启服务后生效！"},
    {IDS_MSG_SERVER_UPDATE, "服务已经重启生效！"},
    {IDS_MSG_RESTART_REVERTED, "服务重启失败：新的配置无法启动服务，已恢复原来的配置继续运行！"},
    {IDS_MSG_LOCK_REFUSED,
     "无法使用锁文件 %1，服务未启动。请删除该文件（或将其改为本用户所有的普通文件）后重新启动本程序！"},
    {IDS_MSG_SAVE_FAILED, "保存配置信息失败！"},
    {IDS_MSG_QUIT, "您要退出应用服务吗？"},
    {IDS_MSG_RUNNING_ERROR, "服务已经启动，请关闭当前程序！"},
    {IDS_MSG_TRAY_SETTING, "设置"},
    {IDS_MSG_TRAY_RESTART_APP, "重启"},
    {IDS_MSG_TRAY_QUIT, "退出"},
    {IDS_ABOUTBOX, "安防系统对接服务器(&A)..."},
    {IDS_ABOUT_APPLICATION_NAME, "关于 安防系统对接服务"},
    {IDS_STC_VERSION_NAME, "安防系统对接服务 7.15 版本"},
    {IDS_ABOUT_IDOK, "确定"},
};

// The selected language, for Qt's own texts.
std::string s_lang;

// Compares keys by content, not by pointer, and gives an empty string for an unknown key, so
// callers never get null.
const char *default_text(const char *key) {
  for (const auto &d : k_defaults)
    if (strcmp(d.key, key) == 0) return d.text;
  return "";
}

}  // namespace

// The folder is joined to the file names as it stands, so it must be empty or end with a slash.
// Any return of 0 leaves s_lang as it was.
int host_texts_load(const std::string &folder) {
  json_object *jso = json_object_from_file_ex((folder + "Lang/language.json").c_str());
  if (is_error(jso)) {
    OS_LOG_I("is_error(jso)");
    return 0;
  }
  const char *lang_text = json_object_get_field_string(jso, "language");
  // Copied because the text belongs to the JSON object, which is released on the next line.
  std::string lang = lang_text ? lang_text : "";
  json_object_put(jso);

  // Stays empty for an unsupported language; loading is still tried, and its result decides what
  // this function returns.
  std::string file;
  if (lang == "CHS")
    file = folder + "Lang/Zovbridge_Chs.json";
  else if (lang == "EN")
    file = folder + "Lang/Zovbridge_En.json";
  else
    OS_LOG_I("Language not supported!");

  if (!nls_startup()) {
    OS_LOG_I("!nls_startup()");
    return 0;
  }
  if (!nls_load_lang(file.c_str(), lang.c_str())) {
    OS_LOG_I("!nls_load_lang");
    return 0;
  }
  // Set only after the language file has loaded, so Qt's own texts never follow a language that
  // failed.
  s_lang = lang;
  return 1;
}

// Reads s_lang, so it takes effect only after host_texts_load. It may be called again after a
// language change: the earlier translator goes first.
void host_texts_install_qt() {
  static QTranslator *s_installed = nullptr;
  if (s_installed) {
    QCoreApplication::removeTranslator(s_installed);
    delete s_installed;
    s_installed = nullptr;
  }
  // Qt's own texts are English already.
  if (s_lang != "CHS") return;
  auto *translator = new QTranslator;
  QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (!translator->load("qtbase_zh_CN", dir)) {
    OS_LOG_I("!load qtbase_zh_CN from %s", dir.toUtf8().constData());
    delete translator;
    return;
  }
  QCoreApplication::installTranslator(translator);
  // Qt does not take ownership of an installed translator, so the pointer is kept for the next
  // call to remove and delete.
  s_installed = translator;
}

QString host_text(const char *key) {
  // Room for 1023 bytes of UTF-8 and the terminator, about 341 Chinese characters at three bytes
  // each.
  char buf[1024];
  nls_get_local_value_def(key, default_text(key), buf, sizeof buf);
  return QString::fromUtf8(buf);
}
