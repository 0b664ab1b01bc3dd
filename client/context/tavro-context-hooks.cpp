/* Hooks into the layers above the context (see tavro-context-hooks.h). */
#include "tavro-context-hooks.h"

namespace {
// Static storage starts zeroed, so each pointer is null until the install, which is what the
// wrappers test for.
TavroUpperHooks hooks;
}

void tavro_upper_hooks_install(const TavroUpperHooks *installed)
{
    // Copies the whole struct, so the caller's may go away afterwards. A later install replaces
    // every entry, and a null one switches that hook off.
    hooks = *installed;
}

void tavro_hook_context_init(TavroContext *context)
{
    if (hooks.context_init)
        hooks.context_init(context);
}

void tavro_hook_context_finalize(TavroContext *context)
{
    if (hooks.context_finalize)
        hooks.context_finalize(context);
}

void tavro_hook_fire_connect_state(TavroContext *context, int state)
{
    if (hooks.fire_connect_state)
        hooks.fire_connect_state(context, state);
}

void tavro_hook_disconnect(TavroContext *context)
{
    if (hooks.disconnect)
        hooks.disconnect(context);
}

// The caller gives data up in either case: it goes to the hook, or is deleted here when there is
// none, so it does not leak.
void tavro_hook_js_api_reply(TavroContext *context, const char *id, cJSON *data, gboolean success)
{
    if (hooks.js_api_reply)
        hooks.js_api_reply(context, id, data, success);
    else
        cJSON_Delete(data);
}

char *tavro_hook_js_api_call(const char *text)
{
    return hooks.js_api_call ? hooks.js_api_call(text) : NULL;
}

// A null display gives NULL here, so the hook does not have to handle one.
TavroContext *tavro_hook_display_context(TavroDisplay *display)
{
    return hooks.display_context && display ? hooks.display_context(display) : NULL;
}

TavroChannel *tavro_hook_display_data_channel(TavroDisplay *display)
{
    return hooks.display_data_channel && display ? hooks.display_data_channel(display) : NULL;
}

void tavro_hook_data_channel_new(TavroContext *context, TavroChannel *channel)
{
    if (hooks.data_channel_new)
        hooks.data_channel_new(context, channel);
}
