/* Stand-in: replaced by the platform layer. */
#include "tavro-pending-platform.h"

#include <glib.h>

void tavro_platform_gst_init(void)
{
}

void tavro_platform_init_crash_dump(const char *)
{
}

void tavro_platform_set_cursor_pos(int, int)
{
}

TavroResolution *tavro_platform_get_resolutions(int *count)
{
    *count = 0;
    return nullptr;
}
