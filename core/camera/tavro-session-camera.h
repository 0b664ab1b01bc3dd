/* The session's camera registry and device monitor, and the session-level
 * camera look-ups (capture path of a camera, the camera port bound to it).
 *
 * Threads: the registry lives from session init to dispose; its own lock
 * guards its list (tavro-video-device.h). The look-ups may be called from
 * any thread that holds the session. */
#pragma once

#include <cjson/cJSON.h>
#include <glib.h>

#include "tavro-video-device.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _TavroSession TavroSession;
typedef struct _TavroPortChannel TavroPortChannel;

/* Session init and dispose. */
void tavro_session_camera_init(TavroSession *session);
void tavro_session_camera_dispose(TavroSession *session);

TavroVideoDevice *tavro_session_get_video_device(TavroSession *session);
void tavro_session_set_camera_info(TavroSession *session, const cJSON *info);
void tavro_session_remove_device_video_devices(TavroSession *session, int vid, int pid);
void tavro_session_swap_camera_info_witdh_height(TavroSession *session);
void tavro_sesson_set_disable_camera_fmt(TavroSession *session, int vid, int pid, int format);
/* 0 MJPEG sent as MJPEG, 1 raw encoded as MJPEG, 2 raw encoded as H.264,
 * 3 MJPEG encoded as H.264; -1 for an invalid session. */
int tavro_session_get_video_capture_type(TavroSession *session, int vid, int pid, int width, int height);
/* The first ready camera port bound to vid:pid (0:0 finds a free one); no
 * reference. */
TavroPortChannel *tavro_session_get_usbvideo_channel(TavroSession *session, int vid, int pid);

#ifdef __cplusplus
}
#endif
