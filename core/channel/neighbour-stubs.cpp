/* Stand-ins for services of neighbouring subsystems that are not built
 * yet. The usbredir channel type is core/usb/tavro-usbredir-channel.cpp. */
#include "neighbour-stubs.h"

/* Audio processing is not built yet: sessions have no processing object. */
TavroApm *tavro_session_get_apm(TavroSession *)
{
    return NULL;
}
