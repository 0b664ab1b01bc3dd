/* Stand-in: replaced by the display glue. A context has no display object
 * yet, so there is never an image or a display channel. */
#include "tavro-pending-display.h"

int tavro_display_image_get(TavroContext *, int, int *, int *, int *, int *, int *, int *, void *,
                            size_t, int *)
{
    return 2;
}

TavroDecodedFrame *tavro_display_channel_handle_stream_data(TavroDisplayChannel *)
{
    return nullptr;
}

TavroDisplayChannel *tavro_context_get_display_channel(TavroContext *, int)
{
    return nullptr;
}

TavroPlaybackChannel *tavro_context_get_playback_channel(TavroContext *)
{
    return nullptr;
}

TavroRecordChannel *tavro_context_get_record_channel(TavroContext *)
{
    return nullptr;
}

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

void tavro_update_display(TavroContext *, cJSON *)
{
}

void tavro_add_display_device(TavroContext *, int)
{
}

void tavro_remove_display_device(TavroContext *, int)
{
}

void tavro_display_set_paused(TavroContext *, gboolean)
{
}

void tavro_display_invalidate(TavroContext *)
{
}

void tavro_display_flush(TavroContext *)
{
}

void tavro_display_capture_video(TavroContext *, int)
{
}
