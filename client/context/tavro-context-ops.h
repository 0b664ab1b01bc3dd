/* Timers and file watches bound to a private GLib main context, and the
 * common life of a background worker that runs its own main loop on that
 * context (delay probe, feature-state reporter, self-test).
 *
 * Threads: a timer or watch belongs to the thread that runs its context's
 * loop (the worker); create, update, cancel and free it there, except that
 * tavro_context_worker_stop arms its own quit timer from the stopping
 * thread (the timer's own lock hands its source over to the worker). The
 * callbacks run on the worker. start and stop belong to the worker's
 * owner; stop waits for the thread to end. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef struct TavroContextOps TavroContextOps;
typedef struct TavroContextTimer TavroContextTimer;
typedef struct TavroContextWatch TavroContextWatch;

typedef void (*TavroContextTimerFunc)(gpointer data);
/* events: bit 0 readable, bit 1 writable. */
typedef void (*TavroContextWatchFunc)(int fd, int events, gpointer data);

#define TAVRO_CONTEXT_EVENT_READ 1
#define TAVRO_CONTEXT_EVENT_WRITE 2

struct TavroContextOps {
    TavroContextTimer *(*timer_new)(TavroContextOps *ops, TavroContextTimerFunc callback, gpointer data);
    void (*timer_update)(TavroContextTimer *timer, guint32 ms);
    void (*timer_cancel)(TavroContextTimer *timer);
    void (*timer_free)(TavroContextTimer *timer);
    TavroContextWatch *(*watch_new)(TavroContextOps *ops, int fd, int events, TavroContextWatchFunc callback,
                                    gpointer data);
    void (*watch_update)(TavroContextWatch *watch, int events);
    void (*watch_free)(TavroContextWatch *watch);
    GMainContext *context;
};

TavroContextTimer *tavro_context_timer_new(TavroContextOps *ops, TavroContextTimerFunc callback, gpointer data);
void tavro_context_timer_update(TavroContextTimer *timer, guint32 ms);
void tavro_context_timer_cancel(TavroContextTimer *timer);
void tavro_context_timer_free(TavroContextTimer *timer);
TavroContextWatch *tavro_context_watch_new(TavroContextOps *ops, int fd, int events, TavroContextWatchFunc callback,
                                           gpointer data);
void tavro_context_watch_update(TavroContextWatch *watch, int events);
void tavro_context_watch_free(TavroContextWatch *watch);

/* A worker thread running a main loop on its own private context. */
typedef struct TavroContextWorker {
    GThread *thread;
    TavroContextOps ops;
    GMainLoop *loop;
    /* Called on the worker's thread when it stops, before the loop quits:
     * frees the worker's own timers and watches. */
    TavroContextTimerFunc on_quit;
    gpointer on_quit_data;
} TavroContextWorker;

TavroContextWorker *tavro_context_worker_new(void);
/* Starts the thread with the given name. */
void tavro_context_worker_start(TavroContextWorker *worker, const char *name);
/* Runs on_quit on the worker's thread, quits the loop, joins the thread and
 * frees the worker. Never call it from the worker's own thread. */
void tavro_context_worker_stop(TavroContextWorker *worker);

G_END_DECLS
