/* The camera strategy read through the context (stand-in until the camera
 * strategy lands). */
#pragma once

#include <stddef.h>

#include <glib.h>
#include <cjson/cJSON.h>

#include "tavro-types.h"
/* The data-channel wrappers are the guest services' own. */
#include "tavro-guest.h"

#ifdef __cplusplus
extern "C" {
#endif

gboolean tavro_context_camera_strategy_is_virtual(TavroContext *context);


#ifdef __cplusplus
}
#endif
