/* The client context's camera glue: the user's camera permission, the
 * camera information sent to the guest agent (built-in cloud-phone cameras,
 * the agent's request, shared cameras connected and disconnected), clean-up
 * when the agent goes, the capture path of a camera, and the front end's
 * camera, sensor and media commands.
 *
 * Threads: the commands run on the dispatcher's thread; the agent's requests
 * and the agent-disconnect clean-up on the main channel's worker. Each call
 * checks the context (tavro_context_valid) and uses the main channel and the
 * camera registry, which guard their own lists. */
#pragma once

#include <stddef.h>

#include <cjson/cJSON.h>
#include <glib.h>

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Camera permission and information. */
int tavro_usbredir_get_capture_type(TavroContext *context, int vid, int pid);
void tavro_camera_request_or_send_info(TavroContext *context);
void tavro_camera_set_permission(TavroContext *context, int allowed);
void tavro_camera_send_usb_video_info(TavroContext *context);
void tavro_camera_send_info_to_agent(TavroContext *context, const char *camera_adjust);
void tavro_usbredir_connect_camera(TavroContext *context, const char *vid, const char *pid, int bus, int address);
void tavro_usbredir_disconnect_camera(TavroContext *context, const char *vid, const char *pid, int bus,
                                      int address);
void tavro_camera_clean_all_on_agent_disconnect(TavroContext *context);
void tavro_camera_channel_pending(TavroContext *context, int vid, int pid, cJSON *object);
void video_device_set_camera_control(TavroContext *context, int vid, int pid, int value_type, int value);
/* Adds the cameras' rows to the guest router of a new context. */
void tavro_camera_routes_register(TavroContext *context);
/* The camera strategy is the virtual camera (redirect type 4). */
gboolean tavro_context_camera_strategy_is_virtual(TavroContext *context);

/* Camera, sensor and media commands. */
void tavro_mjpeg_data(TavroContext *context, const char *base64);
void tavro_camera_send_chunks(TavroContext *context, const guint8 *bytes, size_t size);
void tavro_camera_set_info(TavroContext *context, cJSON *arg);
void tavro_camera_remove(TavroContext *context, cJSON *arg);
void tavro_send_sensor_data(TavroContext *context, const char *text, int length);
void tavro_media_data_resend(TavroContext *context, int type);
void tavro_set_portrait_layout(TavroContext *context, int value);

#ifdef __cplusplus
}
#endif
