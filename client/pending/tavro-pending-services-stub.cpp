/* Stand-in: replaced by the guest services that land later. Every call is
 * a logged no-op with a neutral result. */
#include "tavro-pending-services.h"

void tavro_main_request_device_bind(TavroContext *)
{
    g_debug("[pending] %s", "tavro_main_request_device_bind");
}

void tavro_usb_controller_set_use_usb_port_lock(TavroContext *, int)
{
    g_debug("[pending] %s", "tavro_usb_controller_set_use_usb_port_lock");
}

void tavro_camera_send_info_to_agent(TavroContext *, const char *)
{
    g_debug("[pending] %s", "tavro_camera_send_info_to_agent");
}

void tavro_send_mouse_redir_config_to_agent(TavroContext *)
{
    g_debug("[pending] %s", "tavro_send_mouse_redir_config_to_agent");
}

void tavro_usbredir_force_use_camera(TavroContext *, const char *)
{
    g_debug("[pending] %s", "tavro_usbredir_force_use_camera");
}

char * tavro_usb_device_controller_get_diagnosis(TavroContext *)
{
    g_debug("[pending] %s", "tavro_usb_device_controller_get_diagnosis");
    return NULL;
}

void video_device_set_camera_control(TavroContext *, int, int, int, int)
{
    g_debug("[pending] %s", "video_device_set_camera_control");
}
