/* The session's camera registry: the local cameras that can be offered to the
 * remote desktop as virtual cameras, their capture formats, their state in
 * the virtual-camera workflow, and the session-wide camera switches. The
 * list is rebuilt from a GStreamer device monitor; cameras of a cloud phone
 * are entered from JSON.
 *
 * Device source: the monitor asks GStreamer's device monitor unless a
 * provider has been installed with tavro_device_monitor_set_provider (tests
 * feed synthetic devices that way; a machine without cameras lists none).
 *
 * Threads: updates and most queries run on the main channel's worker; the
 * registry mutex guards the list replacement and every look-up and change
 * of list entries, so the port channels' users may query from any thread.
 * The switches are plain values written by the command thread; the
 * agent-connected flag is atomic. */
#pragma once

#include <glib.h>
#include <gst/gst.h>
#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavroDeviceMonitor TavroDeviceMonitor;
typedef struct TavroVideoDevice TavroVideoDevice;

/* Camera states of the virtual-camera workflow. */
enum {
    TAVRO_CAMERA_STATE_INITIAL = 0,
    TAVRO_CAMERA_STATE_INFO_ERROR = 1,
    TAVRO_CAMERA_STATE_INFO_OK = 2,
    TAVRO_CAMERA_STATE_NO_PORT = 3,
    TAVRO_CAMERA_STATE_AGENT_DISCONNECTED = 4,
    TAVRO_CAMERA_STATE_INFO_SENT = 5,
    TAVRO_CAMERA_STATE_DISABLED = 6,
    TAVRO_CAMERA_STATE_START_RECEIVED = 14,
    TAVRO_CAMERA_STATE_START_FAILED = 15,
    TAVRO_CAMERA_STATE_START_OK = 16,
    TAVRO_CAMERA_STATE_SEND_FAILED = 17,
    TAVRO_CAMERA_STATE_SEND_OK = 18,
    TAVRO_CAMERA_STATE_STOP_RECEIVED = 26,
};

typedef struct TavroCameraFormat {
    char *type; /* caps name: "video/x-raw", "image/jpeg", ... */
    int width;
    int height;
    int fps_n;
    int fps_d;
    int score;
} TavroCameraFormat;

typedef struct TavroCameraSetting {
    int type, min, max, res, def, value;
} TavroCameraSetting;

typedef struct TavroCamera {
    char *name;
    char *path;
    int vid;
    int pid;
    int only_mjpeg;
    GList *formats;  /* TavroCameraFormat */
    GList *settings; /* TavroCameraSetting */
    int state;
    gint64 state_time; /* wall-clock seconds */
    char *state_msg;
    int from_json; /* entered by tavro_video_device_set_camera_info */
} TavroCamera;

/* Status item of the device reports (redirect type 4, virtual camera). */
typedef struct TavroCameraStatus {
    char *name;
    guint16 vid;
    guint16 pid;
    char *info;
    int redir_type;
    int state;
    gint64 state_time;
    char *state_msg;
} TavroCameraStatus;

/* Device monitor. The provider returns a list of GstDevice references that
 * the caller owns; NULL uninstalls it. */
typedef GList *(*TavroDeviceProvider)(gpointer data);
void tavro_device_monitor_set_provider(TavroDeviceProvider provider, gpointer data);
TavroDeviceMonitor *tavro_device_monitor_new(void);
void tavro_device_monitor_free(TavroDeviceMonitor *monitor);
/* The current devices (GstDevice references; free with g_list_free_full
 * and gst_object_unref). */
GList *tavro_device_monitor_get_devices(TavroDeviceMonitor *monitor);
gboolean tavro_device_monitor_restart(TavroDeviceMonitor *monitor);

/* Registry. */
TavroVideoDevice *video_device_new(TavroDeviceMonitor *monitor);
void video_device_free(TavroVideoDevice *vd);
void video_device_update_devices(TavroVideoDevice *vd);
/* Frame-rate score of n/d. */
int video_device_fps_score(int n, int d);
/* Adds the devices' cameras to a new list (the list building of an
 * update, without the monitor; for the update and its tests). */
GList *video_device_cameras_from_devices(TavroVideoDevice *vd, GList *devices);
/* The camera list; the caller holds the registry lock while reading it. */
GList *video_device_get_device_list(TavroVideoDevice *vd);
void video_device_lock(TavroVideoDevice *vd);
void video_device_unlock(TavroVideoDevice *vd);
char *video_device_get_camera_info_string(TavroVideoDevice *vd, int vid, int pid, int max_width);
char *video_device_get_device_path(TavroVideoDevice *vd, int vid, int pid);
char *video_device_get_device_name(TavroVideoDevice *vd, int vid, int pid);
int video_device_only_mjpeg(TavroVideoDevice *vd, int vid, int pid);
gboolean video_device_support_mjpeg_size(TavroVideoDevice *vd, int vid, int pid, int width, int height);
gboolean video_device_find_in_device_list(TavroVideoDevice *vd, int vid, int pid);
void tavro_video_device_set_camera_info(TavroVideoDevice *vd, const cJSON *info);
void video_device_remove_device_info(TavroVideoDevice *vd, int vid, int pid);
void swap_camera_info_width_height(TavroVideoDevice *vd);
void video_device_disabel_camera_format(TavroVideoDevice *vd, int vid, int pid, int non_raw);
void video_device_set_camera_state(TavroVideoDevice *vd, int vid, int pid, int state, const char *message);
int video_device_get_camera_state(TavroVideoDevice *vd, int vid, int pid);
const char *video_device_camera_state_name(int state);
/* Array of TavroCameraStatus (element clear function set). */
GArray *video_device_get_all_camera_status(TavroVideoDevice *vd);
const char *video_device_control_name(int type);
/* Replace *text (g_malloc'ed) by the JSON forms. */
void video_device_build_camera_info_json(TavroVideoDevice *vd, char **text);
void video_device_build_remove_info_json(char **text);

void video_device_set_disable_mjpeg(TavroVideoDevice *vd, int flag);
void video_device_set_h264_bitrate_level(TavroVideoDevice *vd, int level);
int video_device_get_h264_bitrate_level(TavroVideoDevice *vd);
void video_device_set_mjpeg_to_h264(TavroVideoDevice *vd, int flag);
int video_device_get_mjpeg_to_h264(TavroVideoDevice *vd);
void video_device_set_camera_open_close(TavroVideoDevice *vd, int mode);
int video_device_get_camera_open_close(TavroVideoDevice *vd);
void video_device_set_switch_pending(TavroVideoDevice *vd, int flag);
int video_device_get_switch_pending(TavroVideoDevice *vd);
void video_device_set_camera_pair(TavroVideoDevice *vd, int vid1, int pid1, int vid2, int pid2);
void video_device_get_camera_pair(TavroVideoDevice *vd, int *vid1, int *pid1, int *vid2, int *pid2);
void video_device_set_agent_connected(TavroVideoDevice *vd, int flag);
int video_device_get_agent_connected(TavroVideoDevice *vd);
void video_device_set_use_mfvideosrc(TavroVideoDevice *vd, int flag);

#ifdef __cplusplus
}
#endif
