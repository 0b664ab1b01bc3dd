/* Stand-in: replaced by the guest services that land later. Every call is
 * a logged no-op with a neutral result. */
#include "tavro-pending-services.h"

void tavro_cloud_printer_recv_lv1(const guint8 *, guint32, TavroContext *)
{
    g_debug("[pending] %s", "tavro_cloud_printer_recv_lv1");
}

void tavro_cloud_printer_recv_lv2(const guint8 *, guint32, TavroContext *)
{
    g_debug("[pending] %s", "tavro_cloud_printer_recv_lv2");
}

void tavro_cloud_printer_server_enable(TavroContext *)
{
    g_debug("[pending] %s", "tavro_cloud_printer_server_enable");
}

void tavro_cloud_printer_client_enable(TavroContext *)
{
    g_debug("[pending] %s", "tavro_cloud_printer_client_enable");
}

void tavro_cloud_printer_client_disable(TavroContext *)
{
    g_debug("[pending] %s", "tavro_cloud_printer_client_disable");
}

void tavro_cloud_printer_agent_info(TavroContext *)
{
    g_debug("[pending] %s", "tavro_cloud_printer_agent_info");
}

void tavro_vprinter_send_local_list(TavroContext *)
{
    g_debug("[pending] %s", "tavro_vprinter_send_local_list");
}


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

void change_mouse_redir_type_for_usb_display(TavroContext *, int)
{
    g_debug("[pending] %s", "change_mouse_redir_type_for_usb_display");
}

void tavro_usb_mouse_grab_lock(TavroContext *, int)
{
    g_debug("[pending] %s", "tavro_usb_mouse_grab_lock");
}

void video_device_set_camera_control(TavroContext *, int, int, int, int)
{
    g_debug("[pending] %s", "video_device_set_camera_control");
}


void tavro_vprinter_job_free(TavroVprinterJob *job)
{
    if (!job)
        return;
    g_free(job->printer_name);
    g_free(job->data_id);
    g_free(job->md5);
    g_free(job->data);
    g_free(job);
}

void tavro_vprinter_queue_push(TavroContext *, TavroVprinterJob *job)
{
    g_debug("[pending] virtual printer job %u operation %d", job ? job->job_id : 0u, job ? job->operation : 0);
    tavro_vprinter_job_free(job);
}
