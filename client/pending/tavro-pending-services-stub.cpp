/* Stand-in: replaced by the guest services that land later. Every call is
 * a logged no-op with a neutral result. */
#include "tavro-pending-services.h"

void tavro_main_request_device_bind(TavroContext *)
{
    g_debug("[pending] %s", "tavro_main_request_device_bind");
}
