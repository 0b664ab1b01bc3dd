/* Entry points of the guest services that the data-bypass dispatcher, the
 * agent custom-message handler and the agent set-up route to (stand-ins
 * until the file-transfer, SMB2, printing, cloud-printing, proxy, camera
 * and USB services land; each keeps the signature its caller uses). */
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

/* Cloud printing. */
void tavro_cloud_printer_recv_lv1(const guint8 *payload, guint32 size, TavroContext *context);
void tavro_cloud_printer_recv_lv2(const guint8 *payload, guint32 size, TavroContext *context);
void tavro_cloud_printer_server_enable(TavroContext *context);
void tavro_cloud_printer_client_enable(TavroContext *context);
void tavro_cloud_printer_client_disable(TavroContext *context);
/* The agent's cloud-printer information request (custom type 79). */
void tavro_cloud_printer_agent_info(TavroContext *context);

/* Virtual printer: one write-queue record (the queue owns it). */
typedef struct TavroVprinterJob {
    int operation; /* 1 start, 2 data, 3 finish */
    int retry;
    char *printer_name;
    int copies;
    guint32 job_id;
    guint64 file_size;
    int compressed;
    char *data_id;
    char *md5;
    guint8 *data;
    guint32 length;
    int ini_file;
} TavroVprinterJob;
void tavro_vprinter_job_free(TavroVprinterJob *job);
/* Pushes onto the context's write queue when the virtual printer exists;
 * otherwise frees the record. */
void tavro_vprinter_queue_push(TavroContext *context, TavroVprinterJob *job);
void tavro_vprinter_send_local_list(TavroContext *context);

/* USB and camera. */
void tavro_main_request_device_bind(TavroContext *context);
void tavro_usb_controller_set_use_usb_port_lock(TavroContext *context, int on);
void tavro_send_mouse_redir_config_to_agent(TavroContext *context);
void change_mouse_redir_type_for_usb_display(TavroContext *context, int on);
void tavro_usb_mouse_grab_lock(TavroContext *context, int on);
/* The diagnosis report (JSON text, caller frees) or NULL. */
char *tavro_usb_device_controller_get_diagnosis(TavroContext *context);

#ifdef __cplusplus
}
#endif
