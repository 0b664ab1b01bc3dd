/* The usbredir channel (tavro-usbredir-channel.h). */
#include "tavro-usbredir-channel.h"
#include "tavro-usb-controller-priv.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "tavro-channel-msg.h"
#include "tavro-log.h"
#include "tavro-mainloop.h"
#include "tavro-messages.h"
#include "tavro-protocol.h"
#include "tavro-session.h"
#include "tavro-usb-device-controller.h"
#include "tavro-usbredir-bitrate.h"
#include "tavro-usbredir-host.h"
#include "tavro-usbredir-scsi.h"
#include "tavro-usbredir-send-queue.h"

struct _TavroUsbredirChannel {
    TavroChannel parent;
};

namespace {

// Two locks split this state. chan_lock covers the host's lifetime, the backend, the device, the
// state and the read buffer; queue_lock covers the queue, speed_timer, disposed and open_thread.
// host_read takes queue_lock while usbredir_handle_msg holds chan_lock, so never take chan_lock
// while holding queue_lock.
struct Priv {
    GMutex chan_lock; /* the channel mutex */
    TavroUsbBackend *backend = nullptr;
    /* Written under chan_lock; atomic because the host's flush and log
     * callbacks read them from the USB event thread. */
    std::atomic<usbredirhost *> host{nullptr};
    // A reference. It is set as soon as a connect is accepted, so during an open it is non-null
    // while state is still 0; this is what marks the channel as busy.
    TavroUsbDevice *device = nullptr;
    // Points at open_worker's local error while a device is handed to the host, and is null
    // otherwise. host_log uses it to turn a logged error into the caller's error.
    std::atomic<GError **> error_slot{nullptr};
    // The unread rest of the message being handled, borrowed from that message. Non-null also
    // means that a read is in progress.
    const uint8_t *read_buf = nullptr;
    int read_len = 0;
    int state = 0; /* 0 disconnected, 1 connected */
    // A reference held while connected, so that event listening is stopped on the same controller
    // it was started on.
    TavroUsbDeviceController *controller = nullptr;

    std::mutex queue_lock;
    UsbredirSendQueue<TavroMsgOut *> *queue = nullptr;
    // -1 means no timer, 0 means that one is being started, and a positive number is its id.
    int speed_timer = -1;
    // Set once under queue_lock by dispose; from then on host_write frees its data instead of
    // queueing it.
    bool disposed = false;
    GThread *open_thread = nullptr;

    // The id of a timer started outside this class, or -1. Swapped atomically so that it is
    // removed only once.
    std::atomic<int> controller_timer{-1};
    std::atomic<int> vid{0}, pid{0}, bus{0}, addr{0};
    std::atomic<int> virt_bus{-1}, virt_port{-1};
    UsbredirBitrateController bitrate; /* the camera transcoder's target */
};

} // namespace

// GObject provides its private memory zeroed and runs no C++ constructors there, so only a pointer
// lives in it. The init function creates the Priv and finalize deletes it.
typedef struct {
    Priv *p;
} TavroUsbredirChannelPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(TavroUsbredirChannel, tavro_usbredir_channel, TAVRO_TYPE_CHANNEL)

static Priv *priv_of(TavroUsbredirChannel *self)
{
    return static_cast<TavroUsbredirChannelPrivate *>(tavro_usbredir_channel_get_instance_private(self))->p;
}

// For use at the top of public functions. Void functions leave the second argument empty, which
// makes the return a plain one.
#define CHECK_CHANNEL(channel, value)                                                                   \
    G_STMT_START                                                                                        \
    {                                                                                                   \
        if (!TAVRO_IS_USBREDIR_CHANNEL(channel)) {                                                      \
            g_warning("%s: assertion 'TAVRO_IS_USBREDIR_CHANNEL(channel)' failed", G_STRFUNC);          \
            return value;                                                                               \
        }                                                                                               \
    }                                                                                                   \
    G_STMT_END

/* ---- host callbacks ---------------------------------------------------- */

static void host_log(void *data, int level, const char *msg)
{
    Priv *p = priv_of(TAVRO_USBREDIR_CHANNEL(data));
    GError **slot = p->error_slot.load();
    // During an open, error messages are stored for the connect callback instead of being logged.
    // A later message replaces an earlier one, so the last error is what the caller sees, without
    // the library's prefix.
    if (slot != nullptr && level == 1) {
        const char *text = g_str_has_prefix(msg, "usbredirhost: ") ? msg + strlen("usbredirhost: ") : msg;
        g_clear_error(slot);
        g_set_error_literal(slot, TAVRO_CLIENT_ERROR, 0, text);
        return;
    }
    if (level == 1) {
        g_warning("[usb-redir]%s", msg);
    } else if (level == 2) {
        g_message("[usb-redir]%s", msg);
    } else {
        TAVRO_INFO("[usb-redir]%s", msg);
    }
}

// Runs inside usbredirhost_read_guest_data, so usbredir_handle_msg already holds chan_lock. The
// host may take a message in pieces: for 100 bytes, reads of 16 and 84 leave read_len at 0 and
// read_buf null, and the next call returns 0 for "no more data".
static int host_read(void *data, uint8_t *buf, int count)
{
    Priv *p = priv_of(TAVRO_USBREDIR_CHANNEL(data));
    int n = MIN(count, p->read_len);
    if (n <= 0) {
        return 0;
    }
    memcpy(buf, p->read_buf, n);
    p->read_buf += n;
    p->read_len -= n;
    if (p->read_len == 0) {
        p->read_buf = nullptr;
    }
    std::lock_guard<std::mutex> hold(p->queue_lock);
    p->queue->add_read(n);
    return n;
}

// The buffer was allocated by the usbredir library, so the library's own function frees it. The
// unused second parameter is there to fit the marshaller's callback type.
static void release_write_buffer(uint8_t *data, void *)
{
    usbredirparser_free_write_buffer(nullptr, data);
}

// Owns buf from the moment it is called, because host_flags always sets
// usbredirhost_fl_write_cb_owns_buffer. It returns the full count on both paths, so the host never
// keeps or resends the data.
static int host_write(void *data, uint8_t *buf, int count)
{
    TavroChannel *channel = TAVRO_CHANNEL(data);
    Priv *p = priv_of(TAVRO_USBREDIR_CHANNEL(data));
    std::lock_guard<std::mutex> hold(p->queue_lock);
    // A disposed channel has emptied its queue for the last time, so late data is freed here and
    // reported as written.
    if (p->disposed) {
        release_write_buffer(buf, nullptr);
        return count;
    }
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_TAVROVMC_DATA);
    // The message refers to the buffer without copying it; release_write_buffer frees it once the
    // marshaller is done with it.
    tavro_marshaller_add_ref_full(out->marshaller, buf, static_cast<size_t>(count), release_write_buffer, nullptr);
    p->queue->push(out, static_cast<size_t>(count));
    return count;
}

// The host is null here while usbredirhost_open_full is still running and after a close. Data
// produced before the channel is ready stays in the host until usbredir_channel_up writes it.
static void host_flush(void *data)
{
    TavroChannel *channel = TAVRO_CHANNEL(data);
    Priv *p = priv_of(TAVRO_USBREDIR_CHANNEL(data));
    usbredirhost *host = p->host.load();
    if (tavro_channel_is_ready(channel) && host != nullptr) {
        usbredirhost_write_guest_data(host);
    }
}

// These four functions give usbredirhost its locks. The mutex lives on the heap, so lock_free has
// to clear it before freeing the memory.
static void *lock_new()
{
    auto *m = g_new(GMutex, 1);
    g_mutex_init(m);
    return m;
}
static void lock_lock(void *m) { g_mutex_lock(static_cast<GMutex *>(m)); }
static void lock_unlock(void *m) { g_mutex_unlock(static_cast<GMutex *>(m)); }
static void lock_free(void *m)
{
    g_mutex_clear(static_cast<GMutex *>(m));
    g_free(m);
}

// Reports how many bytes still wait in the channel's transmit queue, which lets the library hold
// back isochronous data when the output falls behind.
static uint64_t buffered_output(void *data)
{
    return tavro_channel_get_xmit_queue_size(TAVRO_CHANNEL(data));
}

/* ---- host creation ------------------------------------------------------ */

/* SCSI rules of the session's "usb-scsi-compress" text; TRUE when the read
 * path is switched on. */
static gboolean scsi_rules_from(const char *text)
{
    std::vector<usbredirscsi_rule> rules;
    if (text == nullptr || *text == '\0') {
        return FALSE;
    }
    cJSON *root = cJSON_Parse(text);
    if (root == nullptr) {
        g_info("[DEVICE] [USB] cJSON_Parse failed.");
        return FALSE;
    }
    const cJSON *enable = cJSON_GetObjectItem(root, "enable");
    // Only the number 1 switches the rules on; a boolean true or the string "1" counts as not
    // enabled.
    if (!cJSON_IsNumber(enable) || enable->valueint != 1) {
        g_info("[DEVICE] [USB] key: enable not found.");
        cJSON_Delete(root);
        return FALSE;
    }
    const cJSON *item;
    // A missing "devices" entry makes the loop run zero times. The function then sets zero rules
    // and still returns TRUE.
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(root, "devices"))
    {
        const cJSON *type = cJSON_GetObjectItem(item, "type");
        const char *keys[] = {"vid", "pid", "bulkin_endpoint", "bulkout_endpoint"};
        unsigned long values[4];
        // The type is a JSON number, but the ids and endpoints are strings holding hex digits, so
        // "1a2b" becomes 0x1a2b (6699). One missing or wrongly typed field drops that entry only;
        // the remaining entries are still read.
        bool ok = cJSON_IsNumber(type);
        for (int i = 0; ok && i < 4; i++) {
            const cJSON *v = cJSON_GetObjectItem(item, keys[i]);
            ok = cJSON_IsString(v);
            values[i] = ok ? strtoul(v->valuestring, nullptr, 16) : 0;
        }
        if (!ok) {
            continue;
        }
        const cJSON *size = cJSON_GetObjectItem(item, "package_bulk_size");
        const cJSON *number = cJSON_GetObjectItem(item, "package_bulk_number");
        usbredirscsi_rule rule{};
        rule.type = static_cast<uint32_t>(type->valueint);
        rule.vid = static_cast<uint16_t>(values[0]);
        rule.pid = static_cast<uint16_t>(values[1]);
        rule.bulkin_endpoint = static_cast<uint16_t>(values[2]);
        rule.bulkout_endpoint = static_cast<uint16_t>(values[3]);
        // The two package fields are optional hex strings: "10" gives 16, and a missing or
        // non-string value gives 0.
        rule.package_bulk_size = cJSON_IsString(size) ? g_ascii_strtoll(size->valuestring, nullptr, 16) : 0;
        rule.package_bulk_number = cJSON_IsString(number) ? g_ascii_strtoll(number->valuestring, nullptr, 16) : 0;
        g_info("[DEVICE] [USB] scsi rule type %u %04x:%04x in 0x%02x out 0x%02x size %lld number %lld", rule.type,
               rule.vid, rule.pid, rule.bulkin_endpoint, rule.bulkout_endpoint, (long long)rule.package_bulk_size,
               (long long)rule.package_bulk_number);
        rules.push_back(rule);
    }
    cJSON_Delete(root);
    usbredirscsi_set_rules(rules.data(), static_cast<int>(rules.size()));
    return TRUE;
}

// The ownership flag is part of every result, also without a session, since host_write depends on
// it to free its buffers.
static int host_flags(TavroSession *session)
{
    if (session == nullptr) {
        return usbredirhost_fl_write_cb_owns_buffer;
    }
    gint iso = 0;
    g_autofree char *scsi = nullptr;
    g_object_get(session, "usb-iso-compress", &iso, "usb-scsi-compress", &scsi, NULL);
    int flags = usbredirhost_fl_write_cb_owns_buffer;
    // Any non-zero value turns camera encoding on. The same number is then tested against the
    // library's own flag bits, so each set bit adds its option on top.
    if (iso != 0) {
        flags |= usbredirhost_fl_camera_encode;
        static const struct {
            int bit;
            const char *name;
        } options[] = {
            {usbredirhost_fl_enable_camera_encode_mjpeg, "usbredirhost_fl_enable_camera_encode_mjpeg"},
            {usbredirhost_fl_disable_camera_encode_yuv, "usbredirhost_fl_disable_camera_encode_yuv"},
            {usbredirhost_fl_ignore_pts, "usbredirhost_fl_ignore_pts"},
            {usbredirhost_fl_debug_log, "usbredirhost_fl_debug_log"},
        };
        for (const auto &o : options) {
            if (iso & o.bit) {
                flags |= o.bit;
                g_info("[DEVICE] [USB] option %s", o.name);
            }
        }
    }
    if (scsi_rules_from(scsi)) {
        flags |= usbredirhost_fl_scsi;
    }
    return flags;
}

/* The host sent a whole converted camera frame: the bitrate strategy looks
 * at the transport's backlog. On the session loop, the thread that owns the
 * channel's connection: its backlog is read there. The worker may close
 * the host (channel reset) and stop the camera (the guest's stop, which
 * deletes the transcoder) meanwhile: the host is held by chan_lock, taken
 * only when free so that the loop never waits for a guest request, and the
 * transcoder is read under the camera filter's lock. A frame that finds the
 * worker busy skips its step; the next frame takes it. */
static void camera_bitrate_step(gpointer data)
{
    auto *self = TAVRO_USBREDIR_CHANNEL(data);
    Priv *p = priv_of(self);
    // This lock is also held by open_worker for the length of a device open, so waiting here could
    // stall the whole session loop.
    if (!g_mutex_trylock(&p->chan_lock)) {
        return;
    }
    usbredirhost *host = p->host.load();
    if (host == nullptr) {
        g_mutex_unlock(&p->chan_lock);
        g_warning("[usb-redir] error! can't get bitrate controller or host!");
        return;
    }
    const int backlog = tavro_channel_get_pending_data_count(TAVRO_CHANNEL(self));
    const int64_t now = g_get_monotonic_time();
    // The lambda captures the locals by reference, so it may run only during this call. It
    // receives the transcoder's present bitrate and returns the new target, or 0 to leave it
    // unchanged.
    usbredirhost_step_camera_bitrate(host, [&](int current) { return p->bitrate.frame_sent(backlog, now, current); });
    g_mutex_unlock(&p->chan_lock);
}

/* On the USB event thread, after each frame the transcoder handed out. */
static void host_camera_frame_sent(void *data, uint32_t, int)
{
    auto *self = TAVRO_USBREDIR_CHANNEL(data);
    TavroSession *session = tavro_channel_get_session(TAVRO_CHANNEL(self));
    TavroMainloop *loop = session ? tavro_session_get_mainloop(session) : nullptr;
    // Without a session loop there is no thread on which the backlog may be read, so the bitrate
    // stays as it is.
    if (loop == nullptr) {
        return;
    }
    // The job carries its own reference to the channel, so the channel cannot be finalized before
    // the step has run.
    tavro_mainloop_post_job(loop, camera_bitrate_step, g_object_ref(self), g_object_unref);
}

// The caller holds chan_lock and has made sure that the backend is set and the host is null. If
// the library cannot create a host, the host stays null and later connects fail with "Error libusb
// context not set".
static void open_host(TavroUsbredirChannel *self)
{
    Priv *p = priv_of(self);
    TavroSession *session = tavro_channel_get_session(TAVRO_CHANNEL(self));
    g_autoptr(TavroUsbDeviceController) controller = session ? tavro_usb_device_controller_ref(session) : nullptr;
    bool debug = tavro_log_debug_enabled() || (controller && tavro_usb_device_controller_get_usb_debug_log(controller));
    // Level 4 lets the library's debug messages through to host_log, while 2 stops at warnings.
    int verbose = debug ? 4 : 2;
    p->host = usbredirhost_open_full(p->backend->context(), nullptr, host_log, host_read, host_write, host_flush,
                                     lock_new, lock_lock, lock_unlock, lock_free, host_camera_frame_sent, self,
                                     "tavro-gtk 0.34", verbose, host_flags(session));
    if (p->host == nullptr) {
        g_warning("[usb-redir]Out of memory allocating usbredirhost");
        return;
    }
    usbredirhost_set_buffered_output_size_cb(p->host, buffered_output);
}

// Opens the host for a channel that has none yet; to replace an existing host use
// tavro_usbredir_channel_reset_usbredirhost. The backend pointer is stored as it is, so the
// backend must outlive every host opened from it.
void tavro_usbredir_channel_set_context(TavroUsbredirChannel *channel, TavroUsbBackend *backend)
{
    CHECK_CHANNEL(channel, );
    Priv *p = priv_of(channel);
    g_mutex_lock(&p->chan_lock);
    if (p->host != nullptr) {
        g_mutex_unlock(&p->chan_lock);
        g_warning("%s: assertion 'priv->host == NULL' failed", G_STRFUNC);
        return;
    }
    p->backend = backend;
    open_host(channel);
    g_mutex_unlock(&p->chan_lock);
}

// Closes the host and opens a new one on the same backend, all under chan_lock, so no other holder
// of the lock sees the gap. Without a backend the channel is left with no host.
void tavro_usbredir_channel_reset_usbredirhost(TavroUsbredirChannel *channel)
{
    CHECK_CHANNEL(channel, );
    Priv *p = priv_of(channel);
    g_mutex_lock(&p->chan_lock);
    if (p->host != nullptr) {
        usbredirhost_close(p->host);
        p->host = nullptr;
    }
    if (p->backend != nullptr) {
        open_host(channel);
    }
    g_mutex_unlock(&p->chan_lock);
}

/* ---- send queue and speed limit ----------------------------------------- */

static void send_queued(TavroMsgOut *out)
{
    // Read before sending, so that out is not touched once it has been handed over.
    TavroChannel *channel = out->channel;
    tavro_msg_out_send_with_priority(out, TAVRO_MSG_PRIORITY_NORMAL);
    tavro_channel_safe_flush(channel);
}

// Gives the queue its regular chance to release held data. Returning TRUE keeps the timer running
// until tavro_usbredir_set_speed_limit or dispose removes it.
static gboolean speed_tick(gpointer data)
{
    Priv *p = priv_of(TAVRO_USBREDIR_CHANNEL(data));
    std::lock_guard<std::mutex> hold(p->queue_lock);
    p->queue->tick();
    return TRUE;
}

// Zero or a negative limit ends limiting and removes the timer; a positive one starts the timer
// unless it is already running. The decision is made under queue_lock, but the timer calls come
// after it is released, because speed_tick needs the same lock.
void tavro_usbredir_set_speed_limit(TavroUsbredirChannel *channel, int limit)
{
    CHECK_CHANNEL(channel, );
    Priv *p = priv_of(channel);
    TavroSession *session = tavro_channel_get_session(TAVRO_CHANNEL(channel));
    TavroMainloop *loop = session ? tavro_session_get_mainloop(session) : nullptr;
    int stop = -1;
    bool start = false;
    {
        std::lock_guard<std::mutex> hold(p->queue_lock);
        p->queue->set_limit(limit);
        if (limit <= 0) {
            stop = p->speed_timer;
            p->speed_timer = -1;
        } else if (p->speed_timer < 0 && loop != nullptr) {
            start = true;
            // A second caller arriving now sees 0, which is not below 0, and so does not start
            // another timer.
            p->speed_timer = 0; /* reserved until the id is known */
        }
    }
    g_info("[usb-redir]%s speed limit %d", tavro_channel_get_name(TAVRO_CHANNEL(channel)), limit);
    // Skips both -1 (no timer) and 0 (reserved, no id yet).
    if (stop > 0 && loop != nullptr) {
        tavro_timeout_remove(loop, stop);
    }
    if (start) {
        // The timer gets its own channel reference, with g_object_unref to release it, so
        // speed_tick never works on a freed channel.
        int id = tavro_timeout_add(loop, 0, 50, speed_tick, g_object_ref(channel), g_object_unref);
        std::lock_guard<std::mutex> hold(p->queue_lock);
        p->speed_timer = id;
    }
}

/* ---- device open -------------------------------------------------------- */

/* The open runs on a thread of its own ("usb_open_worker", joined by the
 * next open or by dispose); its completion runs on the session's loop
 * thread (no GLib main context runs there), or at once without a loop. */
struct OpenJob {
    TavroUsbredirChannel *channel; /* a reference */
    TavroUsbDevice *device;
    TavroUsbredirConnectCb callback;
    gpointer data;
    // Owned by the job and freed after the callback has returned; a callback that wants to keep
    // the error must copy it.
    GError *error = nullptr;
};

// Drops the references taken in connect_device_async. The channel goes late because this may be
// its last reference.
static void open_job_free(gpointer data)
{
    auto *job = static_cast<OpenJob *>(data);
    tavro_usb_device_unref(job->device);
    g_clear_error(&job->error);
    g_object_unref(job->channel);
    delete job;
}

static void run_completion(gpointer data)
{
    auto *job = static_cast<OpenJob *>(data);
    if (job->callback != nullptr) {
        job->callback(job->channel, job->error, job->data);
    }
}

// Takes the job over: it may already be freed when this returns, so callers must not touch it
// afterwards. Without a loop the callback runs right here, on the caller's thread, so chan_lock
// must not be held.
static void complete_on_loop(OpenJob *job)
{
    TavroSession *session = tavro_channel_get_session(TAVRO_CHANNEL(job->channel));
    TavroMainloop *loop = session != nullptr ? tavro_session_get_mainloop(session) : nullptr;
    if (loop != nullptr) {
        tavro_mainloop_post_job(loop, run_completion, job, open_job_free);
    } else {
        run_completion(job);
        open_job_free(job);
    }
}

/* A device's connection status, under the controller's device lock when
 * there is a controller (its device list reads it there). */
static void set_device_status(TavroUsbDeviceController *controller, TavroUsbDevice *device, unsigned status)
{
    if (controller != nullptr) {
        controller_set_connection_status(controller, device, status, nullptr);
    } else {
        tavro_usb_device_set_connection_status(device, status, nullptr);
    }
}

// Holds chan_lock from the state check until the outcome is recorded, so messages, disconnects and
// resets wait for the open to end. On success the device reserved by connect_device_async stays in
// p->device and state becomes 1; on failure the reservation is released so that the channel can be
// used again.
static gpointer open_worker(gpointer data)
{
    auto *job = static_cast<OpenJob *>(data);
    TavroUsbredirChannel *self = job->channel;
    Priv *p = priv_of(self);
    TavroSession *session = tavro_channel_get_session(TAVRO_CHANNEL(self));
    TavroUsbDeviceController *controller = session ? tavro_usb_device_controller_peek(session) : nullptr;
    GError *error = nullptr;

    g_mutex_lock(&p->chan_lock);
    bool usable = controller != nullptr && p->state == 0 && p->host != nullptr;
    std::unique_ptr<UsbDeviceHandle> handle;
    if (usable) {
        int code = 0;
        handle = p->backend->open(job->device, &code);
        if (!handle) {
            error = g_error_new(TAVRO_CLIENT_ERROR, 0, "Could not open usb device: %s [%i]",
                                usb_util_error_text(code), code);
        }
    }
    if (usable && handle) {
        set_device_status(controller, job->device, 1);
        // While this is set, error messages that the host logs during usbredirhost_set_device land
        // in error with their full text, which says more than a status number.
        p->error_slot = &error;
        int status = usbredirhost_set_device(p->host, std::move(handle));
        p->error_slot = nullptr;
        // Only for a failure the host did not explain in its log.
        if (status != 0 && error == nullptr) {
            error = g_error_new(TAVRO_CLIENT_ERROR, 0, "Could not redirect usb device: status %d", status);
        }
        // A logged error counts as failure even when the status is 0.
        if (error == nullptr) {
            // The reference and the started event listening belong together; disconnect_locked
            // undoes both.
            p->controller = TAVRO_USB_DEVICE_CONTROLLER(g_object_ref(controller));
            tavro_usb_device_controller_start_event_listening(controller);
            p->state = 1;
            // Released first because the callback may run at once and call channel functions that
            // lock chan_lock, which is not recursive.
            g_mutex_unlock(&p->chan_lock);
            complete_on_loop(job);
            return nullptr;
        }
        // Takes the device away from the host again, in case the host kept it despite the error.
        usbredirhost_set_device(p->host, nullptr);
    }
    set_device_status(controller, job->device, 4);
    // Clears the reservation only if it is still for this job's device.
    if (p->device == job->device) {
        tavro_usb_device_unref(p->device);
        p->device = nullptr;
    }
    g_mutex_unlock(&p->chan_lock);
    job->error = error;
    complete_on_loop(job);
    return nullptr;
}

/* Joins a finished open thread (not with the channel mutex held). */
static void join_open_thread(Priv *p)
{
    GThread *thread;
    {
        // The pointer is taken out under the lock, so two callers can never join the same thread.
        // The join itself happens without it, since the worker may need queue_lock in host_write.
        // Holding chan_lock here would deadlock, because open_worker waits for that lock.
        std::lock_guard<std::mutex> hold(p->queue_lock);
        thread = p->open_thread;
        p->open_thread = nullptr;
    }
    if (thread != nullptr) {
        g_thread_join(thread);
    }
}

// Returns without waiting for the device. The callback gets the result, including for a missing
// host or a busy channel; only a null device or an invalid channel ends without calling it.
void tavro_usbredir_channel_connect_device_async(TavroUsbredirChannel *channel, TavroUsbDevice *device,
                                                 TavroUsbredirConnectCb callback, gpointer data)
{
    CHECK_CHANNEL(channel, );
    if (device == nullptr) {
        g_warning("%s: assertion 'device != NULL' failed", G_STRFUNC);
        return;
    }
    Priv *p = priv_of(channel);
    // The job holds its own references to the channel and the device, so the caller may drop its
    // own right after this call.
    auto *job = new OpenJob{TAVRO_USBREDIR_CHANNEL(g_object_ref(channel)), tavro_usb_device_ref(device), callback,
                            data};
    g_mutex_lock(&p->chan_lock);
    if (p->host == nullptr) {
        g_mutex_unlock(&p->chan_lock);
        set_device_status(tavro_usb_device_controller_peek(tavro_channel_get_session(TAVRO_CHANNEL(channel))), device, 1);
        job->error = g_error_new_literal(TAVRO_CLIENT_ERROR, 0, "Error libusb context not set");
        // All error branches unlock before completing, since without a loop the callback runs
        // inside this call.
        complete_on_loop(job);
    } else if (p->state != 0 || p->device != nullptr) {
        g_mutex_unlock(&p->chan_lock);
        set_device_status(tavro_usb_device_controller_peek(tavro_channel_get_session(TAVRO_CHANNEL(channel))), device, 3);
        job->error = g_error_new_literal(TAVRO_CLIENT_ERROR, 0, "Error channel is busy");
        complete_on_loop(job);
    } else {
        // Reserves the channel before the lock is released, so a second connect that arrives
        // before the worker starts is refused as busy.
        p->device = tavro_usb_device_ref(device);
        g_mutex_unlock(&p->chan_lock);
        // The previous worker has already given up its claim on the channel, so at most its last
        // few steps are waited for.
        join_open_thread(p);
        GThread *thread = g_thread_new("usb_open_worker", open_worker, job);
        std::lock_guard<std::mutex> hold(p->queue_lock);
        p->open_thread = thread;
    }
}

/* Detaches the device; the caller holds the channel mutex. */
static void disconnect_locked(Priv *p)
{
    // In state 0 nothing is touched. A device that is merely reserved belongs to open_worker,
    // which releases it itself.
    if (p->state != 1) {
        return;
    }
    if (p->controller != nullptr) {
        tavro_usb_device_controller_stop_event_listening(p->controller);
        g_clear_object(&p->controller);
    }
    if (p->host != nullptr) {
        // The host has to let go of the device before the channel drops its reference to it.
        usbredirhost_set_device(p->host, nullptr);
    }
    if (p->device != nullptr) {
        tavro_usb_device_unref(p->device);
        p->device = nullptr;
    }
    p->state = 0;
}

// Harmless when nothing is connected. While an open is under way it waits for chan_lock, and then
// disconnects the device if the open succeeded.
void tavro_usbredir_channel_disconnect_device(TavroUsbredirChannel *channel)
{
    CHECK_CHANNEL(channel, );
    Priv *p = priv_of(channel);
    g_mutex_lock(&p->chan_lock);
    disconnect_locked(p);
    g_mutex_unlock(&p->chan_lock);
}

/* ---- server messages ---------------------------------------------------- */

static void usbredir_handle_msg(TavroChannel *channel, TavroMsgIn *in)
{
    auto *self = TAVRO_USBREDIR_CHANNEL(channel);
    Priv *p = priv_of(self);
    int result;
    g_mutex_lock(&p->chan_lock);
    // The message is dropped when there is no host to parse it or when another message is still
    // being read, because read_buf can track only one.
    if (p->host == nullptr || p->read_buf != nullptr) {
        g_mutex_unlock(&p->chan_lock);
        return;
    }
    // Compressed data is not unpacked here. Both cases end as a protocol error, and
    // uncompressed_size merely selects the warning text.
    if (tavro_msg_in_type(in) == TAVRO_MSG_TAVROVMC_COMPRESSED_DATA) {
        auto *msg = static_cast<TavroMsgCompressedData *>(tavro_msg_in_parsed(in));
        g_warning(msg != nullptr && msg->uncompressed_size != 0 ? "[usb-redir]Unknown Compression Type"
                                                                 : "[usb-redir]Invalid uncompressed_size");
        result = USBREDIR_READ_PROTOCOL_ERROR;
    } else {
        int size = 0;
        // Sets up the buffer from which host_read serves the host during the next call. It belongs
        // to the message, so it must be forgotten before this function returns.
        p->read_buf = tavro_msg_in_raw(in, &size);
        p->read_len = size;
        result = usbredirhost_read_guest_data(p->host);
        if (p->read_len > 0) {
            g_warning("[usb-redir]host left %d bytes of a message unread", p->read_len);
        }
        p->read_buf = nullptr;
        p->read_len = 0;
    }
    // An own reference keeps the device valid for the error text after the lock is released.
    TavroUsbDevice *device = p->device != nullptr ? tavro_usb_device_ref(p->device) : nullptr;
    g_mutex_unlock(&p->chan_lock);
    // A lost device ends quietly here, just like success; only rejections and parse errors lead to
    // the disconnect below.
    if (result == 0 || result == usbredirhost_read_device_lost || device == nullptr) {
        if (device != nullptr) {
            tavro_usb_device_unref(device);
        }
        return;
    }
    g_autofree char *desc = tavro_usb_device_get_description(device, nullptr);
    g_autofree char *text = result == usbredirhost_read_device_rejected ? g_strdup_printf("%s rejected by host", desc)
                            : result == USBREDIR_READ_PROTOCOL_ERROR
                                ? g_strdup_printf("usbredir protocol parse error for %s", desc)
                                : g_strdup_printf("Unknown error (%d) for %s", result, desc);
    g_warning("[usb-redir]%s (%d)", text, result);
    TavroSession *session = tavro_channel_get_session(channel);
    TavroUsbDeviceController *controller = session ? tavro_usb_device_controller_peek(session) : nullptr;
    g_mutex_lock(&p->chan_lock);
    // The lock was free while the text was built, so another thread may have swapped or removed
    // the device. Only the device that caused the error may be disconnected.
    bool still = p->device == device;
    g_mutex_unlock(&p->chan_lock);
    // Done without chan_lock, as the disconnect functions take it themselves. The controller is
    // preferred, so that its own records follow; without one the channel disconnects directly.
    if (still) {
        if (controller != nullptr) {
            tavro_usb_device_controller_disconnect_device(controller, device);
        } else {
            tavro_usbredir_channel_disconnect_device(self);
        }
    }
    tavro_usb_device_unref(device);
}

/* ---- channel class ------------------------------------------------------ */

static void usbredir_channel_up(TavroChannel *channel)
{
    auto *self = TAVRO_USBREDIR_CHANNEL(channel);
    Priv *p = priv_of(self);
    TavroSession *session = tavro_channel_get_session(channel);
    guint32 limit = session ? tavro_session_get_speed_limit(session, 5) : 0;
    // A limit of 0 starts no timer and leaves the queue as it is.
    if (limit > 0) {
        tavro_usbredir_set_speed_limit(self, static_cast<int>(limit));
    }
    if (session != nullptr) {
        tavro_usb_device_controller_connect_channel_device(session, channel);
    }
    g_mutex_lock(&p->chan_lock);
    usbredirhost *host = p->host;
    g_mutex_unlock(&p->chan_lock);
    // host_flush does nothing until the channel is ready, so whatever the host prepared earlier,
    // such as its greeting, is sent now.
    if (host != nullptr) {
        usbredirhost_write_guest_data(host);
    }
}

static void usbredir_channel_reset(TavroChannel *channel)
{
    auto *self = TAVRO_USBREDIR_CHANNEL(channel);
    Priv *p = priv_of(self);
    /* The controller learns that its device left the guest. */
    TavroSession *session = tavro_channel_get_session(channel);
    TavroUsbDeviceController *controller = session ? tavro_usb_device_controller_peek(session) : nullptr;
    g_mutex_lock(&p->chan_lock);
    TavroUsbDevice *device = p->device != nullptr ? tavro_usb_device_ref(p->device) : nullptr;
    g_mutex_unlock(&p->chan_lock);
    // Called without chan_lock, because the controller may come back to this channel and
    // disconnect it.
    if (device != nullptr) {
        if (controller != nullptr) {
            tavro_usb_device_controller_disconnect_device(controller, device);
        }
        tavro_usb_device_unref(device);
    }
    g_mutex_lock(&p->chan_lock);
    // Covers the case without a controller; if the controller has already disconnected the
    // channel, state is 0 and this does nothing.
    disconnect_locked(p);
    if (p->host != nullptr) {
        // A reconnected guest starts the usbredir protocol from the beginning, so the parser state
        // of the old host cannot be reused and a new host is opened for the next connection.
        usbredirhost_close(p->host);
        p->host = nullptr;
        if (p->backend != nullptr) {
            open_host(self);
        }
    }
    g_mutex_unlock(&p->chan_lock);
    TAVRO_CHANNEL_CLASS(tavro_usbredir_channel_parent_class)->channel_reset(channel);
}

// GObject may run dispose more than once. Each step allows for this: timers read -1, the thread
// pointer is null and state is 0 the second time.
static void usbredir_dispose(GObject *object)
{
    auto *self = TAVRO_USBREDIR_CHANNEL(object);
    Priv *p = priv_of(self);
    TavroSession *session = tavro_channel_get_session(TAVRO_CHANNEL(self));
    TavroMainloop *loop = session ? tavro_session_get_mainloop(session) : nullptr;
    tavro_usbredir_channle_cancal_timer(self);
    int timer;
    {
        std::lock_guard<std::mutex> hold(p->queue_lock);
        timer = p->speed_timer;
        p->speed_timer = -1;
        p->disposed = true;
        // Emptied under the same lock that sets disposed, so host_write cannot add a message after
        // the clearing.
        p->queue->clear([](TavroMsgOut *out) { tavro_msg_out_unref(out); });
    }
    if (timer > 0 && loop != nullptr) {
        tavro_timeout_remove(loop, timer);
    }
    // Joined before the disconnect, because an open still in progress could otherwise connect a
    // device after it. After the join the state is final.
    join_open_thread(p);
    tavro_usbredir_channel_disconnect_device(self);
    if (session != nullptr) {
        if (TavroUsbDeviceController *controller = tavro_usb_device_controller_peek(session)) {
            tavro_usb_device_controller_remove_channel(controller, self);
        }
    }
    G_OBJECT_CLASS(tavro_usbredir_channel_parent_class)->dispose(object);
    p->vid = p->pid = p->bus = p->addr = 0;
    p->virt_bus = p->virt_port = -1;
}

// No reference is left, so chan_lock is not taken. The host is closed first because closing may
// still call host_write or the log callback, and these need the Priv and its queue lock.
static void usbredir_finalize(GObject *object)
{
    Priv *p = priv_of(TAVRO_USBREDIR_CHANNEL(object));
    if (p->host != nullptr) {
        usbredirhost_close(p->host);
    }
    g_mutex_clear(&p->chan_lock);
    delete p->queue;
    delete p;
    G_OBJECT_CLASS(tavro_usbredir_channel_parent_class)->finalize(object);
}

// The Priv must exist before any other function of this class runs, since priv_of returns its
// pointer unchecked.
static void tavro_usbredir_channel_init(TavroUsbredirChannel *self)
{
    auto *p = new Priv;
    static_cast<TavroUsbredirChannelPrivate *>(tavro_usbredir_channel_get_instance_private(self))->p = p;
    g_mutex_init(&p->chan_lock);
    p->queue = new UsbredirSendQueue<TavroMsgOut *>(send_queued);
}

static void tavro_usbredir_channel_class_init(TavroUsbredirChannelClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    TavroChannelClass *channel_class = TAVRO_CHANNEL_CLASS(klass);
    object_class->dispose = usbredir_dispose;
    object_class->finalize = usbredir_finalize;
    channel_class->channel_up = usbredir_channel_up;
    channel_class->channel_reset = usbredir_channel_reset;
    // The table is indexed by message type and ends at the compressed type; types without a
    // handler stay null. Both data types share one handler, which tells them apart itself.
    TavroMsgHandler handlers[TAVRO_MSG_TAVROVMC_COMPRESSED_DATA + 1] = {};
    handlers[TAVRO_MSG_TAVROVMC_DATA] = usbredir_handle_msg;
    handlers[TAVRO_MSG_TAVROVMC_COMPRESSED_DATA] = usbredir_handle_msg;
    tavro_channel_register_handlers(channel_class, handlers, G_N_ELEMENTS(handlers));
}

/* ---- accessors ---------------------------------------------------------- */

TavroUsbDevice *tavro_usbredir_channel_get_TavroUsbDevice(TavroUsbredirChannel *channel)
{
    // Returns a new reference that the caller must release, and only once the device is connected.
    // During an open it is NULL although tavro_usbredir_channel_has_device already returns TRUE.
    CHECK_CHANNEL(channel, nullptr);
    Priv *p = priv_of(channel);
    g_mutex_lock(&p->chan_lock);
    TavroUsbDevice *device = p->device != nullptr && p->state == 1 ? tavro_usb_device_ref(p->device) : nullptr;
    g_mutex_unlock(&p->chan_lock);
    return device;
}

gboolean tavro_usbredir_channel_has_device(TavroUsbredirChannel *channel)
{
    CHECK_CHANNEL(channel, FALSE);
    Priv *p = priv_of(channel);
    g_mutex_lock(&p->chan_lock);
    gboolean has = p->device != nullptr;
    g_mutex_unlock(&p->chan_lock);
    return has;
}

// Both outputs are cleared before any check, so failure leaves NULL and 0. The rules are not
// copied here; do not use them after the host has been closed or reset.
void tavro_usbredir_channel_get_guest_filter(TavroUsbredirChannel *channel, const usbredirfilter_rule **rules,
                                             int *count)
{
    *rules = nullptr;
    *count = 0;
    CHECK_CHANNEL(channel, );
    Priv *p = priv_of(channel);
    g_mutex_lock(&p->chan_lock);
    if (p->host == nullptr) {
        g_warning("%s: assertion 'priv->host != NULL' failed", G_STRFUNC);
    } else {
        usbredirhost_get_guest_filter(p->host, rules, count);
    }
    g_mutex_unlock(&p->chan_lock);
}

// Defines a getter and setter pair over one atomic field, without chan_lock, so they can be called
// while an open holds it. The getter's -1 for an invalid channel is also the unset value of
// virt_bus and virt_port, while the other ids start at 0.
#define ID_ACCESSORS(getter, setter, field)                                                \
    int getter(TavroUsbredirChannel *channel)                                              \
    {                                                                                      \
        CHECK_CHANNEL(channel, -1);                                                        \
        return priv_of(channel)->field.load();                                             \
    }                                                                                      \
    void setter(TavroUsbredirChannel *channel, int value)                                  \
    {                                                                                      \
        CHECK_CHANNEL(channel, );                                                          \
        priv_of(channel)->field.store(value);                                              \
    }

ID_ACCESSORS(tavro_usbredir_channel_get_ppid, tavro_usbredir_channel_set_ppid, pid)
ID_ACCESSORS(tavro_usbredir_channel_get_vvid, tavro_usbredir_channel_set_vvid, vid)
ID_ACCESSORS(tavro_usbredir_channel_get_bbus, tavro_usbredir_channel_set_bbus, bus)
ID_ACCESSORS(tavro_usbredir_channel_get_addr, tavro_usbredir_channel_set_addr, addr)
ID_ACCESSORS(tavro_usbredir_channel_get_virt_bus, tavro_usbredir_channel_set_virt_bus, virt_bus)
ID_ACCESSORS(tavro_usbredir_channel_get_virt_port, tavro_usbredir_channel_set_virt_port, virt_port)

int tavro_usbredir_channel_get_camera_target_bitrate(TavroUsbredirChannel *channel)
{
    CHECK_CHANNEL(channel, -1);
    return priv_of(channel)->bitrate.target();
}

// Records the id of a timer the caller has already started, so that cancelling or disposing the
// channel can remove it.
void tavro_usbredir_channle_set_timer(TavroUsbredirChannel *channel, int timer)
{
    CHECK_CHANNEL(channel, );
    priv_of(channel)->controller_timer.store(timer);
}

void tavro_usbredir_channle_cancal_timer(TavroUsbredirChannel *channel)
{
    CHECK_CHANNEL(channel, );
    // The exchange hands the id to a single caller, so two cancels at once cannot remove the same
    // timer twice.
    int timer = priv_of(channel)->controller_timer.exchange(-1);
    TavroSession *session = tavro_channel_get_session(TAVRO_CHANNEL(channel));
    TavroMainloop *loop = session ? tavro_session_get_mainloop(session) : nullptr;
    if (timer > 0 && loop != nullptr) {
        tavro_timeout_remove(loop, timer);
    }
}

// Lends chan_lock to code outside this class. On TRUE the same thread must call
// tavro_usbredir_channel_unlock, and until then it must not call channel functions that take the
// lock, such as tavro_usbredir_channel_has_device, since it would deadlock on itself.
gboolean tavro_usbredir_channel_trylock(TavroUsbredirChannel *channel)
{
    CHECK_CHANNEL(channel, FALSE);
    return g_mutex_trylock(&priv_of(channel)->chan_lock);
}

// Only valid after a successful trylock on the same thread.
void tavro_usbredir_channel_unlock(TavroUsbredirChannel *channel)
{
    CHECK_CHANNEL(channel, );
    g_mutex_unlock(&priv_of(channel)->chan_lock);
}
