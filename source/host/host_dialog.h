/*
 * The host's service control and its settings dialog with the tray icon.
 *
 * host_service runs the service as the dialog's set-up does: message
 * callback, settings, port check, start-up, watchdog. CLS_DlgZovhost is the
 * settings dialog; it starts hidden behind its tray icon, or as an
 * ordinary window where there is no tray.
 */
#ifndef ZOV_HOST_DIALOG_H
#define ZOV_HOST_DIALOG_H

#include <QDialog>
#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSystemTrayIcon;
class QTimer;

/* What the user is told or asked: message boxes on a desktop, log lines
 * (stderr) headless. */
class host_prompt {
 public:
  virtual ~host_prompt() = default;
  /* detail: what lies behind the text (why a start failed), or empty. */
  virtual void notice(const QString &text, const QString &detail = QString()) = 0;
  /* A yes/no question; true only for yes. */
  virtual bool ask(const QString &text) = 0;
};

/* Message boxes captioned IDS_MESSAGE_NOTICE, kept above other windows. */
class host_prompt_box : public host_prompt {
 public:
  void notice(const QString &text, const QString &detail = QString()) override;
  bool ask(const QString &text) override;
};

/* Log lines; every question is answered no. */
class host_prompt_log : public host_prompt {
 public:
  void notice(const QString &text, const QString &detail = QString()) override;
  bool ask(const QString &text) override;
};

/* Work handed to the thread the queue lives on (the main thread) from any
 * thread, run there in the order posted. The work waits in the queue under
 * its lock, taken again by the main thread before the work runs, so that
 * the hand-over is ordered where a thread checker sees it; a functor queued
 * through Qt is ordered only by Qt's own locks, which it does not see. */
class host_main_queue : public QObject {
 public:
  /* false, and the work is dropped, when there is no application. */
  bool post(std::function<void()> work);

 protected:
  bool event(QEvent *e) override;

 private:
  std::mutex lock_;
  std::vector<std::function<void()>> work_;
};

class host_service {
 public:
  host_service(const host_mgr_api &api, host_prompt &prompt, std::string folder);

  /* Makes the folder the current directory, sets the message callback,
   * reads the settings, checks the port and starts the service; when one of
   * them fails it tells the user what failed and why (failure(), reason())
   * and returns 0 with nothing started. A copy started by a restart first
   * goes back to the configuration files of the last good start and tries
   * again (host_config_restore). Otherwise fills *info, keeps the files
   * aside as the last good ones, starts the watchdog and returns 1. */
  int start(platform_info *info);

  /* This copy replaces one that ran (--wait-pid): see start(). */
  void set_restarted_copy(bool on) { restarted_copy_ = on; }

  /* After a failed start: the text told (settings unreadable, port in use)
   * and what lies behind it (which file and why, which port), the latter
   * empty when it cannot be told. */
  const QString &failure() const { return failure_; }
  const QString &reason() const { return reason_; }

  /* The next restart is one that a settings save asked for: its successor
   * tells the user that the service restarted (--restarted). When the
   * successor cannot be started, this copy says that the settings take
   * effect after a restart instead. */
  void announce_next_restart(bool on) { announce_restart_ = on; }

  /* Whether this copy went back to the files of the last good start: the
   * restart that started it did not take effect (told in start()). */
  bool reverted() const { return reverted_; }

  /* Confirmed exit: the service's clean-up, then the watchdog is ended, and
   * a successor that a restart under way started (it waits for this copy)
   * with it; no restart starts after this. The exit code to end with: 0
   * when all of it has ended, 1 (logged) when the successor could not be
   * ended. */
  int stop();

  /* Starts the successor and ends this process (no clean-up, as a restart
   * must not wait on the service). Returns 0, and keeps running, when the
   * successor cannot be started or has ended before it took over. */
  int restart();

  /* Run just before a restart ends the process (the tray icon goes). */
  std::function<void()> before_restart;
  /* Asked as a restart begins to end the process: from then on every stop
   * (a signal) is passed on to the successor pid as well (-1: no more), so
   * that none is lost while this copy ends; returns whether one came
   * before. A stop that came ends this copy as stop() does, its successor
   * included. */
  std::function<bool(pid_t)> pass_stops_to;
  /* Asked once the lock names the successor: whether a stop was passed on;
   * this copy then ends as stop() does, once the successor has ended. */
  std::function<bool()> stops_passed;
  /* Told each step of a restart's end by name, for tests that aim a stop
   * at each; runs on the main thread, but for "answered" (the callback is
   * about to return its result to the service), on the callback's. */
  std::function<void(const char *)> handover_step;

  /* The service manager's message callback; user is the host_service.
   * Code 0 starts the successor on the calling thread and, when it started,
   * queues the end of this process on the main thread, once the service's
   * replies to the restart request have left, and returns 1; when it
   * cannot be started, returns 0 and keeps running (the service answers the
   * restart request with that result). Other codes come back unchanged; no
   * user value gives 0. Any thread. */
  static int32_t mess_callback(int32_t code, int32_t reserved1, int32_t reserved2, intptr_t user);

  const host_mgr_api &api() const { return api_; }
  host_prompt &prompt() const { return prompt_; }
  /* The main thread's queue; the host_service is made on the main thread. */
  host_main_queue &main_queue() { return main_queue_; }

 private:
  const host_mgr_api &api_;
  host_prompt &prompt_;
  std::string folder_;
  QString failure_;
  QString reason_;
  std::atomic<bool> announce_restart_{false};
  std::atomic<bool> restarting_{false};
  bool restarted_copy_ = false;
  bool reverted_ = false;
  // The successor of a restart under way and whether a stop has begun,
  // between the thread that starts the successor and the one that stops.
  std::mutex successor_lock_;
  pid_t successor_ = -1;
  bool stopping_ = false;
  host_main_queue main_queue_;

  /* Settings, port and the service's start-up; false with failure_ and
   * reason_ set. */
  bool try_start(platform_info *record);

  /* "<folder>zovhost --wait-pid <pid>" (and --restarted when announced);
   * false (logged) when it cannot start. */
  bool spawn_successor();
  /* Ends this process once its successor runs, naming the successor in the
   * lock; a stop that came meanwhile, or comes until the end, ends it as a
   * stop, the successor included. Returns, with the restart called off,
   * only when the successor has already ended and no stop came. */
  void finish_restart();
  /* finish_restart once no reply to a restart request is on its way out of
   * the service and 500 ms have passed since the restart was asked for at
   * asked, or at the latest 10 s after it. */
  void finish_once_answered(std::chrono::steady_clock::time_point asked);
  /* Ends the successor of a restart under way; false when it would not end. */
  bool end_successor(pid_t pid);
  void step(const char *name);
};

class CLS_DlgZovhost : public QDialog {
 public:
  /* with_tray: a system tray is there at start, so the icon is shown and
   * the dialog hides behind it when minimised. */
  CLS_DlgZovhost(host_service &service, bool with_tray);
  ~CLS_DlgZovhost() override;

  /* The rest of the set-up: starts the service and shows its settings, or
   * why it did not start (in the dialog and the tray icon's tip). Returns
   * whether the service started. */
  int setup();

  /* A system tray came or went. Came: the icon goes there, and the dialog
   * behind it unless the user has edited its fields. Went: the icon is
   * removed and a hidden dialog comes back minimised, as an ordinary
   * window. */
  void set_tray_available(bool available);

  /* Checks every period_ms whether a system tray is there (desktop panels
   * often start after the programs of a session). */
  void watch_tray(int period_ms = 1000);

  /* The size of the dialog's design (219 by 122 dialog units of its font). */
  QSize designed_size() const;

  /* Shows the settings of a record (id in GB18030). */
  void show_info(const platform_info &info);

  /* The save button: checks, asks, saves and tells the outcome. */
  void save();

  /* The close question; yes removes the tray icon, stops the service and
   * ends the event loop. Returns whether it closed. */
  bool ask_quit();

  /* Shows the dialog from the tray. */
  void show_settings();

  /* Opens the About box (the program's name and version) without waiting
   * for it; one at a time. Returns it. */
  QDialog *about();

  QLineEdit *id_edit() const { return id_edit_; }
  QLineEdit *port_edit() const { return port_edit_; }
  QCheckBox *restart_box() const { return restart_box_; }
  QPushButton *save_button() const { return save_button_; }
  QPushButton *about_button() const { return about_button_; }
  QLabel *status_label() const { return status_; }
  QSystemTrayIcon *tray_icon() const { return tray_; }

 protected:
  void keyPressEvent(QKeyEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void changeEvent(QEvent *event) override;
  void reject() override;

 private:
  host_service &service_;
  QLineEdit *id_edit_ = nullptr;
  QLineEdit *port_edit_ = nullptr;
  QCheckBox *restart_box_ = nullptr;
  QPushButton *save_button_ = nullptr;
  QPushButton *about_button_ = nullptr;
  QLabel *status_ = nullptr;
  QDialog *about_ = nullptr;
  QSystemTrayIcon *tray_ = nullptr;
  QTimer *tray_watch_ = nullptr;
  bool in_tray_ = false;
  bool closing_ = false;
};

#endif
