/*
 * The general link's outbox: every text a module hands to the message-queue
 * callback is appended to a spool file in the service folder before the
 * callback returns, and marked done there once the broker confirmed it.
 * Texts the broker has not confirmed (the link was lost, or the broker
 * refused them) are sent again, in order, also after a restart of the
 * service; a restart offers the oldest text it found alone first, as after a
 * refusal, and the rest once the broker took it. The spool is bounded in
 * bytes; a full spool refuses new texts.
 *
 * Spool file: records of [length u32 LE][state u32 LE][bytes], read and
 * written by svr_manager_spool_file.h as for the alarm link's spool; state
 * "WAIT" until confirmed, then "DONE". Bytes that are not a whole record (cut
 * short by a crash, or damaged, a text that is not one whole JSON value) are
 * skipped up to the next whole record. The file is emptied when nothing
 * waits and it has grown past 1 MiB, and whenever a write or a reservation
 * of room fails; settled records ahead of waiting ones give their room back
 * then too (see svr_spool_file_give_back), as do the other stores on the
 * disk. A file deleted, replaced or overwritten under the service is noticed
 * (with each text, and each second) and what the spool holds is written anew
 * at its name. A write
 * reaches the page cache before the callback returns, which a crash of the
 * service survives; no fsync per text, so a crash of the machine itself may
 * lose the last texts.
 */
#ifndef ZOV_SVR_MANAGER_OUTBOX_H
#define ZOV_SVR_MANAGER_OUTBOX_H

#include <cstddef>
#include <cstdint>
#include <string>

/* Texts handed to the broker and not yet confirmed, at most; a link lost
 * meanwhile sends them again, so the broker may hold these twice. */
constexpr size_t k_outbox_max_in_flight = 256;
/* Default bound of the spool, in bytes of records (8 bytes of head each). */
constexpr size_t k_outbox_default_max_bytes = 64u * 1024 * 1024;

/* Opens the spool at `path` (created 0600 when missing) and takes back the
 * texts it holds; they go out once a producer is set. A second open while
 * open only changes the bound. 1 on success, 0 (logged) when the file cannot
 * be used; the next text tries it again. */
int svr_outbox_open(const std::string &path, size_t max_bytes);
/* The producer that carries the texts from now on (-1: none). */
void svr_outbox_set_producer(intptr_t producer);
/* Keeps the text in the spool and returns; it never waits for the broker.
 * 1: kept, it goes out in order once the link takes it (a text the broker
 * then refuses is offered again, alone and with a growing pause, until the
 * broker takes it; "mq_producer_send() failed" is logged once per run of
 * refusals); 0: not kept now, so the caller must not tell its device the
 * text arrived: the spool cannot be opened, is full, cannot be written or the text alone exceeds the bound
 * (one line when such refusals begin, at most once a second, one with their
 * count when a text is taken again); -1: the settings name no general link,
 * so no spool will ever keep a text and the caller goes on without it (one
 * line, with the first such text). */
int svr_outbox_put(const char *data, size_t len);
/* Asks, keeping nothing, whether a text of len bytes would be kept now: 1
 * yes (the bound has room and the disk room for it is taken at the spool's
 * end, so the write fits unless another text takes that room first), or no
 * spool is configured (nothing could keep it); 0 when the spool refuses it:
 * full, a file-size limit or a disk without the room, a spool whose last
 * write failed and no room can be taken (counted and logged as a refused
 * text). A sender that cannot take
 * back what it acknowledged asks before it acknowledges. */
int svr_outbox_has_room(size_t len);
/* Texts kept and not yet confirmed. */
size_t svr_outbox_waiting();
/* Texts handed to the broker whose answer has not come yet. */
size_t svr_outbox_in_flight();
/* Stops the outbox and closes the spool, keeping what it holds. */
void svr_outbox_reset_for_test();

#endif
