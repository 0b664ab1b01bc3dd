/* Stand-in: replaced by the audio subsystem. */
#include "tavro-pending-audio.h"

#include <glib.h>

// Writes debug lines and nothing else: pointers are printed, not followed, and the cJSON object
// stays as the caller passed it, so mode 0 adds no "audioOptions".
void peocess_js_api_call_tavro_audio_interact(TavroContext *context, int mode, cJSON *)
{
    g_debug("[pending] audio interact %p mode %d", (void *)context, mode);
}

void tavro_record_channel_send_audio_setting(TavroRecordChannel *channel)
{
    g_debug("[pending] record channel %p audio setting", (void *)channel);
}

void tavro_record_channel_set_server_ns_setting(TavroRecordChannel *channel)
{
    g_debug("[pending] record channel %p server ns setting", (void *)channel);
}
