/*
 * Formats a message and hands it to GLib with its tag, shortened source location and function
 * name.
 */
#include "bbdec-log.h"

#include <stdarg.h>
#include <string.h>

const char *bbdec_log_short_location(const char *location)
{
    if (location == nullptr) {
        return "";
    }
    const char *src = strstr(location, "src");
    if (src == nullptr) {
        return "";
    }
    /* "src" and the separator after it */
    size_t skip = strlen("src");
    // Steps over the separator, but not past the terminator when the path ends in "src".
    // "/a/src/x.cpp:7" becomes "x.cpp:7", a pointer into the caller's string.
    if (src[skip] != '\0') {
        skip++;
    }
    return src + skip;
}

void bbdec_log(const char *tag, int level, const char *location, const char *function,
               const char *format, ...)
{
    if (level > BBDEC_LOG_MAX_LEVEL) {
        return;
    }
    va_list args;
    va_start(args, format);
    g_autofree char *msg = g_strdup_vprintf(format, args);
    va_end(args);
    // The finished text is passed as an argument, so percent signs in it are not interpreted
    // again.
    g_log(nullptr, G_LOG_LEVEL_INFO, "%s %s %s: %s", tag ? tag : "",
          bbdec_log_short_location(location), function ? function : "", msg);
}
