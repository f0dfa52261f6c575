/*
 * zovhost - the host program: runs the service from its own folder (the
 * service folder), one copy at a time, with a tray icon and a settings
 * dialog on a desktop or headless without one, restarts itself on request
 * and keeps the watchdog program beside it.
 *
 * One copy at a time: the copy that runs holds an exclusive flock on
 * "zovhost.lock" in the service folder (the file holds its process id). The
 * kernel drops the lock with the process, so a copy that died never blocks
 * the next one.
 *
 * Restart: the running copy starts its successor as
 * "<folder>zovhost --wait-pid <its pid>" and ends itself; the successor waits
 * for that process to be gone before it takes the lock and the port.
 *
 * Everything here runs on the main (event-loop) thread unless it says
 * otherwise.
 */
#ifndef ZOV_HOST_H
#define ZOV_HOST_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform_info.h"

class QString;

/* ---- the service manager as the host uses it ------------------------- */

/* The service manager's exports; the program fills it from the linked
 * library, tests from a library loaded out of a private service folder. */
struct host_mgr_api {
  int32_t (*startup)();
  int32_t (*cleanup)();
  int32_t (*set_mess_callback)(mess_cb_func func, intptr_t user);
  int32_t (*read_platform_info)(platform_info *info);
  int32_t (*save_platform_info)(const platform_info *info);
  int32_t (*is_port_usable)(uint16_t port);
  int32_t (*restart_replies_out)();
};

/* ---- interface texts (host_texts.cpp) -------------------------------- */

#define IDS_APPLICATION_NAME "IDS_APPLICATION_NAME"
#define IDS_STC_LOCAL_ID "IDS_STC_LOCAL_ID"
#define IDS_STC_LOACAL_PORT "IDS_STC_LOACAL_PORT"
#define IDS_CHK_RESTART "IDS_CHK_RESTART"
#define IDS_BTN_SET "IDS_BTN_SET"
#define IDS_MESSAGE_NOTICE "IDS_MESSAGE_NOTICE"
#define IDS_MSG_READ_INFO_FAILED "IDS_MSG_READ_INFO_FAILED"
#define IDS_MSG_PORT_CONFLICT "IDS_MSG_PORT_CONFLICT"
#define IDS_MSG_SETTINGS_UNREADABLE "IDS_MSG_SETTINGS_UNREADABLE"
#define IDS_MSG_SETTINGS_NOT_JSON "IDS_MSG_SETTINGS_NOT_JSON"
#define IDS_MSG_SETTINGS_NO_ID "IDS_MSG_SETTINGS_NO_ID"
#define IDS_MSG_SETTINGS_BAD_ID "IDS_MSG_SETTINGS_BAD_ID"
#define IDS_MSG_SETTINGS_NO_PORT "IDS_MSG_SETTINGS_NO_PORT"
#define IDS_MSG_PORT_BUSY "IDS_MSG_PORT_BUSY"
#define IDS_MSG_SERVICE_STOPPED "IDS_MSG_SERVICE_STOPPED"
#define IDS_MSG_STARTUP_FAILED "IDS_MSG_STARTUP_FAILED"
#define IDS_MSG_ID_ILLEGAL "IDS_MSG_ID_ILLEGAL"
#define IDS_MSG_ID_EMPTY "IDS_MSG_ID_EMPTY"
#define IDS_MSG_ID_TOO_LONG "IDS_MSG_ID_TOO_LONG"
#define IDS_MSG_PORT_INPUT "IDS_MSG_PORT_INPUT"
#define IDS_MSG_CONFIRM_RESTARTAPP "IDS_MSG_CONFIRM_RESTARTAPP"
#define IDS_MSG_SAVE_SUCCESS "IDS_MSG_SAVE_SUCCESS"
#define IDS_MSG_SERVER_UPDATE "IDS_MSG_SERVER_UPDATE"
#define IDS_MSG_RESTART_REVERTED "IDS_MSG_RESTART_REVERTED"
#define IDS_MSG_LOCK_REFUSED "IDS_MSG_LOCK_REFUSED"
#define IDS_MSG_SAVE_FAILED "IDS_MSG_SAVE_FAILED"
#define IDS_MSG_QUIT "IDS_MSG_QUIT"
#define IDS_MSG_RUNNING_ERROR "IDS_MSG_RUNNING_ERROR"
#define IDS_MSG_TRAY_SETTING "IDS_MSG_TRAY_SETTING"
#define IDS_MSG_TRAY_RESTART_APP "IDS_MSG_TRAY_RESTART_APP"
#define IDS_MSG_TRAY_QUIT "IDS_MSG_TRAY_QUIT"
#define IDS_ABOUTBOX "IDS_ABOUTBOX"
#define IDS_ABOUT_APPLICATION_NAME "IDS_ABOUT_APPLICATION_NAME"
#define IDS_STC_VERSION_NAME "IDS_STC_VERSION_NAME"
#define IDS_ABOUT_IDOK "IDS_ABOUT_IDOK"

/* Reads <folder>Lang/language.json and loads the language text file it
 * selects ("CHS": Lang/Zovbridge_Chs.json, "EN": Lang/Zovbridge_En.json).
 * 0 (logged) when the selector cannot be read or the texts cannot be
 * loaded; the program then ends. */
int host_texts_load(const std::string &folder);

/* Qt's own texts (the buttons of message boxes) in the loaded language:
 * Qt's translation for CHS, none for EN. Needs the application object;
 * a missing translation is logged and leaves Qt's English. */
void host_texts_install_qt();

/* The text of a key in the loaded language, or the program's own default. */
QString host_text(const char *key);

/* ---- why a start failed (host_reason.cpp) ---------------------------- */

/* What is wrong with <folder>http_svr_config.json, as a text to show:
 * unreadable (and why), not JSON, no text id, an id too long for the
 * record, no port from 1 to 65535. Empty when nothing is. */
QString host_settings_fault(const std::string &folder);

/* ---- the settings rules (host_rules.cpp) ----------------------------- */

/* Whether the local id (UTF-8) may be saved, and if not, why: empty; a
 * refused character (space and ~!$%^()=[]{},":;'<>?*`+/\&), a control
 * character or text that is not UTF-8; or too long for the 60-byte settings
 * record in GB18030 with its terminating zero. */
enum host_id_fault { HOST_ID_OK, HOST_ID_EMPTY, HOST_ID_ILLEGAL, HOST_ID_TOO_LONG };
host_id_fault host_id_check(const std::string &id);

/* 1 and *port when the text is digits only with a value from 1 to 65535. */
int host_port_parse(const std::string &text, uint16_t *port);

/* ---- the display (host_display.cpp) ---------------------------------- */

/* Whether the window system the Qt platform would use answers: X through
 * DISPLAY, Wayland through WAYLAND_DISPLAY. With QT_QPA_PLATFORM unset it
 * sets it to the first that answers (xcb, then wayland), so that Qt never
 * tries one that does not. False, with the reason in *why, when none does;
 * the program then runs headless instead of letting Qt abort. A probe that
 * hangs counts as unreachable after timeout_ms. */
bool host_display_reachable(std::string *why, int timeout_ms = 3000);

/* ---- the files of the last good start (host_kept_files.cpp) --------- */

/* Keeps a copy of the folder's configuration files (every *.json and
 * config.xml) in <folder>config_last_good/, replaced whole; 1, or 0
 * (logged) when the copy could not be made (the previous one stays). */
int host_config_keep(const std::string &folder);
/* Puts the kept files back in place of the folder's own: the folder's files
 * are first copied whole to <folder>config_refused/ (replaced whole) and the
 * kept ones written beside their places; only then are those the kept set
 * lacks removed and the kept ones renamed into place. 1 (logged as an error,
 * so that it is seen) when done; 0 (logged) when nothing was kept, or when a
 * copy could not be made (a full disk): then no file was removed or
 * replaced. */
int host_config_restore(const std::string &folder);
/* What a copy cut short (kill -9) left: removes <folder>config_last_good.new/
 * and <folder>config_refused.new/, never whole sets; finishes a return to
 * the kept files that was cut after the refused ones were copied (a file the
 * kept set lacks is removed only where its copy is in config_refused/).
 * Logged. */
void host_config_clear_leftovers(const std::string &folder);

/* ---- processes (host_process.cpp) ------------------------------------ */

/* The folder of the running program, with a trailing '/'. */
std::string host_program_folder();

/* Takes the single-instance lock in folder: 1 taken, 0 another copy holds
 * it, -1 the lock file cannot be opened or is refused (a link, a file of
 * another user; *why says which, with the file's path). The lock is held
 * until host_instance_unlock or the end of the process. */
int host_instance_lock(const std::string &folder, std::string *why = nullptr);
/* host_wait_pid_gone, then, while pid still runs and another process holds
 * the lock of folder, waits on for the lock (pid is the copy that a restart
 * replaces, late to end: it lets go of the lock right before it ends). The
 * result of host_instance_lock; logs when the wait runs past timeout_ms.
 * -2, without the lock, when stop (asked as it waits) says a stop came. */
int host_instance_lock_after(const std::string &folder, pid_t pid, int timeout_ms, std::string *why = nullptr,
                             bool (*stop)() = nullptr);
void host_instance_unlock();
/* Names successor in the lock file in place of this process, then lets go
 * of the lock: a restart's last step. */
void host_instance_hand_over(pid_t successor);

/* Waits until process pid has ended (an unreaped exited process counts as
 * ended). 1 when it has, 0 when it still runs after timeout_ms or once stop
 * (when given) says so. */
int host_wait_pid_gone(pid_t pid, int timeout_ms, bool (*stop)() = nullptr);
/* Whether pid runs (an unreaped exited process does not). */
bool host_pid_alive(pid_t pid);

/* Starts program with the argument vector (argv[0] = program) and no shell;
 * the child gets no descriptor of ours but 0, 1 and 2. The pid, or -1. */
pid_t host_spawn(const std::string &program, const char *const *args);

/* Starts "<folder>zovdaemon" when it is there and remembers its pid;
 * 1 started, 0 absent or failed (logged). */
int host_watchdog_start(const std::string &folder);
/* Ends the watchdog that host_watchdog_start started, by that pid only. */
void host_watchdog_stop();
/* The running watchdog's pid, or -1. */
pid_t host_watchdog_pid();

#endif
