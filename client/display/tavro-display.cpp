/*
 * Tracks the display channels of a session, turns their signals into front-end events and serves
 * requests for pictures, frames and monitor layout. A new channel is sorted by type; a display
 * channel goes into the slot with its channel id, and its signals then update that slot and notify
 * the front end. Requests go from the context to its display and on to the slot, and use the
 * channel while they hold the slot's lock. That lock is not recursive, so it must be released
 * before a helper that takes it is called.
 */
#include "tavro-display.h"

#include <string.h>

#include <mutex>
#include <new>

#include "tavro-audio-glue.h"
#include "tavro-channel.h"
#include "tavro-context.h"
#include "tavro-cursor-glue.h"
#include "tavro-display-channel.h"
#include "tavro-events.h"
#include "tavro-feature-data.h"
#include "tavro-input-glue.h"
#include "tavro-context-hooks.h"
#include "tavro-main-channel.h"
#include "tavro-guest.h"
#include "tavro-session.h"

namespace tavro_display_slots {

// The connect state fired through the hook by whichever display path gets to init_first_image
// first.
constexpr int kStateFirstImage = 3;

/* One display channel's place. Every field is guarded by lock (a
 * std::mutex, which ThreadSanitizer sees). Constructed in the display's
 * init, destroyed in its finalize. */
struct Slot {
    TavroChannel *channel = nullptr; /* no reference */
    // The four surface values are written together under the lock and return to 0 when the primary
    // surface is destroyed, so 0 x 0 means that there is no surface.
    int format = 0;
    int width = 0;
    int height = 0;
    int stride = 0;
    std::mutex lock;
};

/* Size of a slot's primary surface, read under its lock. */
struct SlotSize {
    // Both values come from one locked read, so a width is never paired with the height of another
    // surface.
    int width;
    int height;
};

} // namespace tavro_display_slots
using namespace tavro_display_slots;

/* Field rules (see the contract in tavro-display.h): session, context and
 * monitor_id are set before the display is shared and only read after;
 * each slot is guarded by its lock; the playback, record and data channels
 * are weak references (GWeakRef, thread-safe; a closed channel reads as
 * NULL); the other fields are atomic and only ever read and written with
 * g_atomic_*. */
struct _TavroDisplay {
    GObject parent_instance;

    // Looked up in a channel's monitor list; the outcome only decides which debug lines are
    // logged.
    int monitor_id;
    // Taken in tavro_display_new and dropped in dispose, after the handlers on it are
    // disconnected.
    TavroSession *session; /* one reference */
    GWeakRef main_channel; /* thread-safe; a channel that has gone reads as NULL */
    Slot slots[TAVRO_DISPLAY_SLOTS];
    // Goes from 0 to 1 once and is not set back, so the first image is reported once in the life
    // of the display.
    gint first_image;   /* atomic */
    // A plain pointer without a reference; the event builders accept it as NULL.
    TavroContext *context;
    // Length of the monitor list of channel 0. From 2 upwards, invalidations of channel 0 are
    // reported for two displays.
    gint monitor_count; /* atomic */
    /* kept for the audio, data and tuning services */
    GWeakRef playback_channel;
    GWeakRef record_channel;
    GWeakRef data_channel;
};

G_DEFINE_TYPE(TavroDisplay, tavro_display, G_TYPE_OBJECT)

namespace {

// Gives -1 for an id outside the slot array, so callers need a single test before they index.
int channel_slot(TavroChannel *channel)
{
    int id = tavro_channel_get_channel_id(channel);
    return id >= 0 && id < TAVRO_DISPLAY_SLOTS ? id : -1;
}

SlotSize slot_size(Slot &slot)
{
    slot.lock.lock();
    SlotSize size = {slot.width, slot.height};
    slot.lock.unlock();
    return size;
}

/* The slot's channel, read under its lock; no reference. */
TavroChannel *slot_channel(Slot &slot)
{
    slot.lock.lock();
    TavroChannel *channel = slot.channel;
    slot.lock.unlock();
    return channel;
}

/* The main channel with a reference the caller drops, or NULL. */
TavroChannel *main_channel_of(TavroDisplay *d)
{
    return static_cast<TavroChannel *>(g_weak_ref_get(&d->main_channel));
}

/* The first of the display paths to get here reports the first image. */
void init_first_image(TavroDisplay *d, const char *log)
{
    // Compare and exchange lets exactly one thread pass, even when invalidate and stream signals
    // arrive together on different workers.
    if (!g_atomic_int_compare_and_exchange(&d->first_image, 0, 1))
        return;
    g_info("%s", log);
    if (d->context)
        tavro_hook_fire_connect_state(d->context, kStateFirstImage);
}

// Runs on "notify::monitors" and is also called directly when a primary surface is created, since
// the monitor list may have been set before the handler was connected.
void update_monitor_area_neo(TavroChannel *channel, GParamSpec *, gpointer data)
{
    auto *d = TAVRO_DISPLAY(data);
    int n = tavro_channel_get_channel_id(channel);
    g_info("update_monitor_area_neo id = %d", n);
    // Ignores a channel that is not the one in its slot, for example one that has been replaced
    // while its signal was under way.
    if (n < 0 || n >= TAVRO_DISPLAY_SLOTS || slot_channel(d->slots[n]) != channel)
        return;
    GArray *monitors = NULL;
    g_object_get(channel, "monitors", &monitors, NULL);
    gboolean found = FALSE;
    if (monitors)
        for (guint i = 0; i < monitors->len; i++)
            found = found || g_array_index(monitors, TavroDisplayMonitorConfig, i).id == static_cast<guint32>(d->monitor_id);
    // Only channel 0 decides the monitor count; the lists of other channels do not touch it.
    if (n == 0) {
        int count = monitors ? static_cast<int>(monitors->len) : 0;
        g_atomic_int_set(&d->monitor_count, count);
        // With several monitors on channel 0, display 1 has no channel of its own to announce it,
        // so it is enabled at the main channel here.
        if (count > 1) {
            if (g_autoptr(TavroChannel) main = main_channel_of(d))
                tavro_main_channel_update_display_enabled(main, 1, TRUE, TRUE);
            if (d->session) {
                auto *params = tavro_session_get_media_channel_params(d->session);
                // The unsigned suffix matters: g_object_set reads its values as varargs, without
                // any conversion to the type of the property.
                g_object_set(params, "display-mode", 3u, "image-fps", 20u, NULL);
            }
            tavro_display_channel_preferred_display_setting(channel);
            g_info("[tavro] update_monitor_area_neo d->monitor_count = %d", count);
            for (guint i = 0; i < monitors->len; i++) {
                const auto &m = g_array_index(monitors, TavroDisplayMonitorConfig, i);
                g_info("[tavro] update_monitor_area_neo id = %d, x = %d, y = %d, w = %d, h = %d", i, m.x, m.y,
                       m.width, m.height);
            }
        }
    }
    if (!found) {
        g_debug("update monitor: no monitor %d", d->monitor_id);
        if (tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_MONITORS_CONFIG))
            g_debug("waiting until MonitorsConfig is received");
    }
    // g_object_get handed over a reference to the array, which has to be dropped here.
    if (monitors)
        g_array_unref(monitors);
}

// Stores the new surface and then announces it. It is a signal handler, but attach also calls it
// for a surface that existed before the handlers were connected.
void primary_create_neo(TavroChannel *channel, gint format, gint width, gint height, gint stride, gint,
                        gpointer, gpointer data)
{
    auto *d = TAVRO_DISPLAY(data);
    int n = tavro_channel_get_channel_id(channel);
    g_info("[tavro] primary_create_neo id = %d, width = %d, height = %d", n, width, height);
    if (n >= 0 && n < TAVRO_DISPLAY_SLOTS) {
        Slot &slot = d->slots[n];
        slot.lock.lock();
        slot.format = format;
        slot.width = width;
        slot.height = height;
        slot.stride = stride;
        // Released before the events and the monitor update, because update_monitor_area_neo takes
        // the same lock through slot_channel and would block forever.
        slot.lock.unlock();
        tavro_notify_display_change(d->context, width, height, n);
        tavro_notify_display_state(d->context, 1, n);
        update_monitor_area_neo(channel, NULL, d);
    }
    if (d->context && d->context->feature_data)
        d->context->feature_data->resolution_switch++;
}

void primary_destroy_neo(TavroChannel *channel, gpointer data)
{
    auto *d = TAVRO_DISPLAY(data);
    int n = channel_slot(channel);
    if (n >= 0) {
        Slot &slot = d->slots[n];
        slot.lock.lock();
        // Clears the surface but keeps the channel: the channel stays attached and may create
        // another primary surface.
        slot.format = slot.width = slot.height = slot.stride = 0;
        slot.lock.unlock();
    }
    g_info("[tavro] primary_destroy_neo id = %d", tavro_channel_get_channel_id(channel));
}

// Common path of the channel's invalidate signal and of the front end's invalidate and flush
// requests. The changed area is always sent as zeros, so the event says that a picture is due but
// not which part changed.
void invalidate_or_flush(TavroDisplay *d, int n, bool flush)
{
    // Both builders have the same signature, so the choice is made once here.
    auto notify = flush ? tavro_notify_image_change_flush : tavro_notify_image_change;
    if (n < 0) {
        g_info(flush ? "[tavro] flush invalidate tavro_display_id == -1" : "[tavro] invalidate tavro_display_id == -1");
        return;
    }
    // The usual case is one display for one channel, with the size of its slot. Only channel 0
    // with two or more monitors takes the other branch.
    if (n != 0 || g_atomic_int_get(&d->monitor_count) < 2) {
        SlotSize size = slot_size(d->slots[n]);
        notify(d->context, n, size.width, size.height, 0, 0, 0, 0, 0);
    } else {
        // Channel 0 then carries displays 0 and 1, so each gets its own event. The size of the
        // shared surface fits neither, and zeros are sent instead.
        notify(d->context, 0, 0, 0, 0, 0, 0, 0, 0);
        notify(d->context, 1, 0, 0, 0, 0, 0, 0, 0);
    }
    init_first_image(d, flush ? "[tavro] flush init_first_image call" : "[tavro] init_first_image call");
}

void display_invalidate_neo(TavroChannel *channel, gint, gint, gint, gint, gpointer data)
{
    invalidate_or_flush(TAVRO_DISPLAY(data), channel_slot(channel), false);
}

void update_stream_mode_neo(TavroChannel *channel, gboolean open, gpointer data)
{
    auto *d = TAVRO_DISPLAY(data);
    int n = tavro_channel_get_channel_id(channel);
    g_info("[tavro] update_stream_mode_neo channel-id:%d  open:%d", n, open);
    init_first_image(d, "[tavro] init_first_image call when update_stream_mode_neo");
    tavro_notify_stream_open_state(d->context, open, n);
}

void notify_display_stream_data_neo(TavroChannel *channel, gpointer data)
{
    auto *d = TAVRO_DISPLAY(data);
    int n = channel_slot(channel);
    if (n >= 0) {
        SlotSize size = slot_size(d->slots[n]);
        // Reported as type 1, which marks a decoded stream picture. With two or more monitors no
        // event is sent and only a log line is written.
        if (g_atomic_int_get(&d->monitor_count) < 2)
            tavro_notify_image_change(d->context, n, size.width, size.height, 0, 0, 0, 0, 1);
        else
            g_info("[tavro] linux notify_display_stream_data_neo d->monitor_count > 1");
    }
    init_first_image(d, "[tavro] init_first_image call");
}

void broadcast_decode_notify_neo(TavroSession *, gpointer data)
{
    auto *d = TAVRO_DISPLAY(data);
    if (!d->context)
        return;
    g_info("[tavro] [debug] broadcast_decode_notify_neo data");
    // A broadcast comes from the session and not from a display channel, so it is shown with the
    // size of slot 0.
    SlotSize size = slot_size(d->slots[0]);
    tavro_notify_image_change(d->context, 0, size.width, size.height, 0, 0, 0, 0, 1);
}

void broadcast_state_notify_neo(TavroSession *, gboolean state, gpointer data)
{
    auto *d = TAVRO_DISPLAY(data);
    if (!d->context)
        return;
    g_info("[tavro] broadcast_state_notify_neo state = %d", state);
    tavro_notify_stream_open_state(d->context, state, 0);
}

void display_stuck(TavroChannel *, gpointer report, gpointer data)
{
    auto *context = static_cast<TavroContext *>(data);
    // The report is read as an array of seven ints, the layout that tavro_notify_display_stuck
    // expects.
    if (report)
        tavro_notify_display_stuck(context, static_cast<const int *>(report));
}

/* Connects when the channel type has the signal. */
void connect_if_declared(TavroChannel *channel, const char *name, GCallback callback, gpointer data)
{
    // The lookup comes first because GLib logs a warning when a signal is connected that the type
    // does not have. The data must be a GObject: the connection ends by itself when that object is
    // finalized.
    if (g_signal_lookup(name, G_OBJECT_TYPE(channel)) != 0)
        g_signal_connect_object(channel, name, callback, data, G_CONNECT_DEFAULT);
}

// Entry check of the functions that take a context: a NULL or invalid context, or one without a
// display, gives NULL.
TavroDisplay *display_of(TavroContext *context)
{
    if (context == NULL || !tavro_context_valid(context))
        return NULL;
    return tavro_context_get_display(context);
}

} // namespace

static void tavro_display_init(TavroDisplay *d)
{
    g_debug("%s: setting global_display to %p, private to %p", G_STRFUNC, d, d);
    // GObject only zeroes the instance memory and runs no C++ constructors, so each slot with its
    // mutex is constructed in place.
    for (Slot &slot : d->slots)
        new (&slot) Slot();
    g_weak_ref_init(&d->main_channel, NULL);
    g_weak_ref_init(&d->playback_channel, NULL);
    g_weak_ref_init(&d->record_channel, NULL);
    g_weak_ref_init(&d->data_channel, NULL);
}

// GObject may run dispose more than once. Each pointer is therefore cleared after its release, and
// a second run finds nothing left to do.
static void tavro_display_dispose(GObject *object)
{
    auto *d = TAVRO_DISPLAY(object);
    g_info("tavro display dispose");
    g_weak_ref_set(&d->main_channel, NULL);
    for (Slot &slot : d->slots) {
        slot.lock.lock();
        // The channel's handlers hold this display as a plain pointer, so they must be gone before
        // the display is.
        if (slot.channel)
            g_signal_handlers_disconnect_by_data(slot.channel, d);
        slot.channel = NULL;
        slot.lock.unlock();
    }
    if (d->session) {
        // Disconnecting comes before the reference is dropped, as the session may be finalized
        // with it.
        g_signal_handlers_disconnect_by_data(d->session, d);
        g_clear_object(&d->session);
    }
    G_OBJECT_CLASS(tavro_display_parent_class)->dispose(object);
}

static void tavro_display_finalize(GObject *object)
{
    auto *d = TAVRO_DISPLAY(object);
    g_info("Finalize tavro display");
    // The counterpart of the placement new in init. It waits until finalize because dispose still
    // locks the slots.
    for (Slot &slot : d->slots)
        slot.~Slot();
    g_weak_ref_clear(&d->main_channel);
    g_weak_ref_clear(&d->playback_channel);
    g_weak_ref_clear(&d->record_channel);
    g_weak_ref_clear(&d->data_channel);
    G_OBJECT_CLASS(tavro_display_parent_class)->finalize(object);
}

static void tavro_display_class_init(TavroDisplayClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = tavro_display_dispose;
    object_class->finalize = tavro_display_finalize;
}

// The session may be NULL; the display then gets no broadcast signals. The display is returned
// with one reference that belongs to the caller.
TavroDisplay *tavro_display_new(TavroSession *session)
{
    auto *d = TAVRO_DISPLAY(g_object_new(TAVRO_TYPE_DISPLAY, NULL));
    if (session) {
        d->session = TAVRO_SESSION(g_object_ref(session));
        // Connected without a reference to the display; dispose removes both handlers by their
        // data pointer.
        g_signal_connect(session, "broadcast-decode-notify", G_CALLBACK(broadcast_decode_notify_neo), d);
        g_signal_connect(session, "stream-mode-update", G_CALLBACK(broadcast_state_notify_neo), d);
    }
    return d;
}

void tavro_display_set_context(TavroDisplay *display, TavroContext *context)
{
    g_return_if_fail(TAVRO_IS_DISPLAY(display));
    // Takes no reference, so the context has to stay alive for as long as handlers of this display
    // can run.
    display->context = context;
}

TavroContext *tavro_display_get_context(TavroDisplay *display)
{
    g_return_val_if_fail(TAVRO_IS_DISPLAY(display), NULL);
    return display->context;
}

void tavro_display_set_main_channel(TavroDisplay *display, TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_DISPLAY(display));
    g_weak_ref_set(&display->main_channel, channel);
    // NULL only clears the weak reference; there is nobody to tell about the displays.
    if (channel == NULL)
        return;
    // Display channels may arrive before the main channel. Those already in a slot are enabled
    // now; later ones are enabled by attach. So the order of arrival does not matter.
    for (int n = 0; n < TAVRO_DISPLAY_SLOTS; n++)
        if (slot_channel(display->slots[n]))
            tavro_main_channel_update_display_enabled(channel, n, TRUE, TRUE);
}

// Returns a strong reference that the caller must drop, or NULL when the channel is gone.
TavroChannel *tavro_display_get_main_channel(TavroDisplay *display)
{
    g_return_val_if_fail(TAVRO_IS_DISPLAY(display), NULL);
    return main_channel_of(display);
}

// Puts a display channel into the slot of its id, connects its signals and catches up on what
// happened before. An id outside the slots is ignored without a message.
void tavro_display_attach_channel(TavroDisplay *d, TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_DISPLAY(d));
    g_return_if_fail(TAVRO_IS_DISPLAY_CHANNEL(channel));
    int n = channel_slot(channel);
    if (n < 0)
        return;
    // An occupied slot is emptied first. This also covers attaching the same channel twice: its
    // old handlers go, so no signal is handled double.
    if (TavroChannel *old = slot_channel(d->slots[n]))
        tavro_display_remove_channel(d, old);
    // The slot is filled before the handlers are connected, because update_monitor_area_neo
    // ignores a channel it does not find in its slot.
    d->slots[n].lock.lock();
    d->slots[n].channel = channel;
    d->slots[n].lock.unlock();
    const struct {
        const char *name;
        GCallback callback;
    } handlers[] = {
        {"display-primary-create", G_CALLBACK(primary_create_neo)},
        {"display-primary-destroy", G_CALLBACK(primary_destroy_neo)},
        {"display-invalidate", G_CALLBACK(display_invalidate_neo)},
        {"notify::monitors", G_CALLBACK(update_monitor_area_neo)},
        {"stream-mode", G_CALLBACK(update_stream_mode_neo)},
        {"display-stream-data", G_CALLBACK(notify_display_stream_data_neo)},
    };
    for (const auto &h : handlers)
        g_signal_connect(channel, h.name, h.callback, d);
    TavroDisplayPrimary primary;
    // A surface created before the connection has already sent its signal, so the handler is
    // called by hand with the present values.
    if (tavro_display_channel_get_primary(channel, 0, &primary)) {
        g_info("[tavro] TAVRO_DISPLAY_channel_get_primary call");
        primary_create_neo(channel, primary.format, primary.width, primary.height, primary.stride, primary.shmid,
                           primary.data, d);
    }
    // Only when the main channel is known already; otherwise tavro_display_set_main_channel
    // enables this display later.
    if (g_autoptr(TavroChannel) main = main_channel_of(d))
        tavro_main_channel_update_display_enabled(main, n, TRUE, TRUE);
    g_info("[tavro] channel_new add display channel id = %d", n);
}

void tavro_display_remove_channel(TavroDisplay *d, TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_DISPLAY(d));
    g_return_if_fail(channel != NULL);
    int n = channel_slot(channel);
    // A channel that was replaced earlier must not empty the slot of its successor, so only the
    // present holder is removed.
    if (n < 0 || slot_channel(d->slots[n]) != channel) {
        g_warning("[DISPLAY]display:%d disconnect but invalid", tavro_channel_get_channel_id(channel));
        return;
    }
    // Called directly to reset the surface values, so that the next channel in this slot does not
    // start with an old size.
    primary_destroy_neo(channel, d);
    g_signal_handlers_disconnect_by_data(channel, d);
    d->slots[n].lock.lock();
    d->slots[n].channel = NULL;
    d->slots[n].lock.unlock();
}

// Sorts a new channel by its type and connects it to the part that handles it. The context may
// have no display yet, so each case that needs one tests for it.
void tavro_display_channel_new(TavroContext *context, TavroChannel *channel)
{
    g_return_if_fail(context != NULL);
    g_return_if_fail(channel != NULL);
    TavroDisplay *d = tavro_context_get_display(context);
    switch (tavro_channel_get_channel_type(channel)) {
    case TAVRO_CHANNEL_TYPE_DISPLAY:
        // Connected with the context as data and before the test for a display, so stall reports
        // arrive without one.
        connect_if_declared(channel, "display-stuck", G_CALLBACK(display_stuck), context);
        if (d && TAVRO_IS_DISPLAY_CHANNEL(channel))
            tavro_display_attach_channel(d, channel);
        break;
    case TAVRO_CHANNEL_TYPE_CURSOR:
        g_info("cursor::: %s", "on_tavro_channel_new");
        // Looks up one signal to make sure that this type has the cursor signals before all four
        // are connected.
        if (d && g_signal_lookup("cursor-set", G_OBJECT_TYPE(channel)) != 0)
            tavro_cursor_glue_connect(context, channel);
        break;
    case TAVRO_CHANNEL_TYPE_INPUTS:
        /* The guest's lock keys follow the local ones from the start. */
        tavro_context_inputs_channel_new(context, channel);
        break;
    case TAVRO_CHANNEL_TYPE_PLAYBACK:
        // The display only remembers the channel weakly. The audio glue is connected in either
        // case.
        if (d)
            tavro_display_set_playback_channel(d, channel);
        tavro_audio_glue_connect(context, channel);
        break;
    case TAVRO_CHANNEL_TYPE_RECORD:
        if (d)
            tavro_display_set_record_channel(d, channel);
        tavro_audio_glue_connect(context, channel);
        break;
    case TAVRO_CHANNEL_TYPE_DATA:
        tavro_hook_data_channel_new(context, channel);
        break;
    default:
        break;
    }
}

void tavro_display_set_playback_channel(TavroDisplay *display, TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_DISPLAY(display));
    g_weak_ref_set(&display->playback_channel, channel);
}

void tavro_display_set_record_channel(TavroDisplay *display, TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_DISPLAY(display));
    g_weak_ref_set(&display->record_channel, channel);
}

void tavro_display_set_data_channel(TavroDisplay *display, TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_DISPLAY(display));
    g_weak_ref_set(&display->data_channel, channel);
}

TavroChannel *tavro_display_get_data_channel(TavroDisplay *display)
{
    g_return_val_if_fail(TAVRO_IS_DISPLAY(display), NULL);
    // Returns a strong reference for the caller to drop, or NULL when the channel has been
    // finalized.
    return static_cast<TavroChannel *>(g_weak_ref_get(&display->data_channel));
}

void tavro_display_get_guest_cursor(TavroDisplay *display, int *x, int *y)
{
    g_return_if_fail(TAVRO_IS_DISPLAY(display));
    // The answer when there is no context or no input state. Either output pointer may be NULL.
    int gx = -1, gy = -1;
    TavroInputState *s = display->context ? display->context->input : NULL;
    if (s) {
        s->lock.lock();
        gx = s->mouse_guest_x;
        gy = s->mouse_guest_y;
        s->lock.unlock();
    }
    if (x)
        *x = gx;
    if (y)
        *y = gy;
}

// Copies the current picture of a display into the caller's buffer. Returns 0 on success and 2 on
// any failure; on failure the output values are left as they were. On success all of them are
// written, so none may be NULL.
int tavro_display_image_get(TavroContext *context, int display_id, int *x, int *y, int *w, int *h, int *width,
                            int *height, void *destination, size_t capacity, int *type)
{
    TavroDisplay *d = display_of(context);
    if (d == NULL || display_id < 0 || display_id >= TAVRO_DISPLAY_SLOTS) {
        g_info("[DISPLAY] %s fail because context or display id invalid  ", G_STRFUNC);
        return 2;
    }
    Slot &slot = d->slots[display_id];
    // Held across the copy, so the channel cannot leave its slot in the middle of it and the size
    // read below belongs to the same moment.
    slot.lock.lock();
    if (slot.channel == NULL) {
        slot.lock.unlock();
        // This GLib call only logs the failed check and does not return, hence the explicit return
        // after it.
        g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "channel.channel != NULL");
        return 2;
    }
    gint32 rect[4] = {0, 0, 0, 0};
    int image_type = 0;
    int result = tavro_display_channel_handle_image_data(TAVRO_DISPLAY_CHANNEL(slot.channel),
                                                         static_cast<guint8 *>(destination), capacity, rect, 0,
                                                         &image_type);
    /* The size that goes with the picture: read before the lock goes. */
    int surface_width = slot.width, surface_height = slot.height;
    slot.lock.unlock();
    if (result != 0)
        return 2;
    // The rectangle holds two corners: {10, 20, 110, 70} gives a width of 100 and a height of 50.
    int rw = rect[2] - rect[0], rh = rect[3] - rect[1];
    *x = rect[0];
    *y = rect[1];
    *w = rw;
    *h = rh;
    *width = surface_width;
    *height = surface_height;
    *type = image_type;
    // Without WebGL the pixels get bytes 0 and 2 swapped and byte 3 set to 255. This works in the
    // caller's buffer, outside the lock.
    if (context->no_webgl && rw > 0 && rh > 0) {
        auto *p = static_cast<guint8 *>(destination);
        // The rows are taken as packed, rw x rh pixels of 4 bytes each. The factors are widened
        // first, so the product is not computed in int.
        for (size_t i = 0, n = static_cast<size_t>(rw) * static_cast<size_t>(rh); i < n; i++, p += 4) {
            guint8 t = p[0];
            p[0] = p[2];
            p[2] = t;
            p[3] = 255;
        }
    }
    return 0;
}

// Returns NULL for an invalid context or id, for an empty slot, or when the channel has no frame
// to give.
TavroDecodedFrame *tavro_display_stream_frame_get(TavroContext *context, int display_id)
{
    TavroDisplay *d = display_of(context);
    if (d == NULL || display_id < 0 || display_id >= TAVRO_DISPLAY_SLOTS)
        return NULL;
    /* The slot lock keeps the channel (and the statistics it records into)
     * alive: a closing channel leaves its slot before it is finalized. */
    Slot &slot = d->slots[display_id];
    slot.lock.lock();
    TavroDecodedFrame *frame =
        slot.channel ? tavro_display_channel_handle_stream_data(TAVRO_DISPLAY_CHANNEL(slot.channel)) : NULL;
    slot.lock.unlock();
    return frame;
}

// Returns a strong reference that the caller must drop, so the channel can be used after the lock
// is released.
TavroDisplayChannel *tavro_context_get_display_channel(TavroContext *context, int channel_id)
{
    TavroDisplay *d = display_of(context);
    if (d == NULL || channel_id < 0 || channel_id >= TAVRO_DISPLAY_SLOTS)
        return NULL;
    /* The slot lock keeps the channel alive while the reference is taken:
     * a closing channel leaves its slot before it is finalized. */
    Slot &slot = d->slots[channel_id];
    slot.lock.lock();
    TavroChannel *channel = slot.channel ? g_object_ref(slot.channel) : NULL;
    slot.lock.unlock();
    return channel ? TAVRO_DISPLAY_CHANNEL(channel) : NULL;
}

TavroPlaybackChannel *tavro_context_get_playback_channel(TavroContext *context)
{
    TavroDisplay *d = display_of(context);
    // The weak reference yields a strong one, so a result other than NULL must be dropped by the
    // caller.
    return d ? reinterpret_cast<TavroPlaybackChannel *>(g_weak_ref_get(&d->playback_channel)) : NULL;
}

TavroRecordChannel *tavro_context_get_record_channel(TavroContext *context)
{
    TavroDisplay *d = display_of(context);
    return d ? reinterpret_cast<TavroRecordChannel *>(g_weak_ref_get(&d->record_channel)) : NULL;
}

// Applies a monitor layout from the front end. Nothing is sent when the context is invalid, the
// list is missing or empty, or the main channel is gone.
void tavro_update_display(TavroContext *context, cJSON *arg)
{
    TavroDisplay *d = display_of(context);
    if (d == NULL)
        return;
    cJSON *items = arg ? cJSON_GetObjectItemCaseSensitive(arg, "items") : NULL;
    int count = cJSON_IsArray(items) ? cJSON_GetArraySize(items) : 0;
    g_autoptr(TavroChannel) main = count >= 1 ? main_channel_of(d) : NULL;
    if (main != NULL) {
        // Sent with FALSE before the loop, so that the listed displays are enabled again one by
        // one afterwards.
        tavro_main_channel_update_display_enabled(main, -1, FALSE, FALSE);
        // Displays are placed side by side from left to right: widths of 1920 and 1280 get x = 0
        // and x = 1920, all with y = 0.
        int x = 0;
        for (int i = 0; i < count; i++) {
            cJSON *item = cJSON_GetArrayItem(items, i);
            cJSON *jw = cJSON_GetObjectItemCaseSensitive(item, "width");
            cJSON *jh = cJSON_GetObjectItemCaseSensitive(item, "height");
            cJSON *jid = cJSON_GetObjectItemCaseSensitive(item, "display_id");
            // Without a numeric display_id the position in the list serves as the id.
            int id = cJSON_IsNumber(jid) ? jid->valueint : i;
            // An item without a numeric width and height is skipped and takes up no room in x.
            if (!cJSON_IsNumber(jw) || !cJSON_IsNumber(jh))
                continue;
            int width = jw->valueint, height = jh->valueint;
            tavro_main_channel_update_display_enabled(main, id, TRUE, FALSE);
            tavro_main_channel_update_display(main, id, x, 0, width, height, i == count - 1);
            g_info("[DISPLAY][MONITOR]update display id = %d, x = %d, width = %d, height = %d", id, x, width, height);
            x += width;
        }
    }
    g_info("tavro_update_display");
}

void tavro_add_display_device(TavroContext *context, int display_id)
{
    TavroDisplay *d = display_of(context);
    g_autoptr(TavroChannel) main = d ? main_channel_of(d) : NULL;
    if (main == NULL)
        return;
    // Tested before the cast below, where -1 would turn into 4294967295.
    if (display_id < 0 || display_id >= TAVRO_DISPLAY_SLOTS) {
        g_warning("tavro_add_display_device: display id %d out of range", display_id);
        return;
    }
    g_info("tavro_add_display_device");
    tavro_main_send_display_add(main, static_cast<guint32>(display_id));
}

void tavro_remove_display_device(TavroContext *context, int display_id)
{
    TavroDisplay *d = display_of(context);
    g_autoptr(TavroChannel) main = d ? main_channel_of(d) : NULL;
    if (main == NULL)
        return;
    if (display_id < 0 || display_id >= TAVRO_DISPLAY_SLOTS) {
        g_warning("tavro_remove_display_device: display id %d out of range", display_id);
        return;
    }
    g_info("tavro_remove_display_device");
    tavro_main_send_display_remove(main, static_cast<guint32>(display_id));
    // Set only after the request has gone out; the early returns leave it alone.
    context->layout_changed = 1;
}

// Pauses or resumes the display: sets the flag in the context, tells the guest agent with
// win-status 0 or 1, then switches each attached channel.
void tavro_display_set_paused(TavroContext *context, gboolean paused)
{
    TavroDisplay *d = display_of(context);
    if (d == NULL)
        return;
    g_atomic_int_set(&context->paused, paused ? 1 : 0);
    tavro_send_agent_msg_filter(context, paused ? "{\"type\":130,\"data\":{\"win-status\":0}}"
                                                : "{\"type\":130,\"data\":{\"win-status\":1}}");
    g_info("[DISPLAY][GPU] notify agent %s display.", paused ? "pause" : "resume");
    for (Slot &slot : d->slots) {
        // Keeps the channel in its slot during the call, so the pause and resume functions must
        // not take this lock themselves.
        slot.lock.lock();
        if (slot.channel != NULL) {
            if (paused)
                tavro_display_channel_pause_display(slot.channel);
            else
                tavro_display_channel_resume_display(slot.channel);
        }
        slot.lock.unlock();
    }
}

// Sends an event for each attached display without waiting for a signal from its channel, as if it
// had just been invalidated.
static void invalidate_all(TavroContext *context, bool flush)
{
    TavroDisplay *d = display_of(context);
    if (d == NULL)
        return;
    g_info(flush ? "[tavro] tavro_display_flush" : "[tavro] tavro_display_invalidate");
    for (int n = 0; n < TAVRO_DISPLAY_SLOTS; n++) {
        // Both helpers lock and release on their own, so the channel may leave between them; the
        // size is then simply 0 x 0.
        if (slot_channel(d->slots[n]) == NULL)
            continue;
        SlotSize size = slot_size(d->slots[n]);
        g_info(flush ? "[tavro] tavro_display_flush id = %d width = %d height = %d"
                     : "[tavro] tavro_display_invalidate id = %d width = %d height = %d",
               n, size.width, size.height);
        invalidate_or_flush(d, n, flush);
    }
}

void tavro_display_invalidate(TavroContext *context)
{
    invalidate_all(context, false);
}

// Differs from an invalidate in the added "isFlush" mark and the log texts.
void tavro_display_flush(TavroContext *context)
{
    invalidate_all(context, true);
}

void tavro_display_capture_video(TavroContext *, int) {}
