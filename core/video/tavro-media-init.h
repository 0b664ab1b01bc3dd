/* Media framework start-up: initialises GStreamer once for the process and
 * makes sure the plugins every later pipeline relies on are present.
 *
 * Threads: tavro_platform_gst_init runs once, on the JS thread, while the
 * module loads and before anything else of the library runs. The lookup
 * helper may be called from any thread after that. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Initialises GStreamer (a failure ends the process inside GStreamer) and
 * looks up the plugins of the start-up table; each one that cannot be found
 * is logged by name. */
void tavro_platform_gst_init(void);

/* Looks each named plugin up in the registry; a plugin that is absent but
 * whose elements are provided under another plugin name (GStreamer merged
 * some plugins) counts as present. Logs every missing name and returns how
 * many were missing. GStreamer must be initialised. */
size_t tavro_gst_find_plugins(const char *const *names, size_t count);

/* The GStreamer version text ("GStreamer 1.22.0"), newly allocated (g_free);
 * "(not loaded)" while GStreamer is not initialised. Any thread. */
char *tavro_gst_version_text(void);

#ifdef __cplusplus
}
#endif
