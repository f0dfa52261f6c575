// The settings dialog under Qt's offscreen platform, with the service
// manager loaded from a private service folder, so that a save really
// rewrites that folder's settings file.
#include "host_dialog.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/listen_port.h"
#include "support/service_folder.h"

// Fontconfig keeps its caches for the life of the process by design.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions() {
  return "leak:libfontconfig\n";
}

namespace {

QApplication &qt_app() {
  static int argc = 1;
  static char name[] = "host_dialog_test";
  static char *argv[] = {name, nullptr};
  static QApplication *app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

class fake_prompt : public host_prompt {
 public:
  void notice(const QString &text, const QString &detail) override {
    notices.push_back(text.toStdString());
    details.push_back(detail.toStdString());
  }
  bool ask(const QString &text) override {
    asks.push_back(text.toStdString());
    return answer;
  }
  bool answer = false;
  std::vector<std::string> notices;
  std::vector<std::string> details;
  std::vector<std::string> asks;
};

// Counts what the host asks of the service manager; start-up and clean-up
// are only counted, the settings calls go to the loaded library.
host_mgr_api s_real{};
std::atomic<int> s_startups{0};
std::atomic<int> s_cleanups{0};
std::atomic<int> s_restarts{0};

int32_t count_startup() {
  return ++s_startups, 1;
}
int32_t count_cleanup() {
  return ++s_cleanups, 1;
}
int32_t record_restart(int32_t code, int32_t, int32_t, intptr_t) {
  if (code == 0) ++s_restarts;
  return 1;
}

template <typename F>
bool eventually_processed(F done, int seconds = 5) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The program's event loop, which a quit ends with its exit code; -1 when
// nothing ends it within seconds. A quit asked for outside a running loop
// would stay pending and end every later loop of the process at once (the
// message boxes' included).
int run_program_loop(int seconds = 10) {
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
  guard.start(seconds * 1000);
  return QCoreApplication::exec();
}

std::string gb18030(const std::string &utf8) {
  char out[PLATFORM_INFO_ID_LEN];
  os_code_convert("utf-8", "GB18030", out, sizeof out, utf8.data(), static_cast<int>(utf8.size()));
  return out;
}

// The service manager is loaded once a process (a second dlopen of the same
// file, by any path, returns the first) and finds its files beside the path
// it was first loaded from: every test of the process shares that folder,
// emptied of what the test before it left.
zovtest::ServiceFolder &shared_folder() {
  static zovtest::ServiceFolder folder;
  return folder;
}

class HostDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    for (auto &e : std::filesystem::directory_iterator(folder_.dir())) {
      const std::string name = e.path().filename().string();
      if (!(e.is_symlink() && name.rfind("lib", 0) == 0)) std::filesystem::remove_all(e.path());
    }
    s_startups = s_cleanups = s_restarts = 0;
    port_ = zovtest::listen_port();
    write_settings("站点-01#", port_, 0);
    lib_ = dlopen(folder_.path("libzovmgr.so").c_str(), RTLD_NOW);
    ASSERT_NE(lib_, nullptr) << dlerror();
    s_real.startup = sym<int32_t (*)()>("server_manager_startup");
    s_real.cleanup = sym<int32_t (*)()>("server_manager_cleanup");
    s_real.set_mess_callback = sym<int32_t (*)(mess_cb_func, intptr_t)>("server_manager_set_mess_callback");
    s_real.read_platform_info = sym<int32_t (*)(platform_info *)>("server_manager_read_platform_info");
    s_real.save_platform_info = sym<int32_t (*)(const platform_info *)>("server_manager_save_platform_info");
    s_real.is_port_usable = sym<int32_t (*)(uint16_t)>("server_manager_is_port_usable");
    api_ = s_real;
    api_.startup = count_startup;
    api_.cleanup = count_cleanup;
  }

  template <typename F>
  F sym(const char *name) {
    return reinterpret_cast<F>(dlsym(lib_, name));
  }

  void write_settings(const std::string &id, int port, int reboot) {
    folder_.write("http_svr_config.json", "{\"id\":\"" + id + "\",\"port\":" + std::to_string(port) +
                                              ",\"reboot\":" + std::to_string(reboot) + "}");
  }

  // Fills in settings that pass, ticks the restart box and saves, answering
  // the restart question yes.
  void save_with_restart(CLS_DlgZovhost &dialog) {
    dialog.id_edit()->setText("ok");
    dialog.port_edit()->setText("9600");
    dialog.restart_box()->setChecked(true);
    prompt_.answer = true;
    dialog.save();
  }

  platform_info read_back() {
    platform_info info{};
    EXPECT_EQ(s_real.read_platform_info(&info), 1);
    return info;
  }

  zovtest::ServiceFolder &folder_ = shared_folder();
  void *lib_ = nullptr;
  host_mgr_api api_{};
  fake_prompt prompt_;
  uint16_t port_ = 0;
};

// A port that a socket of the test listens on (*fd), so that the service
// cannot; 0 and *fd -1 when none could be had.
int held_port(int *fd) {
  *fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  if (*fd < 0 || bind(*fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(*fd, 1) != 0 ||
      getsockname(*fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
    return 0;
  }
  return ntohs(a.sin_port);
}

}  // namespace

TEST_F(HostDialog, SettingsRoundTrip) {
  host_service service(api_, prompt_, folder_.dir());
  CLS_DlgZovhost dialog(service, false);
  dialog.setup();
  EXPECT_EQ(s_startups, 1);
  EXPECT_TRUE(prompt_.notices.empty());
  EXPECT_EQ(dialog.id_edit()->text().toStdString(), "站点-01#");
  EXPECT_EQ(dialog.port_edit()->text().toStdString(), std::to_string(port_));
  EXPECT_FALSE(dialog.restart_box()->isChecked());

  dialog.id_edit()->setText(QString::fromUtf8("新站点_2"));
  dialog.port_edit()->setText("9601");
  dialog.save_button()->click();
  ASSERT_EQ(prompt_.notices, std::vector<std::string>{"保存配置信息成功，重启服务后生效！"});
  EXPECT_TRUE(prompt_.asks.empty());

  platform_info info = read_back();
  EXPECT_EQ(std::string(info.id), gb18030("新站点_2"));
  EXPECT_EQ(info.port, 9601);
  EXPECT_EQ(info.reboot, 0);

  CLS_DlgZovhost again(service, false);
  again.show_info(info);
  EXPECT_EQ(again.id_edit()->text().toStdString(), "新站点_2");
  EXPECT_EQ(again.port_edit()->text().toStdString(), "9601");
}

// Each refusal names its own reason; a save with restart says nothing itself
// (the new copy does), and the restart box then shows what was saved.
TEST_F(HostDialog, SaveRules) {
  ASSERT_EQ(s_real.set_mess_callback(record_restart, 1), 1);
  const std::string too_long = "站站站站站站站站站站站站站站站站站站站站站站站站站站站站站站";  // 30: 60 bytes
  struct {
    std::string id;
    const char *port;
    bool checked;
    bool answer;
    const char *notice;  // nullptr: none
    bool asked;
    bool saved;
    int32_t reboot;
    bool ticked_after;
  } cases[] = {
      {"a b", "9600", false, false, "ID包含非法字符！", false, false, 0, false},
      {"a/b", "9600", true, true, "ID包含非法字符！", false, false, 0, true},
      {"", "9600", false, false, "ID不能为空！", false, false, 0, false},
      {too_long, "9600", false, false, "ID过长（最多59字节，一个汉字占2字节）！", false, false, 0, false},
      {"site\t01", "9600", false, false, "ID包含非法字符！", false, false, 0, false},
      {"site\u008501", "9600", false, false, "ID包含非法字符！", false, false, 0, false},
      {"ok", "0", false, false, "请输入一个可用的端口(1~65535)", false, false, 0, false},
      {"ok", "65536", false, false, "请输入一个可用的端口(1~65535)", false, false, 0, false},
      {"ok", "", true, true, "请输入一个可用的端口(1~65535)", false, false, 0, true},
      {"ok-#", "65535", false, false, "保存配置信息成功，重启服务后生效！", false, true, 0, false},
      {"ok", "9600", true, false, "保存配置信息成功，重启服务后生效！", true, true, 0, false},
      {"ok", "9600", true, true, nullptr, true, true, 1, true},
  };
  host_service service(api_, prompt_, folder_.dir());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id + " / " + c.port);
    write_settings("before", 1234, 0);
    s_restarts = 0;
    prompt_.notices.clear();
    prompt_.asks.clear();
    prompt_.answer = c.answer;
    CLS_DlgZovhost dialog(service, false);
    dialog.id_edit()->setText(QString::fromStdString(c.id));
    ASSERT_EQ(dialog.id_edit()->text().toStdString(), c.id);
    dialog.port_edit()->setText(c.port);
    dialog.restart_box()->setChecked(c.checked);
    dialog.save();

    if (c.notice)
      EXPECT_EQ(prompt_.notices, std::vector<std::string>{c.notice});
    else
      EXPECT_TRUE(prompt_.notices.empty()) << prompt_.notices[0];
    if (c.asked)
      EXPECT_EQ(prompt_.asks, std::vector<std::string>{"保存配置时，请确定是否重启服务！"});
    else
      EXPECT_TRUE(prompt_.asks.empty());
    platform_info info = read_back();
    EXPECT_EQ(std::string(info.id), c.saved ? c.id : "before");
    if (c.saved) {
      EXPECT_EQ(info.reboot, c.reboot);
    }
    EXPECT_EQ(dialog.restart_box()->isChecked(), c.ticked_after);
    // A save with the restart flag asks the host to restart.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (c.reboot && s_restarts == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s_restarts.load(), c.reboot);
  }
}

TEST_F(HostDialog, FailedSaveIsReported) {
  std::filesystem::remove(folder_.path("http_svr_config.json"));
  // A folder where the settings file belongs cannot be replaced by a file.
  std::filesystem::create_directory(folder_.path("http_svr_config.json"));
  host_service service(api_, prompt_, folder_.dir());
  CLS_DlgZovhost dialog(service, false);
  dialog.id_edit()->setText("ok");
  dialog.port_edit()->setText("9600");
  dialog.save();
  EXPECT_EQ(prompt_.notices, std::vector<std::string>{"保存配置信息失败！"});
}

// Settings that cannot be read or a port in use: told with the reason, which
// stays in the dialog and the tray icon's tip; the fields stay empty and
// nothing starts.
TEST_F(HostDialog, StartRefusalsSayWhy) {
  int busy = -1;
  const std::string busy_port = std::to_string(held_port(&busy));
  ASSERT_GE(busy, 0);
  const std::string file = folder_.path("http_svr_config.json");
  const std::string unreadable = "读取配置信息失败！";

  struct {
    const char *name;
    std::function<void()> make;
    std::string notice;
    std::string reason;
  } cases[] = {
      {"no file", [] {}, unreadable, "无法读取 " + file + "：" + strerror(ENOENT)},
      {"a folder", [&] { std::filesystem::create_directory(file); }, unreadable,
       "无法读取 " + file + "：" + strerror(EISDIR)},
      {"not JSON", [&] { folder_.write("http_svr_config.json", "{\"id\":\"x\",\"port\":"); }, unreadable,
       file + " 不是有效的 JSON"},
      {"no id", [&] { folder_.write("http_svr_config.json", R"({"port":9600})"); }, unreadable,
       file + " 中缺少文本 id"},
      {"id too long",
       [&] { folder_.write("http_svr_config.json", R"({"id":")" + std::string(60, 'x') + R"(","port":9600})"); },
       unreadable, file + " 中的 id 过长或无法转换为 GB18030"},
      {"port 0", [&] { folder_.write("http_svr_config.json", R"({"id":"x","port":0})"); }, unreadable,
       file + " 中缺少 port，或其值不在 1~65535 之间"},
      {"port as a partly numeric text", [&] { folder_.write("http_svr_config.json", R"({"id":"x","port":"96x0"})"); },
       unreadable, file + " 中缺少 port，或其值不在 1~65535 之间"},
      {"busy port", [&] { write_settings("x", std::stoi(busy_port), 0); }, "本地端口发生冲突，请修改端口并重启服务！",
       "端口 " + busy_port + " 已被其他程序占用"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file);
    c.make();
    prompt_.notices.clear();
    prompt_.details.clear();
    host_service service(api_, prompt_, folder_.dir());
    CLS_DlgZovhost dialog(service, true);
    EXPECT_EQ(dialog.setup(), 0);
    EXPECT_EQ(prompt_.notices, std::vector<std::string>{c.notice});
    EXPECT_EQ(prompt_.details, std::vector<std::string>{c.reason});
    EXPECT_EQ(s_startups, 0);
    EXPECT_TRUE(dialog.id_edit()->text().isEmpty());
    EXPECT_TRUE(dialog.port_edit()->text().isEmpty());
    EXPECT_FALSE(dialog.status_label()->isHidden());
    EXPECT_EQ(dialog.status_label()->text().toStdString(), c.notice + "\n" + c.reason);
    EXPECT_EQ(dialog.tray_icon()->toolTip().toStdString(), "安防系统对接服务\n服务未运行：" + c.reason);
  }
  close(busy);
  std::filesystem::remove_all(file);
}

// A copy that a restart started, whose new settings cannot start (their port
// held), goes back to those of the last good start and serves; it says that
// the restart failed and why, never that it took effect, and the dialog shows
// the settings it serves on.
TEST_F(HostDialog, RestartThatWentBackSaysItFailed) {
  int busy = -1;
  const int held = held_port(&busy);
  ASSERT_GE(busy, 0);
  std::filesystem::create_directory(folder_.path("config_last_good"));
  write_settings("good", port_, 0);
  std::filesystem::copy_file(folder_.path("http_svr_config.json"),
                             folder_.path("config_last_good/http_svr_config.json"));
  write_settings("new", held, 1);

  host_service service(api_, prompt_, folder_.dir());
  service.set_restarted_copy(true);
  CLS_DlgZovhost dialog(service, true);
  EXPECT_EQ(dialog.setup(), 1);
  EXPECT_TRUE(service.reverted());
  EXPECT_EQ(s_startups, 1);
  const std::string said = "服务重启失败：新的配置无法启动服务，已恢复原来的配置继续运行！";
  const std::string why = "本地端口发生冲突，请修改端口并重启服务！ 端口 " + std::to_string(held) + " 已被其他程序占用";
  EXPECT_EQ(prompt_.notices, std::vector<std::string>{said});
  EXPECT_EQ(prompt_.details, std::vector<std::string>{why});
  EXPECT_FALSE(dialog.status_label()->isHidden());
  EXPECT_EQ(dialog.status_label()->text().toStdString(), said + "\n" + why);
  EXPECT_EQ(dialog.id_edit()->text().toStdString(), "good");
  EXPECT_EQ(dialog.port_edit()->text().toStdString(), std::to_string(port_));
  close(busy);
}

// A start that works shows no reason, and the tip only the program's name.
TEST_F(HostDialog, StartedServiceShowsNoReason) {
  host_service service(api_, prompt_, folder_.dir());
  CLS_DlgZovhost dialog(service, true);
  EXPECT_EQ(dialog.setup(), 1);
  EXPECT_TRUE(dialog.status_label()->isHidden());
  EXPECT_EQ(dialog.tray_icon()->toolTip().toStdString(), "安防系统对接服务");
}

TEST_F(HostDialog, KeysThatWouldEndOrCorruptTheDialog) {
  host_service service(api_, prompt_, folder_.dir());
  CLS_DlgZovhost dialog(service, false);
  dialog.show();
  QTest::keyClicks(dialog.port_edit(), "8a0-.9 1234");
  EXPECT_EQ(dialog.port_edit()->text().toStdString(), "80912");
  dialog.id_edit()->setText("ok");
  for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
    QTest::keyClick(dialog.id_edit(), key);
    QTest::keyClick(&dialog, key);
    EXPECT_TRUE(dialog.isVisible()) << key;
  }
  // Enter never saves.
  EXPECT_TRUE(prompt_.notices.empty());
  EXPECT_EQ(dialog.id_edit()->contextMenuPolicy(), Qt::NoContextMenu);
  EXPECT_EQ(dialog.port_edit()->contextMenuPolicy(), Qt::NoContextMenu);
  QTest::keyClicks(dialog.id_edit(), QString(40, 'x'));
  EXPECT_EQ(dialog.id_edit()->text().size(), 30);
}

TEST_F(HostDialog, CloseQuestion) {
  host_service service(api_, prompt_, folder_.dir());
  CLS_DlgZovhost dialog(service, false);
  dialog.show();
  prompt_.answer = false;
  EXPECT_FALSE(dialog.close());
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(s_cleanups, 0);
  prompt_.answer = true;
  bool closed = false;
  QTimer::singleShot(0, [&] { closed = dialog.close(); });
  EXPECT_EQ(run_program_loop(), 0);
  EXPECT_TRUE(closed);
  EXPECT_EQ(s_cleanups, 1);
  EXPECT_EQ(prompt_.asks, (std::vector<std::string>{"您要退出应用服务吗？", "您要退出应用服务吗？"}));
}

TEST_F(HostDialog, TrayMenu) {
  host_service service(api_, prompt_, folder_.dir());
  CLS_DlgZovhost dialog(service, true);
  auto *tray = dialog.findChild<QSystemTrayIcon *>();
  ASSERT_NE(tray, nullptr);
  ASSERT_NE(tray->contextMenu(), nullptr);
  QList<QAction *> actions = tray->contextMenu()->actions();
  // About sits with the settings; quitting comes last.
  actions.removeAt(1);
  ASSERT_EQ(actions.size(), 4);
  EXPECT_EQ(actions[0]->text().toStdString(), "设置");
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text().toStdString(), "重启");
  EXPECT_EQ(actions[3]->text().toStdString(), "退出");

  EXPECT_FALSE(dialog.isVisible());
  actions[0]->trigger();
  EXPECT_TRUE(dialog.isVisible());

  // Minimised, the dialog goes behind its tray icon.
  dialog.showMinimized();
  EXPECT_TRUE(eventually_processed([&] { return !dialog.isVisible(); }));

  prompt_.answer = false;
  actions[3]->trigger();
  EXPECT_TRUE(eventually_processed([&] { return prompt_.asks.size() == 1; }));
  EXPECT_EQ(s_cleanups, 0);
  prompt_.answer = true;
  actions[3]->trigger();
  EXPECT_EQ(run_program_loop(), 0);
  EXPECT_EQ(prompt_.asks.size(), 2u);
  EXPECT_EQ(s_cleanups, 1);
  EXPECT_FALSE(tray->isVisible());
}

// About: from the tray menu and from the dialog's window, one box showing the
// program's name and version.
TEST_F(HostDialog, AboutShowsNameAndVersion) {
  host_service service(api_, prompt_, folder_.dir());
  CLS_DlgZovhost dialog(service, true);
  auto *tray = dialog.findChild<QSystemTrayIcon *>();
  ASSERT_NE(tray, nullptr);
  QAction *from_tray = tray->contextMenu()->actions().value(1);
  ASSERT_NE(from_tray, nullptr);
  EXPECT_EQ(from_tray->text().toStdString(), "安防系统对接服务器(&A)...");
  ASSERT_NE(dialog.about_button(), nullptr);
  EXPECT_EQ(dialog.about_button()->text(), from_tray->text());

  struct {
    const char *name;
    std::function<void()> open;
  } ways[] = {{"tray menu", [&] { from_tray->trigger(); }}, {"dialog button", [&] { dialog.about_button()->click(); }}};
  for (auto &w : ways) {
    SCOPED_TRACE(w.name);
    w.open();
    auto boxes = dialog.findChildren<QDialog *>("about");
    ASSERT_EQ(boxes.size(), 1);  // opened again, never twice
    QDialog *box = boxes[0];
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowTitle().toStdString(), "关于 安防系统对接服务");
    auto *version = box->findChild<QLabel *>("version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text().toStdString(), "安防系统对接服务 7.15 版本");
    auto *ok = box->findChild<QPushButton *>();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text().toStdString(), "确定");
    ok->click();
    EXPECT_FALSE(box->isVisible());
  }
  EXPECT_EQ(s_cleanups, 0);  // About never touches the service
}

// Without a tray the dialog is an ordinary window: minimising leaves it
// reachable instead of hiding it behind an icon nobody sees.
TEST_F(HostDialog, WithoutATrayTheDialogStaysAWindow) {
  host_service service(api_, prompt_, folder_.dir());
  CLS_DlgZovhost dialog(service, false);
  EXPECT_FALSE(dialog.tray_icon()->isVisible());
  dialog.show_settings();
  EXPECT_TRUE(dialog.isVisible());
  dialog.showMinimized();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_NE(dialog.about(), nullptr);
}

// A tray that comes after the start takes the icon and, unless the user is
// editing, the dialog; when it goes, the dialog comes back as a window.
TEST_F(HostDialog, TrayComingAndGoing) {
  host_service service(api_, prompt_, folder_.dir());
  struct {
    const char *name;
    std::function<void(CLS_DlgZovhost &)> before;
    bool stays_open;
  } cases[] = {
      {"untouched", [](CLS_DlgZovhost &) {}, false},
      {"minimised", [](CLS_DlgZovhost &d) { d.showMinimized(); }, false},
      {"being edited", [](CLS_DlgZovhost &d) { QTest::keyClicks(d.id_edit(), "2"); }, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    CLS_DlgZovhost dialog(service, false);
    dialog.setup();
    dialog.show_settings();
    c.before(dialog);
    QCoreApplication::processEvents();

    dialog.set_tray_available(true);
    EXPECT_TRUE(dialog.tray_icon()->isVisible());
    EXPECT_EQ(dialog.isVisible(), c.stays_open);
    // Minimising now goes behind the icon.
    dialog.show_settings();
    dialog.showMinimized();
    EXPECT_TRUE(eventually_processed([&] { return !dialog.isVisible(); }));

    dialog.set_tray_available(false);
    EXPECT_FALSE(dialog.tray_icon()->isVisible());
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.isMinimized());
    // Without a tray, minimising keeps it a window.
    dialog.show_settings();
    dialog.showMinimized();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog.isVisible());
  }
  EXPECT_EQ(s_cleanups, 0);
}

// 219 by 122 dialog units of the dialog's font, whatever is asked of it.
TEST_F(HostDialog, KeepsItsDesignedSize) {
  host_service service(api_, prompt_, folder_.dir());
  CLS_DlgZovhost dialog(service, false);
  QFontMetrics fm(dialog.font());
  int average = (fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
  const QSize designed(219 * average / 4, 122 * fm.height() / 8);
  dialog.setup();
  dialog.show_settings();
  QCoreApplication::processEvents();
  EXPECT_EQ(dialog.size(), designed);
  EXPECT_EQ(dialog.minimumSize(), designed);
  EXPECT_EQ(dialog.maximumSize(), designed);
  dialog.resize(designed * 3);
  dialog.showMaximized();
  QCoreApplication::processEvents();
  EXPECT_EQ(dialog.size(), designed);
  // A reason shown after a failed start does not stretch it either.
  std::filesystem::remove(folder_.path("http_svr_config.json"));
  CLS_DlgZovhost failed(service, false);
  failed.setup();
  failed.show_settings();
  QCoreApplication::processEvents();
  EXPECT_EQ(failed.size(), designed);
}

// Message boxes speak the dialog's language down to Qt's own buttons.
TEST_F(HostDialog, MessageBoxButtonsInTheDialogsLanguage) {
  std::filesystem::create_directory_symlink(folder_.build_dir() + "Lang", folder_.path("Lang"));
  struct {
    const char *language;
    const char *yes;
    const char *no;
    const char *quit;
  } cases[] = {
      {"EN", "&Yes", "&No", "Do you want to quit the service?"},
      {"CHS", "是(&Y)", "否(&N)", "您要退出应用服务吗？"},
  };
  std::filesystem::create_directory(folder_.path("chosen"));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.language);
    // The selector of a folder of its own, the text files of the build.
    std::string dir = folder_.path("chosen/");
    std::filesystem::remove_all(dir + "Lang");
    std::filesystem::create_directory(dir + "Lang");
    for (const char *f : {"Zovbridge_Chs.json", "Zovbridge_En.json"})
      std::filesystem::copy_file(folder_.path("Lang/") + f, dir + "Lang/" + f);
    std::ofstream(dir + "Lang/language.json") << "{\"language\":\"" << c.language << "\"}";
    ASSERT_EQ(host_texts_load(dir), 1);
    host_texts_install_qt();

    std::string text, yes, no;
    QTimer::singleShot(0, [&] {
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      if (!box) return;
      text = box->text().toStdString();
      yes = box->button(QMessageBox::Yes)->text().toStdString();
      no = box->button(QMessageBox::No)->text().toStdString();
      box->button(QMessageBox::No)->click();
    });
    host_prompt_box box;
    EXPECT_FALSE(box.ask(host_text(IDS_MSG_QUIT)));
    EXPECT_EQ(text, c.quit);
    EXPECT_EQ(yes, c.yes);
    EXPECT_EQ(no, c.no);
  }
}

// A save that asks for a restart says nothing itself, since this copy ends
// at once: the copy it starts is told to say it.
TEST_F(HostDialog, RestartAfterSaveIsToldByTheNewCopy) {
  const std::string args = folder_.path("successor.args");
  // It waits for the copy it replaces, as the program does.
  folder_.write("zovhost",
                "#!/bin/sh\necho \"$@\" > '" + args + "'\nwhile kill -0 \"$2\" 2>/dev/null; do sleep 0.05; done\n");
  chmod(folder_.path("zovhost").c_str(), 0755);
  const std::string notices = folder_.path("notices");
  EXPECT_EXIT(
      {
        host_service service(api_, prompt_, folder_.dir());
        CLS_DlgZovhost dialog(service, false);
        dialog.setup();
        save_with_restart(dialog);
        std::ofstream out(notices);
        for (const auto &n : prompt_.notices) out << n << "\n";
        out.close();
        // The restart ends this process; one that never comes fails the test.
        eventually_processed([] { return false; }, 60);
        _exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(zovtest::read_file(notices), "");
  ASSERT_TRUE(eventually_processed([&] { return !zovtest::read_file(args).empty(); }));
  EXPECT_NE(zovtest::read_file(args).find("--restarted"), std::string::npos) << zovtest::read_file(args);
}

// Without a new copy the save still counts; the restart does not.
TEST_F(HostDialog, RestartAfterSaveWithoutANewCopy) {
  host_service service(api_, prompt_, folder_.dir());
  CLS_DlgZovhost dialog(service, false);
  dialog.setup();
  save_with_restart(dialog);
  EXPECT_TRUE(eventually_processed([&] { return !prompt_.notices.empty(); }));
  EXPECT_EQ(prompt_.notices, std::vector<std::string>{"保存配置信息成功，重启服务后生效！"});
  EXPECT_EQ(read_back().reboot, 1);
  // The restart's thread ends before the service it called goes.
  s_real.cleanup();
}
