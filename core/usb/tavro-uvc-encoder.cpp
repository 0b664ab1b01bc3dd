/*
 * Runs a GStreamer pipeline that turns YUY2 or MJPEG camera frames into H.264, between two queues
 * that belong to the caller. Start launches the encoder thread, which builds the pipeline,
 * launches the source thread and then sits in a main loop; frames go from the save queue through
 * appsrc, and the sink callback copies the results to the send queue. The running flag is the stop
 * signal, and the encoder's lock orders destroy against the publishing of the loop. The queues
 * must outlive the encoder, because its threads use them until destroy has joined them.
 */
#include "tavro-uvc-encoder.h"

#include <pthread.h>
#include <stdarg.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "tavro-handoff.h"
#include "tavro-usbredir-scsi.h"
#include "tavro-uvc-filter.h"

struct uvc_encoder {
    int format = 0;
    int width = 0, height = 0, framerate = 0;
    uint32_t frame_size = 0;
    // Borrowed from the caller; destroy does not free it.
    uvc_queues *queues = nullptr;
    std::atomic<bool> running{false};
    std::atomic<bool> src_running{false};
    std::atomic<bool> enc_running{false};
    std::thread enc_thread;
    std::thread src_thread; /* started and joined by the encoder thread */
    /* lock: the loop (quit by destroy) and the encoder element (bitrate). */
    std::mutex lock;
    // Non-null only while the encoder thread may be inside the loop, so destroy can take a null
    // here to mean that there is nothing to quit.
    GMainLoop *loop = nullptr;
    GMainContext *ctx = nullptr;
    // Holds a reference of its own, taken once the pipeline is set up and released when the loop
    // ends.
    GstElement *h264 = nullptr;
    // Borrowed from the pipeline and written before the source thread starts, so that thread reads
    // it without the lock.
    GstElement *appsrc = nullptr; /* encoder and source threads */
};

static void log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

static void log(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    g_autofree char *text = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    // The finished text goes in as an argument, so a percent sign inside it is not read as a
    // format again.
    usbredir_stack_log(level, "%s", text);
}

uvc_encoder *uvc_encoder_create(int width, int height, int framerate, int format, uint32_t frame_size,
                                uvc_queues *queues)
{
    auto *e = new (std::nothrow) uvc_encoder;
    if (e == nullptr)
        return nullptr;
    e->width = width;
    e->height = height;
    e->framerate = framerate;
    e->format = format;
    e->frame_size = frame_size;
    e->queues = queues;
    log(3, "[DEVICE] [USB]  uvc_encoder_create width:%d height:%d", width, height);
    return e;
}

// Reflects start and destroy, not the progress of the threads, which keep flags of their own. A
// null encoder counts as not running.
int uvc_encoder_is_running(const uvc_encoder *e)
{
    return e ? e->running.load() : 0;
}

bool uvc_encoder_threads_running(const uvc_encoder *e)
{
    return e && e->src_running.load() && e->enc_running.load();
}

static GstFlowReturn uvc_encoder_sink(GstAppSink *sink, gpointer data)
{
    auto *e = static_cast<uvc_encoder *>(data);
    // The sample is ours to release, so each path below that got one has to unref it.
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (sample == NULL) {
        log(1, "[DEVICE] [USB] [DEVICE] [ENCODER] pull sample error.");
        return GST_FLOW_ERROR;
    }
    GstMapInfo map;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_sample_unref(sample);
        // Returning OK skips this one buffer; an error value would stop the stream.
        return GST_FLOW_OK;
    }
    GstFlowReturn ret = GST_FLOW_OK;
    // A frame of exactly frame_size bytes still passes; a larger one is dropped whole, since a
    // truncated H.264 frame would be of no use to the receiver.
    if (map.size > e->frame_size) {
        log(2, "[DEVICE] [USB]  encoded frame of %d bytes over %d, dropped", (int)map.size, (int)e->frame_size);
    } else {
        auto frame = std::make_unique<uvc_frame>();
        frame->buf.reset(new (std::nothrow) uint8_t[map.size ? map.size : 1]);
        if (frame->buf) {
            memcpy(frame->buf.get(), map.data, map.size);
            frame->len = (uint32_t)map.size;
            // The copy is made before the lock is taken, so the packet path, which locks
            // send_mutex as well, waits just for the append.
            std::lock_guard<std::mutex> g(e->queues->send_mutex);
            e->queues->send.push_back(std::move(frame));
            log(4, "[DEVICE] [USB]  uvc_encoder_sink push frame");
        }
    }
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
    return ret;
}

static void uvc_encoder_src_thread(uvc_encoder *e)
{
    pthread_setname_np(pthread_self(), "uvc_encoder_src");
    e->src_running.store(true);
    log(3, "[DEVICE] [USB] uvc_encoder_src_thread encoder:%p", static_cast<void *>(e));
    uvc_queues &q = *e->queues;
    while (e->running.load()) {
        std::unique_ptr<uvc_frame> frame;
        {
            std::unique_lock<std::mutex> g(q.save_mutex);
            // The predicate tests running too, so destroy can wake the thread while the queue is
            // empty. Frames still queued at that moment are left for the owner to clear.
            q.save_cond.wait(g, [&] { return !e->running.load() || !q.save.empty(); });
            if (!e->running.load())
                break;
            // Moving the frame out lets the lock go before the copy and the push, so the filter
            // can keep saving packets meanwhile.
            frame = std::move(q.save.front());
            q.save.pop_front();
        }
        GstBuffer *buffer = gst_buffer_new_memdup(frame->buf.get(), frame->len);
        // The push takes over the buffer even when it fails, so there is no unref here. A failed
        // push loses this frame and the loop carries on.
        if (gst_app_src_push_buffer(GST_APP_SRC(e->appsrc), buffer) != GST_FLOW_OK)
            log(1, "[DEVICE] [USB] [DEVICE] [ENCODER] push-buffer error");
        log(4, "[DEVICE] [USB]  uvc_encoder_src_thread push frame len:%lld", (long long)frame->len);
    }
    log(3, "[DEVICE] [USB] uvc_encoder_src_thread exit encoder: %p", static_cast<void *>(e));
    e->src_running.store(false);
}

// An error is logged and the loop keeps running until destroy quits it; end of stream quits it
// here. Returning TRUE keeps the watch attached for later messages.
static gboolean uvc_encoder_bus_watch(GstBus *, GstMessage *message, gpointer data)
{
    auto *loop = static_cast<GMainLoop *>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
        log(3, "[DEVICE] [USB] End of stream\n");
        g_main_loop_quit(loop);
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError *error = NULL;
        gst_message_parse_error(message, &error, NULL);
        log(1, "[DEVICE] [USB] %s\n", error ? error->message : "");
        g_clear_error(&error);
    }
    return TRUE;
}

static void set_h264_properties(GstElement *enc, bool log_default)
{
    if (log_default) {
        guint def = 0;
        g_object_get(enc, "bitrate", &def, NULL);
        log(3, "[DEVICE] [USB] default encoder bitrate: %d", (int)def);
    }
    // Values are text because gst_util_set_object_arg converts each to the type of its property,
    // which lets numbers, booleans and enums share one table.
    static const char *const args[][2] = {{"qp-min", "21"},   {"qp-max", "45"},        {"slice-mode", "5"},
                                          {"complexity", "0"}, {"rate-control", "1"},  {"multi-thread", "8"},
                                          {"gop-size", "30"},  {"enable-frame-skip", "false"},
                                          {"max-bitrate", "16000000"}, {"bitrate", "4000000"}};
    for (const auto &a : args)
        gst_util_set_object_arg(G_OBJECT(enc), a[0], a[1]);
}

static void uvc_encoder_thread(uvc_encoder *e)
{
    pthread_setname_np(pthread_self(), "uvc_encoder_enc");
    e->enc_running.store(true);
    const bool mjpeg = e->format == UVC_ENCODE_MJPEG_TO_H264;
    if (!gst_is_initialized())
        gst_init(NULL, NULL);
    // The order is both the link order and the index used below. MJPEG gives six elements with
    // jpegdec at 1 and openh264enc at 4; raw video gives five with openh264enc at 3.
    std::vector<const char *> names = {"appsrc"};
    if (mjpeg)
        names.push_back("jpegdec");
    for (const char *n : {"queue", "videoconvert", "openh264enc", "appsink"})
        names.push_back(n);
    GstElement *pipeline = gst_pipeline_new("pipeline");
    std::vector<GstElement *> el;
    bool made = true;
    for (const char *n : names) {
        GstElement *x = gst_element_factory_make(n, n);
        // The loop goes on after a failure and stores the null, so the positions stay right for
        // the log lines.
        made = made && x != NULL;
        el.push_back(x);
    }
    if (!made) {
        if (mjpeg)
            log(1, "[DEVICE] [USB] init failed appsrc:%p jpegdec:%p videoconvert:%p openh264enc:%p appsink:%p ",
                (void *)el[0], (void *)el[1], (void *)el[3], (void *)el[4], (void *)el[5]);
        else
            log(1, "[DEVICE] [USB]  Failed to link elements appsrc:%p videoparse: videoconvert:%p openh264enc:%p "
                   "appsink:%p ",
                (void *)el[0], (void *)el[2], (void *)el[3], (void *)el[4]);
        // New elements carry a floating reference and no bin owns them yet, so each is sunk first
        // and then released.
        for (GstElement *x : el)
            if (x)
                gst_object_unref(gst_object_ref_sink(x));
        gst_object_unref(pipeline);
        e->enc_running.store(false);
        return;
    }
    // The pipeline takes ownership of the elements here; from now on releasing the pipeline
    // releases them too.
    for (GstElement *x : el)
        gst_bin_add(GST_BIN(pipeline), x);
    bool linked = true;
    for (size_t i = 1; linked && i < el.size(); i++)
        linked = gst_element_link(el[i - 1], el[i]);
    if (!linked) {
        if (mjpeg)
            log(1, "[DEVICE] [USB]  Failed to link elements appsrc:%p jpegdec:%p queue:%p videoconvert:%p "
                   "openh264enc:%p appsink:%p ",
                (void *)el[0], (void *)el[1], (void *)el[2], (void *)el[3], (void *)el[4], (void *)el[5]);
        else
            log(1, "[DEVICE] [USB]  Failed to link elements appsrc:%p videoparse: videoconvert:%p openh264enc:%p "
                   "appsink:%p ",
                (void *)el[0], (void *)el[2], (void *)el[3], (void *)el[4]);
        gst_object_unref(pipeline);
        e->enc_running.store(false);
        return;
    }
    GstElement *appsrc = el[0];
    // The encoder is second from the end in both layouts: index 4 of six, or 3 of five.
    GstElement *h264 = el[el.size() - 2];
    GstElement *appsink = el.back();
    /* Frames carry no times of their own: the source stamps them. */
    g_object_set(appsrc, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "is-live", TRUE, NULL);
    // Raw frames carry no header, so their layout has to be stated in caps; for MJPEG, jpegdec
    // reads the size from the image.
    if (!mjpeg) {
        GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "YUY2", "width", G_TYPE_INT,
                                            e->width, "height", G_TYPE_INT, e->height, "framerate",
                                            GST_TYPE_FRACTION, 30, 1, NULL);
        g_object_set(appsrc, "caps", caps, NULL);
        gst_caps_unref(caps);
    }
    set_h264_properties(h264, mjpeg);
    GstAppSinkCallbacks callbacks = {};
    callbacks.new_sample = uvc_encoder_sink;
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, e, NULL);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    e->appsrc = appsrc;
    {
        std::lock_guard<std::mutex> g(e->lock);
        // Published after the defaults are applied, so a bitrate set by a caller cannot be
        // overwritten by the table.
        e->h264 = GST_ELEMENT(gst_object_ref(h264));
    }
    e->src_thread = std::thread(uvc_encoder_src_thread, e);

    // A private context keeps the bus handling on this thread, independent of the process's
    // default main loop.
    GMainContext *ctx = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(ctx, FALSE);
    GstBus *bus = gst_element_get_bus(pipeline);
    GSource *watch = gst_bus_create_watch(bus);
    tavro_handoff_attach(watch, ctx, (GSourceFunc)(void (*)(void))uvc_encoder_bus_watch, loop, NULL);
    const char *what = mjpeg ? "[DEVICE] [USB]  run decode mjpeg2h264 thread" : "[DEVICE] [USB]  run decode yuv2h264 thread";
    bool run;
    {
        // Destroy clears running under the same lock. Either it came first and run is false here,
        // or the loop is published first and destroy finds it to quit; no order leaves this thread
        // waiting forever.
        std::lock_guard<std::mutex> g(e->lock);
        run = e->running.load(); /* a destroy before this point finds no loop */
        if (run) {
            e->loop = loop;
            e->ctx = ctx;
        }
    }
    log(3, "%s", what);
    if (run)
        g_main_loop_run(loop);
    log(3, "%s exit", what);
    {
        // After this, destroy no longer finds a loop and the bitrate calls see no element.
        std::lock_guard<std::mutex> g(e->lock);
        e->loop = nullptr;
        e->ctx = nullptr;
        gst_clear_object(&e->h264);
    }
    /* The source thread ends once running is cleared (by destroy). */
    if (e->src_thread.joinable())
        e->src_thread.join();
    // The watch holds the loop as a plain pointer, so it is destroyed before the loop is released.
    g_source_destroy(watch);
    g_source_unref(watch);
    gst_object_unref(bus);
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
    // GStreamer requires the NULL state before the last unref; it also stops the streaming
    // threads, so the sink callback cannot run on an encoder that destroy then deletes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    e->enc_running.store(false);
}

void uvc_encoder_start_encoder(uvc_encoder *e)
{
    if (e == nullptr) {
        log(1, "[DEVICE] [USB]  error encoder==NULL");
        return;
    }
    log(3, "[DEVICE] [USB]  uvc_encoder_start_encoder:%p running:%d", static_cast<void *>(e), (int)e->running.load());
    if (e->running.load())
        return;
    if (e->format != UVC_ENCODE_YUV_TO_H264 && e->format != UVC_ENCODE_MJPEG_TO_H264) {
        log(1, "[DEVICE] [USB]  not found type:%d", e->format);
        return;
    }
    // Set before the thread exists, because both threads read it and would leave at once if they
    // saw false.
    e->running.store(true);
    e->enc_thread = std::thread(uvc_encoder_thread, e);
}

void uvc_encoder_destroy(uvc_encoder *e)
{
    if (e == nullptr)
        return;
    log(3, "[DEVICE] [USB]  uvc_encoder_destroy encoder:%p", static_cast<void *>(e));
    {
        std::lock_guard<std::mutex> g(e->lock);
        e->running.store(false);
        // The queued callback gets its own loop reference, since the encoder thread drops its own
        // on the way out.
        if (e->loop) {
            /* Quit from inside the loop: a quit before the loop has
             * started running would be lost. */
            tavro_handoff_idle(
                e->ctx, G_PRIORITY_DEFAULT_IDLE,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop *>(loop));
                    return G_SOURCE_REMOVE;
                },
                g_main_loop_ref(e->loop), (GDestroyNotify)g_main_loop_unref);
        }
    }
    {
        // The source thread tests running under this mutex, so taking it means the thread is
        // either before its test or already waiting, and the wakeup cannot fall in between.
        std::lock_guard<std::mutex> g(e->queues->save_mutex);
        e->queues->save_cond.notify_all();
    }
    log(3, "[DEVICE] [USB]  wait encoder exit encoder:%p", static_cast<void *>(e));
    // Not joinable when start was not called or refused the format.
    if (e->enc_thread.joinable())
        e->enc_thread.join();
    log(3, "[DEVICE] [USB]  encoder exited encoder:%p", static_cast<void *>(e));
    delete e;
}

int uvc_encoder_get_bitrate(uvc_encoder *e)
{
    if (e == nullptr)
        return 0;
    std::lock_guard<std::mutex> g(e->lock);
    guint bitrate = 0;
    if (e->h264)
        g_object_get(e->h264, "bitrate", &bitrate, NULL);
    return (int)bitrate;
}

void uvc_encoder_set_bitrate(uvc_encoder *e, int bitrate)
{
    if (e == nullptr)
        return;
    std::lock_guard<std::mutex> g(e->lock);
    // Without an element the value is dropped, not remembered for later.
    if (e->h264)
        g_object_set(e->h264, "bitrate", (guint)bitrate, NULL);
}
