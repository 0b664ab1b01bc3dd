/* Stopping the GStreamer pipelines of the video decoders, and their errors.
 *
 * A pipeline cannot be stopped from one of its own streaming threads; that
 * happens when the last reference of a decoder (or of the player relaying
 * its frames) goes inside a frame announcement made on such a thread. A
 * decoder marks each of its GStreamer callbacks with a CallbackScope; a
 * release asked for inside one is handed to a GStreamer worker thread, which
 * keeps the decoder alive until the pipeline has stopped.
 *
 * Threads: CallbackScope is per thread; tavro_gst_release_pipeline may be
 * called from any thread. */
#pragma once

#include <gst/gst.h>

#include <initializer_list>

namespace tavro::video {

/* Marks the running GStreamer callback of a decoder for as long as it lives. */
class CallbackScope {
public:
    explicit CallbackScope(GObject *owner);
    ~CallbackScope();
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;

    /* True inside a callback of this owner on the calling thread. */
    static bool active_for(const GObject *owner);

private:
    const GObject *previous_;
};

} // namespace tavro::video

/* Logs an error message of a pipeline's bus ("<tag> error from element
 * <name>: <text>" and "<debug_tag> debug information: <text>") and returns a
 * copy of the reporting element's name (g_free it). */
char *tavro_gst_log_bus_error(GstMessage *message, const char *tag, const char *debug_tag);

/* What a decoder's bus reports to its producer thread: the element that
 * failed last (g_free it with the decoder), how many errors came, and
 * whether the pipeline is to be torn down before its next use. Guarded by
 * the decoder's lock. */
struct TavroGstFault {
    char *failed_element;
    int error_count;
    gboolean teardown_pending;
};

/* The bus's sync handler body: an error message is logged as above and
 * recorded in fault under lock; every message is dropped (and released).
 * Any thread. */
GstBusSyncReply tavro_gst_record_bus_error(GstMessage *message, GMutex *lock, TavroGstFault *fault, const char *tag,
                                           const char *debug_tag);
/* Whether a teardown is pending, read under lock. */
gboolean tavro_gst_teardown_pending(GMutex *lock, const TavroGstFault *fault);

/* Sets the pipeline to the null state and drops one reference of each
 * object (null ones are skipped) and then of the pipeline. */
void tavro_gst_release_pipeline(GObject *owner, GstElement *pipeline, std::initializer_list<GstObject *> objects);
