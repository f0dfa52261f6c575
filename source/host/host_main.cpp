// Program start: language, the wait for a replaced copy, one copy at a time,
// then the service with a tray and dialog on a desktop or headless without.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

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
    server_manager_restart_replies_out,
};

int s_signal_pipe[2] = {-1, -1};
// A stop has come (the pipe may have been read since).
volatile sig_atomic_t s_stop_seen = 0;
// Set while this copy hands over to its successor: every stop from then on
// is passed on to it, so that none is lost with this process.
std::atomic<pid_t> s_pass_to{0};
std::atomic<bool> s_passed{false};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "used by a signal handler");

void on_signal(int) {
  int saved = errno;
  s_stop_seen = 1;
  char c = 1;
  ssize_t n = write(s_signal_pipe[1], &c, 1);
  (void)n;
  // After the write: the hand-over sets the successor first and reads the
  // pipe after, so a stop is seen by one of the two whatever their order.
  pid_t to = s_pass_to.load();
  if (to > 0 && kill(to, SIGTERM) == 0) s_passed.store(true);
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

// SIGINT, SIGTERM and SIGHUP (a closed terminal or session) are caught from
// the program's first moments: a copy that a restart started may be told to
// stop while it still waits for the one it replaces.
void catch_stop_signals() {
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
}

bool stop_seen() {
  return s_stop_seen != 0;
}

// From here every stop goes to the successor too; whether one came before.
bool pass_stops_to(pid_t successor) {
  s_pass_to.store(successor > 0 ? successor : 0);
  char buf[16];
  bool pending = false;
  while (s_signal_pipe[0] >= 0 && read(s_signal_pipe[0], buf, sizeof buf) > 0) pending = true;
  return pending;
}

bool stops_passed() {
  return s_passed.load();
}

// The stops end the program through the event loop, so that the service is
// cleaned up and the watchdog ended on the main thread; a restart under way
// hands them to its successor (see host_service::finish_restart).
void watch_signals(host_service &service) {
  service.pass_stops_to = pass_stops_to;
  service.stops_passed = stops_passed;
  if (s_signal_pipe[0] < 0) return;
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

#ifdef ZOV_TEST_SETTINGS
// Tests follow the hand-over step by step: with ZOV_TEST_HOST_STEP_FD set
// to a descriptor (a socket), each step writes its name and a newline to it
// and waits for one byte back. A release program reads no such setting.
std::function<void(const char *)> step_seam() {
  const char *v = getenv("ZOV_TEST_HOST_STEP_FD");
  int fd = v ? atoi(v) : -1;
  // Not for the successor, which gets no descriptor of ours.
  unsetenv("ZOV_TEST_HOST_STEP_FD");
  if (fd < 3 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return nullptr;
  return [fd](const char *step) {
    std::string line = std::string(step) + "\n";
    char c;
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      while (read(fd, &c, 1) < 0 && errno == EINTR) {
      }
    }
  };
}
#endif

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
  catch_stop_signals();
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
  int locked = host_instance_lock_after(folder, replaced, replaced_wait_ms(), &lock_why, stop_seen);
  // Told to stop before it took over (the copy it replaces passes a stop
  // on): the site ends with that copy.
  if (locked == -2 || (locked == 1 && stop_seen())) {
    OS_LOG_E("a stop came before this copy took over: it ends without starting the service");
    end_program(0);
  }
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
#ifdef ZOV_TEST_SETTINGS
  service.handover_step = step_seam();
#endif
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
