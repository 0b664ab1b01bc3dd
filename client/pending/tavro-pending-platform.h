/* Platform layer operations used by the client API (stand-in until the
 * platform layer and media framework start-up land). */
#pragma once

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavroResolution {
    int width;
    int height;
    int display_id;
} TavroResolution;

/* Initialises the media framework and registers its plugins. */
void tavro_platform_gst_init(void);
void tavro_platform_init_crash_dump(const char *path);
void tavro_platform_set_cursor_pos(int x, int y);
/* Local monitors; the caller frees the array with g_free. */
TavroResolution *tavro_platform_get_resolutions(int *count);

#ifdef __cplusplus
}
#endif
