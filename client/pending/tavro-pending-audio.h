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

#ifdef __cplusplus
}
#endif
