/* Audio and camera services used by the client API (stand-in until the
 * audio subsystem lands). */
#pragma once

#include <cjson/cJSON.h>

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* mode 0 fills "audioOptions" into object; modes 1 and 2 apply object. */
void peocess_js_api_call_tavro_audio_interact(TavroContext *context, int mode, cJSON *object);

/* Record channel: send its audio settings to the server; apply the server's
 * noise-suppression setting. */
void tavro_record_channel_send_audio_setting(TavroRecordChannel *channel);
void tavro_record_channel_set_server_ns_setting(TavroRecordChannel *channel);

#ifdef __cplusplus
}
#endif
