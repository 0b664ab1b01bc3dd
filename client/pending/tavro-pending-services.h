/* Entry points of the guest services that the data-bypass dispatcher, the
 * agent custom-message handler and the agent set-up route to (stand-ins
 * until the camera and USB services land; each keeps the signature its
 * caller uses). */
#pragma once

#include <glib.h>
#include <stdint.h>
#include <cjson/cJSON.h>

#include "tavro-proxy.h"
#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SMB2 server and file redirection. */
#include "tavro-samba.h"

/* USB and camera. */
void tavro_main_request_device_bind(TavroContext *context);

#ifdef __cplusplus
}
#endif
