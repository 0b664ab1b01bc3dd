/* The senders through which the services reach the guest over the
 * context's data channel. */
#include "tavro-context-hooks.h"
#include "tavro-context.h"
#include "tavro-data-channel.h"
#include "tavro-guest.h"

namespace {

// Finds the context's data channel for the senders below, with what naming the sender in the
// warning. The result carries a reference that the caller must release, which the senders do
// through g_autoptr.
TavroDataChannel *data_channel_of(TavroContext *context, const char *what)
{
    if (!context) {
        g_warning("%s: assertion '%s' failed", what, "context != NULL");
        return NULL;
    }
    TavroDisplay *display = tavro_context_get_display(context);
    TavroChannel *channel = display ? tavro_hook_display_data_channel(display) : NULL;
    if (!channel) {
        g_warning("%s: assertion '%s' failed", what, "data channel != NULL");
        return NULL;
    }
    return TAVRO_DATA_CHANNEL(channel);
}

} // namespace

// Comes from the same hook as the helper above, so the caller has a reference to release here too.
// A missing channel gives NULL without a warning.
TavroDataChannel *get_data_channel_wrap(TavroContext *context)
{
    g_return_val_if_fail(context != NULL, NULL);
    TavroDisplay *d = tavro_context_get_display(context);
    g_return_val_if_fail(d != NULL, NULL);
    TavroChannel *channel = tavro_hook_display_data_channel(d);
    return channel ? TAVRO_DATA_CHANNEL(channel) : NULL;
}

int send_data_to_vm_wrap(TavroContext *context, const void *data, int length, int type)
{
    g_autoptr(TavroDataChannel) dc = data_channel_of(context, "send_data_to_vm_wrap");
    // Without a channel the result is 0. The reference is dropped only after the send has
    // returned.
    return dc ? tavro_send_data_to_vm(dc, data, length, type) : 0;
}

int safe_send_data_to_vm_wrap(TavroContext *context, const void *data, int length, int type)
{
    g_autoptr(TavroDataChannel) dc = data_channel_of(context, "safe_send_data_to_vm_wrap");
    return dc ? tavro_safe_send_data_to_vm(dc, data, length, type) : 0;
}

int safe_send_data_to_vm_with_type_wrap(TavroContext *context, const void *data, int length, int type, int module)
{
    g_autoptr(TavroDataChannel) dc = data_channel_of(context, "safe_send_data_to_vm_with_type_wrap");
    return dc ? tavro_safe_send_data_to_vm_with_type(dc, data, length, type, module) : 0;
}

int data_send_sensor_data_wrap(TavroContext *context, const void *data, int length)
{
    // Checked before the lookup, so an invalid context gives 0 without reaching the helper or its
    // warnings.
    if (!tavro_context_valid(context))
        return 0;
    g_autoptr(TavroDataChannel) dc = data_channel_of(context, "data_send_sensor_data_wrap");
    return dc ? tavro_data_send_sensor_data(dc, data, length) : 0;
}
