/* The printing rows of the guest router: the guest's printer connectivity
 * question, the virtual printer's print jobs and the cloud printer's two
 * message levels from the data channel, the printer list and cloud-printer
 * notices from the agent. */
#include <cjson/cJSON.h>
#include <gio/gio.h>

#include "tavro-cloud-printer.h"
#include "tavro-context.h"
#include "tavro-guest-routes.h"
#include "tavro-guest.h"
#include "tavro-handoff.h"
#include "tavro-printer-reach.h"
#include "tavro-vprinter.h"

#include <atomic>
#include <mutex>

namespace {

// Handlers for the guest's data and agent messages about printing. The three print job handlers
// turn start, data and finish messages into TavroVprinterJob records with operation 1, 2 and 3 and
// push them on the virtual printer's queue, tied together by the job id. A connectivity question
// passes from check_printer_connectivity through a handoff to connectivity_start and ends in
// connectivity_done, which sends the answer; ConnectivityState, attached to the context, limits
// how many run at once. The other handlers pass their message on to the cloud printer or virtual
// printer code. tavro_printing_routes_register connects the handlers to a context.
guint32 u32_at(const guint8 *p, size_t offset)
{
    // There is no bounds check here: the caller must already know that offset + 4 lies within the
    // payload.
    return static_cast<guint32>(tavro_wire_get_le(p + offset, 4));
}

/* ---- printer connectivity ---------------------------------------------- */

/* Connectivity questions one session may have waiting for their connect;
 * past it a question is answered "unreachable" at once. */
constexpr int kMaxConnectivityInFlight = 32;

/* The connectivity questions' side of a context: the questions in flight
 * and the destinations on this machine already warned about. */
struct ConnectivityState {
    // Raised before the limit is tested and lowered in connectivity_done, or at once when the
    // question is turned away.
    std::atomic<int> in_flight{0};
    std::atomic<guint64> over{0}; /* questions answered at once past the bound */
    TavroPrinterReachLog refused;
};

constexpr const char kConnectivityKey[] = "tavro-printer-connectivity";

// Finds the context's state or creates it. The lock spans lookup and store, since two threads each
// storing one would delete the first while it may be in use.
ConnectivityState *connectivity_state(TavroContext *context)
{
    static std::mutex made;
    std::lock_guard<std::mutex> lock(made);
    auto *s = static_cast<ConnectivityState *>(g_object_get_data(G_OBJECT(context), kConnectivityKey));
    if (!s) {
        s = new ConnectivityState();
        // The state is deleted together with the context, so a plain pointer to it stays good for
        // as long as its holder keeps a context reference.
        g_object_set_data_full(G_OBJECT(context), kConnectivityKey, s,
                               [](gpointer p) { delete static_cast<ConnectivityState *>(p); });
    }
    return s;
}

struct Connectivity {
    TavroContext *context; /* reference */
    ConnectivityState *state; /* lives with the context */
    guint32 request_id;
    char *host;
    guint16 port;
};

void connectivity_free(Connectivity *c)
{
    // This may be the last reference, and the state would go with it, so c->state must not be used
    // from here on.
    g_object_unref(c->context);
    g_free(c->host);
    g_free(c);
}

/* The answer, type 19: {request id, 0 reachable / 1 not}. */
void connectivity_answer(TavroContext *context, guint32 request_id, guint32 result)
{
    g_info("connectivity: %u", result);
    guint8 bytes[8];
    tavro_wire_put_le(bytes, request_id, 4);
    tavro_wire_put_le(bytes + 4, result, 4);
    // The context may have become invalid while the connect was pending; the answer is then
    // dropped.
    if (tavro_context_valid(context))
        send_data_to_vm_wrap(context, bytes, sizeof bytes, 19);
}

// Takes over both conn and the question. The error is not looked at: whatever the cause, no
// connection means "not reachable".
void connectivity_done(GSocketConnection *conn, gboolean, GError *, gpointer data)
{
    auto *c = static_cast<Connectivity *>(data);
    if (conn) {
        g_io_stream_close(G_IO_STREAM(conn), NULL, NULL);
        g_object_unref(conn);
    }
    // Has to come before connectivity_free, which can release the context and this counter with
    // it.
    c->state->in_flight.fetch_sub(1);
    // conn was released above; only whether it was null still counts.
    connectivity_answer(c->context, c->request_id, conn ? 0u : 1u);
    connectivity_free(c);
}

gboolean connectivity_start(gpointer data)
{
    auto *c = static_cast<Connectivity *>(data);
    GSocketClient *client = g_socket_client_new();
    // Ten seconds, so that a silent host does not keep its in-flight place for long.
    g_socket_client_set_timeout(client, 10);
    // The question is about a direct path; a connection made through a proxy would not answer it.
    g_socket_client_set_enable_proxy(client, FALSE);
    // c passes to connectivity_done, which frees it, so it is not touched after this call.
    tavro_printer_connect_async(client, c->host, c->port, NULL, &c->state->refused, "printer connectivity",
                                connectivity_done, c);
    g_object_unref(client);
    return G_SOURCE_REMOVE;
}

/* ---- print jobs -------------------------------------------------------- */

void print_job_start(const TavroDataMessage &message)
{
    TavroContext *context = message.context;
    const guint8 *payload = message.payload;
    const guint32 size = message.size;
    // The fixed part: job id at 0, file size at 4, compressed flag at 12, 32 characters of md5 at
    // 13, text length at 45. The text starts at 57.
    if (!tavro_data_message_fits(message, 57))
        return;
    guint32 text_length = u32_at(payload, 45);
    // Subtracting from size, which the check above bounds, avoids the wrap that 57 + text_length
    // could have. A 100-byte message allows 43 bytes of text.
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
    // Text that is not JSON gives NULL, which the cJSON lookups, type tests and delete accept, so
    // both branches below handle it as missing fields.
    cJSON *json = cJSON_Parse(text);
    if (tavro_guest_appmode_vprinter(context)) {
        const cJSON *name = cJSON_GetObjectItemCaseSensitive(json, "printerName");
        const cJSON *jobid = cJSON_GetObjectItemCaseSensitive(json, "jobid");
        const cJSON *ini = cJSON_GetObjectItemCaseSensitive(json, "isIniFile");
        const cJSON *dataid = cJSON_GetObjectItemCaseSensitive(json, "dataid");
        // jobid only has to be present; the id used is the one from the fixed part.
        if (!cJSON_IsString(name) || !jobid || !ini || !cJSON_IsString(dataid)) {
            cJSON_Delete(json);
            tavro_vprinter_job_free(job);
            return;
        }
        g_info("vdagent_data_vprint_job_start printerName %s dataId %s", name->valuestring, dataid->valuestring);
        job->printer_name = g_strdup(name->valuestring);
        job->data_id = g_strdup(dataid->valuestring);
        // The flag may come as a number or a boolean; another type counts as 0.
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
            // Limited before the cast, because converting an out-of-range double to int is
            // undefined. 2.7 gives 2, 0 gives 1, a huge number gives the maximum.
            job->copies = asked >= 1 ? static_cast<int>(MIN(asked, double(TAVRO_VPRINTER_MAX_COPIES))) : 1;
            if (asked > TAVRO_VPRINTER_MAX_COPIES || !(asked >= 1))
                g_warning("[tavro] print job asks for %g copies, printing %d", asked, job->copies);
        } else {
            // Without both JSON fields the whole text is taken as the printer's name.
            job->printer_name = g_strdup(text);
            job->copies = 1;
        }
        job->md5 = g_strndup(reinterpret_cast<const char *>(payload + 13), 32);
    }
    cJSON_Delete(json);
    tavro_vprinter_queue_push(context, job);
}

void print_job_data(const TavroDataMessage &message)
{
    TavroContext *context = message.context;
    const guint8 *payload = message.payload;
    const guint32 size = message.size;
    if (!tavro_data_message_fits(message, 8))
        return;
    guint32 n = u32_at(payload, 4);
    // A 20-byte message may carry up to 12 bytes of data; a smaller n leaves the rest unread.
    if (n > size - 8) {
        g_warning("print job data of %u bytes past the %u-byte message, dropped", n, size);
        return;
    }
    g_info("vdagent_data_vprint_job_data %u", size);
    auto *job = g_new0(TavroVprinterJob, 1);
    job->operation = 2;
    job->job_id = u32_at(payload, 0);
    // The queued job needs its own copy. For n of 0 this is NULL, with length 0.
    job->data = static_cast<guint8 *>(g_memdup2(payload + 8, n));
    job->length = n;
    tavro_vprinter_queue_push(context, job);
}

void print_job_finish(const TavroDataMessage &message)
{
    TavroContext *context = message.context;
    const guint8 *payload = message.payload;
    if (!tavro_data_message_fits(message, 4))
        return;
    g_info("vdagent_data_vprint_job_finish");
    auto *job = g_new0(TavroVprinterJob, 1);
    job->operation = 3;
    job->job_id = u32_at(payload, 0);
    tavro_vprinter_queue_push(context, job);
}

/* Printer connectivity question (type 18); answers type 19. */
void check_printer_connectivity(const TavroDataMessage &message)
{
    TavroContext *context = message.context;
    const guint8 *payload = message.payload;
    const guint32 size = message.size;
    if (!tavro_data_message_fits(message, 12))
        return;
    guint32 length = u32_at(payload, 0);
    if (length > size - 12) {
        g_warning("printer connectivity host of %u bytes past the %u-byte message, dropped", length, size);
        return;
    }
    // Only the low 16 bits count: 65636 becomes port 100.
    const guint16 port = static_cast<guint16>(u32_at(payload, 4) & 0xFFFF);
    const guint32 request_id = u32_at(payload, 8);
    g_autofree char *host = g_strndup(reinterpret_cast<const char *>(payload + 12), length);
    g_info("tavro_check_printer_connectivity host %s, port %d", host, port);
    // Also true when the first byte of the host is zero. No in-flight place is taken.
    if (!*host) {
        connectivity_answer(context, request_id, 1);
        return;
    }
    ConnectivityState *state = connectivity_state(context);
    // Adding and testing in one step keeps two threads from sharing the last place. fetch_add
    // returns the old value: 31 goes ahead, 32 is refused and the addition undone.
    if (state->in_flight.fetch_add(1) >= kMaxConnectivityInFlight) {
        state->in_flight.fetch_sub(1);
        const guint64 over = state->over.fetch_add(1) + 1;
        // True only for powers of two, so the warning comes at refusals 1, 2, 4, 8 and so on, not
        // at 6 (6 & 5 is 4).
        if ((over & (over - 1)) == 0)
            g_warning("printer connectivity: %d questions wait for their answer, the most a session may: "
                      "%" G_GUINT64_FORMAT " answered unreachable at once",
                      kMaxConnectivityInFlight, over);
        connectivity_answer(context, request_id, 1);
        return;
    }
    auto *c = g_new0(Connectivity, 1);
    // Keeps the context, and the state attached to it, alive until connectivity_done.
    c->context = TAVRO_CONTEXT(g_object_ref(context));
    c->state = state;
    c->port = port;
    c->request_id = request_id;
    // Empties host, so its automatic free does not release the string c now owns.
    c->host = g_steal_pointer(&host);
    tavro_handoff_invoke(NULL, G_PRIORITY_DEFAULT, connectivity_start, c, NULL);
}

void cloud_printer_lv1(const TavroDataMessage &message)
{
    tavro_cloud_printer_recv_lv1(message.payload, message.size, message.context);
}

void cloud_printer_lv2(const TavroDataMessage &message)
{
    if (tavro_context_valid(message.context))
        tavro_cloud_printer_recv_lv2(message.payload, message.size, message.context);
}

void printer_list_request(const TavroAgentMessage &message)
{
    g_info("[printer redir] receive printer list request from agent");
    tavro_vprinter_send_local_list(message.context);
}

void cloud_printer_info(const TavroAgentMessage &message)
{
    TavroContext *context = message.context;
    if (!context->net_printer_list) {
        g_info("[tavro drelvin capability] receive Info_CloudPrinter from agent. send tavro capability to cloud "
               "printer client");
        tavro_cloud_printer_agent_info(context);
        return;
    }
    tavro_cloud_printer_agent_info(context); /* the status 10 notice to the client program */
}

// Type 19 has no row because it is the answer, which is sent and not received.
constexpr TavroDataRoute kDataRoutes[] = {
    {18, check_printer_connectivity, TavroRouteThread::InPlace},
    {20, print_job_start, TavroRouteThread::InPlace},
    {21, print_job_data, TavroRouteThread::InPlace},
    {22, print_job_finish, TavroRouteThread::InPlace},
    {38, cloud_printer_lv1, TavroRouteThread::InPlace},
    {39, cloud_printer_lv2, TavroRouteThread::InPlace},
};

// Agent message numbers are separate from the data channel's types above.
constexpr TavroAgentRoute kAgentRoutes[] = {
    {53, printer_list_request, TavroRouteThread::InPlace},
    {79, cloud_printer_info, TavroRouteThread::InPlace},
};

} // namespace

void tavro_printing_routes_register(TavroContext *context)
{
    tavro_guest_add_data_routes(context, TAVRO_ROUTES(kDataRoutes));
    tavro_guest_add_agent_routes(context, TAVRO_ROUTES(kAgentRoutes));
}
