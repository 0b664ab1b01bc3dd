#include "tavro-handoff.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace {

/* The callback of a source, held through GLib's indirect callbacks: GLib
 * takes a reference around each run and asks for the function and data
 * just before it, on the thread that dispatches; the source's own
 * reference goes when the source is destroyed, on whichever thread does
 * that. */
struct Handoff {
    GSourceFunc func;
    gpointer data;
    GDestroyNotify notify;
    /* Acquire-release, so that the thread dropping the last reference sees
     * the writes of every run. */
    std::atomic<int> refs;
};

/* The posting thread's release and the loop thread's acquire. Not a field
 * of the record: its first access by the loop's thread would itself race
 * with the allocation. A few long-lived counters, picked by the record's
 * address, keep unrelated hand-overs mostly apart; each post adds to its
 * counter (an addition, unlike a plain store, keeps earlier posts'
 * releases for the loops that have not run them yet). */
constexpr size_t kPostSlots = 64;
std::atomic<unsigned> post_slots[kPostSlots];

std::atomic<unsigned> &post_slot(const void *record)
{
    return post_slots[(reinterpret_cast<uintptr_t>(record) >> 5) % kPostSlots];
}

/* Every entry from GLib starts here: after it, the record is the poster's
 * as it was when posted. */
Handoff *received(gpointer cb_data)
{
    (void)post_slot(cb_data).load(std::memory_order_acquire);
    return static_cast<Handoff *>(cb_data);
}

void handoff_ref(gpointer cb_data)
{
    received(cb_data)->refs.fetch_add(1, std::memory_order_acq_rel);
}

void handoff_unref(gpointer cb_data)
{
    Handoff *h = received(cb_data);
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (h->notify)
        h->notify(h->data);
    delete h;
}

/* Called by GLib right before the callback runs, on the loop's thread. */
void handoff_get(gpointer cb_data, GSource *, GSourceFunc *func, gpointer *data)
{
    Handoff *h = received(cb_data);
    *func = h->func;
    *data = h->data;
}

GSourceCallbackFuncs handoff_funcs = {handoff_ref, handoff_unref, handoff_get};

/* Built after the caller's record; published before the source is
 * attached. */
Handoff *handoff_new(GSourceFunc func, gpointer data, GDestroyNotify notify)
{
    auto *h = new Handoff{func, data, notify, 1};
    post_slot(h).fetch_add(1, std::memory_order_release);
    return h;
}

/* What GLib does around a callback, for the one g_main_context_invoke_full
 * runs (inline or from its own idle source). */
gboolean invoke_step(gpointer cb_data)
{
    GSourceFunc func;
    gpointer data;
    handoff_ref(cb_data);
    handoff_get(cb_data, NULL, &func, &data);
    gboolean again = func(data);
    handoff_unref(cb_data);
    return again;
}

/* Attaches a new source of ours and drops our reference to it. */
guint attach_new(GSource *source, GMainContext *context, gint priority, GSourceFunc func, gpointer data,
                 GDestroyNotify notify)
{
    g_source_set_priority(source, priority);
    guint id = tavro_handoff_attach(source, context, func, data, notify);
    g_source_unref(source);
    return id;
}

} // namespace

/* GLib attaches a source under its context's lock, which ThreadSanitizer
 * cannot see: two threads attaching to one context at once (a flood of
 * posts from a channel worker while the loop's thread arms its own timers)
 * are reported as racing on the context's arrays. This lock around the
 * attach shows the order GLib's lock gives them. */
std::mutex attach_lock;

/* The attach alone, in a frame of its own: the context's thread changes the
 * same arrays inside libglib (a dispatched source removed from the
 * context's table), under the same lock, where no lock of ours can reach;
 * scripts/tsan.supp names handoff_source_attach for that report. libglib
 * keeps no frame pointers, so a report's stack loses the frame that calls
 * into it: the call goes one frame deeper, and neither is a tail call. */
static __attribute__((noinline)) guint glib_source_attach(GSource *source, GMainContext *context)
{
    guint id = g_source_attach(source, context);
    asm volatile("" ::: "memory");
    return id;
}

static __attribute__((noinline)) guint handoff_source_attach(GSource *source, GMainContext *context)
{
    guint id = glib_source_attach(source, context);
    asm volatile("" ::: "memory");
    return id;
}

guint tavro_handoff_attach(GSource *source, GMainContext *context, GSourceFunc func, gpointer data,
                           GDestroyNotify notify)
{
    g_return_val_if_fail(source != NULL && func != NULL, 0);
    g_source_set_callback_indirect(source, handoff_new(func, data, notify), &handoff_funcs);
    std::lock_guard<std::mutex> guard(attach_lock);
    return handoff_source_attach(source, context);
}

guint tavro_handoff_idle(GMainContext *context, gint priority, GSourceFunc func, gpointer data,
                         GDestroyNotify notify)
{
    g_return_val_if_fail(func != NULL, 0);
    return attach_new(g_idle_source_new(), context, priority, func, data, notify);
}

guint tavro_handoff_timeout(GMainContext *context, gint priority, guint interval_ms, GSourceFunc func,
                            gpointer data, GDestroyNotify notify)
{
    g_return_val_if_fail(func != NULL, 0);
    return attach_new(g_timeout_source_new(interval_ms), context, priority, func, data, notify);
}

guint tavro_handoff_timeout_seconds(GMainContext *context, gint priority, guint interval_s, GSourceFunc func,
                                    gpointer data, GDestroyNotify notify)
{
    g_return_val_if_fail(func != NULL, 0);
    return attach_new(g_timeout_source_new_seconds(interval_s), context, priority, func, data, notify);
}

void tavro_handoff_invoke(GMainContext *context, gint priority, GSourceFunc func, gpointer data,
                          GDestroyNotify notify)
{
    g_return_if_fail(func != NULL);
    g_main_context_invoke_full(context, priority, invoke_step, handoff_new(func, data, notify), handoff_unref);
}
