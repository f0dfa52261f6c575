// Running the service from the host: start-up as the dialog's set-up does
// it, the confirmed exit, and the restart into a successor process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "host_dialog.h"
#include "zovos.h"

namespace {
// The old copy ends once the service has written its reply to the restart
// request; a reply held up longer than this (the HTTP server stalled) is
// not waited for.
constexpr auto k_reply_wait = std::chrono::seconds(10);
// Nor before this: a request that raced the first (a client that asks twice
// at once) is still taken and answered by this copy, which listens until
// it ends.
constexpr auto k_reply_floor = std::chrono::milliseconds(500);
constexpr int k_reply_look_ms = 10;
const QEvent::Type k_main_queue_event = static_cast<QEvent::Type>(QEvent::registerEventType());
}  // namespace

bool host_main_queue::post(std::function<void()> work) {
  if (!QCoreApplication::instance()) return false;
  // Posted under the lock: the main thread takes the lock before it runs the
  // work and before Qt frees the event, so both follow everything done here.
  std::lock_guard<std::mutex> g(lock_);
  work_.push_back(std::move(work));
  QCoreApplication::postEvent(this, new QEvent(k_main_queue_event));
  return true;
}

bool host_main_queue::event(QEvent *e) {
  std::vector<std::function<void()>> work;
  {
    // The lock comes first: the event itself was made under it.
    std::lock_guard<std::mutex> g(lock_);
    if (e->type() == k_main_queue_event) work.swap(work_);
  }
  if (e->type() != k_main_queue_event) return QObject::event(e);
  for (auto &w : work) w();
  return true;
}

void host_prompt_box::notice(const QString &text, const QString &detail) {
  QMessageBox box(QMessageBox::NoIcon, host_text(IDS_MESSAGE_NOTICE), text, QMessageBox::Ok);
  box.setInformativeText(detail);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.exec();
}

bool host_prompt_box::ask(const QString &text) {
  QMessageBox box(QMessageBox::Question, host_text(IDS_MESSAGE_NOTICE), text, QMessageBox::Yes | QMessageBox::No);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  return box.exec() == QMessageBox::Yes;
}

// What a message box would have shown reaches the console too.
void host_prompt_log::notice(const QString &text, const QString &detail) {
  if (detail.isEmpty())
    log_debug_ex(OS_LOG_WARN, __FILE__, __LINE__, "%s", text.toUtf8().constData());
  else
    log_debug_ex(OS_LOG_WARN, __FILE__, __LINE__, "%s %s", text.toUtf8().constData(), detail.toUtf8().constData());
}

bool host_prompt_log::ask(const QString &text) {
  log_debug_ex(OS_LOG_WARN, __FILE__, __LINE__, "%s", text.toUtf8().constData());
  return false;
}

host_service::host_service(const host_mgr_api &api, host_prompt &prompt, std::string folder)
    : api_(api), prompt_(prompt), folder_(std::move(folder)) {}

bool host_service::try_start(platform_info *record) {
  *record = platform_info{};
  if (!api_.read_platform_info(record)) {
    failure_ = host_text(IDS_MSG_READ_INFO_FAILED);
    reason_ = host_settings_fault(folder_);
    return false;
  }
  if (!api_.is_port_usable(record->port)) {
    failure_ = host_text(IDS_MSG_PORT_CONFLICT);
    reason_ = host_text(IDS_MSG_PORT_BUSY).arg(record->port);
    return false;
  }
  if (!api_.startup()) {
    failure_ = host_text(IDS_MSG_STARTUP_FAILED);
    reason_.clear();
    return false;
  }
  failure_.clear();
  reason_.clear();
  return true;
}

int host_service::start(platform_info *info) {
  // Every relative path of the service names a file beside the program.
  if (!folder_.empty() && chdir(folder_.c_str()) != 0) OS_LOG_I("chdir(%s) == -1", folder_.c_str());
  api_.set_mess_callback(&host_service::mess_callback, reinterpret_cast<intptr_t>(this));
  host_config_clear_leftovers(folder_);

  platform_info record{};
  bool started = try_start(&record);
  reverted_ = false;
  // A copy that replaces a running one must serve again: files that a
  // client changed for this restart and that do not start give way to those
  // that last did.
  if (!started && restarted_copy_) {
    QString refused_failure = failure_, refused_reason = reason_;
    OS_LOG_E("the service did not start on the new configuration files: %s %s", failure_.toUtf8().constData(),
             reason_.toUtf8().constData());
    if (host_config_restore(folder_)) {
      started = try_start(&record);
      reverted_ = started;
    }
    if (reverted_) {
      // The restart did not take effect: whoever asked for it is told so,
      // with why the new files were refused.
      failure_ = host_text(IDS_MSG_RESTART_REVERTED);
      reason_ = refused_reason.isEmpty() ? refused_failure : refused_failure + " " + refused_reason;
      OS_LOG_E("the restart did not take effect: the service serves on the settings of the last good start");
      prompt_.notice(failure_, reason_);
    }
  }
  if (!started) {
    prompt_.notice(failure_, reason_);
    return 0;
  }
  if (!reverted_) {
    failure_.clear();
    reason_.clear();
  }
  if (!host_config_keep(folder_))
    OS_LOG_E(
        "the configuration files of this start are not kept aside: a restart whose files do not start goes back to "
        "those of an earlier good start");
  if (info) *info = record;
  host_watchdog_start(folder_);
  return 1;
}

int host_service::stop() {
  pid_t successor;
  {
    std::lock_guard<std::mutex> g(successor_lock_);
    stopping_ = true;
    successor = successor_;
  }
  api_.cleanup();
  host_watchdog_stop();
  if (successor <= 0) return 0;
  // The successor waits for this copy to end before it takes over: left
  // alone, it would serve on after a stop that was reported as done.
  if (!end_successor(successor)) {
    OS_LOG_E("a stop came during a restart: the new copy %d could not be ended", static_cast<int>(successor));
    return 1;
  }
  OS_LOG_E("a stop came during a restart: the restart is called off, the new copy %d ended with this one",
           static_cast<int>(successor));
  return 0;
}

bool host_service::end_successor(pid_t pid) {
  // Our own child until we reap it, so the pid can name no other process.
  // (Not 0: reaped now, or already, where children are reaped unasked.)
  if (waitpid(pid, nullptr, WNOHANG) != 0) return true;
  kill(pid, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (kill(pid, SIGKILL) != 0) return errno == ESRCH;
  waitpid(pid, nullptr, 0);
  return true;
}

bool host_service::spawn_successor() {
  std::lock_guard<std::mutex> g(successor_lock_);
  // A stop under way ends this copy for good; a successor now would serve
  // on after it.
  if (stopping_) {
    OS_LOG_E("restart refused: the service is stopping");
    return false;
  }
  // A restart asked again while one is under way is that same restart: a
  // second successor would only wait for us and then find the lock taken.
  if (restarting_.exchange(true)) return true;
  std::string program = folder_ + "zovhost";
  std::string pid = std::to_string(getpid());
  bool announce = announce_restart_.exchange(false);
  const char *args[] = {program.c_str(), "--wait-pid", pid.c_str(), announce ? "--restarted" : nullptr, nullptr};
  pid_t child = host_spawn(program, args);
  if (child < 0) {
    OS_LOG_I("!host_spawn(%s)", program.c_str());
    restarting_ = false;
    // The save that asked for this restart is done; only the restart is not.
    if (announce) main_queue_.post([this] { prompt_.notice(host_text(IDS_MSG_SAVE_SUCCESS)); });
    return false;
  }
  successor_ = child;
  return true;
}

void host_service::step(const char *name) {
  if (handover_step) handover_step(name);
}

void host_service::finish_restart() {
  pid_t successor;
  {
    std::lock_guard<std::mutex> g(successor_lock_);
    successor = successor_;
  }
  step("due");
  // From here a stop reaches the successor too, whichever copy it is sent
  // to and however late: none is lost between the last look and the end.
  bool stopped = pass_stops_to && pass_stops_to(successor);
  step("passing stops on");
  // A successor that is gone already (ended from outside) would leave the
  // site with no copy at all: this one serves on, unless told to stop.
  if (successor > 0 && waitpid(successor, nullptr, WNOHANG) != 0) {
    if (pass_stops_to && pass_stops_to(-1)) stopped = true;
    if (!stopped) {
      OS_LOG_E("the new copy %d ended before it took over: the restart did not happen, this copy serves on",
               static_cast<int>(successor));
      {
        std::lock_guard<std::mutex> g(successor_lock_);
        successor_ = -1;
      }
      restarting_ = false;
      return;
    }
  }
  if (stopped) {
    OS_LOG_I("signal: ending");
    int code = stop();
    fflush(nullptr);
    _exit(code);
  }
  if (before_restart) before_restart();
  // The successor starts its own watchdog; ours must not outlive us.
  host_watchdog_stop();
  step("watchdog ended");
  host_instance_hand_over(successor);
  step("handed over");
  // A stop that came since was passed on: the successor ends without
  // serving, and this copy ends as a stop, once it has.
  if (stops_passed && stops_passed()) {
    OS_LOG_E("a stop came as this copy handed over to the new copy %d: passed on to it", static_cast<int>(successor));
    int code = stop();
    fflush(nullptr);
    _exit(code);
  }
  OS_LOG_I("restart");
  step("ending");
  fflush(nullptr);
  // Ends at once like the forced end it replaces: the service's threads are
  // still running and must not see static objects torn down under them.
  _exit(0);
}

void host_service::finish_once_answered(std::chrono::steady_clock::time_point asked) {
  bool out = api_.restart_replies_out && api_.restart_replies_out() > 0;
  const auto waited = std::chrono::steady_clock::now() - asked;
  if ((out || waited < k_reply_floor) && waited < k_reply_wait) {
    QTimer::singleShot(k_reply_look_ms, QCoreApplication::instance(), [this, asked] { finish_once_answered(asked); });
    return;
  }
  if (out)
    OS_LOG_E("the reply to the restart request had not left after %d s: restarting without it",
             static_cast<int>(k_reply_wait.count()));
  finish_restart();
}

int host_service::restart() {
  if (!spawn_successor()) return 0;
  finish_restart();
  return 0;
}

int32_t host_service::mess_callback(int32_t code, int32_t, int32_t, intptr_t user) {
  if (!user) return 0;
  if (code != 0) return code;
  if (!QCoreApplication::instance()) return 0;
  auto *service = reinterpret_cast<host_service *>(user);
  // The successor is started here, so that the service can answer the
  // restart request with whether it started; the tray icon and the
  // processes belong to the main thread, which ends this one afterwards.
  if (!service->spawn_successor()) return 0;
  // The service answers the restart request after this returns, and its
  // reply leaves on the HTTP server's own thread, which a busy machine may
  // hold up for long: this copy ends once it has left. The successor waits
  // for this process to end.
  const auto asked = std::chrono::steady_clock::now();
  service->main_queue_.post([service, asked] { service->finish_once_answered(asked); });
  service->step("answered");
  return 1;
}
