/* Installs the hooks through which the context and the features reach the
 * layers above them (tavro-context-hooks.h). Built into every program and
 * module that links tavro_client (an interface source of that library), so
 * the hooks are in place when the code is loaded, before any context is
 * made. */
#include "tavro-broadcast.h"
#include "tavro-clipboard.h"
#include "tavro-connect.h"
#include "tavro-context-hooks.h"
#include "tavro-context.h"
#include "tavro-input-glue.h"
#include "tavro-js-api.h"

namespace {

void context_init(TavroContext *context)
{
    context->broadcast = tavro_broadcast_new(context);
    context->input = tavro_input_state_new();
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
    };
    tavro_upper_hooks_install(&hooks);
}

}  // namespace
