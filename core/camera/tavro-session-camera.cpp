/* Session-level camera registry accessors. */
#include "tavro-session-camera.h"

#include <string.h>

#include "tavro-port-channel.h"
#include "tavro-session-priv.h"
#include "tavro-session.h"
#include "tavro-usb-controller-camera.h"
#include "tavro-video-encoder.h"

// Returns from the calling function when the session has no registry, which covers an invalid
// session and one already disposed. The value may be left empty, which makes a plain return for
// void functions.
#define SVD_GUARD(session, value)                                                             \
    G_STMT_START                                                                              \
    {                                                                                         \
        if (tavro_session_get_video_device(session) == NULL) {                                \
            g_warning("%s: assertion '%s' failed", G_STRFUNC, "svd != NULL");                 \
            return value;                                                                     \
        }                                                                                     \
    }                                                                                         \
    G_STMT_END

void tavro_session_camera_init(TavroSession *session)
{
    TavroSessionPrivate *priv = tavro_session_get_priv(session);
    // The registry is built on the monitor, so the monitor comes first; dispose frees them in the
    // opposite order.
    priv->device_monitor = tavro_device_monitor_new();
    priv->video_device = video_device_new(priv->device_monitor);
    tavro_camera_install_port_ops();
}

/* Dispose may run on the loop thread and on the owner's: whoever takes the
 * pointers frees them. */
void tavro_session_camera_dispose(TavroSession *session)
{
    TavroSessionPrivate *priv = tavro_session_get_priv(session);
    video_device_free(static_cast<TavroVideoDevice *>(g_atomic_pointer_exchange(&priv->video_device, NULL)));
    auto *monitor = static_cast<TavroDeviceMonitor *>(g_atomic_pointer_exchange(&priv->device_monitor, NULL));
    if (monitor)
        tavro_device_monitor_free(monitor);
}

TavroVideoDevice *tavro_session_get_video_device(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    // The atomic read pairs with the exchange in dispose, after which this gives NULL. The pointer
    // is borrowed; the caller must not free it.
    return static_cast<TavroVideoDevice *>(g_atomic_pointer_get(&tavro_session_get_priv(session)->video_device));
}

void tavro_session_set_camera_info(TavroSession *session, const cJSON *info)
{
    SVD_GUARD(session, );
    tavro_video_device_set_camera_info(tavro_session_get_video_device(session), info);
}

void tavro_session_remove_device_video_devices(TavroSession *session, int vid, int pid)
{
    SVD_GUARD(session, );
    video_device_remove_device_info(tavro_session_get_video_device(session), vid, pid);
}

void tavro_session_swap_camera_info_witdh_height(TavroSession *session)
{
    SVD_GUARD(session, );
    swap_camera_info_width_height(tavro_session_get_video_device(session));
}

void tavro_sesson_set_disable_camera_fmt(TavroSession *session, int vid, int pid, int format)
{
    SVD_GUARD(session, );
    video_device_disabel_camera_format(tavro_session_get_video_device(session), vid, pid, format);
}

// The USB controller's type for the camera wins; when there is no controller or it answers -1, the
// session's compression property decides. For MJPEG, the camera's support for the size then
// settles between sending its frames as they are and encoding raw ones.
int tavro_session_get_video_capture_type(TavroSession *session, int vid, int pid, int width, int height)
{
    if (!TAVRO_IS_SESSION(session))
        return -1;
    TavroVideoDevice *vd = tavro_session_get_video_device(session);
    // A camera with only MJPEG, or a session without a registry, gets 0 before a type is looked
    // up.
    if (vd == NULL || video_device_only_mjpeg(vd, vid, pid))
        return 0;
    int type = -1;
    g_autoptr(TavroUsbDeviceController) ctrl = tavro_usb_device_controller_ref(session);
    if (ctrl)
        type = tavro_usb_device_controller_get_capture_type(ctrl, vid, pid);
    if (type != -1) {
        g_info("video device get captrue %04x:%04x-type=%d", vid, pid, type);
    } else {
        g_autofree char *compression = NULL;
        g_object_get(session, "usb-video-compression-type", &compression, NULL);
        // Only the exact text "mjpeg" gives 3; other text or an unset property gives 2, H.264.
        type = g_strcmp0(compression, "mjpeg") == 0 ? 3 : 2;
        g_info("video device get captrue frome session %04x:%04x-type=%d", vid, pid, type);
    }
    // Here 3 stands for MJPEG, but a returned 3 means MJPEG encoded as H.264, so the two must not
    // be mixed. A controller type other than 3 or -1 takes the H.264 path.
    if (type == 3)
        return video_device_support_mjpeg_size(vd, vid, pid, width, height) ? 0 : 1;
    return video_device_get_mjpeg_to_h264(vd) ? 3 : 2;
}

TavroPortChannel *tavro_session_get_usbvideo_channel(TavroSession *session, int vid, int pid)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    GQueue *ready = tavro_session_get_ready_channels(session);
    TavroPortChannel *found = NULL;
    // Stops at the first match, so when two ports carry the same vid:pid the one nearer the head
    // of the queue is returned.
    for (GList *l = ready ? ready->head : NULL; l && !found; l = l->next) {
        if (!TAVRO_IS_PORT_CHANNEL(l->data))
            continue;
        TavroPortChannel *port = TAVRO_PORT_CHANNEL(l->data);
        g_autofree char *name = tavro_port_channel_dup_name(port);
        // The name is a copy that g_autofree releases at the end of each pass, also on continue.
        if (name == NULL || strstr(name, "usb.video") == NULL)
            continue;
        int pvid = 0, ppid = 0;
        g_object_get(port, "port-vid", &pvid, "port-pid", &ppid, NULL);
        if (pvid == vid && ppid == pid)
            found = port;
    }
    // Frees the queue and its links only; no reference to the channels in it is dropped here.
    if (ready)
        g_queue_free(ready);
    return found;
}
