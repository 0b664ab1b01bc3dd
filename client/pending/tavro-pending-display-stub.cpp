/* Stand-in: replaced by the camera strategy. */
#include "tavro-pending-display.h"

gboolean tavro_context_camera_strategy_is_virtual(TavroContext *)
{
    return FALSE;
}
