/* The per-session event loop: a libuv loop run by one thread, with a job
 * queue that any thread can post to or call through synchronously, and timers
 * addressed by integer ids. */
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
/* Body of the loop thread; returns once the loop has been closed and frees
 * the mainloop. */
void tavro_mainloop_run(TavroMainloop *mainloop);
void tavro_mainloop_close(TavroMainloop *mainloop);
void tavro_mainloop_unref(TavroMainloop *mainloop);
void tavro_mainloop_post_job(TavroMainloop *mainloop, TavroJobFunc func, gpointer data,
                             GDestroyNotify destroy);
gboolean tavro_mainloop_is_loop_thread(TavroMainloop *mainloop);
/* Runs func(data) and then done(data) on the loop thread and waits for both;
 * inline when the loop is not running or the caller is the loop thread. */
void tavro_mainloop_call_sync(TavroMainloop *mainloop, TavroJobFunc func, gpointer data,
                              GDestroyNotify done);
/* The same for a loop whose thread has been started but may not have
 * entered the loop yet: queues and waits unless the caller is the loop
 * thread. The loop must run (or be about to), or the caller waits for ever. */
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
