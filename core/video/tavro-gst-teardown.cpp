/*
 * Releases GStreamer pipelines, either at once or on a worker thread, and records bus errors for a
 * decoder's producer thread. CallbackScope keeps a per-thread mark of the owner whose callback is
 * running, and tavro_gst_release_pipeline compares it with the owner it is given. On a match the
 * pipeline's objects and a reference on the owner travel in a Deferred to release_deferred;
 * otherwise release_now runs in place. The error path stops nothing itself: it sets
 * teardown_pending under the caller's lock, to be read with tavro_gst_teardown_pending.
 */
#include "tavro-gst-teardown.h"

#include <memory>
#include <vector>

namespace tavro::video {

namespace {

/* The decoder whose GStreamer callback runs on this thread, if any. */
thread_local const GObject *callback_owner = nullptr;

struct Deferred {
    GObject *owner;
    std::vector<GstObject *> objects;
};

void release_now(GstElement *pipeline, const std::vector<GstObject *> &objects)
{
    // The null state comes first because elements must be stopped before their last reference
    // goes; the pipeline's own reference is dropped last.
    if (pipeline)
        gst_element_set_state(pipeline, GST_STATE_NULL);
    for (GstObject *object : objects)
        gst_object_unref(object);
    if (pipeline)
        gst_object_unref(pipeline);
}

void release_deferred(GstElement *pipeline, gpointer data)
{
    std::unique_ptr<Deferred> deferred(static_cast<Deferred *>(data));
    release_now(pipeline, deferred->objects);
    // This may be the owner's last reference, so it goes only after the pipeline has stopped.
    g_object_unref(deferred->owner);
}

} // namespace

CallbackScope::CallbackScope(GObject *owner) : previous_(callback_owner)
{
    // Scopes nest: when a callback for B runs inside one for A, the destructor puts A back.
    callback_owner = owner;
}

CallbackScope::~CallbackScope()
{
    callback_owner = previous_;
}

bool CallbackScope::active_for(const GObject *owner)
{
    return callback_owner == owner;
}

} // namespace tavro::video

void tavro_gst_release_pipeline(GObject *owner, GstElement *pipeline, std::initializer_list<GstObject *> objects)
{
    std::vector<GstObject *> held;
    for (GstObject *object : objects)
        if (object)
            held.push_back(object);
    if (pipeline != nullptr && tavro::video::CallbackScope::active_for(owner)) {
        auto deferred = std::make_unique<tavro::video::Deferred>(
            tavro::video::Deferred{G_OBJECT(g_object_ref(owner)), std::move(held)});
        // release() hands the Deferred to release_deferred, which deletes it, so no destroy notify
        // is passed.
        gst_element_call_async(pipeline, tavro::video::release_deferred, deferred.release(), nullptr);
        return;
    }
    tavro::video::release_now(pipeline, held);
}

char *tavro_gst_log_bus_error(GstMessage *message, const char *tag, const char *debug_tag)
{
    GError *error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    const char *element = GST_OBJECT_NAME(GST_MESSAGE_SRC(message));
    g_warning("%s error from element %s: %s", tag, element, error ? error->message : "");
    if (debug)
        g_warning("%s debug information: %s", debug_tag, debug);
    g_clear_error(&error);
    g_free(debug);
    // The name belongs to the message's source, so a copy is returned that outlives the message.
    return g_strdup(element);
}

/* A sync handler that drops a message owns it: each message holds its
 * source element, and through the state changes of every teardown the
 * whole pipeline. */
GstBusSyncReply tavro_gst_record_bus_error(GstMessage *message, GMutex *lock, TavroGstFault *fault, const char *tag,
                                           const char *debug_tag)
{
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) {
        gst_message_unref(message);
        return GST_BUS_DROP;
    }
    char *element = tavro_gst_log_bus_error(message, tag, debug_tag);
    g_mutex_lock(lock);
    g_free(fault->failed_element);
    fault->failed_element = element;
    fault->error_count++;
    fault->teardown_pending = TRUE;
    g_mutex_unlock(lock);
    gst_message_unref(message);
    return GST_BUS_DROP;
}

gboolean tavro_gst_teardown_pending(GMutex *lock, const TavroGstFault *fault)
{
    g_mutex_lock(lock);
    gboolean pending = fault->teardown_pending;
    g_mutex_unlock(lock);
    return pending;
}
