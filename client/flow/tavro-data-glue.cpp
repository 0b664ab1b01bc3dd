/* The context's data channel glue: its adoption when its port opens (the
 * router's connection and the features that start with it), and the agent
 * custom texts that arrive as big data or on the main channel. */
#include <cjson/cJSON.h>

#include "tavro-agent-setup.h"
#include "tavro-cloud-printer.h"
#include "tavro-context.h"
#include "tavro-cp-net-printer.h"
#include "tavro-data-channel.h"
#include "tavro-display.h"
#include "tavro-events.h"
#include "tavro-guest.h"
#include "tavro-proxy.h"
#include "tavro-samba.h"
#include "tavro-session.h"
#include "tavro-usb-manager.h"
#include "tavro-vprinter.h"

namespace {


// The display travels as the signal's user data, which is also what lets data_port_changed find
// and remove exactly this handler later.
void on_bypass(TavroChannel *, gpointer record, gpointer display)
{
    tavro_data_bypass_process(record, TAVRO_DISPLAY(display));
}

// The first name must match exactly, the second only by prefix: "cn.kavet.data.1" is accepted,
// "org.tavro-space.data.01" is not. A port without a name is refused.
gboolean is_data_port(const char *name)
{
    return name && (g_str_equal(name, "org.tavro-space.data.0") || g_str_has_prefix(name, "cn.kavet.data"));
}

void data_port_changed(GObject *object, GParamSpec *, gpointer data)
{
    TavroContext *context = TAVRO_CONTEXT(data);
    TavroDisplay *display = tavro_context_get_display(context);
    // States above 3 are disconnected (4) and connect failed (5), so a port that changes during or
    // after the end of a connection starts nothing.
    if (!display || !tavro_context_valid(context) || g_atomic_int_get(&context->state) > 3)
        return;
    g_autofree char *name = NULL;
    gboolean opened = FALSE;
    g_object_get(object, "port-name", &name, "port-opened", &opened, NULL);
    TavroChannel *channel = TAVRO_CHANNEL(object);
    // A close is handled before the name test, so the printer signals come off whatever the port
    // is called.
    if (!opened) {
        g_info("data channel port: %s closed", name ? name : "");
        g_info("signal disconnect tavro_redir_printer_print_result");
        cp_net_printer_disconnect_signals(context, channel);
        return;
    }
    g_info("data channel port: %s opened", name ? name : "");
    if (!is_data_port(name))
        return;
    tavro_display_set_data_channel(display, channel);
    // The port may open more than once on the same channel. Removing the earlier handler first
    // keeps a single one connected; otherwise each bypass record would be processed once per
    // opening.
    g_signal_handlers_disconnect_by_func(channel, reinterpret_cast<gpointer>(on_bypass), display);
    g_signal_connect(channel, "tavro-data-bypass", G_CALLBACK(on_bypass), display);
    if (!context->net_printer_list)
        tavro_cloud_printer_client_follow_strategy(context, "data channel opened");
    tavro_socks5_proxy_start(context);
    tavro_net_reverse_proxy_attach(context);
    tavro_dns_proxy_attach(context);
    g_autoptr(TavroSession) session = tavro_context_ref_session(context);
    if (session && tavro_session_os_is_android(session))
        tavro_adb_proxy_server_set_enabled(context, tavro_adb_proxy_server_is_enabled(context));
    g_info("signal connect tavro_redir_printer_print_result");
    cp_net_printer_connect_signals(context, channel);
}

void data_custom(TavroChannel *, const char *text, gpointer data)
{
    tavro_agent_custom_text(TAVRO_CONTEXT(data), text);
}

} // namespace

void tavro_agent_custom_text(TavroContext *context, const char *text)
{
    if (!text)
        return;
    // Text that is not valid JSON parses to NULL, the lookup then yields NULL too and kind becomes
    // -1. Such text is still passed on below.
    cJSON *json = cJSON_Parse(text);
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(json, "type");
    const int kind = cJSON_IsNumber(type) ? type->valueint : -1;
    if (kind == 61)
        g_debug("[tavro] vdagent_custom_msg: %s", text);
    // kind was copied out as an int, so the tree can go before the early returns that follow.
    cJSON_Delete(json);
    if (!tavro_context_valid(context))
        return;
    /* The agent repeats its file-redirect open: redirection is open
     * already, so it neither rescans nor reaches the front end. */
    if (kind == 46 && tavro_file_redirect_is_open(context)) {
        g_info("[tavro] file redirection already open, agent message 46 dropped");
        return;
    }
    // Both receivers get the original text, not the parsed tree, and the context's own handling
    // runs before the front end is told.
    tavro_vdagent_custom_msg_handle(context, text);
    tavro_notify_vdagent_data(context, text);
}

void tavro_data_channel_glue_connect(TavroContext *context, TavroChannel *channel)
{
    // Connecting through the object form ties both handlers to the context's lifetime: GLib drops
    // them when it is finalized. Connecting does not run the handler, so adoption waits for the
    // next port-opened notification.
    g_signal_connect_object(channel, "notify::port-opened", G_CALLBACK(data_port_changed), context,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(channel, "data-vdagent-custom", G_CALLBACK(data_custom), context, G_CONNECT_DEFAULT);
}
