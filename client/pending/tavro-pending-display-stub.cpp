/* Stand-in: replaced by the guest services (data channel) and the camera
 * strategy. */
#include "tavro-pending-display.h"

TavroDataChannel *get_data_channel_wrap(TavroContext *context)
{
    g_return_val_if_fail(context != NULL, nullptr);
    return nullptr;
}

gboolean tavro_context_camera_strategy_is_virtual(TavroContext *)
{
    return FALSE;
}

int send_data_to_vm_wrap(TavroContext *, const void *, int, int)
{
    return 0;
}

int safe_send_data_to_vm_wrap(TavroContext *, const void *, int, int)
{
    return 0;
}

int safe_send_data_to_vm_with_type_wrap(TavroContext *, const void *, int, int, int)
{
    return 0;
}

int data_send_sensor_data_wrap(TavroContext *, const void *, int)
{
    return 0;
}
