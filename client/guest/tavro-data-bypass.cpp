/* Data-bypass dispatcher: routes each guest message that the data channel
 * does not handle itself to the service that owns its type, and answers
 * the guest's printer connectivity question. Every payload is checked
 * against the fixed part its type needs before it is read. */
#include <cstring>

#include <cjson/cJSON.h>
#include <gio/gio.h>

#include "tavro-clipboard.h"
#include "tavro-context.h"
#include "tavro-data-channel.h"
#include "tavro-display.h"
#include "tavro-guest.h"
#include "tavro-cloud-printer.h"
#include "tavro-handoff.h"
#include "tavro-proxy.h"
#include "tavro-samba.h"
#include "tavro-vprinter.h"
#include "tavro-wire.h"

namespace {

bool too_short(guint32 type, guint32 size, guint64 need)
{
    if (size >= need)
        return false;
    g_warning("data type %u of %u bytes is shorter than its %llu-byte fixed part, dropped", type, size,
              static_cast<unsigned long long>(need));
    return true;
}

guint32 u32_at(const guint8 *p, size_t offset)
{
    return static_cast<guint32>(tavro_wire_get_le(p + offset, 4));
}

/* ---- printer connectivity ---------------------------------------------- */

struct Connectivity {
    TavroContext *context; /* reference */
    guint32 request_id;
    char *host;
    guint16 port;
};

void connectivity_free(Connectivity *c)
{
    g_object_unref(c->context);
    g_free(c->host);
    g_free(c);
}

void connectivity_done(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *c = static_cast<Connectivity *>(data);
    GError *error = NULL;
    GSocketConnection *conn = g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, &error);
    guint32 answer[2] = {c->request_id, conn ? 0u : 1u};
    if (conn) {
        g_io_stream_close(G_IO_STREAM(conn), NULL, NULL);
        g_object_unref(conn);
    }
    g_clear_error(&error);
    g_info("connectivity: %u", answer[1]);
    guint8 bytes[8];
    tavro_wire_put_le(bytes, answer[0], 4);
    tavro_wire_put_le(bytes + 4, answer[1], 4);
    if (tavro_context_valid(c->context))
        send_data_to_vm_wrap(c->context, bytes, sizeof bytes, 19);
    g_object_unref(source);
    connectivity_free(c);
}

gboolean connectivity_start(gpointer data)
{
    auto *c = static_cast<Connectivity *>(data);
    GSocketClient *client = g_socket_client_new();
    g_socket_client_set_timeout(client, 10);
    g_socket_client_set_enable_proxy(client, FALSE);
    g_socket_client_connect_to_host_async(client, c->host, c->port, NULL, connectivity_done, c);
    return G_SOURCE_REMOVE;
}

/* ---- print jobs -------------------------------------------------------- */

void print_job_start(TavroContext *context, const guint8 *payload, guint32 size)
{
    if (too_short(20, size, 57))
        return;
    guint32 text_length = u32_at(payload, 45);
    if (text_length > size - 57) {
        g_warning("print job start text of %u bytes past the %u-byte message, dropped", text_length, size);
        return;
    }
    auto *job = g_new0(TavroVprinterJob, 1);
    job->operation = 1;
    job->job_id = u32_at(payload, 0);
    job->file_size = tavro_wire_get_le(payload + 4, 8);
    job->compressed = payload[12] != 0;
    g_autofree char *text = g_strndup(reinterpret_cast<const char *>(payload + 57), text_length);
    cJSON *json = cJSON_Parse(text);
    if (tavro_guest_appmode_vprinter(context)) {
        const cJSON *name = cJSON_GetObjectItemCaseSensitive(json, "printerName");
        const cJSON *jobid = cJSON_GetObjectItemCaseSensitive(json, "jobid");
        const cJSON *ini = cJSON_GetObjectItemCaseSensitive(json, "isIniFile");
        const cJSON *dataid = cJSON_GetObjectItemCaseSensitive(json, "dataid");
        if (!cJSON_IsString(name) || !jobid || !ini || !cJSON_IsString(dataid)) {
            cJSON_Delete(json);
            tavro_vprinter_job_free(job);
            return;
        }
        g_info("vdagent_data_vprint_job_start printerName %s dataId %s", name->valuestring, dataid->valuestring);
        job->printer_name = g_strdup(name->valuestring);
        job->data_id = g_strdup(dataid->valuestring);
        job->ini_file = cJSON_IsNumber(ini) ? ini->valueint : cJSON_IsTrue(ini);
        if (job->ini_file == 0)
            job->md5 = g_strndup(reinterpret_cast<const char *>(payload + 13), 32);
    } else {
        const cJSON *name = cJSON_GetObjectItemCaseSensitive(json, "printerName");
        const cJSON *copies = cJSON_GetObjectItemCaseSensitive(json, "copies");
        if (cJSON_IsString(name) && cJSON_IsNumber(copies)) {
            job->printer_name = g_strdup(name->valuestring);
            /* valuedouble: valueint saturates a huge or odd number. */
            const double asked = copies->valuedouble;
            job->copies = asked >= 1 ? static_cast<int>(MIN(asked, double(TAVRO_VPRINTER_MAX_COPIES))) : 1;
            if (asked > TAVRO_VPRINTER_MAX_COPIES || !(asked >= 1))
                g_warning("[tavro] print job asks for %g copies, printing %d", asked, job->copies);
        } else {
            job->printer_name = g_strdup(text);
            job->copies = 1;
        }
        job->md5 = g_strndup(reinterpret_cast<const char *>(payload + 13), 32);
    }
    cJSON_Delete(json);
    tavro_vprinter_queue_push(context, job);
}

void print_job_data(TavroContext *context, const guint8 *payload, guint32 size)
{
    if (too_short(21, size, 8))
        return;
    guint32 n = u32_at(payload, 4);
    if (n > size - 8) {
        g_warning("print job data of %u bytes past the %u-byte message, dropped", n, size);
        return;
    }
    g_info("vdagent_data_vprint_job_data %u", size);
    auto *job = g_new0(TavroVprinterJob, 1);
    job->operation = 2;
    job->job_id = u32_at(payload, 0);
    job->data = static_cast<guint8 *>(g_memdup2(payload + 8, n));
    job->length = n;
    tavro_vprinter_queue_push(context, job);
}

void print_job_finish(TavroContext *context, const guint8 *payload, guint32 size)
{
    if (too_short(22, size, 4))
        return;
    g_info("vdagent_data_vprint_job_finish");
    auto *job = g_new0(TavroVprinterJob, 1);
    job->operation = 3;
    job->job_id = u32_at(payload, 0);
    tavro_vprinter_queue_push(context, job);
}

/* Guest file-out and clipboard files: (size, payload, display glue). */
typedef void (*TavroGuestFileFunc)(guint32 size, const guint8 *payload, TavroDisplay *display);

TavroGuestFileFunc guest_file_route(guint32 type)
{
    switch (type) {
    case 7:
        return tavro_vm_file_out_request;
    case 9:
        return tavro_vm_file_out_data;
    case 10:
        return tavro_vm_file_out_finish;
    case 31:
        return vdagent_clipboard_file_notice_from_vm;
    case 32:
        return vdagent_clipboard_file_confirm_from_vm;
    case 33:
        return vdagent_clipboard_file_start_from_vm;
    case 34:
        return vdagent_clipboard_file_data_from_vm;
    case 36:
        return vdagent_clipboard_file_end_from_vm;
    case 37:
        return tavro_new_drag_out_vm_prepare;
    default:
        return NULL;
    }
}

} // namespace

void tavro_check_printer_connectivity(TavroContext *context, const guint8 *payload, guint32 size)
{
    if (too_short(18, size, 12))
        return;
    guint32 length = u32_at(payload, 0);
    if (length > size - 12) {
        g_warning("printer connectivity host of %u bytes past the %u-byte message, dropped", length, size);
        return;
    }
    auto *c = g_new0(Connectivity, 1);
    c->context = TAVRO_CONTEXT(g_object_ref(context));
    c->port = static_cast<guint16>(u32_at(payload, 4) & 0xFFFF);
    c->request_id = u32_at(payload, 8);
    c->host = g_strndup(reinterpret_cast<const char *>(payload + 12), length);
    g_info("tavro_check_printer_connectivity host %s, port %d", c->host, c->port);
    if (!*c->host) {
        guint8 bytes[8];
        tavro_wire_put_le(bytes, c->request_id, 4);
        tavro_wire_put_le(bytes + 4, 1, 4);
        g_info("connectivity: %u", 1u);
        send_data_to_vm_wrap(context, bytes, sizeof bytes, 19);
        connectivity_free(c);
        return;
    }
    tavro_handoff_invoke(NULL, G_PRIORITY_DEFAULT, connectivity_start, c, NULL);
}

void tavro_data_bypass_process(gpointer data, TavroDisplay *display)
{
    auto *record = static_cast<TavroDataBypass *>(data);
    TavroContext *context = display ? tavro_display_get_context(display) : NULL;
    if (!record)
        return;
    if (!context) {
        g_info("[tavro] tavro_data_bypass_process display == NULL");
        return;
    }
    const guint8 *p = record->payload;
    guint32 size = record->size;
    guint32 type = record->type;
    if (TavroGuestFileFunc route = guest_file_route(type)) {
        route(size, p, display);
        return;
    }
    switch (type) {
    case 4:
        tavro_socks5_proxy_handle_proxy_control(p, size, context);
        break;
    case 5:
        tavro_socks5_proxy_handle_proxy_data(p, size, context);
        break;
    case 6:
        tavro_socks5_proxy_handle_disconnect_notify(p, size, context);
        break;
    case 12:
        if (too_short(type, size, 4))
            break;
        g_debug("push samba data to samba io thread");
        tavro_samba_request_from_vm(context, u32_at(p, 0), p + 4, size - 4);
        break;
    case 16:
        if (too_short(type, size, 8))
            break;
        g_debug("data_agent_handle_xfer_status");
        g_info("xfer-task %u received response %u", u32_at(p, 0), u32_at(p, 4));
        break;
    case 18:
        tavro_check_printer_connectivity(context, p, size);
        break;
    case 20:
        print_job_start(context, p, size);
        break;
    case 21:
        print_job_data(context, p, size);
        break;
    case 22:
        print_job_finish(context, p, size);
        break;
    case 24:
        tavro_adb_proxy_server_handle_agent_data(context, p, size);
        break;
    case 38:
        tavro_cloud_printer_recv_lv1(p, size, context);
        break;
    case 39:
        if (tavro_context_valid(context))
            tavro_cloud_printer_recv_lv2(p, size, context);
        break;
    case 54:
    case 55:
    case 56:
        if (!tavro_net_reverse_proxy_handle_agent_message(static_cast<int>(type), p, size, context))
            tavro_net_proxy_daemon_handle_agent_message(static_cast<int>(type), p, size, context);
        break;
    case 57:
        tavro_dns_proxy_handle_agent_message(57, p, size, context);
        break;
    case 58:
        tavro_net_proxy_daemon_handle_agent_message(58, p, size, context);
        break;
    default:
        g_warning("invalid vdagent msg type %u!", type);
        break;
    }
}
