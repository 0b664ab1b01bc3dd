/* The block decoder's own log function.
 *
 * Every message carries one of three category tags and a level number; the
 * line is emitted through GLib logging (default domain, informational level).
 * Levels above BBDEC_LOG_MAX_LEVEL are suppressed. */
#pragma once

#include <glib.h>

#define BBDEC_LOG_MAX_LEVEL 128

#define BBDEC_TAG_STATUS "[compression status]"
#define BBDEC_TAG_ERROR "[compression error]"
#define BBDEC_TAG_WARNING "[compression warning]"

#define BBDEC_LEVEL_STATUS 64
#define BBDEC_LEVEL_ERROR 4
#define BBDEC_LEVEL_WARNING 16

#define BBDEC_STRLOC __FILE__ ":" G_STRINGIFY(__LINE__)

void bbdec_log(const char *tag, int level, const char *location, const char *function,
               const char *format, ...) G_GNUC_PRINTF(5, 6);

/* The location text as it appears in a line: what follows the first "src"
 * and one more character, or "" when the path has no "src". */
const char *bbdec_log_short_location(const char *location);

#define BBDEC_LOG_STATUS(...) \
    bbdec_log(BBDEC_TAG_STATUS, BBDEC_LEVEL_STATUS, BBDEC_STRLOC, __func__, __VA_ARGS__)
#define BBDEC_LOG_ERROR(...) \
    bbdec_log(BBDEC_TAG_ERROR, BBDEC_LEVEL_ERROR, BBDEC_STRLOC, __func__, __VA_ARGS__)
#define BBDEC_LOG_WARNING(...) \
    bbdec_log(BBDEC_TAG_WARNING, BBDEC_LEVEL_WARNING, BBDEC_STRLOC, __func__, __VA_ARGS__)
