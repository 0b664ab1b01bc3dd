/*
 * Keeps one process-wide callback in an atomic, so emitting a text takes no lock, while a mutex
 * guards the pointers to the loop thread and its loop.
 */
#include "tavro-event-sink.h"

#include <atomic>

#include <glib.h>

static std::atomic<TavroEventCallback> event_sink{nullptr};

static GMutex main_thread_lock;
static GThread *main_thread;
static GMainLoop *main_loop;

static gpointer tavro_main_thread(gpointer)
{
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    g_mutex_lock(&main_thread_lock);
    main_loop = loop;
    g_mutex_unlock(&main_thread_lock);

    g_main_loop_run(loop);

    // Clearing both pointers under the lock lets a later start create a fresh thread.
    g_mutex_lock(&main_thread_lock);
    main_loop = NULL;
    g_clear_pointer(&main_thread, g_thread_unref);
    g_mutex_unlock(&main_thread_lock);
    g_main_loop_unref(loop);
    return NULL;
}

void tavro_glib_thread_start(void)
{
    g_mutex_lock(&main_thread_lock);
    // Check and creation share one lock hold, so two simultaneous callers still create one thread.
    if (main_thread == NULL)
        main_thread = g_thread_new("tavro_main", tavro_main_thread, NULL);
    g_mutex_unlock(&main_thread_lock);
}

void tavro_set_event_callback(TavroEventCallback sink)
{
    tavro_glib_thread_start();
    event_sink.store(sink);
}

void tavro_event_sink_emit(TavroContext *context, const char *text)
{
    TavroEventCallback sink = event_sink.load();
    if (sink != nullptr)
        sink(context, text);
}
