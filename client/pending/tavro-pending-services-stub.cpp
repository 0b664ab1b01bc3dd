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

void tavro_usb_controller_set_use_usb_port_lock(TavroContext *, int)
{
    g_debug("[pending] %s", "tavro_usb_controller_set_use_usb_port_lock");
}

void tavro_send_mouse_redir_config_to_agent(TavroContext *)
{
    g_debug("[pending] %s", "tavro_send_mouse_redir_config_to_agent");
}

void change_mouse_redir_type_for_usb_display(TavroContext *, int)
{
    g_debug("[pending] %s", "change_mouse_redir_type_for_usb_display");
}

void tavro_usb_mouse_grab_lock(TavroContext *, int)
{
    g_debug("[pending] %s", "tavro_usb_mouse_grab_lock");
}

char * tavro_usb_device_controller_get_diagnosis(TavroContext *)
{
    g_debug("[pending] %s", "tavro_usb_device_controller_get_diagnosis");
    return NULL;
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
