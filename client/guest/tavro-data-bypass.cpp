/* Data-bypass router: hands each guest message that the data channel does
 * not handle itself to the row of its type (tavro-guest-routes.h). Each
 * handler checks the payload against the fixed part its type needs before
 * it reads it. */
#include "tavro-context-hooks.h"
#include "tavro-data-channel.h"
#include "tavro-guest-priv.h"
#include "tavro-guest.h"

void tavro_data_bypass_process(gpointer data, TavroDisplay *display)
{
    auto *record = static_cast<TavroDataBypass *>(data);
    TavroContext *context = tavro_hook_display_context(display);
    if (!record)
        return;
    if (!context) {
        g_info("[tavro] tavro_data_bypass_process display == NULL");
        return;
    }
    const TavroDataRoute *route = tavro_guest_data_route(context, record->type);
    if (!route) {
        g_warning("invalid vdagent msg type %u!", record->type);
        return;
    }
    route->handler({context, display, record->type, record->payload, record->size});
}
