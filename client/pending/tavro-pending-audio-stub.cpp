/* Stand-in: replaced by the audio subsystem. */
#include "tavro-pending-audio.h"

#include <glib.h>

void peocess_js_api_call_tavro_audio_interact(TavroContext *context, int mode, cJSON *)
{
    g_debug("[pending] audio interact %p mode %d", (void *)context, mode);
}
