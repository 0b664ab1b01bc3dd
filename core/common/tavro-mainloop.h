/* The per-session event loop: a libuv loop run by one thread, with a job
 * queue that any thread can post to or call through synchronously, and timers
 * addressed by integer ids.
 *
 * Threads: every function may be called from any thread unless it says
 * otherwise. A mainloop is idle until tavro_mainloop_run enters it, runs
 * jobs while the loop runs, and has ended once the run has closed the loop.
 *
 * Lifetimes: what the loop owns (libuv handles, timer records, and the
 * objects built on them: proxies, services, their timers) is closed on the
 * loop thread, in its owner's teardown, before the loop ends; the loop's
 * last pass closes any handle left over, but frees nothing of its owner.
 * Whatever is freed later, on any thread, touches no handle: its
 * destructor only frees memory. A loop that has ended refuses every job: it
 * never runs one, and runs the job's destroy (done) step at once on the
 * caller's thread, so that its data is released and nobody waits. A timer
 * stopped after the end is freed without its handle being touched. The
 * struct itself lives as long as it is held (the run, each timer record,
 * each tavro_mainloop_hold), so that those calls stay sound after the end. */
#pragma once

#include <glib.h>
#include <stdint.h>
#include <uv.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _TavroChannel TavroChannel;
typedef struct TavroMainloop TavroMainloop;
typedef struct TavroTimer TavroTimer;

typedef void (*TavroJobFunc)(gpointer data);

TavroMainloop *tavro_mainloop_new(gpointer owner);
/* Body of the loop thread; returns once the loop has been closed, and lets
 * the mainloop go (freed once nothing holds it). */
void tavro_mainloop_run(TavroMainloop *mainloop);
/* Keeps the mainloop struct (not its loop) until the matching release, so
 * that a caller keeping the pointer past the end of the run gets refusals
 * rather than freed memory. */
void tavro_mainloop_hold(TavroMainloop *mainloop);
void tavro_mainloop_release(TavroMainloop *mainloop);
void tavro_mainloop_close(TavroMainloop *mainloop);
void tavro_mainloop_unref(TavroMainloop *mainloop);
void tavro_mainloop_post_job(TavroMainloop *mainloop, TavroJobFunc func, gpointer data,
                             GDestroyNotify destroy);
gboolean tavro_mainloop_is_loop_thread(TavroMainloop *mainloop);
/* Runs func(data) and then done(data) on the loop thread and waits for both;
 * inline when the loop has not been entered yet (what is set up before the
 * loop thread starts) or the caller is the loop thread. On a loop that has
 * ended (or ends before the job's turn) func is not run; done still is. */
void tavro_mainloop_call_sync(TavroMainloop *mainloop, TavroJobFunc func, gpointer data,
                              GDestroyNotify done);
/* The same for a loop whose thread has been started but may not have
 * entered the loop yet: queues and waits unless the caller is the loop
 * thread. The loop must run (or be about to, or have ended), or the caller
 * waits for ever. */
void tavro_mainloop_call_on_loop(TavroMainloop *mainloop, TavroJobFunc func, gpointer data,
                                 GDestroyNotify done);
uv_loop_t *tavro_mainloop_get_uv_loop(TavroMainloop *mainloop);

/* Timers: delays in milliseconds, repeat 0 fires once. The callback's result
 * is not used. With a channel, each firing is handed to that channel's
 * worker (see tavro_mainloop_set_channel_exec). */
TavroTimer *tavro_timer_new(TavroMainloop *mainloop, TavroChannel *channel, uint64_t first_ms,
                            uint64_t repeat_ms, GSourceFunc callback, gpointer data,
                            GDestroyNotify destroy);
void tavro_timer_start(TavroTimer *timer);
/* Stops the timer and frees its record (and runs its destroy) on the loop;
 * after the loop's end only the memory goes. Once per record. */
void tavro_timer_stop(TavroTimer *timer);
int tavro_timeout_add(TavroMainloop *mainloop, uint64_t first_ms, uint64_t repeat_ms,
                      GSourceFunc callback, gpointer data, GDestroyNotify destroy);
void tavro_timeout_remove(TavroMainloop *mainloop, int id);

/* Hands a channel-bound timer's firing to the channel's worker, ahead of
 * what is queued there. The channel core installs tavro_channel_exec_first
 * here; until one is installed (nullptr) the callback runs on the loop
 * thread. */
typedef void (*TavroChannelExecFunc)(TavroChannel *channel, GSourceFunc callback, gpointer data);
void tavro_mainloop_set_channel_exec(TavroChannelExecFunc exec);

#ifdef __cplusplus
}
#endif
