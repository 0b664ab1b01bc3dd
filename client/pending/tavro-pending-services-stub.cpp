/* Stand-in: replaced by the guest services that land later. Every call is
 * a logged no-op with a neutral result. */
#include "tavro-pending-services.h"

void tavro_main_request_device_bind(TavroContext *)
{
    g_debug("[pending] %s", "tavro_main_request_device_bind");
}

void tavro_camera_send_info_to_agent(TavroContext *, const char *)
{
    g_debug("[pending] %s", "tavro_camera_send_info_to_agent");
}

void tavro_camera_channel_pending(TavroContext *, int, int, cJSON *)
{
}

void tavro_camera_set_permission(TavroContext *, int allowed)
{
    g_debug("[pending] camera permission %d", allowed);
}

void video_device_set_camera_control(TavroContext *, int, int, int, int)
{
    g_debug("[pending] %s", "video_device_set_camera_control");
}
