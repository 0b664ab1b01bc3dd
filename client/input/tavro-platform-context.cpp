/* The context operations of the platform layer (tavro-platform-context.h). */
#include "tavro-platform-context.h"

#include "tavro-context.h"
#include "tavro-events.h"
#include "tavro-input-glue.h"
#include "tavro-input.h"

// Links the platform layer to the client's own functions. The four queries read the context and
// answer FALSE for a null one; the four actions hand their arguments on unchanged and test
// nothing, so a caller must hold a valid context before using them.
gboolean tavro_platform_ctx_wants_raw_input(TavroContext *context)
{
    return context != NULL && tavro_context_get_raw_input(context);
}

gboolean tavro_platform_ctx_has_main_channel(TavroContext *context)
{
    // The atomic read takes one snapshot for the test and no reference, so TRUE does not keep the
    // channel alive after the return.
    return context != NULL && g_atomic_pointer_get(&context->main_channel) != NULL;
}

gboolean tavro_platform_ctx_vapp_mode(TavroContext *context)
{
    return context != NULL && context->vapp_mode;
}

gboolean tavro_platform_ctx_agent_in_desktop(TavroContext *context)
{
    return context != NULL && context->agent_in_desktop;
}

void tavro_platform_ctx_key_event(TavroContext *context, int pressed, int ctrl, int alt, int shift,
                                  int keycode)
{
    tavro_notify_key_input(context, pressed, ctrl, alt, shift, keycode);
}

void tavro_platform_ctx_system_key(TavroContext *context, int down, int scancode)
{
    tavro_display_handle_system_key(context, down, scancode);
}

void tavro_platform_ctx_raw_mouse(TavroContext *context, int button_flag, int button_data, int dx,
                                  int dy, int x, int y)
{
    tavro_system_mouse_raw_input(context, button_flag, button_data, dx, dy, x, y);
}

void tavro_platform_ctx_clipboard_changed(TavroContext *context)
{
    tavro_notify_local_clipboard_update(context, 0);
}
