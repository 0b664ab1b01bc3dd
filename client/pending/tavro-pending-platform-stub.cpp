/* Stand-in: replaced by the media framework start-up. */
#include "tavro-pending-platform.h"

void tavro_platform_gst_init(void)
{
}
