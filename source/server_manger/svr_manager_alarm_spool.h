/*
 * The alarm link's spool: every alarm text (SendBroadCastFunc with user
 * value 2) is appended to a file of its own in the service folder before the
 * callback returns, and marked done there once the broker confirmed it (or
 * refused it). Texts the broker has not confirmed go out again, in order,
 * once the link stands, also after a stop, a restart or a killed process: a
 * start sends what the file holds before anything newer.
 *
 * File: records of [length u32 LE][state u32 LE][bytes], state "WAIT" until
 * settled, then "DONE", as the general link's spool writes them. Bytes that
 * are not a whole record (cut short by a crash, or damaged) are skipped up to
 * the next whole record. No fsync per text: a crash of the service loses
 * none, a crash of the machine may lose the last ones.
 *
 * A text equal to the last one handed in for its alarm is a repeat: the
 * alarm module sends each open alarm again every period, so a repeat goes
 * out again later, while a text sent once (a start, an end, a change) never
 * does. Each kind has its own bound, so that a repeat never pushes out a text
 * sent once and the repeats of one period never push out one another: past
 * k_alarm_spool_max_texts texts sent once the oldest waiting one that a newer
 * text of its alarm supersedes is dropped, else the oldest waiting start, an
 * end (or a text that names no alarm) only when no start waits, and a repeat
 * past k_alarm_spool_max_repeats is not kept; both are logged
 * at most once a second with their count and the first text, the ends
 * among the drops counted apart and the first of them named. The memory
 * that tells a repeat is empty at a start and forgets past its bound: a
 * repeat it no longer tells counts as a start, which gives way before an
 * end; at a start such starts past their bound take the repeats' free room,
 * so that a start keeps what the running spool kept. The records and the file hold no more than the bounds' worth of
 * texts dropped, however long an outage lasts, and on a disk short of room
 * the settled ones are written away while a copy of the waiting ones still
 * fits. While a text
 * equal to the newest one kept for the same alarm still waits, an equal text
 * is not kept again (see svr_alarm_spool_put). A file that cannot be written (a full disk, a file
 * size limit), once its settled records gave their room back, leaves the
 * texts in memory only, logged once, until it takes them again. A file
 * deleted or replaced under the service is noticed (with each text, and each
 * second) and its texts are written anew into a fresh file, which takes its
 * name only once it holds them all.
 */
#ifndef ZOV_SVR_MANAGER_ALARM_SPOOL_H
#define ZOV_SVR_MANAGER_ALARM_SPOOL_H

#include <cstddef>
#include <cstdint>
#include <string>

/* Texts sent once kept and not yet settled, at most. */
constexpr size_t k_alarm_spool_max_texts = 10000;
/* Texts handed to the broker and not yet answered, at most; a link lost
 * meanwhile sends them again, so the broker may hold these twice. */
constexpr size_t k_alarm_spool_max_in_flight = 256;
/* Repeats kept and not yet settled, at most: one for each alarm the alarm
 * module keeps open (20,000 at most), and one more for each in flight, whose
 * repeat cannot merge with it. */
constexpr size_t k_alarm_spool_max_repeats = 20000 + k_alarm_spool_max_in_flight;

/* Opens the spool at `path` (created 0600 when missing) and takes back the
 * texts it holds; from here on alarm texts are kept. Called before the alarm
 * link's thread starts, and so before the alarm module can send. A second
 * call only takes texts again after the link gave up. A file that cannot be
 * opened or read is logged, and texts are then kept in memory only. */
void svr_alarm_spool_open(const std::string &path);
/* The producer the texts go out on, once the alarm link stands. */
void svr_alarm_spool_set_producer(intptr_t producer);
/* The alarm link gave up (unusable settings, a producer the broker refused):
 * what waits stays in the file for a start whose link stands, and texts
 * handed in from now on are not kept (one line, and their count at the next
 * stop or start). Ignored once a producer was set. */
void svr_alarm_spool_link_gave_up();
/* Keeps an alarm text and returns; it never waits for the broker. 1: kept,
 * or merged with an equal text that still waits: the newest text kept for
 * the same alarm (the panel's id, the zone and the event code without the
 * 10000 that makes a start's code an end's), and for a text that names no
 * alarm the newest text kept of all; an alarm that started, ended and
 * started again with the same text keeps all three. Also 1 for a repeat
 * past its bound, which is not kept. 0: not kept (no alarm link), logged. */
int svr_alarm_spool_put(const char *text, size_t len);
/* At a stop: writes what only memory holds when the file takes it, and logs
 * what a process end now loses and what the next start sends. */
void svr_alarm_spool_stopping();
/* Texts kept and not yet settled. */
size_t svr_alarm_spool_waiting();
/* Tests: records held in memory, settled ones not yet taken out included. */
size_t svr_alarm_spool_held_for_test();
/* Stops the spool and closes the file, keeping what it holds. */
void svr_alarm_spool_reset_for_test();

#endif
