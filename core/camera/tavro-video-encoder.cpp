/* Camera encoder: pipeline construction, start timer, frame hand-off,
 * asynchronous destroy and the virtual-camera pipes. */
#include "tavro-video-encoder.h"

#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "tavro-capture-control.h"
#include "tavro-mainloop.h"
#include "tavro-port-channel.h"
#include "tavro-session.h"
#include "tavro-session-camera.h"
#include "tavro-usb-controller-camera.h"
#include "tavro-uv-pipe.h"
#include "tavro-video-device.h"

namespace {

// Space-separated key=value items, because apply_options splits on spaces and cuts each item at
// its "=". The same string is also pasted into the descriptive pipeline text, so it has to stay
// readable in both roles.
const char kOpenh264Options[] =
    "multi-thread=8 slice-mode=5 gop-size=30 enable-frame-skip=false complexity=low rate-control=1 qp-min=21 "
    "qp-max=45";
const char kX264Options[] = "qp-min=15 qp-max=35 key-int-max=30";

std::mutex factory_lock;
std::string source_factory = "v4l2src"; /* factory_lock */
std::string pipe_dir = "/tmp";          /* factory_lock */
TavroEncoderPipelineHook pipeline_hook; /* factory_lock */
void *pipeline_hook_data;               /* factory_lock */

// Returns a copy, so the caller can go on using the name after factory_lock is released, even if
// the setter replaces the string meanwhile.
std::string current_source_factory()
{
    std::lock_guard<std::mutex> g(factory_lock);
    return source_factory;
}

std::once_flag gst_once;
bool gst_ok = false;

// The outcome is decided once per process and kept in gst_ok. A failed initialisation is therefore
// not retried, and later calls return false without logging again. An already initialised
// GStreamer counts as success.
bool init_gstreamer()
{
    std::call_once(gst_once, [] {
        GError *error = NULL;
        gst_ok = gst_is_initialized() || gst_init_check(NULL, NULL, &error);
        if (!gst_ok) {
            g_warning("[camera] Disabling GStreamer video support: %s", error ? error->message : "unknown");
            g_clear_error(&error);
        }
    });
    return gst_ok;
}

} // namespace

// One camera capture. The creator holds the first reference and the start timer a second one. The
// pipeline is built stopped; create_pipeline sets it playing from the timer, new_sample hands
// encoded frames to the port, and tavro_destroy_video_encoder stops it on another thread. The
// creator's reference is then dropped in call_async_cb, after the pipeline has reached the NULL
// state, because the GStreamer callbacks hold this pointer without a reference.
struct TavroVideoEncoder {
    std::atomic<int> refs{1};
    // Owned reference. tavro_destroy_video_encoder takes it out under life_lock and leaves NULL,
    // and create_pipeline reads it under the same lock.
    GstElement *pipeline = nullptr;
    GstElement *appsink = nullptr;
    // Stays NULL when the camera's own JPEG is passed through, so the buffer probe and the torch
    // mode apply only to pipelines that have an encoder element.
    GstElement *source = nullptr;
    GstElement *gstenc = nullptr;
    GstElement *videorate = nullptr;
    // Weak, so that the encoder does not keep its port alive. Code that needs the port goes
    // through encoder_channel and must cope with NULL.
    GWeakRef channel;
    /* The session's, held: a last reference dropped after the session's end
     * finds a loop that refuses the timer's removal, not freed memory. */
    TavroMainloop *loop = nullptr;
    int frames_sent = 0;           /* streaming thread */
    gint64 last_log_ms = 0;        /* streaming thread */
    int codec_type = 0;
    // Starts at 0: samples pulled before the port enables sending are released unsent.
    std::atomic<int> send_enabled{0};
    /* Held by the sample step while it hands a frame on; a destroy takes it
     * once after clearing send_enabled, so no hand-off (and no use of the
     * port's capture control) is in flight when it returns. */
    std::mutex send_lock;
    // Id of the pending start timer, or 0 for none. Readers take it with an atomic exchange, so
    // only one of several callers removes the timer.
    std::atomic<int> create_timer{0};
    /* life_lock: destroyed and the start of the pipeline, so that a
     * destroy never races the timer's start. */
    std::mutex life_lock;
    bool destroyed = false;
    std::mutex hook_lock;
    TavroEncoderBufferHook hook = nullptr; /* hook_lock */
    void *hook_data = nullptr;             /* hook_lock */
    int vid = 0, pid = 0;
    std::string text;
};

// fetch_sub returns the count before the decrement, so the caller that sees 1 dropped the last
// reference and does the freeing. With the timer still holding its reference the count goes from 2
// to 1 and nothing is freed.
static void encoder_unref(TavroVideoEncoder *e)
{
    if (e->refs.fetch_sub(1) != 1)
        return;
    g_weak_ref_clear(&e->channel);
    tavro_mainloop_release(e->loop);
    delete e;
}

// Returns a strong reference that the caller must drop with g_object_unref, or NULL once the port
// is gone or detached.
static TavroPortChannel *encoder_channel(TavroVideoEncoder *e)
{
    GObject *o = static_cast<GObject *>(g_weak_ref_get(&e->channel));
    return o ? TAVRO_PORT_CHANNEL(o) : NULL;
}

/* ---- virtual-camera pipes ------------------------------------------------ */

namespace {

// Ties a pipe name to its server and encoder. The encoder pointer carries no reference, so the
// entry must leave the table before the encoder is freed; tavro_destroy_video_encoder calls
// remove_pipe for that.
struct PipeEntry {
    std::string name;
    UvPipePackageServerInternel *server;
    TavroVideoEncoder *encoder;
};

std::mutex pipe_lock;
std::vector<PipeEntry> *pipe_table; /* pipe_lock */

void stop_server(UvPipePackageServerInternel *server)
{
    CustomServer_stop(server);
    CustomServer_destroy(server);
}

// Called by a pipe server with one package. It finds the encoder by pipe name and queues the bytes
// on that encoder's port as if the camera had produced them, tagged with the encoder's codec type.
void pipe_package(const char *name, const uint8_t *data, size_t length)
{
    // The port takes the length as an int, so anything above G_MAXINT is dropped here rather than
    // wrapping in the cast below.
    if (length == 0 || length > G_MAXINT)
        return;
    // Held through the port write, so remove_pipe cannot take out the entry, and the encoder
    // cannot go on to be freed, while it is in use here.
    std::lock_guard<std::mutex> g(pipe_lock);
    // The two branches of the conditional differ in value category, so the loop runs over a
    // temporary copy of the table; a table not yet created gives an empty one.
    for (const PipeEntry &e : pipe_table ? *pipe_table : std::vector<PipeEntry>{}) {
        if (e.name != name)
            continue;
        TavroPortChannel *port = encoder_channel(e.encoder);
        if (port == NULL)
            return;
        // The incoming bytes belong to the caller, so the port gets a heap copy of its own and
        // takes over freeing it. If the allocation fails, the package is dropped.
        auto *copy = static_cast<guint8 *>(malloc(length));
        if (copy != NULL) {
            memcpy(copy, data, length);
            tavro_port_write_video_and_free(port, copy, (int)length, e.encoder->codec_type);
        }
        g_object_unref(port);
        return;
    }
}

void remove_pipe(TavroVideoEncoder *encoder)
{
    g_info("[VCAM] 3.0 remove pipe server pipename:");
    UvPipePackageServerInternel *server = nullptr;
    {
        std::lock_guard<std::mutex> g(pipe_lock);
        if (pipe_table == nullptr)
            return;
        for (auto it = pipe_table->begin(); it != pipe_table->end(); ++it) {
            if (it->encoder == encoder) {
                g_info("[VCAM] 3.0 remove pipe server pipename: %s", it->name.c_str());
                server = it->server;
                pipe_table->erase(it);
                break;
            }
        }
    }
    // Stopped after pipe_lock is released, since a callback of this server may be waiting for that
    // lock in pipe_package. The entry is already out of the table, so such a callback then finds
    // no match.
    if (server)
        stop_server(server);
}

// Gives 0 when the encoder has no pipe. new_sample calls this with send_lock held, so the lock
// order is send_lock before pipe_lock; taking them the other way round elsewhere could deadlock.
int pipe_client_count(TavroVideoEncoder *encoder)
{
    UvPipePackageServerInternel *server = nullptr;
    {
        std::lock_guard<std::mutex> g(pipe_lock);
        if (pipe_table == nullptr)
            return 0;
        for (const PipeEntry &e : *pipe_table)
            if (e.encoder == encoder)
                server = e.server;
    }
    int count = 0;
    if (server)
        CustomServer_getClientCount(server, &count);
    return count;
}

} // namespace

// The product id comes first in the name although vid is the first parameter. With the default
// directory, vid 0x1234, pid 0x00AB and codec 2 give "/tmp/tavroCameraPipe&00AB&1234&2". The
// caller frees the result with g_free.
char *tavro_video_encoder_pipe_name(int vid, int pid, int codec_type)
{
    std::lock_guard<std::mutex> g(factory_lock);
    return g_strdup_printf("%s&%04X&%04X&%d", (pipe_dir + "/tavroCameraPipe").c_str(), pid, vid, codec_type);
}

void tavro_video_encoder_set_pipe_dir(const char *dir)
{
    std::lock_guard<std::mutex> g(factory_lock);
    pipe_dir = dir ? dir : "/tmp";
}

// Publishes a pipe for this encoder and replaces any earlier server of the same name, whichever
// encoder it belonged to. Names must stay unique in the table because pipe_package stops at the
// first match.
int initCameraPipeServer(TavroVideoEncoder *encoder, int vid, int pid)
{
    if (encoder == NULL)
        return -1;
    g_autofree char *name = tavro_video_encoder_pipe_name(vid, pid, encoder->codec_type);
    UvPipePackageServerInternel *old = nullptr;
    {
        std::lock_guard<std::mutex> g(pipe_lock);
        if (pipe_table == nullptr)
            pipe_table = new std::vector<PipeEntry>;
        for (auto it = pipe_table->begin(); it != pipe_table->end(); ++it) {
            if (it->name == name) {
                g_info("[VCAM] initCameraPipeServer NULL != info %04x:%04x", vid, pid);
                old = it->server;
                pipe_table->erase(it);
                break;
            }
        }
    }
    // The old server is stopped before the new one starts under the same name, and outside
    // pipe_lock because its callback takes that lock.
    if (old)
        stop_server(old);
    g_info("[VCAM] 1.0 create pipe server pipename: %s", name);
    UvPipePackageServerInternel *server = nullptr;
    CustomServer_start(&server, name, pipe_package);
    std::lock_guard<std::mutex> g(pipe_lock);
    pipe_table->push_back({name, server, encoder});
    return 0;
}

/* ---- pipeline -------------------------------------------------------------- */

void tavro_video_encoder_set_pipeline_hook(TavroEncoderPipelineHook hook, void *data)
{
    std::lock_guard<std::mutex> g(factory_lock);
    pipeline_hook = hook;
    pipeline_hook_data = data;
}

// Affects encoders created afterwards; a pipeline already built keeps its source. NULL restores
// "v4l2src".
void tavro_video_encoder_set_source_factory(const char *factory)
{
    std::lock_guard<std::mutex> g(factory_lock);
    source_factory = factory ? factory : "v4l2src";
}

// Reports a start result to the session's video device, using the ids read from the port. Without
// a port it logs and returns, and without a session it does nothing.
static void set_camera_capture_states(TavroVideoEncoder *e, int state)
{
    TavroPortChannel *port = encoder_channel(e);
    if (port == NULL) {
        g_warning("[camera] Failed to set camera statu, encoder is NULL");
        return;
    }
    int vid = 0, pid = 0;
    g_object_get(port, "port-vid", &vid, "port-pid", &pid, NULL);
    TavroSession *session = tavro_channel_get_session(TAVRO_CHANNEL(port));
    if (session)
        video_device_set_camera_state(tavro_session_get_video_device(session), vid, pid, state, NULL);
    g_object_unref(port);
}

/* The camera path of a "device=PATH" text. */
static const char *device_path(const char *device)
{
    return g_str_has_prefix(device, "device=") ? device + strlen("device=") : device;
}

static GstElement *make(const char *factory, const char *name)
{
    GstElement *e = gst_element_factory_make(factory, name);
    if (e == NULL)
        g_warning("[camera] GStreamer error: no element \"%s\"", factory);
    return e;
}

// gst_util_set_object_arg parses the text into the property's own type, which is how
// "complexity=low" can set an enum by name. Items without "=" and properties the element lacks are
// skipped, so an encoder missing an option can still be used.
static void apply_options(GstElement *e, const char *options)
{
    g_auto(GStrv) items = g_strsplit(options, " ", -1);
    for (guint i = 0; items[i]; i++) {
        char *eq = strchr(items[i], '=');
        if (eq == NULL)
            continue;
        *eq = '\0';
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(e), items[i]))
            gst_util_set_object_arg(G_OBJECT(e), items[i], eq + 1);
    }
}

// Returns NULL for text that does not parse as caps. build_pipeline stores that NULL in its chain
// and fails on it.
static GstElement *capsfilter(const char *text)
{
    GstCaps *caps = gst_caps_from_string(text);
    if (caps == NULL)
        return NULL;
    GstElement *f = gst_element_factory_make("capsfilter", NULL);
    if (f)
        g_object_set(f, "caps", caps, NULL);
    // The element took its own reference when the property was set, so this drops only the local
    // one.
    gst_caps_unref(caps);
    return f;
}

/* Capture caps come from our own main channel as "<type>, width=W,
 * height=H"; anything else (more structures, another media type) is
 * refused. */
static gboolean caps_acceptable(const char *format)
{
    GstCaps *caps = gst_caps_from_string(format);
    if (caps == NULL)
        return FALSE;
    // The count is checked first because the structure at index 0 exists only when there is one.
    // "video/x-raw,width=640;image/jpeg" holds two structures and is refused.
    gboolean ok = gst_caps_get_size(caps) == 1;
    if (ok) {
        const char *name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
        ok = g_strcmp0(name, "video/x-raw") == 0 || g_strcmp0(name, "image/jpeg") == 0;
    }
    gst_caps_unref(caps);
    return ok;
}

// Runs on each buffer leaving the source. A hook returning zero drops the buffer before the rest
// of the pipeline sees it. The hook is called with hook_lock held, so it must not call
// tavro_video_encoder_set_buffer_hook itself, as the mutex is not recursive.
static GstPadProbeReturn source_probe(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *e = static_cast<TavroVideoEncoder *>(data);
    std::lock_guard<std::mutex> g(e->hook_lock);
    if (e->hook == NULL)
        return GST_PAD_PROBE_OK;
    return e->hook(GST_PAD_PROBE_INFO_BUFFER(info), e->hook_data) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// Undoes what new_sample set up: the mapping is ended first, while the sample still keeps the
// buffer alive. It is also the release callback given to the port, so sent frame data stays mapped
// until that callback runs.
static void release_sample(gpointer, gpointer data)
{
    auto *map = static_cast<std::pair<GstSample *, GstMapInfo> *>(data);
    gst_buffer_unmap(gst_sample_get_buffer(map->first), &map->second);
    gst_sample_unref(map->first);
    delete map;
}

// Runs on the streaming thread for each finished frame. Either the port takes over the mapped
// sample or it is released here; in both cases the flow result is OK, so an unsent frame does not
// stop the pipeline.
static GstFlowReturn new_sample(GstAppSink *sink, gpointer data)
{
    auto *e = static_cast<TavroVideoEncoder *>(data);
    GstSample *sample = gst_app_sink_pull_sample(sink);
    gint64 now = g_get_monotonic_time() / 1000;
    // A zero count marks the start of a window and sets its time. Once more than 1000 ms have
    // passed, the count is logged and reset, and the current frame opens the next window.
    if (e->frames_sent != 0) {
        if (now - e->last_log_ms > 1000) {
            g_info("[camera]usb video send fps: %d", e->frames_sent);
            e->frames_sent = 0;
            e->last_log_ms = now;
        }
    } else {
        e->last_log_ms = now;
    }
    // An appsink returns no sample once it is stopped or has reached end of stream.
    if (sample == NULL)
        return GST_FLOW_OK;
    // Sample and mapping go on the heap together because the port may still need the bytes after
    // this function has returned.
    auto *map = new std::pair<GstSample *, GstMapInfo>(sample, GstMapInfo{});
    if (!gst_buffer_map(gst_sample_get_buffer(sample), &map->second, GST_MAP_READ)) {
        gst_sample_unref(sample);
        delete map;
        return GST_FLOW_OK;
    }
    TavroPortChannel *port = encoder_channel(e);
    // send_enabled is tested under the lock. A destroy clears the flag and then takes the lock, so
    // it either waits for this hand-off or the flag is already seen as 0 here.
    std::unique_lock<std::mutex> sending(e->send_lock);
    if (port != NULL && e->send_enabled.load()) {
        // While a client is connected to the virtual-camera pipe, that client supplies the video
        // through pipe_package, so the camera's own frame is discarded.
        if (pipe_client_count(e) > 0)
            release_sample(NULL, map);
        else
            tavro_port_write_video(port, map->second.data, (int)map->second.size, e->codec_type, release_sample,
                                   map);
    } else {
        release_sample(NULL, map);
        g_debug("[camera] channel is disable, don't send frame");
    }
    // Unlocked before the port reference is dropped: it may be the last one, and disposal work
    // should not run under a lock that a destroy also takes.
    sending.unlock();
    if (port)
        g_object_unref(port);
    e->frames_sent++;
    return GST_FLOW_OK;
}

// A sync handler runs on the thread that posted the message, so errors arrive without a main loop
// watching the bus. They cover failures after the state change to playing was accepted, which
// create_pipeline cannot see. The message is passed on to the bus unchanged.
static GstBusSyncReply handle_pipeline_message(GstBus *, GstMessage *message, gpointer data)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError *error = NULL;
        gchar *debug = NULL;
        gst_message_parse_error(message, &error, &debug);
        g_warning("[camera] GStreamer error from element %s: %s", GST_OBJECT_NAME(message->src),
                  error ? error->message : "");
        if (debug)
            g_info("[camera] debug details: %s", debug);
        g_clear_error(&error);
        g_free(debug);
        set_camera_capture_states(static_cast<TavroVideoEncoder *>(data), TAVRO_CAMERA_STATE_START_FAILED);
    }
    return GST_BUS_PASS;
}

/* The elements in order; names as the description gives them. */
static gboolean build_pipeline(TavroVideoEncoder *e, const char *device, const char *format, int rate, int quality,
                               const char *h264_factory, const char *h264_options)
{
    std::string src_factory = current_source_factory();
    const char *path = device_path(device);
    // A codec 3 camera that already delivers images needs no decoding or encoding, so the frames
    // go through as they are and there is no encoder element.
    gboolean passthrough = e->codec_type == 3 && strstr(format, "image") != NULL;
    std::vector<GstElement *> chain;
    GstElement *src = make(src_factory.c_str(), passthrough ? NULL : "source");
    if (src == NULL)
        return FALSE;
    // Source factories differ in their properties, and setting one that does not exist makes
    // GObject warn, so both properties are looked up first.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(src), "device"))
        g_object_set(src, "device", path, NULL);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(src), "is-live"))
        g_object_set(src, "is-live", TRUE, NULL);
    chain.push_back(src);
    chain.push_back(capsfilter(format));
    GstElement *rate_el = make("videorate", "tavrovideorate");
    chain.push_back(rate_el);
    if (rate_el) {
        // The element may then only drop frames, not duplicate them to fill a gap. Codec 2 gets no
        // limit here; tavro_encoder_set_max_fps can set one later.
        g_object_set(rate_el, "drop-only", TRUE, NULL);
        if (e->codec_type == 3)
            g_object_set(rate_el, "max-rate", rate, NULL);
    }
    GstElement *enc = NULL;
    if (passthrough) {
        chain.push_back(capsfilter("image/jpeg"));
    } else if (e->codec_type == 3) {
        chain.push_back(capsfilter("video/x-raw"));
        chain.push_back(make("videoconvert", NULL));
        enc = make("jpegenc", "encoder");
        if (enc) {
            gst_util_set_object_arg(G_OBJECT(enc), "idct-method", "1");
            g_object_set(enc, "quality", quality, NULL);
        }
        chain.push_back(enc);
    } else {
        chain.push_back(make("videoconvert", NULL));
        enc = make(h264_factory, "encoder");
        if (enc)
            apply_options(enc, h264_options);
        chain.push_back(enc);
        chain.push_back(capsfilter("video/x-h264,stream-format=byte-stream,profile=baseline"));
    }
    GstElement *sink = make("appsink", "sink");
    chain.push_back(sink);
    GstElement *pipeline = gst_pipeline_new(NULL);
    gboolean ok = TRUE;
    // The loop goes on after a missing element so that the others still enter the bin. The bin
    // takes their floating references, and dropping the pipeline on failure then frees them
    // together.
    for (GstElement *el : chain) {
        if (el == NULL) {
            ok = FALSE;
            continue;
        }
        gst_bin_add(GST_BIN(pipeline), el);
    }
    for (size_t i = 1; ok && i < chain.size(); i++)
        ok = gst_element_link(chain[i - 1], chain[i]);
    if (!ok) {
        g_warning("[camera] GStreamer error: %s", "could not build the camera pipeline");
        gst_object_unref(pipeline);
        return FALSE;
    }
    e->pipeline = pipeline;
    // Extra references keep these elements valid for the setters independently of the bin.
    // call_async_cb drops them.
    e->appsink = GST_ELEMENT(gst_object_ref(sink));
    e->source = passthrough ? NULL : GST_ELEMENT(gst_object_ref(src));
    e->gstenc = enc ? GST_ELEMENT(gst_object_ref(enc)) : NULL;
    e->videorate = GST_ELEMENT(gst_object_ref(rate_el));
    TavroEncoderPipelineHook hook;
    void *hook_data;
    {
        // The hook is copied out and called without factory_lock, so it may itself use the
        // functions that take that lock.
        std::lock_guard<std::mutex> g(factory_lock);
        hook = pipeline_hook;
        hook_data = pipeline_hook_data;
    }
    if (hook)
        hook(pipeline, hook_data);
    return TRUE;
}

// Timer callback: TRUE asks for another try at the next tick, FALSE ends the timer. It waits until
// the port has a session and its previous pipeline has stopped, then starts this one.
static gboolean create_pipeline(gpointer data)
{
    auto *e = static_cast<TavroVideoEncoder *>(data);
    std::unique_lock<std::mutex> life(e->life_lock);
    if (e->destroyed)
        return FALSE;
    TavroPortChannel *port = encoder_channel(e);
    if (port == NULL)
        return TRUE;
    if (tavro_channel_get_session(TAVRO_CHANNEL(port)) == NULL) {
        g_object_unref(port);
        return TRUE;
    }
    // The port's flag passes the camera from one encoder to the next. It is set to 0 below when a
    // pipeline starts and to 1 in call_async_cb when that pipeline is down, so two encoders of a
    // port do not open the device together.
    if (tavro_port_get_pipeline_stopped_val(port) == 0) {
        g_info("[camera] wait to start pipeline, camera not stopped");
        g_object_unref(port);
        return TRUE;
    }
    // Only an immediate failure is caught here. It leaves the flag at 1, so the next tick tries
    // again.
    if (gst_element_set_state(e->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        g_warning("[camera] GStreamer pipeline create failure!");
        set_camera_capture_states(e, TAVRO_CAMERA_STATE_START_FAILED);
        g_object_unref(port);
        return TRUE;
    }
    g_info("[camera] create pipeline on %p", (void *)e->pipeline);
    tavro_port_set_pipeline_stopped_val(port, 0);
    set_camera_capture_states(e, TAVRO_CAMERA_STATE_START_OK);
    g_object_unref(port);
    life.unlock();
    tavro_video_encoder_cancel_create_timer(e);
    return FALSE;
}

static void timer_release(gpointer data)
{
    encoder_unref(static_cast<TavroVideoEncoder *>(data));
}

// The named property must be an int, since GObject writes through the pointer with the property's
// own type. The value stays 0 if the property does not exist.
static int session_int(TavroSession *session, const char *name)
{
    int v = 0;
    g_object_get(session, name, &v, NULL);
    return v;
}

// Limits the rate to 12 from a width of 1280 upwards and to 15 below it.
static int cap_rate(int r, int width)
{
    return MIN(r, width >= 1280 ? 12 : 15);
}

/* Codec 3: frame rate from the session or the camera's configuration,
 * scaled by the port's width against the maximum width. */
static int mjpeg_rate(TavroSession *session, TavroPortChannel *port, int vid, int pid, int rate, int max_width)
{
    g_autoptr(TavroUsbDeviceController) ctrl = tavro_usb_device_controller_ref(session);
    if (ctrl == NULL)
        return rate;
    int F = tavro_usb_device_controller_get_camera_max_fps(ctrl, vid, pid);
    int W = tavro_usb_device_controller_get_camera_max_width(ctrl, vid, pid);
    int u = tavro_port_channel_get_width(port);
    int result = rate;
    // Either value being -1 means the configuration has no entry for this camera, so the session's
    // figures are used.
    if (F == -1 || W == -1) {
        if (u > 0) {
            result = cap_rate((int)((float)rate * (float)max_width * (float)max_width / (float)u / (float)u), u);
            g_info("[camera] current width %d, max width %d, convert %d to %d", u, max_width, rate, result);
        }
        g_info("[camera] get max fps from session. %04x:%04x max fps = %d", vid, pid, result);
    } else {
        if (u > 0) {
            // 64-bit arithmetic keeps F * W * W from overflowing an int. F = 30 and W = 1280 at
            // width 1920 give 13, which is cut to 12.
            result = cap_rate((int)((gint64)F * W * W / u / u), u);
            g_info("[camera] current width %d, max width %d, convert %d to %d", u, W, F, result);
        }
        g_info("[camera]get max fps from config. %04x:%04x max fps = %d", vid, pid, result);
    }
    // Integer division can reach 0, as with F = 5 and W = 640 at width 1920; the unscaled rate is
    // returned then. The same value is returned when the port's width is not known.
    return result < 1 ? rate : result;
}

// Returns an encoder whose pipeline is built but not yet playing, or NULL for missing arguments,
// no GStreamer, refused caps, an unsupported codec type or a failed build. With a session, the
// start is left to the timer.
TavroVideoEncoder *tavro_create_video_encoder(TavroPortChannel *channel, int codec_type, const char *device,
                                              const char *format, int vid, int pid)
{
    if (format == NULL || channel == NULL || device == NULL) {
        g_warning("[camera] failed to creat video encode device=%s, format=%s, channel=%p", device ? device : "(null)",
                  format ? format : "(null)", (void *)channel);
        return NULL;
    }
    if (!init_gstreamer())
        return NULL;
    if (!caps_acceptable(format)) {
        g_warning("[camera] refuse capture caps \"%s\"", format);
        return NULL;
    }
    TavroSession *session = tavro_channel_get_session(TAVRO_CHANNEL(channel));
    int rate = 3, quality = 80, max_width = 1920;
    std::string src_factory = current_source_factory();
    char *text = NULL;
    const char *h264_factory = NULL, *h264_options = NULL;
    if (codec_type == 3) {
        if (session) {
            // The floors win over low session values: a quality of 50 becomes 60 and an unset rate
            // of 0 becomes 3. The rate is then scaled by mjpeg_rate.
            rate = MAX(session_int(session, "usb-video-framerate"), 3);
            quality = MAX(session_int(session, "usb-video-quality"), 60);
            max_width = session_int(session, "usb-video-max-width");
            rate = mjpeg_rate(session, channel, vid, pid, rate, max_width);
        }
        g_info("[camera] capture mjpeg usb-video-framerate:%d, usb-video-quality:%d", rate, quality);
        if (strstr(format, "image"))
            text = g_strdup_printf("%s %s ! %s ! videorate name=tavrovideorate drop-only=true max-rate=%d ! "
                                   "image/jpeg ! appsink name=sink",
                                   src_factory.c_str(), device, format, rate);
        else
            text = g_strdup_printf("%s name=source %s ! %s ! videorate name=tavrovideorate drop-only=true "
                                   "max-rate=%d ! video/x-raw ! videoconvert ! %s idct-method=1 quality=%d "
                                   "name=encoder ! appsink name=sink",
                                   src_factory.c_str(), device, format, rate, "jpegenc", quality);
    } else if (codec_type == 2) {
        // openh264enc is preferred when it is installed. The lookup returns a reference, needed
        // only for this test. The options are chosen together with the factory because the two
        // encoders use different property names.
        GstElementFactory *f = gst_element_factory_find("openh264enc");
        h264_factory = f ? "openh264enc" : "x264enc";
        h264_options = f ? kOpenh264Options : kX264Options;
        if (f)
            gst_object_unref(f);
        text = g_strdup_printf("%s name=source %s ! %s ! videorate name=tavrovideorate drop-only=true ! "
                               "videoconvert ! %s name=encoder %s ! "
                               "video/x-h264,stream-format=byte-stream,profile=baseline ! appsink name=sink",
                               src_factory.c_str(), device, format, h264_factory, h264_options);
    } else {
        g_warning("[camera] Don't support the code type %d !", codec_type);
        return NULL;
    }
    g_info("[camera] GStreamer pipeline: %s", text);
    auto *e = new TavroVideoEncoder;
    g_weak_ref_init(&e->channel, channel);
    e->codec_type = codec_type;
    e->vid = vid;
    e->pid = pid;
    e->text = text;
    g_free(text);
    if (!build_pipeline(e, device, format, rate, quality, h264_factory, h264_options)) {
        // The pipeline was already released by build_pipeline, so dropping the only reference
        // completes the cleanup.
        encoder_unref(e);
        return NULL;
    }
    GstAppSinkCallbacks callbacks = {};
    callbacks.new_sample = new_sample;
    // The sink callback, the bus handler and the probe all get the encoder pointer without a
    // reference. They are installed before the timer is added, so the first frame and the first
    // error are not missed.
    gst_app_sink_set_callbacks(GST_APP_SINK(e->appsink), &callbacks, e, NULL);
    GstBus *bus = gst_element_get_bus(e->pipeline);
    gst_bus_set_sync_handler(bus, handle_pipeline_message, e, NULL);
    gst_object_unref(bus);
    if (e->source) {
        GstPad *pad = gst_element_get_static_pad(e->source, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, source_probe, e, NULL);
        gst_object_unref(pad);
    }
    if (session) {
        e->loop = tavro_session_get_mainloop(session);
        tavro_mainloop_hold(e->loop);
        g_info("[camera] add timer create pipeline");
        // Taken before the timer is added, since the callback may run on the loop's thread at
        // once. timer_release gives it back; if the timer could not be added, it is dropped here
        // instead.
        e->refs.fetch_add(1);
        int id = tavro_timeout_add(e->loop, 100, 100, create_pipeline, e, timer_release);
        if (id < 0)
            encoder_unref(e);
        else
            e->create_timer.store(id);
        int transfer = session_int(session, "usb-video-transfer");
        g_info("[VCAM] usb-video-transfer:%d", transfer);
        if (transfer == 1)
            initCameraPipeServer(e, vid, pid);
    }
    return e;
}

// Callable from create_pipeline, the port operations and the destroy. The exchange leaves 0
// behind, so a repeated call does nothing.
void tavro_video_encoder_cancel_create_timer(TavroVideoEncoder *e)
{
    if (e == NULL)
        return;
    int id = e->create_timer.exchange(0);
    if (id > 0 && e->loop) {
        g_info("[camera] cancel creat pipeline timer");
        tavro_timeout_remove(e->loop, id);
    }
}

static void free_pipeline_cb(GstElement *pipeline, gpointer)
{
    g_info("[camera] start free pipelien cb, set state to GST_STATE_NULL");
    gst_element_set_state(pipeline, GST_STATE_NULL);
    g_info("[camera] end free pipelien cb, set state to GST_STATE_NULL");
}

// Completion step of the asynchronous stop. It releases the remaining element references, reports
// the pipeline as stopped and drops the creator's reference last, because the lines before it
// still use the encoder.
static void call_async_cb(gpointer data)
{
    auto *e = static_cast<TavroVideoEncoder *>(data);
    if (e->source) {
        gst_element_set_state(e->source, GST_STATE_NULL);
        gst_clear_object(&e->source);
    }
    gst_clear_object(&e->gstenc);
    gst_clear_object(&e->videorate);
    gst_clear_object(&e->appsink);
    TavroPortChannel *port = encoder_channel(e);
    g_info("[camera] channel %p with device %04x:%04x stop pipeline end", (void *)port, e->vid, e->pid);
    if (port) {
        // Only now may create_pipeline of the port's next encoder start, since the camera device
        // has been let go.
        tavro_port_set_pipeline_stopped_val(port, 1);
        g_object_unref(port);
    }
    encoder_unref(e);
}

// Handles only the pipeline, despite the name; the encoder is released in call_async_cb. The state
// must be NULL before the last reference goes, as GStreamer does not allow disposing of an element
// that is still running.
static void free_pipeline_and_encoder(GstElement *pipeline, gpointer data)
{
    free_pipeline_cb(pipeline, data);
    gst_object_unref(pipeline);
}

// Consumes the creator's reference, so the pointer must not be used afterwards. Later steps rely
// on earlier ones: no start, then no sending, then no pipe entry, then no timer, and only then the
// stop.
void tavro_destroy_video_encoder(TavroVideoEncoder *e)
{
    if (e == NULL)
        return;
    g_info("[camera] tavro destory video encoder");
    GstElement *pipeline;
    {
        std::lock_guard<std::mutex> life(e->life_lock);
        // A timer callback that is already waiting for life_lock sees this and returns FALSE
        // instead of starting a pipeline that is being taken down.
        e->destroyed = true;
        pipeline = e->pipeline;
        e->pipeline = NULL;
    }
    e->send_enabled.store(0);
    {
        // Empty on purpose: getting the lock means that a hand-off begun before the flag was
        // cleared has finished.
        std::lock_guard<std::mutex> sending(e->send_lock);
    }
    remove_pipe(e);
    tavro_video_encoder_cancel_create_timer(e);
    if (pipeline == NULL) {
        encoder_unref(e);
        return;
    }
    /* The pipeline reference moves into the call; the completion frees the
     * encoder's other elements and lets the port start its next pipeline. */
    gst_element_call_async(pipeline, free_pipeline_and_encoder, e, call_async_cb);
    g_info("[camera] GStreamer pipeline destoryed!");
}

void tavro_video_encoder_enable_send_frame(TavroVideoEncoder *e)
{
    if (e)
        e->send_enabled.store(1);
}

// Unlike a destroy, this does not wait: a hand-off already past the flag test may still finish
// after the return.
void tavro_video_encoder_disable_send_frame(TavroVideoEncoder *e)
{
    if (e)
        e->send_enabled.store(0);
}

int encoder_send_frame_is_enable(TavroVideoEncoder *e)
{
    return e ? e->send_enabled.load() : 0;
}

// For a port that is going away. Afterwards encoder_channel gives NULL, so frames are released
// unsent, pipe packages are dropped and a pending start keeps waiting until it is cancelled.
void tavro_video_encoder_detach_channel(TavroVideoEncoder *e)
{
    if (e)
        g_weak_ref_set(&e->channel, NULL);
}

// Applies only to avfvideosrc, which has this property. With other sources, or with passed-through
// JPEG, the call does nothing.
void tavro_video_encoder_set_torch_mode(TavroVideoEncoder *e, int mode)
{
    if (e == NULL || e->source == NULL)
        return;
    GstElementFactory *f = gst_element_get_factory(e->source);
    if (f && g_strcmp0(GST_OBJECT_NAME(f), "avfvideosrc") == 0)
        g_object_set(e->source, "torch-mode", mode, NULL);
}

void tavro_encoder_set_max_bitrate(TavroVideoEncoder *e, int bytes_per_second)
{
    if (e == NULL || e->gstenc == NULL) {
        g_warning("%s: assertion '%s' failed", "tavro_encoder_set_max_bitrate",
                  "encoder != NULL && encoder->gstenc != NULL");
        return;
    }
    // The argument is in bytes and is converted to bits, so 250000 becomes 2000000. The
    // multiplication is unsigned, so a large value wraps instead of being undefined.
    guint bits = (guint)bytes_per_second * 8u;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(e->gstenc), "max-bitrate"))
        g_object_set(e->gstenc, "max-bitrate", bits, NULL);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(e->gstenc), "bitrate"))
        g_object_set(e->gstenc, "bitrate", bits, NULL);
}

void tavro_encoder_set_max_fps(TavroVideoEncoder *e, int fps)
{
    if (e && e->videorate)
        g_object_set(e->videorate, "max-rate", fps, NULL);
}

// Waits for a hook call in progress, so once this returns the previous hook and its data are no
// longer used by the probe. A NULL hook lets buffers pass.
void tavro_video_encoder_set_buffer_hook(TavroVideoEncoder *e, TavroEncoderBufferHook hook, void *data)
{
    if (e == NULL)
        return;
    std::lock_guard<std::mutex> g(e->hook_lock);
    e->hook = hook;
    e->hook_data = data;
}

// The caller frees the copy with g_free.
char *tavro_video_encoder_get_pipeline_text(TavroVideoEncoder *e)
{
    return e ? g_strdup(e->text.c_str()) : NULL;
}

/* ---- port channel operations ------------------------------------------------ */

namespace {

gpointer op_encoder_new(TavroPortChannel *port, int codec_type, const char *device, const char *format, int vid,
                        int pid)
{
    return tavro_create_video_encoder(port, codec_type, device, format, vid, pid);
}

void op_destroy(gpointer e)
{
    tavro_destroy_video_encoder(static_cast<TavroVideoEncoder *>(e));
}

void op_enable(gpointer e, gboolean on)
{
    if (on)
        tavro_video_encoder_enable_send_frame(static_cast<TavroVideoEncoder *>(e));
    else
        tavro_video_encoder_disable_send_frame(static_cast<TavroVideoEncoder *>(e));
}

void op_torch(gpointer e, int mode)
{
    tavro_video_encoder_set_torch_mode(static_cast<TavroVideoEncoder *>(e), mode);
}

void op_detach(gpointer e)
{
    tavro_video_encoder_detach_channel(static_cast<TavroVideoEncoder *>(e));
}

void op_cancel(gpointer e)
{
    tavro_video_encoder_cancel_create_timer(static_cast<TavroVideoEncoder *>(e));
}

gpointer op_control_new(gpointer e, int codec, int w, int h, int level)
{
    return tavro_capture_control_new(e, codec, w, h, level);
}

void op_control_free(gpointer c)
{
    tavro_capture_control_free(static_cast<TavroCaptureControl *>(c));
}

void op_control_max(gpointer c, int max)
{
    tavro_capture_control_set_bitrate_max(static_cast<TavroCaptureControl *>(c), max);
}

gboolean op_control_update(gpointer c, int size, size_t pending, int delay)
{
    return tavro_capture_control_update(static_cast<TavroCaptureControl *>(c), size, pending, delay) != 0;
}

// Without a session the query is still made, with a NULL device, so the choice of level for that
// case is left to the video device code.
int op_level(TavroSession *session)
{
    return video_device_get_h264_bitrate_level(session ? tavro_session_get_video_device(session) : NULL);
}

void op_state(TavroSession *session, int vid, int pid, int state)
{
    if (session)
        video_device_set_camera_state(tavro_session_get_video_device(session), vid, pid, state, NULL);
}

// Filled by position, so the entries must keep the order of the members of TavroPortCameraOps. The
// port reaches the encoder and the capture control only through these functions, as untyped
// pointers that the wrappers cast back.
const TavroPortCameraOps port_ops = {op_encoder_new, op_destroy,     op_enable,      op_torch,
                                     op_detach,      op_cancel,      op_control_new, op_control_free,
                                     op_control_max, op_control_update, op_level,   op_state};

} // namespace

void tavro_camera_install_port_ops(void)
{
    /* Once for the process, before the first port exists: the ports read
     * the table without a lock. */
    static std::once_flag once;
    std::call_once(once, [] { tavro_port_channel_set_camera_ops(&port_ops); });
}
