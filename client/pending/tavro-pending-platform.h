/* Media framework start-up (stand-in until it lands). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Initialises the media framework and registers its plugins. */
void tavro_platform_gst_init(void);

#ifdef __cplusplus
}
#endif
