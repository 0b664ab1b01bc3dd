/* Entry points of the guest services that the data-bypass dispatcher, the
 * agent custom-message handler and the agent set-up route to (stand-ins
 * until the camera and USB services land; each keeps the signature its
 * caller uses). */
#pragma once

#include <glib.h>
#include <stdint.h>

#include "tavro-proxy.h"
#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SMB2 server and file redirection. */
#include "tavro-samba.h"

/* USB and camera. */
void tavro_main_request_device_bind(TavroContext *context);
void tavro_usb_controller_set_use_usb_port_lock(TavroContext *context, int on);
void tavro_camera_send_info_to_agent(TavroContext *context, const char *item);
void tavro_send_mouse_redir_config_to_agent(TavroContext *context);
void tavro_usbredir_force_use_camera(TavroContext *context, const char *value);
void change_mouse_redir_type_for_usb_display(TavroContext *context, int on);
void tavro_usb_mouse_grab_lock(TavroContext *context, int on);
/* The diagnosis report (JSON text, caller frees) or NULL. */
char *tavro_usb_device_controller_get_diagnosis(TavroContext *context);
void video_device_set_camera_control(TavroContext *context, int vid, int pid, int value_type, int value);

#ifdef __cplusplus
}
#endif
