/*
 * Passes event texts from whichever thread produced them to callbacks installed by the front end,
 * and owns the thread that runs the default GLib main loop. Installing the event callback also
 * starts that thread. Texts given by value go to the hand callback if there is one and otherwise
 * fall back to the plain emit. Start and stop exchange the thread and loop pair under one lock, so
 * a start after a stop builds a fresh pair.
 */
#include "tavro-event-sink.h"

#include <atomic>
#include <mutex>

#include <glib.h>

#include "tavro-handoff.h"

static std::atomic<TavroEventCallback> event_sink{nullptr};
static std::atomic<TavroEventHandCallback> hand_sink{nullptr};
static std::atomic<TavroEventDropCallback> drop_sink{nullptr};

/* Guards main_thread and main_loop: set together by the start, cleared
 * together by the stop. */
static std::mutex main_thread_lock;
static GThread *main_thread;
static GMainLoop *main_loop;

static gpointer tavro_main_thread(gpointer data)
{
    GMainLoop *loop = static_cast<GMainLoop *>(data);
    g_main_loop_run(loop);
    return NULL;
}

void tavro_glib_thread_start(void)
{
    main_thread_lock.lock();
    if (main_thread == NULL) {
        main_loop = g_main_loop_new(NULL, FALSE);
        // The thread gets its own reference, so the loop now has two. The stop releases both after
        // the join.
        main_thread = g_thread_new("tavro_main", tavro_main_thread, g_main_loop_ref(main_loop));
    }
    main_thread_lock.unlock();
}

/* Runs on tavro_main: a quit queued before the loop has started running
 * still ends it. */
static gboolean quit_main_loop(gpointer data)
{
    g_main_loop_quit(static_cast<GMainLoop *>(data));
    return G_SOURCE_REMOVE;
}

// The pair is taken out under the lock but joined outside it, so a second stop at the same time
// finds NULL and returns without joining twice.
void tavro_glib_thread_stop(void)
{
    main_thread_lock.lock();
    GThread *thread = main_thread;
    GMainLoop *loop = main_loop;
    main_thread = NULL;
    main_loop = NULL;
    main_thread_lock.unlock();
    if (thread == NULL)
        return;
    tavro_handoff_idle(NULL, G_PRIORITY_HIGH, quit_main_loop, loop, NULL);
    // The loop must outlive the thread, which uses it until g_main_loop_run returns, so the unrefs
    // wait for the join.
    g_thread_join(thread);
    /* The thread's reference and ours. */
    g_main_loop_unref(loop);
    g_main_loop_unref(loop);
}

void tavro_set_event_callback(TavroEventCallback sink)
{
    // Started first, so an emit that finds this callback knows the thread start has already run.
    tavro_glib_thread_start();
    event_sink.store(sink);
}

void tavro_event_sink_emit(TavroContext *context, const char *text)
{
    // Loaded once into a local, so the pointer tested is the pointer called even if another thread
    // replaces the sink in between.
    TavroEventCallback sink = event_sink.load();
    if (sink != nullptr)
        sink(context, text);
}

void tavro_set_event_drop_callback(TavroEventDropCallback drop)
{
    drop_sink.store(drop);
}

void tavro_event_sink_drop(TavroContext *context)
{
    TavroEventDropCallback drop = drop_sink.load();
    if (drop != nullptr)
        drop(context);
}

void tavro_set_event_hand_callback(TavroEventHandCallback sink)
{
    hand_sink.store(sink);
}

void tavro_event_sink_hand(TavroContext *context, std::string &&text)
{
    TavroEventHandCallback sink = hand_sink.load();
    // The move happens only on the first branch. In the fallback the text stays with this call,
    // and c_str() is valid just until the emit returns.
    if (sink != nullptr)
        sink(context, std::move(text));
    else
        tavro_event_sink_emit(context, text.c_str());
}
