/* Callbacks scheduled on a GLib main context, with the record they are given
 * handed over to the thread that runs them.
 *
 * A record that one thread fills in and passes as the data of an idle,
 * timeout, invoked or watch callback reaches the loop's thread through the
 * main context's lock, which lives inside GLib where ThreadSanitizer cannot
 * see it. These calls schedule the callback as the GLib call of the same
 * shape does and, in addition, publish the record with a release store
 * before the source is attached; GLib asks for the callback (an indirect
 * callback, g_source_set_callback_indirect) right before each run, and
 * that request loads it with acquire. Whatever the caller wrote to the
 * record before the call therefore happens before the callback reads it,
 * in a form every tool that follows threads understands.
 *
 * Threading contract:
 * - Any thread may call these, for any context (NULL: the global default
 *   context), whether its loop runs on the same thread or another one.
 * - The callback runs on the thread that runs the context, as often as
 *   GLib would run it: a timeout whose callback returns G_SOURCE_CONTINUE
 *   fires again; G_SOURCE_REMOVE ends it.
 * - The destroy notify (may be NULL) is called exactly once: on the loop's
 *   thread after a callback that returned G_SOURCE_REMOVE, or on the thread
 *   that removes or destroys the source (g_source_remove(id) with the id
 *   returned here, g_source_destroy), once a run in progress has returned.
 *   It sees every write of the caller and of the callback's runs.
 * - The ordering covers the hand-over to the loop only. Data the record
 *   shares with threads other than the caller's and the loop's needs its
 *   own lock.
 * - GLib sees data as the source's user data, as with g_source_set_callback:
 *   g_source_remove_by_user_data(data) finds these sources. The one
 *   exception is the idle source tavro_handoff_invoke may make, whose user
 *   data is the helper's own record (it has no id to remove it by either). */
#pragma once

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* g_idle_add_full on context: the id of the source. */
guint tavro_handoff_idle(GMainContext *context, gint priority, GSourceFunc func, gpointer data,
                         GDestroyNotify notify);
/* g_timeout_add_full on context: first run after interval_ms, then every
 * interval_ms while the callback returns G_SOURCE_CONTINUE. */
guint tavro_handoff_timeout(GMainContext *context, gint priority, guint interval_ms, GSourceFunc func,
                            gpointer data, GDestroyNotify notify);
/* g_timeout_add_seconds_full on context (whole seconds, grouped with the
 * other second timers of the context). */
guint tavro_handoff_timeout_seconds(GMainContext *context, gint priority, guint interval_s, GSourceFunc func,
                                    gpointer data, GDestroyNotify notify);
/* g_main_context_invoke_full: runs func at once on the calling thread when
 * it owns context or can acquire it, else from an idle source on context. */
void tavro_handoff_invoke(GMainContext *context, gint priority, GSourceFunc func, gpointer data,
                          GDestroyNotify notify);
/* g_source_set_callback and g_source_attach for a source the caller made,
 * of any type: for one that calls its callback with other arguments (an
 * fd or socket watch, a bus watch) pass that callback cast with
 * G_SOURCE_FUNC, as to g_source_set_callback. The caller keeps its
 * reference to source. Returns the id of the source. */
guint tavro_handoff_attach(GSource *source, GMainContext *context, GSourceFunc func, gpointer data,
                           GDestroyNotify notify);

#ifdef __cplusplus
}
#endif
