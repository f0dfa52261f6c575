// The download object and what the download sources share.
//
// Lock order: the object's op_mu (which link the download holds), then
// os_main_lock, then the list lock, file_mu, cb_mu, conv_mu. No application
// callback runs under any of them, and nothing waits for another thread under
// them: a link is stopped, and a command's reply waited for, once they are
// released, since the link's thread may be running a message callback that
// pauses or stops this very download.
#ifndef ZOV_DOWNLOAD_INTERNAL_H
#define ZOV_DOWNLOAD_INTERNAL_H

#include <stdio.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client_download.h"
#include "client_modules.h"
#include "client_stall.h"
#include "media_frames.h"

#define MAX_VIDEO_HEAD_LEN 512
#define DOWNLOAD_RECORD_HEAD_LEN 88
// The code message 16 carries when the save file cannot be made.

enum { DOWN_TYPE_FILE = 240, DOWN_TYPE_TIME = 241 };

enum {
  DOWN_MSG_REQUESTED = 14,
  DOWN_MSG_ACCEPTED = 15,
  DOWN_MSG_REFUSED = 16,
  DOWN_MSG_LINK_LOST = 17,
  DOWN_MSG_DATA = 69,
  DOWN_MSG_COMPLETE = 72,
};

struct download_avi;

struct NetDownload : client_object {
  uint8_t module_d = 0;
  // Changed under os_main_lock; link events compare it with their link.
  std::atomic<mslink_t *> mslink{nullptr};
  file_info info{};
  remote_info ri{};
  char save_file[MEDIA_FILENAME_LEN] = {};
  int32_t down_type = DOWN_TYPE_FILE;
  // The recording's size in bytes when a by-file download knows it, else 0:
  // an end short of it is not the recording's end.
  uint32_t known_size = 0;
  uint16_t data_type = 0;
  uint16_t find_location = 0;

  // Held briefly to change the link: a request, a pause, a stop and the timer
  // never leave the download with two links or a link after its stop.
  std::mutex op_mu;

  std::mutex file_mu;
  FILE *fp = nullptr;
  // The save file's write buffer: payloads leave in large writes. The file
  // on disk is always a prefix of what came, and it is flushed wherever its
  // size is read as a resume offset or the download is told complete.
  std::unique_ptr<char[]> file_buf;

  std::atomic<int32_t> position{0};
  std::atomic<int64_t> file_size{0};
  // Payload bytes handed to the AVI conversion (the resume offset of a
  // converted download: what came, not what was converted).
  std::atomic<int64_t> avi_received{0};
  int32_t tick = 0;  // the timer's alone
  // Passes of the timer without data while the link stands and data is due.
  client_stall stall;
  std::atomic<int32_t> paused{0};
  // The platform said the recording is whole (progress 100 or the end) and
  // the file holds it: nothing is asked again and the file is never touched
  // again, whatever a later answer says.
  std::atomic<bool> finished{false};
  std::atomic<bool> after_end_logged{false};
  // The download cannot go on: its save file could not be made or written
  // (or the AVI conversion did not start). Told once with message 16.
  std::atomic<bool> failed{false};

  std::atomic<bool> is_own_record{false};
  std::atomic<bool> is_avi_file{false};
  std::atomic<int32_t> video_mode{0};
  std::atomic<int32_t> error_no{0};
  std::atomic<bool> write_failed{false};
  std::atomic<int64_t> received{0};

  std::mutex cb_mu;
  client_download_data_func data_func = nullptr;
  intptr_t data_usr = 0;
  std::vector<uint8_t> first_data;
  bool has_first = false;

  // The conversion; set on the link thread under conv_mu, ended by the
  // destroy after the link is gone.
  std::mutex conv_mu;
  download_avi *avi = nullptr;
};

// ---- objects (download_object.cpp) -----------------------------------------

NetDownload *client_download_new();
// The download of a handle with a reference, or NULL with 0x01000015.
NetDownload *client_download_from_fd(handle_qk fd);
void client_download_destroy(NetDownload *p);
void client_download_notify(NetDownload *p, int msg, const void *data, int len);
// Message 72 with the object's figures.
void client_download_notify_complete(NetDownload *p);
// Takes the link from the download (os_main_lock inside, op_mu held by the
// caller); NULL when it has none.
mslink_t *download_detach_link(NetDownload *p);
// Fails the commands waiting on a detached link and stops it; no lock held.
void download_stop_link(mslink_t *link);
// Test seam: the period of the download timer (1000 ms). The lost-link wait
// (10 passes) and the stall bound (kDownloadStallPasses) count its passes.
void client_download_set_timer_period(int ms);
// One pass of the timer over every download: the timer's own, and a test's
// whose timer is parked (a period far longer than the test).
void client_download_timer_pass();
// Passes of the timer without data, on a link that stands while the download
// waits for data, after which the link counts as lost and is asked again.
constexpr int kDownloadStallPasses = 30;

// ---- requests (download_request.cpp) ---------------------------------------

// The file's size as the file system reports it; -1 when there is none.
int64_t download_file_len(const char *path);
// Stops the current link, closes the save file and asks again from where
// the download stands; 1 with a new link (or one that another call made
// meanwhile), 0 (logged) without. No lock held. unless_paused: the timer's,
// which leaves a download alone that was paused meanwhile.
int download_request_again(NetDownload *p, bool unless_paused);
// The resume offset of a re-request, once the save file is closed.
int64_t download_resume_offset(NetDownload *p);
// A picture's download by file (module 131): its record's size is the
// recording's, so any end is its end.
handle_qk download_picture_file(const char *dev_id, const char *username, const char *password,
                                const char *client_sup_id, const char *dev_sup_id, const file_info *info,
                                const char *filename, const char *ip, uint16_t port);

// ---- link events (download_link.cpp) ---------------------------------------

// Flushes the save file; a failed flush ends the download (message 16).
void download_flush_file(NetDownload *p);
// Closes the save file; false (logged) when the close fails, which the
// caller reports as a failed write when anyone is left to tell.
bool download_close_file(NetDownload *p);
// Ends a download whose data has nowhere to go: message 16 with
// QK_ERROR_FILE, once; the timer leaves it alone and later data is dropped.
void download_fail(NetDownload *p);
// Whether the download goes through the AVI conversion.
bool download_converting(NetDownload *p);

// ---- AVI conversion (download_avi.cpp) -------------------------------------

// Starts the conversion with the record head (or none); 1, or 0 (logged)
// when zovavi is missing or refuses the file.
int download_avi_start(NetDownload *p, const uint8_t *head, int len);
void download_avi_queue(NetDownload *p, const uint8_t *data, int len);
// Converts what is queued and closes the file; false when a frame or the
// file's end could not be written. The link thread's, at the download's end;
// later data goes nowhere.
bool download_avi_finish(NetDownload *p);
// Whether the conversion failed to write (told by the link thread or the
// timer, never the writer, which the stop joins).
bool download_avi_failed(NetDownload *p);
void download_avi_end(NetDownload *p);
// Whether zovavi is there to convert.
bool download_avi_available();

#endif
