// Program start: language, the wait for a replaced copy, one copy at a time,
// then the service with a tray and dialog on a desktop or headless without.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host_dialog.h"
#include "server_manager.h"
#include "zovos.h"

namespace {

const host_mgr_api k_mgr_api = {
    server_manager_startup,
    server_manager_cleanup,
    server_manager_set_mess_callback,
    server_manager_read_platform_info,
    server_manager_save_platform_info,
    server_manager_is_port_usable,
};

int s_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  int saved = errno;
  char c = 1;
  ssize_t n = write(s_signal_pipe[1], &c, 1);
  (void)n;
  errno = saved;
}

// A Qt platform that draws nowhere: it starts without a display.
bool windowless_platform() {
  const char *platform = getenv("QT_QPA_PLATFORM");
  return platform && (strncmp(platform, "offscreen", 9) == 0 || strncmp(platform, "minimal", 7) == 0 ||
                      strncmp(platform, "vnc", 3) == 0);
}

// No usable display: a windowless platform, or no window system that
// answers (see host_display_reachable).
bool display_missing(std::string *why) {
  if (windowless_platform()) {
    *why = "a windowless Qt platform";
    return true;
  }
  return !host_display_reachable(why);
}

const int k_stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Whether a stop signal has come and is still to be handled; from then on
// the stop signals wait blocked, so that none can come unseen between this
// answer and the end of the process.
bool take_pending_stop() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : k_stop_signals) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  char buf[16];
  bool pending = false;
  while (s_signal_pipe[0] >= 0 && read(s_signal_pipe[0], buf, sizeof buf) > 0) pending = true;
  sigset_t waiting;
  if (sigpending(&waiting) == 0)
    for (int sig : k_stop_signals) pending = pending || sigismember(&waiting, sig);
  return pending;
}

void let_stop_signals_in() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : k_stop_signals) sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// SIGINT, SIGTERM and SIGHUP (a closed terminal or session) end the program
// through the event loop, so that the service is cleaned up and the
// watchdog ended on the main thread. A restart under way checks for a stop
// that came before it ends this copy.
void watch_signals(host_service &service) {
  if (pipe2(s_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    OS_LOG_I("pipe2 == -1");
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : k_stop_signals) {
    // Started under nohup (SIGHUP ignored): the caller wants it to outlive
    // the terminal.
    struct sigaction old {};
    if (sig == SIGHUP && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
  service.stop_requested = take_pending_stop;
  service.restart_called_off = let_stop_signals_in;
  auto *notifier = new QSocketNotifier(s_signal_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [&service, notifier] {
    char buf[16];
    while (read(s_signal_pipe[0], buf, sizeof buf) > 0) {
    }
    notifier->setEnabled(false);
    OS_LOG_I("signal: ending");
    QCoreApplication::exit(service.stop());
  });
}

// The period a copy started by a restart waits for the one it replaces
// before it says so; tests shorten it.
int replaced_wait_ms() {
  const char *v = getenv("ZOV_TEST_HOST_WAIT_MS");
  int ms = v ? atoi(v) : 0;
  return ms > 0 ? ms : 10000;
}

const char k_usage[] =
    "Usage: zovhost [--help | --version]\n"
    "Runs the security system integration service from the folder this program\n"
    "lies in: a tray icon and settings dialog on a desktop, headless without one.\n"
    "SIGINT, SIGTERM or SIGHUP ends it.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "A restart starts the new copy with these, not meant to be typed:\n"
    "  --wait-pid PID  wait for process PID to end first\n"
    "  --restarted     tell the user that the service restarted\n";

const char k_version[] = "zovhost 7.15\n";

[[noreturn]] void end_program(int code) {
  // The service's threads keep running to the end; the process ends under
  // them rather than tearing down objects they still use.
  fflush(nullptr);
  _exit(code);
}

}  // namespace

int main(int argc, char **argv) {
  // Past the file size limit (ulimit -f) a write fails like one on a full
  // disk, which the log and the kept files survive; the signal would end
  // the service with the first line past it.
  signal(SIGXFSZ, SIG_IGN);
  pid_t replaced = -1;
  bool restarted = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(k_usage, stdout);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      fputs(k_version, stdout);
      return 0;
    }
    if (strcmp(argv[i], "--wait-pid") == 0 && i + 1 < argc) {
      replaced = static_cast<pid_t>(atol(argv[++i]));
    } else if (strcmp(argv[i], "--restarted") == 0) {
      restarted = true;
    }
  }

  std::string why;
  bool headless = display_missing(&why);
  // Headless, the console is where someone looks first: it gets what needs
  // attention, the file gets everything; a ZOV_LOG_STDERR of the caller's
  // own (1: every line) wins.
  if (headless) setenv("ZOV_LOG_STDERR", "warn", 0);
  log_start("zovhost", 1);
  if (headless) OS_LOG_I("no display (%s): running headless", why.c_str());
  std::string folder = host_program_folder();
  if (!host_texts_load(folder)) end_program(1);

  std::unique_ptr<QCoreApplication> app;
  // Any other platform would end the program at once without a display.
  bool with_tray = false;
  if (headless && !windowless_platform()) {
    app = std::make_unique<QCoreApplication>(argc, argv);
  } else {
    app = std::make_unique<QApplication>(argc, argv);
    host_texts_install_qt();
    with_tray = !headless && QSystemTrayIcon::isSystemTrayAvailable();
    // Without a tray the dialog is the program's only window: it is shown
    // as an ordinary one instead of hiding behind an icon nobody sees.
    if (!headless && !with_tray) OS_LOG_I("no system tray: the settings dialog is shown as a window");
  }
  host_prompt_box box_prompt;
  host_prompt_log log_prompt;
  host_prompt &prompt = headless ? static_cast<host_prompt &>(log_prompt) : box_prompt;

  std::string lock_why;
  int locked = host_instance_lock_after(folder, replaced, replaced_wait_ms(), &lock_why);
  if (locked == 0) {
    prompt.notice(host_text(IDS_MSG_RUNNING_ERROR));
    OS_LOG_I("AlREADY EXISTS");
    end_program(1);
  }
  if (locked < 0) {
    QString text = host_text(IDS_MSG_LOCK_REFUSED).arg(QString::fromStdString(folder + "zovhost.lock"));
    OS_LOG_E("%s (%s)", text.toUtf8().constData(), lock_why.c_str());
    prompt.notice(text, QString::fromStdString(lock_why));
    end_program(1);
  }

  host_service service(k_mgr_api, prompt, folder);
  service.set_restarted_copy(replaced > 0);
  watch_signals(service);
  // Said once the event loop runs, by the copy that the restart started.
  auto tell_restarted = [&prompt] {
    QTimer::singleShot(0, QCoreApplication::instance(), [&prompt] { prompt.notice(host_text(IDS_MSG_SERVER_UPDATE)); });
  };
  int rc = 0;
  if (headless) {
    platform_info info{};
    // Without a dialog there is nobody to correct the settings.
    if (!service.start(&info)) end_program(1);
    if (restarted && !service.reverted()) tell_restarted();
    rc = app->exec();
  } else {
    QApplication::setQuitOnLastWindowClosed(false);
    CLS_DlgZovhost dialog(service, with_tray);
    if (dialog.setup() && restarted && !service.reverted()) tell_restarted();
    if (!with_tray) dialog.show_settings();
    dialog.watch_tray();
    rc = app->exec();
  }
  end_program(rc);
}
