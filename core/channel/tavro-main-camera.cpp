/* Main channel: camera information to the guest agent and capture commands. */
#include "tavro-main-camera.h"

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "tavro-main-channel.h"
#include "tavro-mainloop.h"
#include "tavro-port-channel.h"
#include "tavro-session-camera.h"
#include "tavro-session.h"
#include "tavro-usb-controller-camera.h"
#include "tavro-usb-storage.h"

namespace {

// The vid and pid together identify an entry; tavro_main_usb_device_list_add refuses a second
// entry with the same pair, so a removal can stop at its first match.
struct ListedCamera {
    int vid, pid, is_send;
};

// A camera whose announcement has to be tried again. The retry count travels with the entry, so it
// survives being taken out of the queue and put back on the next tick.
struct PendingInfo {
    guint32 vid, pid, retry;
};

/* Per main channel, attached as object data. */
struct MainCamera {
    // Guards only the list. The code here does not hold it together with pending_lock, so the two
    // need no fixed order; keep it that way when adding calls.
    std::mutex list_lock;
    std::vector<ListedCamera> list; /* list_lock */
    std::mutex pending_lock;
    std::vector<PendingInfo> pending; /* pending_lock */
    // Id of the running retry timer, or 0 when none runs. It shares the lock with the queue so
    // that adding an entry and deciding to start or remove the timer happen as one step.
    int timer = 0;                    /* pending_lock */
};

const char kCameraKey[] = "tavro-main-camera";
// Makes the lookup and the first attach in camera_state one step. Without it two threads could
// each attach a state, and the second attach would free the first while it was still in use.
std::mutex attach_lock;

// Creates the state on first use and returns a borrowed pointer. The channel owns the state and
// deletes it through the destroy notify, so the pointer must not be used once the channel is gone.
MainCamera *camera_state(TavroChannel *channel)
{
    std::lock_guard<std::mutex> g(attach_lock);
    auto *m = static_cast<MainCamera *>(g_object_get_data(G_OBJECT(channel), kCameraKey));
    if (m == nullptr) {
        m = new MainCamera;
        g_object_set_data_full(G_OBJECT(channel), kCameraKey, m,
                               [](gpointer p) { delete static_cast<MainCamera *>(p); });
    }
    return m;
}

// The value is pasted after return, which is why void functions pass an empty second argument.
// Unlike g_return_if_fail, this check stays in place when GLib's checks are compiled out.
#define MAIN_CAMERA_GUARD(channel, value)                                                       \
    G_STMT_START                                                                                \
    {                                                                                           \
        if (!TAVRO_IS_MAIN_CHANNEL(channel)) {                                                  \
            g_warning("%s: assertion '%s' failed", G_STRFUNC, "TAVRO_IS_MAIN_CHANNEL(channel)"); \
            return value;                                                                       \
        }                                                                                       \
    }                                                                                           \
    G_STMT_END

// Gives NULL when the channel has no session, so callers that can run without one test the result.
TavroVideoDevice *registry(TavroChannel *channel)
{
    TavroSession *session = tavro_channel_get_session(channel);
    return session ? tavro_session_get_video_device(session) : NULL;
}

// Declared early because the calls form a circle: the timer callback sends, a failed send queues
// the camera again, and queueing starts the timer callback.
void internal_send_usb_video_device_info(TavroChannel *channel, PendingInfo *pi);

// Timer callback that makes one attempt for each waiting camera. Attempts that fail put themselves
// back through queue_pending, so whatever is in the queue after the loop is the work for the next
// tick.
gboolean send_pending_video_infos(gpointer data)
{
    auto *channel = static_cast<TavroChannel *>(data);
    MainCamera *m = camera_state(channel);
    std::vector<PendingInfo> taken;
    {
        std::lock_guard<std::mutex> g(m->pending_lock);
        // The batch is swapped out and sent without the lock, because a failed send calls
        // queue_pending, which takes the same non-recursive mutex and would otherwise deadlock.
        taken.swap(m->pending);
    }
    for (PendingInfo &pi : taken)
        internal_send_usb_video_device_info(channel, &pi);
    std::lock_guard<std::mutex> g(m->pending_lock);
    // Checked again under the lock, since sends in the loop or other threads may have queued
    // entries meanwhile. The timer ends only when nothing is left, and the id goes back to 0 so
    // that queue_pending can start a new one.
    if (m->pending.empty() && m->timer > 0) {
        g_info("[camera] usb_video_pending_info_timer remove");
        TavroSession *session = tavro_channel_get_session(channel);
        if (session)
            tavro_timeout_remove(tavro_session_get_mainloop(session), m->timer);
        m->timer = 0;
    }
    return TRUE;
}

// Stores a copy of the entry and starts the timer if none is running. One timer serves all waiting
// cameras of the channel.
void queue_pending(TavroChannel *channel, const PendingInfo &pi)
{
    MainCamera *m = camera_state(channel);
    TavroSession *session = tavro_channel_get_session(channel);
    std::lock_guard<std::mutex> g(m->pending_lock);
    m->pending.push_back(pi);
    if (m->timer == 0 && session) {
        g_info("[camera]usb_video_pending_info_timer start");
        // The timer holds its own reference to the channel, with g_object_unref given as its
        // release function, so the callback's data pointer stays valid between ticks.
        m->timer = tavro_timeout_add(tavro_session_get_mainloop(session), 1000, 1000, send_pending_video_infos,
                                     g_object_ref(channel), g_object_unref);
        // A failed start gives a negative id. Turning it into 0 lets the next queue_pending try
        // again instead of taking the timer as running.
        if (m->timer < 0)
            m->timer = 0;
    }
}

void set_state(TavroChannel *channel, int vid, int pid, int state)
{
    video_device_set_camera_state(registry(channel), vid, pid, state, NULL);
}

// Makes one attempt to announce a camera to the guest agent: find a free port channel, bind it to
// the camera, then queue the camera text. A missing agent, port or camera description records a
// state and queues the camera for another attempt; a missing registry or a disabled camera ends
// the attempts.
void internal_send_usb_video_device_info(TavroChannel *channel, PendingInfo *pi)
{
    if (pi == NULL) {
        g_warning("%s: assertion '%s' failed", "internal_send_usb_video_device_info", "pi != NULL");
        return;
    }
    int vid = (int)pi->vid, pid = (int)pi->pid;
    // A new camera comes in with 0 and each attempt adds one, so attempts run with counts 0 to 29,
    // thirty in all. The next call sees 30 and gives up. Taking the camera off the device list
    // lets tavro_main_send_all_camera_info announce it afresh later.
    if (pi->retry > 29) {
        g_info("[camera] vid:%d,pid:%d retry count %d reach max.", vid, pid, (int)pi->retry);
        tavro_main_usb_device_list_remove(channel, vid, pid);
        return;
    }
    // Counted before the checks below, so that the copy each of them queues already includes this
    // attempt; otherwise a camera could be retried without end.
    pi->retry++;
    TavroSession *session = tavro_channel_get_session(channel);
    TavroVideoDevice *vd = registry(channel);
    if (vd == NULL) {
        g_info("[camera] device is NULL");
        return;
    }
    if (!tavro_main_agent_connected(channel)) {
        set_state(channel, vid, pid, TAVRO_CAMERA_STATE_AGENT_DISCONNECTED);
        queue_pending(channel, *pi);
        return;
    }
    // Looks for a port channel bound to 0:0, the value tavro_main_remove_device_from_port_channel
    // writes when it frees one. The search is for a free port, not for this camera's port.
    TavroPortChannel *port = tavro_session_get_usbvideo_channel(session, 0, 0);
    if (port == NULL) {
        set_state(channel, vid, pid, TAVRO_CAMERA_STATE_NO_PORT);
        queue_pending(channel, *pi);
        return;
    }
    // The value -1 means not set. The limit comes from the device controller for this camera, else
    // from the session property, else there is no limit, expressed as G_MAXINT.
    int max_width = -1;
    g_autoptr(TavroUsbDeviceController) ctrl = tavro_usb_device_controller_ref(session);
    if (ctrl)
        max_width = tavro_usb_device_controller_get_camera_max_width(ctrl, vid, pid);
    if (max_width == -1)
        g_object_get(session, "usb-video-max-width", &max_width, NULL);
    if (max_width == -1)
        max_width = G_MAXINT;
    g_info("[camera]video device get max width %04x:%04x-%d", vid, pid, max_width);
    g_autofree char *info = video_device_get_camera_info_string(vd, vid, pid, max_width);
    if (info == NULL || *info == '\0') {
        set_state(channel, vid, pid, TAVRO_CAMERA_STATE_INFO_ERROR);
        // Has the registry update its devices before the retry, so the next tick does not ask the
        // same stale entry for its description.
        video_device_update_devices(vd);
        queue_pending(channel, *pi);
        return;
    }
    // Binding waits until the description is known, so a failed attempt does not occupy a port. It
    // comes before the message is queued because the agent's start command names only vid and pid,
    // and the port is then found through these two properties.
    g_object_set(port, "port-vid", vid, "port-pid", pid, NULL);
    g_autofree char *port_name = tavro_port_channel_dup_name(port);
    g_info("[channel id=%d] find port channel %s bind to %04x %04x", tavro_channel_get_channel_id(TAVRO_CHANNEL(port)),
           port_name ? port_name : "", vid, pid);
    g_autofree char *account = NULL;
    g_autofree char *user_name = NULL;
    int disable = 0, adjustable = 0;
    g_object_get(session, "user-account", &account, "user-name", &user_name, "disable-camera", &disable,
                 "cam-adjustable", &adjustable, NULL);
    g_autofree char *user = g_strdup_printf("%s-%s", account ? account : "", user_name ? user_name : "");
    // The layout is port name, description, account-user and role, joined by #. With port cam0,
    // description D, account u1, user ann and role 0 the text is cam0#D#u1-ann#0. It is a plain
    // pointer rather than g_autofree because the JSON step below receives its address and may
    // replace it.
    char *text = g_strdup_printf("%s#%s#%s#%d", port_name ? port_name : "", info, user,
                                 tavro_session_get_screen_sharing_role(session));
    // A disabled camera is not queued again: its state is recorded and no message goes out.
    if (disable) {
        g_info("[camera] disable_camera");
        set_state(channel, vid, pid, TAVRO_CAMERA_STATE_DISABLED);
        g_free(text);
        return;
    }
    // Must run before the message is queued, because it can change the text and the length is
    // measured from the final one.
    if (adjustable)
        video_device_build_camera_info_json(vd, &text);
    tavro_agent_msg_queue_many(channel, TAVRO_AGENT_CAMERA_INFO, text, (guint32)strlen(text), NULL);
    g_info("[camera] send device info -> %s", text);
    set_state(channel, vid, pid, TAVRO_CAMERA_STATE_INFO_SENT);
    g_free(text);
}

/* Blank-separated fields of a command text. */
std::vector<std::string> fields_of(const char *text)
{
    std::vector<std::string> out;
    // Neighbouring separators give empty strings, which the loop drops: "12  34" followed by a
    // newline yields just 12 and 34. Blank or empty text yields no fields, which command_numbers
    // then reports as too short.
    g_auto(GStrv) parts = g_strsplit_set(text, " \t\r\n", -1);
    for (guint i = 0; parts[i]; i++)
        if (*parts[i])
            out.emplace_back(parts[i]);
    return out;
}

/* A decimal field; FALSE when it is not one. */
gboolean dec_field(const std::string &s, int *out)
{
    char *end = NULL;
    gint64 v = g_ascii_strtoll(s.c_str(), &end, 10);
    // The first test rejects fields without digits, the second rejects trailing characters such as
    // 12a, and the range tests reject what an int cannot hold. Numbers too big for 64 bits are
    // clamped by the parser and so also fail the range test.
    if (end == s.c_str() || *end != '\0' || v < G_MININT || v > G_MAXINT)
        return FALSE;
    *out = (int)v;
    return TRUE;
}

/* The first n fields as decimals; FALSE (logged) when the command is
 * short or malformed. */
gboolean command_numbers(TavroSession *session, const std::vector<std::string> &f, size_t n, int *out)
{
    // Extra fields are allowed, since callers read optional ones themselves. On failure out may be
    // partly filled, so it must be used only after TRUE.
    gboolean ok = session != NULL && f.size() >= n;
    for (size_t i = 0; ok && i < n; i++)
        ok = dec_field(f[i], &out[i]);
    if (!ok)
        g_warning("[camera] malformed capture command");
    return ok;
}

/* A capture command: its fields, then the device, the size and the JPEG
 * flag as far as the command has them. */
struct CaptureCommand {
    // Kept after parsing because the agent commands may carry a user field behind the numbers:
    // index 5 for start, index 2 for stop.
    std::vector<std::string> fields;
    int vid = 0, pid = 0, width = 0, height = 0, jpeg = 0;
};

/* Reads the first n fields as decimals (logged when short or malformed);
 * with a size, fields 2 and 3 are a width and height of 1 to 8192. */
gboolean capture_command(TavroSession *session, const char *text, size_t n, bool with_size, CaptureCommand *c)
{
    // Five slots are the most a command can ask for, and a larger n is refused before anything is
    // written. Slots that are not read stay 0, so a stop command leaves the size and the JPEG flag
    // at 0.
    int out[5] = {};
    c->fields = fields_of(text);
    if (n > G_N_ELEMENTS(out) || !command_numbers(session, c->fields, n, out))
        return FALSE;
    // The ids are decimal here although the logs print them in hex: "4660 22136 1280 720 1" gives
    // camera 1234:5678, 1280 by 720, with the JPEG flag set. The members are filled even when the
    // size check below then fails, so callers rely on the return value.
    c->vid = out[0], c->pid = out[1], c->width = out[2], c->height = out[3], c->jpeg = out[4];
    return !with_size || (c->width > 0 && c->height > 0 && c->width <= 8192 && c->height <= 8192);
}

// Callers use this only when the command carries a user field; a command without one goes ahead.
// The argument what serves the log alone.
gboolean user_field_accepted(TavroSession *session, const std::string &field, const char *what)
{
    g_autofree char *account = NULL;
    g_object_get(session, "user-account", &account, NULL);
    g_info("massage to %s-%s", field.c_str(), account ? account : "");
    if (tavro_session_user_account_match(session, field.c_str())) {
        g_info("user_account match success, %s", what);
        return TRUE;
    }
    return FALSE;
}

// Carries a parsed command from the message handler to a main loop job. The references keep
// session and channel alive until capture_task_free runs.
struct CaptureTask {
    TavroSession *session; /* referenced */
    TavroChannel *channel; /* referenced */
    int vid, pid, width, height, jpeg;
};

void capture_task_free(gpointer data)
{
    auto *t = static_cast<CaptureTask *>(data);
    g_object_unref(t->session);
    g_object_unref(t->channel);
    g_free(t);
}

// The channel must have a session. Both callers make sure of that, because capture_command fails
// without one. The memory comes from g_new0 and so must be released with g_free, not delete.
CaptureTask *capture_task_new(TavroChannel *channel, int vid, int pid, int width, int height, int jpeg)
{
    auto *t = g_new0(CaptureTask, 1);
    t->session = TAVRO_SESSION(g_object_ref(tavro_channel_get_session(channel)));
    t->channel = TAVRO_CHANNEL(g_object_ref(channel));
    t->vid = vid;
    t->pid = pid;
    t->width = width;
    t->height = height;
    t->jpeg = jpeg;
    return t;
}

// Picks a frame rate from entries of the form width,rate separated by semicolons. The first entry
// whose width is not above the requested one wins, so the entries have to run from wide to narrow.
// With "1920,10;1280,15;640,25" a width of 1280 skips the first entry and gives 15. An empty
// setting gives -1, which tells the caller to leave the rate alone.
int adjusted_framerate(TavroSession *session, int width)
{
    g_autofree char *adjust = NULL;
    g_object_get(session, "usb-video-framerate-adjust", &adjust, NULL);
    if (adjust == NULL || *adjust == '\0')
        return -1;
    g_info("[camera] framerate-adjust string %s", adjust);
    // Used when the setting exists but no entry fits; in the example above a width of 320 ends up
    // with 2.
    int rate = 2;
    g_auto(GStrv) entries = g_strsplit(adjust, ";", -1);
    for (guint i = 0; entries[i]; i++) {
        g_auto(GStrv) pair = g_strsplit(g_strstrip(entries[i]), ",", 2);
        // An empty entry, as after a trailing semicolon, splits into no parts at all, so pair[0]
        // has to be tested before pair[1] is read. Entries without a comma are skipped.
        if (pair[0] == NULL || pair[1] == NULL)
            continue;
        int w = (int)g_ascii_strtoll(g_strstrip(pair[0]), NULL, 10);
        int r = (int)g_ascii_strtoll(g_strstrip(pair[1]), NULL, 10);
        g_info("[camera] width_adjust: %d, framerate_adjust: %d", w, r);
        if (w <= width) {
            rate = r;
            break;
        }
    }
    g_info("[camera] adjust after video_framerate %d", rate);
    return rate;
}

// Main loop job behind the agent's start command. It finds the port bound to the camera, leaves an
// encoder that is already running alone, and otherwise works out frame rate, caps and codec before
// creating one. Without a bound port it does nothing.
void start_capture_task(gpointer data)
{
    auto *t = static_cast<CaptureTask *>(data);
    TavroPortChannel *port = tavro_session_get_usbvideo_channel(t->session, t->vid, t->pid);
    if (port == NULL)
        return;
    int running = tavro_port_channel_encoder_is_running(port);
    // Both 1 and 2 mean that no new encoder is created. Only 1 emits camera-start-before with the
    // device name; for 2 the notice has already gone out, so it is just logged.
    if (running == 1) {
        g_info("[camera] device %04x:%04x is start before, ignore this time.", t->vid, t->pid);
        g_autofree char *name =
            video_device_get_device_name(tavro_session_get_video_device(t->session), t->vid, t->pid);
        g_signal_emit_by_name(t->channel, "camera-start-before", name);
        return;
    }
    if (running == 2) {
        g_info("[camera] device %04x:%04x is start before and send notify before", t->vid, t->pid);
        return;
    }
    tavro_port_channel_set_width_heigt(port, t->width, t->height);
    TavroVideoDevice *vd = tavro_session_get_video_device(t->session);
    g_autofree char *path = video_device_get_device_path(vd, t->vid, t->pid);
    g_autofree char *device = g_strdup_printf("device=%s", path ? path : "");
    int rate = adjusted_framerate(t->session, t->width);
    // Only -1 means no adjustment; a configured rate of 0 is still written to the session. The
    // property is set before the encoder is created below.
    if (rate >= 0)
        g_object_set(t->session, "usb-video-framerate", rate, NULL);
    int codec;
    g_autofree char *caps = NULL;
    // A JPEG flag of 1 in the command settles caps and codec directly. With any other value the
    // session's capture type decides.
    if (t->jpeg == 1) {
        caps = g_strdup_printf("image/jpeg, width=%d, height=%d", t->width, t->height);
        codec = 3;
    } else {
        int type = tavro_session_get_video_capture_type(t->session, t->vid, t->pid, t->width, t->height);
        // Indexed by the capture type, so the order of the rows matters. Codec 3 goes with MJPEG
        // output and 2 with H.264: type 2, for example, reads raw video and encodes it to H.264. A
        // new row also needs the bound in the test below raised.
        static const struct {
            const char *media, *log;
            int codec;
        } kinds[] = {{"image/jpeg", "[camera] capture video use mjpeg to mjpeg %04x:%04x", 3},
                     {"video/x-raw", "[camera] capture video use raw to mjpeg %04x:%04x", 3},
                     {"video/x-raw", "[camera] capture video use raw to h264 %04x:%04x", 2},
                     {"image/jpeg", "[camera] capture video use mjpeg to h264 %04x:%04x", 2}};
        if (type >= 0 && type < 4) {
            caps = g_strdup_printf("%s, width=%d, height=%d", kinds[type].media, t->width, t->height);
            codec = kinds[type].codec;
            g_info(kinds[type].log, t->vid, t->pid);
        } else {
            // For a type outside the table caps stays NULL, so no format or size is prescribed
            // that way, and the codec comes from the session's compression setting.
            g_autofree char *compression = NULL;
            g_object_get(t->session, "usb-video-compression-type", &compression, NULL);
            codec = tavro_port_get_video_code_type(compression ? compression : "");
        }
    }
    tavro_port_channel_create_encoder(port, codec, device, caps, t->width, t->height);
}

/* The other camera of the open-close pair, or FALSE. */
gboolean pair_other(TavroVideoDevice *vd, int vid, int pid, int *ovid, int *opid, gboolean for_stop)
{
    int v1, p1, v2, p2;
    video_device_get_camera_pair(vd, &v1, &p1, &v2, &p2);
    if (vid == v1 && pid == p1) {
        *ovid = v2;
        *opid = p2;
        return TRUE;
    }
    // When stopping, the second camera must match in both vid and pid, while the start path below
    // also accepts a match on its vid alone. With the pair 1:2 and 3:4, stopping 3:4 yields 1:2
    // and stopping 3:9 yields FALSE. On FALSE the outputs are not written, so callers must not
    // read them.
    if (for_stop) {
        if (vid == v2 && pid == p2) {
            *ovid = v1;
            *opid = p1;
            return TRUE;
        }
        return FALSE;
    }
    if (vid == v2) {
        *ovid = v1;
        *opid = pid == p2 ? p1 : 0;
        return TRUE;
    }
    return FALSE;
}

// Main loop job behind the agent's stop command. It destroys the camera's encoder and, in
// open-close mode, resumes the partner that agent_start_capture paused. The encoder goes first, so
// the partner restarts only after this camera's capture has been torn down.
void stop_capture_task(gpointer data)
{
    auto *t = static_cast<CaptureTask *>(data);
    TavroPortChannel *port = tavro_session_get_usbvideo_channel(t->session, t->vid, t->pid);
    if (port)
        tavro_port_channel_destroy_encoder(port);
    TavroVideoDevice *vd = tavro_session_get_video_device(t->session);
    int ovid, opid;
    // The mode is tested first, so the pair is consulted only in open-close mode. ovid and opid
    // are set only if this whole line lets the code go on.
    if (video_device_get_camera_open_close(vd) != 1 || !pair_other(vd, t->vid, t->pid, &ovid, &opid, TRUE))
        return;
    TavroPortChannel *other = tavro_session_get_usbvideo_channel(t->session, ovid, opid);
    if (other && video_device_get_switch_pending(vd)) {
        // Cleared before the restart so that one pause leads to one restart; a second stop finds
        // the flag at 0 and leaves the partner as it is.
        video_device_set_switch_pending(vd, 0);
        g_info("[camera] [open-close] start capture %04x:%04x when close %04x:%04x", ovid, opid, t->vid, t->pid);
        tavro_port_channel_restart_encoder(other);
    }
}

// Hands the task over to the main loop together with its free function, so callers must not touch
// or free it afterwards.
void post_task(TavroSession *session, TavroJobFunc func, CaptureTask *t)
{
    tavro_mainloop_post_job(tavro_session_get_mainloop(session), func, t, capture_task_free);
}

// Checks the command, pauses the partner camera if needed and leaves the encoder work to
// start_capture_task on the main loop. A malformed command or a user field that does not match
// ends it before any state changes.
void agent_start_capture(TavroChannel *channel, const char *text)
{
    g_info("[camera]receive agent start capture cmd: %s", text);
    TavroSession *session = tavro_channel_get_session(channel);
    CaptureCommand c;
    if (!capture_command(session, text, 5, true, &c))
        return;
    const int vid = c.vid, pid = c.pid;
    // The sixth field is optional, so only five are demanded above and this one is read when
    // present.
    if (c.fields.size() >= 6 && !user_field_accepted(session, c.fields[5], "start capture"))
        return;
    TavroVideoDevice *vd = tavro_session_get_video_device(session);
    set_state(channel, vid, pid, TAVRO_CAMERA_STATE_START_RECEIVED);
    int ovid, opid;
    if (video_device_get_camera_open_close(vd) == 1 && pair_other(vd, vid, pid, &ovid, &opid, FALSE)) {
        TavroPortChannel *other = tavro_session_get_usbvideo_channel(session, ovid, opid);
        // The pending flag is set only when the partner really had an encoder to pause; otherwise
        // the later stop would try to resume a camera that was not capturing. The pause happens
        // before the start job is posted, so the partner has been told to pause before the new
        // encoder is created.
        if (other && tavro_port_channel_encoder_is_created(other) == 1) {
            g_info("[camera] [open-close] close %04x %04x for open %04x %04x", ovid, opid, vid, pid);
            tavro_port_channel_pause_encoder(other);
            video_device_set_switch_pending(vd, 1);
        }
    }
    post_task(session, start_capture_task, capture_task_new(channel, vid, pid, c.width, c.height, c.jpeg));
}

// The port is told about the stop at once, while destroying the encoder is left to
// stop_capture_task on the main loop.
void agent_stop_capture(TavroChannel *channel, const char *text)
{
    g_info("[camera]receive agent stop capture cmd: %s", text);
    TavroSession *session = tavro_channel_get_session(channel);
    CaptureCommand c;
    if (!capture_command(session, text, 2, false, &c))
        return;
    const int vid = c.vid, pid = c.pid;
    if (c.fields.size() >= 3 && !user_field_accepted(session, c.fields[2], "stop capture"))
        return;
    TavroPortChannel *port = tavro_session_get_usbvideo_channel(session, vid, pid);
    if (port)
        tavro_port_channel_on_stop_capture(port);
    set_state(channel, vid, pid, TAVRO_CAMERA_STATE_STOP_RECEIVED);
    // The size and the JPEG flag are 0 because the stop job reads only vid and pid.
    post_task(session, stop_capture_task, capture_task_new(channel, vid, pid, 0, 0, 0));
}

} // namespace

void tavro_main_send_usb_video_device_info(TavroChannel *channel, int vid, int pid)
{
    MAIN_CAMERA_GUARD(channel, );
    g_info("[camera] %s device %04x:%04x", "tavro_main_send_usb_video_device_info", vid, pid);
    MainCamera *m = camera_state(channel);
    {
        // A camera that is already waiting keeps its entry and its retry count, so repeated calls
        // neither queue it twice nor restart the count. The block ends before the send because
        // queue_pending takes the same lock.
        std::lock_guard<std::mutex> g(m->pending_lock);
        for (const PendingInfo &pi : m->pending) {
            if ((int)pi.vid == vid && (int)pi.pid == pid) {
                g_info("[camera] find device %04x:%04x in usb video pendings", vid, pid);
                return;
            }
        }
    }
    PendingInfo pi = {(guint32)vid, (guint32)pid, 0};
    internal_send_usb_video_device_info(channel, &pi);
}

// Destroys the encoder directly instead of posting a job, and leaves the port bound to the camera;
// unbinding is a separate step.
void tavro_main_stop_camera_capture(TavroChannel *channel, int vid, int pid)
{
    MAIN_CAMERA_GUARD(channel, );
    TavroSession *session = tavro_channel_get_session(channel);
    TavroPortChannel *port = session ? tavro_session_get_usbvideo_channel(session, vid, pid) : NULL;
    if (port)
        tavro_port_channel_destroy_encoder(port);
}

void tavro_main_remove_device_from_port_channel(TavroChannel *channel, int vid, int pid)
{
    MAIN_CAMERA_GUARD(channel, );
    TavroSession *session = tavro_channel_get_session(channel);
    TavroPortChannel *port = session ? tavro_session_get_usbvideo_channel(session, vid, pid) : NULL;
    if (port) {
        // Writing 0:0 makes the port available again to internal_send_usb_video_device_info, which
        // looks for exactly that pair.
        g_object_set(port, "port-vid", 0, "port-pid", 0, NULL);
        g_info("[camera] remove usb video device %04x:%04x unbind to port channel", vid, pid);
    } else {
        g_info("[camera] usb video device %04x:%04x not bind to any port channel", vid, pid);
    }
}

gboolean tavro_main_send_usb_video_device_remove(TavroChannel *channel, int vid, int pid)
{
    MAIN_CAMERA_GUARD(channel, FALSE);
    // Stopping has to come before unbinding, because the port is found by its vid and pid and
    // could no longer be found afterwards. Both run before the agent check, so the local cleanup
    // is done even when the function returns FALSE.
    tavro_main_stop_camera_capture(channel, vid, pid);
    tavro_main_remove_device_from_port_channel(channel, vid, pid);
    if (!tavro_main_agent_connected(channel)) {
        g_warning("%s: assertion '%s' failed", G_STRFUNC, "c->agent_connected");
        return FALSE;
    }
    TavroSession *session = tavro_channel_get_session(channel);
    int role = tavro_session_get_screen_sharing_role(session);
    int adjustable = 0;
    g_autofree char *account = NULL;
    g_object_get(session, "cam-adjustable", &adjustable, "user-account", &account, NULL);
    char *text = g_strdup_printf("%d %d", vid, pid);
    // Role and account are added only for a non-zero role in adjustable mode. Camera 4660 22136
    // with role 2 and account u1 gives "4660 22136 2 u1"; otherwise the text is just "4660 22136".
    if (role != 0 && adjustable) {
        char *longer = g_strdup_printf("%s %d %s", text, role, account ? account : "");
        g_free(text);
        text = longer;
    }
    // Receives the address of the text and may replace it, so the length is taken and the text
    // freed only afterwards.
    if (adjustable)
        video_device_build_remove_info_json(&text);
    tavro_agent_msg_queue_many(channel, TAVRO_AGENT_CAMERA_REMOVED, text, (guint32)strlen(text), NULL);
    g_info("[camera] send device removed info to vdagent:%s", text);
    g_free(text);
    return TRUE;
}

gboolean tavro_main_usb_device_list_contains(TavroChannel *channel, int vid, int pid)
{
    MAIN_CAMERA_GUARD(channel, FALSE);
    MainCamera *m = camera_state(channel);
    std::lock_guard<std::mutex> g(m->list_lock);
    for (const ListedCamera &c : m->list)
        if (c.vid == vid && c.pid == pid)
            return TRUE;
    return FALSE;
}

// Returns TRUE only for a new camera. For a known one the stored is_send stays unchanged, whatever
// value is passed. Search and insert share one lock, so two threads cannot both add the same
// camera.
gboolean tavro_main_usb_device_list_add(TavroChannel *channel, int vid, int pid, int is_send)
{
    MAIN_CAMERA_GUARD(channel, FALSE);
    MainCamera *m = camera_state(channel);
    std::lock_guard<std::mutex> g(m->list_lock);
    for (const ListedCamera &c : m->list)
        if (c.vid == vid && c.pid == pid)
            return FALSE;
    g_info("[camera] add usb device to device_list %04x %04x, is_send=%d", vid, pid, is_send);
    m->list.push_back({vid, pid, is_send});
    return TRUE;
}

void tavro_main_usb_device_list_remove(TavroChannel *channel, int vid, int pid)
{
    MAIN_CAMERA_GUARD(channel, );
    MainCamera *m = camera_state(channel);
    std::lock_guard<std::mutex> g(m->list_lock);
    for (auto it = m->list.begin(); it != m->list.end(); ++it) {
        if (it->vid == vid && it->pid == pid) {
            g_info("[camera] usb_device_list remove device vid=%04x pid=%04x", vid, pid);
            // Erasing invalidates the iterator, so the loop must end here; the pair occurs at most
            // once anyway.
            m->list.erase(it);
            return;
        }
    }
}

void tavro_main_update_usb_video_info(TavroChannel *channel)
{
    MAIN_CAMERA_GUARD(channel, );
    g_info("[camera] tavro main update device info");
    TavroVideoDevice *vd = registry(channel);
    if (vd == NULL) {
        g_info("[camera] handle_agent_conneted: device is NULL");
        return;
    }
    video_device_update_devices(vd);
}

// Announces the known cameras once the agent is connected, but only for Android sessions; for
// others it just logs. The device list keeps a camera from being announced again on a later call,
// unless it was removed from the list in between.
void tavro_main_send_all_camera_info(TavroChannel *channel)
{
    MAIN_CAMERA_GUARD(channel, );
    TavroSession *session = tavro_channel_get_session(channel);
    gboolean android = session && tavro_session_os_is_android(session);
    g_info("[USB] main send camera info when agent connected");
    g_info("agent connected:is cloud phone %d", android);
    if (!android)
        return;
    g_info("cloud phone send device info when agent connected");
    TavroVideoDevice *vd = registry(channel);
    video_device_update_devices(vd);
    // The ids are copied under the registry lock and used after it is released, because sending
    // calls back into the same registry and the list nodes may change once the lock is gone.
    std::vector<std::pair<int, int>> ids;
    video_device_lock(vd);
    for (GList *l = video_device_get_device_list(vd); l; l = l->next) {
        auto *c = static_cast<TavroCamera *>(l->data);
        ids.emplace_back(c->vid, c->pid);
    }
    video_device_unlock(vd);
    for (auto &id : ids) {
        if (tavro_main_usb_device_list_contains(channel, id.first, id.second))
            continue;
        g_info("cloud phone send device info %04x:%04x", id.first, id.second);
        // Listed before sending, so the removal on reaching the retry limit always has an entry to
        // find.
        tavro_main_usb_device_list_add(channel, id.first, id.second, 1);
        tavro_main_send_usb_video_device_info(channel, id.first, id.second);
    }
}

void tavro_main_camera_agent_msg(TavroChannel *channel, guint32 type, const guint8 *payload, guint32 size)
{
    // The payload comes with a length rather than a terminator, so it is copied into a terminated
    // string first. A zero byte inside it ends the text early. Types other than start and stop are
    // ignored.
    g_autofree char *text = g_strndup(reinterpret_cast<const char *>(payload), size);
    if (type == TAVRO_AGENT_CAMERA_START)
        agent_start_capture(channel, text);
    else if (type == TAVRO_AGENT_CAMERA_STOP)
        agent_stop_capture(channel, text);
}

// Start command in a shorter form: four numbers, without JPEG flag or user field. It creates the
// encoder right here, always with raw caps and codec 2, and bypasses the open-close pair and the
// frame rate adjustment of the agent path.
void tavro_main_camera_server_start(TavroChannel *channel, const char *text)
{
    g_info("【MAIN】main_handle_start_camera_capture: %s", text);
    g_info("receive vd agent start capture:%s", text);
    TavroSession *session = tavro_channel_get_session(channel);
    CaptureCommand c;
    if (!capture_command(session, text, 4, true, &c))
        return;
    TavroPortChannel *port = tavro_session_get_usbvideo_channel(session, c.vid, c.pid);
    if (port == NULL)
        return;
    g_autofree char *path = video_device_get_device_path(tavro_session_get_video_device(session), c.vid, c.pid);
    g_autofree char *device = g_strdup_printf("device=%s", path ? path : "");
    g_autofree char *caps = g_strdup_printf("video/x-raw, width=%d, height=%d", c.width, c.height);
    tavro_port_channel_create_encoder(port, 2, device, caps, c.width, c.height);
}

// Counterpart of the server start: it destroys the encoder directly, with no main loop job and no
// resuming of a paused partner.
void tavro_main_camera_server_stop(TavroChannel *channel, const char *text)
{
    g_info("【MAIN】main_handle_stop_camera_capture: %s", text);
    g_info("received vdagent stop capture %s", text);
    TavroSession *session = tavro_channel_get_session(channel);
    CaptureCommand c;
    if (!capture_command(session, text, 2, false, &c))
        return;
    if (TavroPortChannel *port = tavro_session_get_usbvideo_channel(session, c.vid, c.pid))
        tavro_port_channel_destroy_encoder(port);
}

void tavro_main_request_device_bind(TavroChannel *channel)
{
    TavroUsbDeviceController *ctrl = tavro_usb_device_controller_ref(tavro_channel_get_session(channel));
    if (ctrl == NULL)
        return;
    if (tavro_usb_controller_use_usb_port_lock(ctrl)) {
        g_autofree char *pending = tavro_usb_device_ctrl_get_pending_device_bind(ctrl);
        // No pending list and an empty one are treated alike, so the guest gets "[]" as its answer
        // in both cases. Without the USB port lock mode nothing is sent.
        const bool none = pending == NULL || strcmp(pending, "[]") == 0;
        const char *text = none ? "[]" : pending;
        if (none)
            g_info("[USB] request device bind in vm no pending");
        else
            g_info("[USB] request device bind in vm pending %s", pending);
        tavro_agent_msg_queue_many(channel, TAVRO_AGENT_USB_DEVICE_BIND, text, (guint32)strlen(text), NULL);
        tavro_agent_flush_queue(channel);
    }
    // Gives back the reference taken at the top. It is released by hand here, so any new early
    // return after the NULL check has to do the same.
    g_object_unref(ctrl);
}

gboolean tavro_main_send_usb_info(TavroChannel *channel, int vid, int pid)
{
    g_return_val_if_fail(TAVRO_IS_MAIN_CHANNEL(channel), FALSE);
    g_return_val_if_fail(tavro_main_agent_connected(channel), FALSE);
    char vidpid[16];
    // Masking to 16 bits keeps each id at exactly four hex digits, even for negative input, so the
    // text is always 8 characters plus the terminator. Ids 0x1234 and 0x5678 give "12345678", in
    // contrast to the decimal ids of the camera messages.
    g_snprintf(vidpid, sizeof vidpid, "%04x%04x", (unsigned)vid & 0xffff, (unsigned)pid & 0xffff);
    g_info("[USB] main_send_usb_info -> agent_send_msg_queue, vidpid: %s", vidpid);
    tavro_agent_msg_queue_many(channel, TAVRO_AGENT_USB_INFO, vidpid, (guint32)strlen(vidpid), NULL);
    tavro_agent_flush_queue(channel);
    return TRUE;
}

// The outer type marks the kind of message, the one inside data is the caller's audio type. NULL
// strings are sent as empty ones. The result comes from cJSON's allocator and belongs to the
// caller, who releases it with free rather than g_free.
char *tavro_usb_audio_device_json(int vid, int pid, const char *name, const char *manufacturer, int type)
{
    cJSON *root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "type", TAVRO_CUSTOM_USB_AUDIO_DEVICE);
    cJSON *data = cJSON_AddObjectToObject(root, "data");
    cJSON_AddNumberToObject(data, "vid", vid);
    cJSON_AddNumberToObject(data, "pid", pid);
    cJSON_AddStringToObject(data, "manufacturer", manufacturer ? manufacturer : "");
    cJSON_AddStringToObject(data, "name", name ? name : "");
    cJSON_AddNumberToObject(data, "type", type);
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

// Sends the same device twice: as a binary agent message, queued whether or not the agent is
// connected, and as JSON, which goes out as custom data or, without an agent, is added to the
// controller's pending information.
void tavro_main_channel_send_audio_device_info(TavroChannel *channel, int vid, int pid, const char *name,
                                               int name_len, const char *manufacturer, int type)
{
    g_return_if_fail(TAVRO_IS_MAIN_CHANNEL(channel));
    if (name == NULL)
        name_len = 0;
    // The length is cut at the first terminator and negative values become 0, so the header always
    // states the number of name bytes that follow. A name "mic" passed with length 10 is sent with
    // length 3.
    name_len = name_len < 0 ? 0 : (int)strnlen(name ? name : "", (size_t)name_len);
    g_autofree char *shown = g_strndup(name ? name : "", (gsize)name_len);
    guint8 head[16];
    const guint32 words[4] = {(guint32)vid, (guint32)pid, (guint32)type, (guint32)name_len};
    // Writes the four words least significant byte first, whatever the host's byte order: vid
    // 0x1234 becomes the bytes 34 12 00 00.
    for (int i = 0; i < 4; i++)
        for (int b = 0; b < 4; b++)
            head[i * 4 + b] = (guint8)(words[i] >> (8 * b));
    // Data and size alternate up to the closing NULL: first the 16-byte header, then the name
    // without a terminator, so the receiver needs the length in the header.
    tavro_agent_msg_queue_many(channel, TAVRO_AGENT_USB_AUDIO_DEVICE, head, (guint32)sizeof head, shown,
                               (guint32)name_len, NULL);
    tavro_agent_flush_queue(channel);
    g_info("send audio data %04x:%04x, name=%s manufacturer=%s type=%d", vid, pid, shown,
           manufacturer ? manufacturer : "", type);
    char *text = tavro_usb_audio_device_json(vid, pid, shown, manufacturer, type);
    if (tavro_main_agent_connected(channel)) {
        tavro_main_send_custom_data(channel, text);
    } else {
        g_info("send usb audio device info failed for agent not connected");
        g_autoptr(TavroUsbDeviceController) ctrl = tavro_usb_device_controller_ref(tavro_channel_get_session(channel));
        if (ctrl != NULL) {
            add_usb_device_info_to_pending(ctrl, text, 28);
            g_info("add audio device %04x:%04x to pending", vid, pid);
        }
    }
    free(text);
}

void tavro_main_channel_redir_info(TavroChannel *channel, int channel_type, int channel_id, guint32 virtual_bus,
                                   guint32 virtual_port)
{
    if (channel_type != TAVRO_CHANNEL_TYPE_USBREDIR)
        return;
    g_autoptr(TavroUsbDeviceController) ctrl = tavro_usb_device_controller_ref(tavro_channel_get_session(channel));
    if (ctrl == NULL)
        return;
    // Bus and port are recorded for the channel before the feature is switched on, so it is not
    // enabled ahead of the values it depends on. Channels of other types are left out above.
    tavro_usb_device_set_redir_info(ctrl, channel_id, (int)virtual_bus, (int)virtual_port);
    tavro_usb_device_controller_set_enable_virbusport(ctrl, 1);
}
