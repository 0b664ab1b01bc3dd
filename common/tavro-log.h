/* Logging entry points of the client library. */
#pragma once

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAVRO_STRLOC __FILE__ ":" G_STRINGIFY(__LINE__)

void tavro_log_with_location(GLogLevelFlags level, const char *location, const char *function,
                             const char *format, ...) G_GNUC_PRINTF(4, 5);

#ifdef __cplusplus
}
#endif
