#include "tavro-log.h"

#include <stdarg.h>

void tavro_log_with_location(GLogLevelFlags level, const char *location, const char *function,
                             const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_autofree char *msg = g_strdup_vprintf(format, args);
    va_end(args);
    g_log(nullptr, level, "%s:%s %s", location, function, msg);
}
