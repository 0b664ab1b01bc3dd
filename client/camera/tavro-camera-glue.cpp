/* Client context: camera permission, camera information and commands. */
#include "tavro-camera-glue.h"

#include <string.h>

#include <string>
#include <vector>

#include "tavro-context.h"
#include "tavro-display.h"
#include "tavro-display-channel.h"
#include "tavro-events.h"
#include "tavro-guest.h"
#include "tavro-main-camera.h"
#include "tavro-main-channel.h"
#include "tavro-usb-manager.h"
#include "tavro-session-camera.h"
#include "tavro-session.h"
#include "tavro-usb-controller-camera.h"
#include "tavro-usb-sysfs.h"

namespace {

// Decides when local cameras are announced to or withdrawn from the remote side, and carries
// camera commands and picture data there. The main channel's USB device list is the shared record
// of announced cameras: it is consulted to avoid repeats, and an entry has to be removed before
// announce_once will send that camera again. Where a USB device controller exists, several paths
// leave the sending to it, and otherwise the main channel is used directly. Permission is kept in
// the context and gates the announcement of the two fixed cameras, 2:2 and 1:1. Picture data takes
// a separate path, decoded from base64 and cut into small records with a header.
constexpr int kCameraDataType = 40;
constexpr size_t kCameraPiece = 2000;
constexpr int kViewer = 2;

/* The context's session, referenced for the scope. */
struct SessionRef {
    TavroSession *s;
    // A NULL context gives a NULL session, so callers need to test only s.
    explicit SessionRef(TavroContext *context) : s(context ? tavro_context_ref_session(context) : NULL) {}
    ~SessionRef()
    {
        if (s)
            g_object_unref(s);
    }
    // A copy would drop the same single reference twice.
    SessionRef(const SessionRef &) = delete;
    SessionRef &operator=(const SessionRef &) = delete;
};

TavroChannel *main_of(TavroContext *context)
{
    // The pointer is borrowed, with no reference taken, so callers must not unref it. It is read
    // atomically and may be NULL.
    return context ? TAVRO_CHANNEL(g_atomic_pointer_get(&context->main_channel)) : NULL;
}

/* A reference the caller drops: the session's loop may release the
 * controller while a front-end command runs. */
TavroUsbDeviceController *controller_of(TavroSession *session)
{
    return session ? tavro_usb_device_controller_ref(session) : NULL;
}

int hex_id(const char *text)
{
    // Parsing stops at the first character that is not a hex digit: "1a2b" gives 6699, and text
    // without any digits gives 0, as NULL does.
    return text ? (int)g_ascii_strtoull(text, NULL, 16) : 0;
}

gboolean json_number(const cJSON *object, const char *name, int *out)
{
    // This lookup ignores the case of the key, unlike the case-sensitive one in cJSON. A missing
    // or non-number item leaves the output untouched, so callers must not read it after FALSE.
    const cJSON *item = cJSON_GetObjectItem(object, name);
    if (!cJSON_IsNumber(item))
        return FALSE;
    *out = item->valueint;
    return TRUE;
}

/* Announces one camera unless the main channel lists it already. */
void announce_once(TavroChannel *main, int vid, int pid, const char *listed_log)
{
    if (tavro_main_usb_device_list_contains(main, vid, pid)) {
        // The caller's text is used as the format and is handed two integers, so it may hold at
        // most two integer conversions; with none, the arguments are ignored.
        g_info(listed_log, vid, pid);
        return;
    }
    // The entry added here is what turns the next call for the same camera into a log line only.
    tavro_main_usb_device_list_add(main, vid, pid, 1);
    tavro_main_send_usb_video_device_info(main, vid, pid);
}

/* Forgets a camera on the main channel and tells the agent. */
void withdraw(TavroChannel *main, int vid, int pid)
{
    // Removing the entry is what allows a later announcement; with it still listed, announce_once
    // would skip the camera.
    tavro_main_usb_device_list_remove(main, vid, pid);
    tavro_main_send_usb_video_device_remove(main, vid, pid);
}

} // namespace

int tavro_usbredir_get_capture_type(TavroContext *context, int vid, int pid)
{
    SessionRef session(context);
    // Without a session neither the controller nor the compression property can be asked, so the
    // default 2 is returned.
    if (session.s == NULL) {
        g_info("[usb-redir][tavro] context == NULL, use default capture type");
        return 2;
    }
    int type = 2;
    g_autoptr(TavroUsbDeviceController) ctrl = controller_of(session.s);
    if (ctrl) {
        type = tavro_usb_device_controller_get_capture_type(ctrl, vid, pid);
        // -1 means the controller has no answer for this camera, and the session's compression
        // type decides instead: "mjpeg" gives 3, anything else gives 2, including an unset
        // property, which g_strcmp0 accepts as NULL.
        if (type == -1) {
            /* The strategy's camera encode text is the session's
             * compression type (the strategy sets both). */
            g_autofree char *encode = NULL;
            g_object_get(session.s, "usb-video-compression-type", &encode, NULL);
            type = g_strcmp0(encode, "mjpeg") == 0 ? 3 : 2;
        }
    }
    g_info("[usb-redir] camera %04x:%04x capture type %d", vid, pid, type);
    return type;
}

gboolean tavro_context_camera_strategy_is_virtual(TavroContext *context)
{
    // A context that has no strategy yet counts as not virtual, which keeps tavro_camera_set_info
    // from storing or sending anything.
    if (context == NULL || context->device_strategy == NULL)
        return FALSE;
    return static_cast<TavroDeviceStrategy *>(context->device_strategy)->camera_strategy == 4;
}

void tavro_camera_send_usb_video_info(TavroContext *context)
{
    TavroChannel *main = main_of(context);
    SessionRef session(context);
    if (main == NULL || session.s == NULL)
        return;
    tavro_main_update_usb_video_info(main);
    int layout = tavro_session_get_portrait_layout(session.s);
    // Done ahead of the announcements, so the sizes kept in the session are already turned when
    // the cameras are made known. Layout 0 or 2 leaves them alone.
    if (layout == 1 || layout == 3)
        tavro_session_swap_camera_info_witdh_height(session.s);
    // Camera 2:2 goes first because it is announced in either mode; the front-camera flag below
    // holds back only 1:1.
    announce_once(main, 2, 2, "[camera] 0x02:0x02 has been send before, not send this time");
    if (g_atomic_int_get(&context->front_camera_only)) {
        g_info("[camera] front camera mode = 1, not send back camera");
        return;
    }
    announce_once(main, 1, 1, "[camera] 0x01:0x01 has been send before, not send this time");
}

void tavro_camera_request_or_send_info(TavroContext *context)
{
    SessionRef session(context);
    // Tested before the permission, so the user is not asked while there is nothing to send
    // through.
    if (main_of(context) == NULL || session.s == NULL)
        return;
    // Only the exact value 1 sends. Any other value raises the request event, and a later
    // tavro_camera_set_permission with 1 comes back here and sends.
    if (g_atomic_int_get(&context->camera_allowed) == 1) {
        tavro_camera_send_usb_video_info(context);
        return;
    }
    g_info("[camera] user not allowd to use camera from setting, request again");
    tavro_notify_event(context, NULL, "request-cam-permission", NULL);
}

void tavro_camera_set_permission(TavroContext *context, int allowed)
{
    if (!tavro_context_valid(context))
        return;
    // Stored before the call below, which reads this flag; in the other order a fresh permission
    // would only raise another request.
    g_atomic_int_set(&context->camera_allowed, allowed);
    if (allowed)
        tavro_camera_request_or_send_info(context);
    else
        g_info("[camera] user not allowed to use camera!");
}

void tavro_camera_send_info_to_agent(TavroContext *context, const char *camera_adjust)
{
    if (!tavro_context_valid(context))
        return;
    SessionRef session(context);
    TavroChannel *main = main_of(context);
    if (session.s == NULL || main == NULL)
        return;
    // NULL, "0" or text without leading digits ends as 0 and leaves the session's property
    // unchanged; "3" sets it to 3.
    int adjust = camera_adjust ? (int)g_ascii_strtoll(camera_adjust, NULL, 10) : 0;
    if (adjust > 0) {
        g_info("[camera] support camera adjustable %d", adjust);
        g_object_set(session.s, "cam-adjustable", adjust, NULL);
    }
    g_autoptr(TavroUsbDeviceController) ctrl = controller_of(session.s);
    // A viewer never reaches the sending of all cameras below. It either just refreshes the video
    // information, or also tells the front end with "viewer-camera-info".
    if (tavro_session_get_screen_sharing_role(session.s) == kViewer) {
        g_info("[camera] viewer connect agent, not send camera info");
        if (ctrl) {
            // Reported before the question that follows, so the controller answers with the
            // agent's version phase already ended.
            tavro_usb_controller_set_agent_version_end(ctrl);
            // A refusal skips the event but still refreshes the video information. Without a
            // controller there is nobody to refuse, so the event is raised.
            if (!tavro_usb_controller_can_send_camera_info(ctrl)) {
                tavro_main_update_usb_video_info(main);
                return;
            }
            g_info("[camera] usb controller can send camera info");
        } else {
            g_info("[camera] usb_controller = 0 notify send camera info");
        }
        tavro_notify_event(context, NULL, "viewer-camera-info", NULL);
        tavro_main_update_usb_video_info(main);
        return;
    }
    tavro_main_send_all_camera_info(main);
    // tavro_camera_set_info reads this flag: with on_connect 1 and no controller, it sends a
    // camera only once the agent is marked connected.
    video_device_set_agent_connected(tavro_session_get_video_device(session.s), 1);
    // The controller takes over the sending here. Without one, only the virtual camera strategy
    // leads to an update.
    if (ctrl) {
        tavro_usb_controller_send_all_camera_info(ctrl);
        return;
    }
    g_info("[camera] usb controller not supported, send all camera info");
    if (tavro_context_camera_strategy_is_virtual(context))
        tavro_main_update_usb_video_info(main);
    else
        g_info("[camera] send camera info failed for strategy not allowed");
}

void tavro_usbredir_connect_camera(TavroContext *context, const char *vid_text, const char *pid_text, int bus,
                                   int address)
{
    int vid = hex_id(vid_text), pid = hex_id(pid_text);
    TavroChannel *main = main_of(context);
    SessionRef session(context);
    if (main == NULL || session.s == NULL)
        return;
    // A repeated connect stops here, before the controller's state for the device is touched.
    if (tavro_main_usb_device_list_contains(main, vid, pid)) {
        g_info("[usb-redir]camera already connect, send connect camera info %04x:%04x failed!", vid, pid);
        return;
    }
    g_autoptr(TavroUsbDeviceController) ctrl = controller_of(session.s);
    if (ctrl == NULL)
        return;
    // State 2 goes with connecting and 0 with disconnecting, as the counterpart below shows. It is
    // set before the camera is listed and announced.
    tavro_usb_device_controller_set_device_state(ctrl, vid, pid, bus, address, 2);
    g_info("[usb-redir] send connect camera info %04x:%04x", vid, pid);
    tavro_main_usb_device_list_add(main, vid, pid, 1);
    tavro_main_send_usb_video_device_info(main, vid, pid);
}

void tavro_usbredir_disconnect_camera(TavroContext *context, const char *vid_text, const char *pid_text, int bus,
                                      int address)
{
    int vid = hex_id(vid_text), pid = hex_id(pid_text);
    TavroChannel *main = main_of(context);
    SessionRef session(context);
    g_autoptr(TavroUsbDeviceController) ctrl = controller_of(session.s);
    // The session needs no test of its own: controller_of returns NULL without one, so a
    // controller implies a session.
    if (!tavro_context_valid(context) || main == NULL || ctrl == NULL) {
        g_info(" send disconnect camera info %04x:%04x failed!", vid, pid);
        return;
    }
    tavro_usb_device_controller_set_device_state(ctrl, vid, pid, bus, address, 0);
    g_info("[usb-redir] send disconnect camera info %04x:%04x", vid, pid);
    // The list is not consulted first, so the removal is sent even for a camera that was never
    // announced through it.
    withdraw(main, vid, pid);
}

void tavro_camera_clean_all_on_agent_disconnect(TavroContext *context)
{
    TavroChannel *main = main_of(context);
    SessionRef session(context);
    if (!tavro_context_valid(context) || main == NULL || session.s == NULL) {
        g_info("[usb-redir][camera]failed to remove all cameras for context is invalid");
        return;
    }
    TavroVideoDevice *vd = tavro_session_get_video_device(session.s);
    // Holds copies rather than pointers into the device list, because the entries may change or go
    // once the lock is released.
    struct Cam {
        std::string name;
        int vid, pid;
    };
    std::vector<Cam> cams;
    // The lock covers only the copying. The channel calls run after it is released, so they cannot
    // block other users of the list or deadlock by taking the same lock.
    video_device_lock(vd);
    for (GList *l = video_device_get_device_list(vd); l; l = l->next) {
        auto *c = static_cast<TavroCamera *>(l->data);
        // A std::string cannot be built from NULL, hence the empty name.
        cams.push_back({c->name ? c->name : "", c->vid, c->pid});
    }
    video_device_unlock(vd);
    for (const Cam &c : cams) {
        g_info("[camera]clean device %s %d:%d when agent disconnect", c.name.c_str(), c.vid, c.pid);
        // Capture is stopped while the camera is still listed, and only then are its entries
        // dropped. Unlike withdraw, no removal message is sent, since the agent is the side that
        // has gone.
        tavro_main_stop_camera_capture(main, c.vid, c.pid);
        tavro_main_usb_device_list_remove(main, c.vid, c.pid);
        tavro_main_remove_device_from_port_channel(main, c.vid, c.pid);
    }
}

void tavro_camera_channel_pending(TavroContext *, int, int, cJSON *)
{
}

void video_device_set_camera_control(TavroContext *, int vid, int pid, int value_type, int value)
{
    g_info("[camera] setting camera %04x:%04x type=%d, value=%d", vid, pid, value_type, value);
    // USB vendor and product ids are 16 bits wide, so the casts keep just the low half of each
    // integer.
    tavro_v4l2_set_camera_control((uint16_t)vid, (uint16_t)pid, value_type, value);
}

/* ---- commands ------------------------------------------------------------ */

void tavro_camera_send_chunks(TavroContext *context, const guint8 *bytes, size_t size)
{
    TavroDisplay *display = tavro_context_get_display(context);
    // Without a display or its data channel the whole buffer is dropped before anything is
    // allocated.
    if (display == NULL || tavro_display_get_data_channel(display) == NULL)
        return;
    g_debug("[CAMERA] write data to vm size = %zu", size);
    // With 4500 bytes the pieces are 2000, 2000 and 500. A size of 0 sends no record at all.
    for (size_t off = 0; off < size; off += kCameraPiece) {
        size_t n = MIN(kCameraPiece, size - off);
        // The 12 bytes are the three 32-bit header words, so the records for 4500 bytes measure
        // 2012, 2012 and 512.
        size_t record = 12 + n;
        auto *piece = static_cast<guint8 *>(g_try_malloc(record));
        // The g_try_ form returns NULL instead of ending the process. Giving up here leaves the
        // earlier pieces already sent.
        if (piece == NULL) {
            g_warning("error to malloc %d", (int)record);
            return;
        }
        // Every record repeats the total size, then holds 0 for the first piece or 1 for a later
        // one, then its own payload length. The words are little-endian whatever the local byte
        // order.
        guint32 head[3] = {GUINT32_TO_LE((guint32)size), GUINT32_TO_LE(off == 0 ? 0u : 1u), GUINT32_TO_LE((guint32)n)};
        memcpy(piece, head, sizeof head);
        memcpy(piece + 12, bytes + off, n);
        g_debug("[CAMERA] write data state = %d size = %u", off == 0 ? 0 : 1, (unsigned)record);
        send_data_to_vm_wrap(context, piece, (int)record, kCameraDataType);
        g_free(piece);
    }
    g_info("[CAMERA] send chunk data end, type=%d, size=%zu", kCameraDataType, size);
}

void tavro_mjpeg_data(TavroContext *context, const char *base64)
{
    if (base64 == NULL)
        return;
    gsize length = 0;
    // The decoded buffer belongs to this function. The chunk sender copies from it, so it can be
    // freed as soon as that returns.
    guchar *bytes = g_base64_decode(base64, &length);
    tavro_camera_send_chunks(context, bytes, length);
    g_free(bytes);
}

void tavro_camera_set_info(TavroContext *context, cJSON *arg)
{
    if (!tavro_context_valid(context))
        return;
    int vid, pid, on_connect;
    // All three keys must be numbers; if one fails, the later ones are not read and nothing is
    // stored.
    if (!json_number(arg, "vid", &vid) || !json_number(arg, "pid", &pid) ||
        !json_number(arg, "on_connect", &on_connect)) {
        g_warning("[camera] error format of set camera info");
        return;
    }
    SessionRef session(context);
    TavroChannel *main = main_of(context);
    if (session.s == NULL || main == NULL)
        return;
    if (!tavro_context_camera_strategy_is_virtual(context)) {
        g_warning("[TAVRO][CAMERA] send no usb device info for device strategy is not virtual camera");
        return;
    }
    // Stored before the decisions below, so the session has the details even when this call
    // announces nothing.
    tavro_session_set_camera_info(session.s, arg);
    g_autoptr(TavroUsbDeviceController) ctrl = controller_of(session.s);
    if (on_connect == 1) {
        // With on_connect 1 the camera is announced here only if there is no controller and the
        // agent is already connected. Otherwise the stored details are left for
        // tavro_camera_send_info_to_agent, which runs its own sending.
        if (ctrl || !video_device_get_agent_connected(tavro_session_get_video_device(session.s)))
            return;
        g_info("[camera] can send camera info on_connect %04x:%04x", vid, pid);
    } else {
        g_info("[TAVRO][CAMERA] send usb video info %04x:%04x", vid, pid);
        if (tavro_main_usb_device_list_contains(main, vid, pid)) {
            g_info("[camera] usb video device %04x:%04x send before", vid, pid);
            return;
        }
        // The controller does the announcing here, so this function does not add the camera to the
        // list itself.
        if (ctrl) {
            tavro_usb_controller_send_camera_info(ctrl, vid, pid);
            return;
        }
    }
    // Reached from either branch only when no controller exists, which leaves the main channel to
    // announce the camera.
    tavro_main_usb_device_list_add(main, vid, pid, 1);
    tavro_main_send_usb_video_device_info(main, vid, pid);
}

void tavro_camera_remove(TavroContext *context, cJSON *arg)
{
    int vid, pid;
    if (!json_number(arg, "vid", &vid) || !json_number(arg, "pid", &pid))
        return;
    if (!tavro_context_valid(context)) {
        g_info("[tavro][CAMERA] context invaild ignore.");
        return;
    }
    SessionRef session(context);
    TavroChannel *main = main_of(context);
    if (session.s == NULL || main == NULL) {
        g_info("[tavro][CAMERA] send usb video info %04x:%04x failed!", vid, pid);
        return;
    }
    g_info("[tavro][CAMERA] send usb video info %04x:%04x", vid, pid);
    // Local records go first, from the channel's list and then the session's devices, and the
    // removal message is sent last.
    tavro_main_usb_device_list_remove(main, vid, pid);
    tavro_session_remove_device_video_devices(session.s, vid, pid);
    tavro_main_send_usb_video_device_remove(main, vid, pid);
}

void tavro_send_sensor_data(TavroContext *context, const char *text, int length)
{
    SessionRef session(context);
    TavroChannel *main = main_of(context);
    if (session.s == NULL || main == NULL || length == 0 || text == NULL)
        return;
    // Sensor data is dropped without a log line when the main channel lacks this capability.
    if (tavro_channel_test_capability(main, 4))
        data_send_sensor_data_wrap(context, text, length);
}

void tavro_media_data_resend(TavroContext *context, int type)
{
    if (type != 1)
        return;
    SessionRef session(context);
    if (session.s == NULL)
        return;
    // Tries display ids 0 to 15 and skips those without a channel, so gaps in the numbering do no
    // harm.
    for (int id = 0; id < 16; id++) {
        TavroChannel *display = tavro_session_find_display_channel(session.s, id);
        if (display == NULL)
            continue;
        // Pausing and at once resuming makes each display channel start its stream anew; the order
        // matters, as the reverse would leave it paused.
        tavro_display_channel_pause_display(display);
        tavro_display_channel_resume_display(display);
    }
}

void tavro_set_portrait_layout(TavroContext *context, int value)
{
    SessionRef session(context);
    if (session.s == NULL)
        return;
    int old = tavro_session_get_portrait_layout(session.s);
    g_info("[TAVRO] change portrait layout from %d to %d", old, value);
    // An unchanged layout must stop here, before the cameras are withdrawn for nothing.
    if (old == value)
        return;
    // Stored before the camera steps, because tavro_camera_send_usb_video_info reads the layout
    // back from the session.
    tavro_session_set_portrait_layout(session.s, value);
    TavroChannel *main = main_of(context);
    TavroVideoDevice *vd = tavro_session_get_video_device(session.s);
    // An even sum means both layouts are odd or both even: 0 to 2 or 1 to 3 ends here with the
    // cameras untouched, while 0 to 1 sums to 1 and goes on to announce them again.
    if ((old + value) % 2 == 0 || main == NULL || vd == NULL)
        return;
    if (!video_device_find_in_device_list(vd, 1, 1)) {
        g_info("[camera] no camera device, no need to send device info");
        return;
    }
    // Both cameras leave the list so that announce_once does not take them for already sent.
    withdraw(main, 1, 1);
    withdraw(main, 2, 2);
    tavro_session_swap_camera_info_witdh_height(session.s);
    // Goes through the permission check: without permission the cameras stay withdrawn and the
    // front end is asked instead.
    tavro_camera_request_or_send_info(context);
}
