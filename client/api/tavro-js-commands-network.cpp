/* Commands about the network: speed, delay probe, transports and the
 * proxies. */
#include <string.h>

#include <glib.h>

#include "tavro-context.h"
#include "tavro-events.h"
#include "tavro-js-command.h"
#include "tavro-proxy.h"
#include "tavro-delay-probe.h"
#include "tavro-session.h"
#include "tavro-srt-bridge.h"
#include "tavro-tuning.h"
#include "tavro-connect.h"
#include "tavro-session.h"

// Answers front-end commands about traffic figures, the delay probe and the connection type, and
// switches the proxies. Handlers with a result add it to c.data or send it as a notification, and
// the rest just make their call. Two small helpers give the proxy commands one reading of
// "enabled" and one check of port numbers. Nothing is stored here, and a session is held by
// reference only while its handler runs.
static void network_speed(TavroJsCommand &c)
{
    // Zeroed first, so a call that fills in nothing reports 0 for both directions.
    guint64 pair[2] = {0, 0};
    tavro_get_network_speed(c.context, pair);
    cJSON_AddNumberToObject(c.data, "upload", (double)pair[0]);
    cJSON_AddNumberToObject(c.data, "download", (double)pair[1]);
}

static void kd_check_param(TavroJsCommand &c)
{
    const char *text = tavro_delay_probe_get_stats_text();
    // Without a text the reply simply has no "data" field.
    if (text == NULL)
        return;
    // Copies at most 127 bytes and adds a terminator. cJSON_AddStringToObject makes its own copy,
    // so this one is freed here.
    char *cut = g_strndup(text, 127);
    cJSON_AddStringToObject(c.data, "data", cut);
    g_free(cut);
}

static void network_packet_loss(TavroJsCommand &c)
{
    // Nothing is measured: the value is the constant -2 on each call.
    cJSON_AddNumberToObject(c.data, "value", -2);
}

/* "enabled": true or a non-zero number; anything else (or none) is off. */
static int enabled_flag(const TavroJsCommand &c)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(c.arg, "enabled");
    return cJSON_IsTrue(item) || c.int_or("enabled", 0) != 0 ? 1 : 0;
}

static void adb_proxy_server(TavroJsCommand &c)
{
    int enabled = enabled_flag(c);
    g_autoptr(TavroSession) session = tavro_context_ref_session(c.context);
    // For a missing session or a guest that is not Android the command is ignored without an
    // error, whether it switches on or off.
    if (session != NULL && tavro_session_os_is_android(session))
        tavro_adb_proxy_server_set_enabled(c.context, enabled);
}

static void adb_proxy_server_addr(TavroJsCommand &c)
{
    char address[100] = {0};
    // A return of 0 means there is no address, so anything left in the buffer is blanked and the
    // front end gets an empty string.
    if (tavro_adb_proxy_server_get_addr(c.context, address, sizeof address) == 0)
        address[0] = '\0';
    // Guarantees a terminator even if the address filled all 100 bytes.
    address[sizeof address - 1] = '\0';
    cJSON_AddStringToObject(c.data, "value", address);
}

static void get_real_conn_type(TavroJsCommand &c)
{
    // The SRT bridge is asked only when weak_network is set; otherwise the type is 0. The answer
    // leaves as a notification, not in c.data.
    int type = c.context->weak_network != 0 ? tavro_srt_get_conn_type(NULL, 0) : 0;
    tavro_notify_real_conn_type(c.context, type);
}

static void net_proxy_daemon(TavroJsCommand &c)
{
    if (enabled_flag(c))
        tavro_net_proxy_daemon_enable(c.context, c.arg);
    else
        tavro_net_proxy_daemon_detach(c.context);
}

static bool port_key(const TavroJsCommand &c, const char *key, uint16_t *port)
{
    if (tavro_js_port(cJSON_GetObjectItemCaseSensitive(c.arg, key), port))
        return true;
    g_info("[tavro] %s: \"%s\" is not a port", c.name, key);
    return false;
}

static void net_reverse_direct_proxy(TavroJsCommand &c)
{
    const char *op = c.require_string("opType");
    // The protocol is looked up only if opType was found, so the one NULL test below covers both.
    const char *protocol = op != NULL ? c.require_string("protocol") : NULL;
    if (protocol == NULL)
        return;
    // Only the exact text "udp" gives 1; "tcp", and also "UDP", give 0.
    int udp = strcmp(protocol, "udp") == 0 ? 1 : 0;

    if (strcmp(op, "start") == 0) {
        const char *host = c.string_or_null("remoteHost");
        uint16_t remote_port = 0, local_port = 0;
        if (host != NULL && port_key(c, "remotePort", &remote_port))
            local_port = tavro_net_reverse_proxy_start_direct_server(c.context, udp, host,
                                                                     remote_port);
        // Added for each "start", so a missing host or a refused remotePort shows as localPort 0.
        cJSON_AddNumberToObject(c.data, "localPort", local_port);
    } else if (strcmp(op, "stop") == 0) {
        uint16_t local_port = 0;
        if (port_key(c, "localPort", &local_port))
            tavro_net_reverse_proxy_stop_direct_server(c.context, udp, local_port);
    }
}

static const TavroJsCommandEntry entries[] = {
    {"network-speed", network_speed},
    {"tavro-kd-check-param", kd_check_param},
    {"network-packet-loss", network_packet_loss},
    {"adb-proxy-server", adb_proxy_server},
    {"adb-proxy-server-addr", adb_proxy_server_addr},
    {"get-real-conn-type", get_real_conn_type},
    {"net-proxy-daemon", net_proxy_daemon},
    {"net-reverse-direct-proxy", net_reverse_direct_proxy},
};

const TavroJsCommandTable tavro_js_network_commands = TAVRO_JS_TABLE(entries);
