/* Entry points of the guest services that the data-bypass dispatcher, the
 * agent custom-message handler and the agent set-up route to (stand-ins
 * until the camera and USB services land; each keeps the signature its
 * caller uses). */
#pragma once

#include <glib.h>
#include <stdint.h>
#include <cjson/cJSON.h>

#include "tavro-proxy.h"
#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SMB2 server and file redirection. */
#include "tavro-samba.h"

/* USB and camera. */
void tavro_main_request_device_bind(TavroContext *context);
void tavro_camera_send_info_to_agent(TavroContext *context, const char *item);
void tavro_camera_channel_pending(TavroContext *context, int vid, int pid, cJSON *object);
void tavro_camera_set_permission(TavroContext *context, int allowed);
void video_device_set_camera_control(TavroContext *context, int vid, int pid, int value_type, int value);

#ifdef __cplusplus
}
#endif
