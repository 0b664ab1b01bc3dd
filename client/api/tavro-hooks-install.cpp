/* Installs the hooks through which the context and the features reach the
 * layers above them (tavro-context-hooks.h). Built into every program and
 * module that links tavro_client (an interface source of that library), so
 * the hooks are in place when the code is loaded, before any context is
 * made. */
#include "tavro-agent-setup.h"
#include "tavro-broadcast.h"
#include "tavro-camera-glue.h"
#include "tavro-clipboard.h"
#include "tavro-connect.h"
#include "tavro-context-hooks.h"
#include "tavro-context.h"
#include "tavro-display.h"
#include "tavro-guest-routes.h"
#include "tavro-input-glue.h"
#include "tavro-js-api.h"
#include "tavro-proxy.h"
#include "tavro-samba.h"
#include "tavro-usb-manager.h"
#include "tavro-vprinter.h"

namespace {

void context_init(TavroContext *context)
{
    context->broadcast = tavro_broadcast_new(context);
    context->input = tavro_input_state_new();
    /* Each feature's rows of the guest router. */
    tavro_guest_routes_register(context);
    tavro_agent_setup_routes_register(context);
    tavro_clipboard_routes_register(context);
    tavro_input_routes_register(context);
    tavro_camera_routes_register(context);
    tavro_printing_routes_register(context);
    tavro_samba_routes_register(context);
    tavro_usb_routes_register(context);
    tavro_proxy_routes_register(context);
}

void context_finalize(TavroContext *context)
{
    clipboard_parameter_free(context);
    tavro_broadcast_clear(&context->broadcast);
    g_clear_pointer(&context->input, tavro_input_state_free);
}

[[gnu::constructor]] void install_hooks()
{
    static const TavroUpperHooks hooks = {
        context_init,
        context_finalize,
        internal_fire_connect_state,
        tavro_disconnect,
        tavro_js_api_reply,
        tavro_js_api_call,
        tavro_display_get_context,
        tavro_display_get_data_channel,
        tavro_data_channel_glue_connect,
    };
    tavro_upper_hooks_install(&hooks);
}

}  // namespace
