/* Key presses and releases by scan code, from the key-input command and the
 * X11 key hook. */
#include "tavro-channel.h"
#include "tavro-context.h"
#include "tavro-input-glue.h"
#include "tavro-guest.h"
#include "tavro-samba.h"

// Filters scan codes, then hands the rest to tavro_input_send_key with the guest's OS type. Only a
// missing display gives -1; ignored codes and a missing input state give 0.
int tavro_display_handle_system_key(TavroContext *context, int down, int scancode)
{
    if (!context || !context->input)
        return 0;
    if (!tavro_context_get_display(context)) {
        g_warning("[TAVRO]handle system key ,but display is NULL");
        return -1;
    }
    if (scancode == 0 || scancode == 350) {
        g_debug("ignore scancode: %d", scancode);
        return 0;
    }
    if (scancode == 302 || scancode == 304)
        return 0;
    g_autoptr(TavroChannel) inputs = tavro_context_inputs_channel(context);
    // Only the low 16 bits of down decide, so 0x10000 counts as a release.
    tavro_input_send_key(context->input, inputs, tavro_samba_get_os_type(context), static_cast<guint>(scancode),
                         (down & 0xFFFF) != 0);
    return 0;
}
