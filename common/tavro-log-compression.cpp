/* Loggers of the compression (display decode) code and their switch file. */
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include "tavro-log-private.h"
#include "tavro-log.h"

namespace {

// Writes tagged log messages for display decoding and turns the info messages on and off through a
// marker file. Debug, error and status messages go straight to the shared filter, while info
// messages also need the marker to exist when they are logged. The open and close functions create
// and remove that marker, so any process that sees the same directory and uses the same identifier
// shares the switch.
const char kSwitchDir[] = "/tmp/tmpfs/";

char *switch_file_path(void)
{
    // With a null identifier the path ends in the underscore, giving
    // "/tmp/tmpfs/compression_info_on_". The caller frees the result.
    return g_strdup_printf("%s%s_%s", kSwitchDir, "compression_info_on",
                           tavro_log_vm_id != nullptr ? tavro_log_vm_id : "");
}

void compression_log(const char *domain, GLogLevelFlags level, const char *location,
                     const char *function, const char *format, va_list args)
{
    // Clearing the two lowest bits removes GLib's recursion and fatal flags, so only the level bit
    // is compared. Less severe levels have larger values: with a threshold of 16 (warning), info
    // at 64 is dropped.
    if ((int)(level & ~3) > tavro_log_location_threshold || !tavro_log_enabled(level)) {
        return;
    }
    g_autofree char *message = g_strdup_vprintf(format, args);
    // The finished message is passed as an argument, so percent signs in it are not read as format
    // directives. The tid is the address of the GThread, not the kernel's thread number.
    g_log(domain, level, "tid[%p] %s:%s %s", (void *)g_thread_self(), location, function, message);
}

} // namespace

#define TAVRO_COMPRESSION_LOGGER(name, domain)                                                  \
    void name(GLogLevelFlags level, const char *location, const char *function,                 \
              const char *format, ...)                                                          \
    {                                                                                           \
        va_list args;                                                                           \
        va_start(args, format);                                                                 \
        compression_log(domain, level, location, function, format, args);                       \
        va_end(args);                                                                           \
    }

TAVRO_COMPRESSION_LOGGER(tavro_compression_log_debug, "[compression debug]")
TAVRO_COMPRESSION_LOGGER(tavro_compression_log_error, "[compression error]")
TAVRO_COMPRESSION_LOGGER(tavro_compression_log_status, "[compression status]")

void tavro_compression_log_info(GLogLevelFlags level, const char *location, const char *function,
                                const char *format, ...)
{
    // The level test comes first because it needs no file access; the marker is looked up again
    // for each message that passes it.
    if (!tavro_log_enabled(level)) {
        return;
    }
    g_autofree char *path = switch_file_path();
    if (!g_file_test(path, G_FILE_TEST_EXISTS)) {
        return;
    }
    va_list args;
    va_start(args, format);
    compression_log("[compression info]", level, location, function, format, args);
    va_end(args);
}

void open_compression_info(void)
{
    g_autofree char *path = switch_file_path();
    if (g_file_test(path, G_FILE_TEST_EXISTS)) {
        return;
    }
    // The result is ignored because the directory usually exists already; if it could not be made,
    // the open below fails and reports it.
    g_mkdir(kSwitchDir, 0755);
    /* A shared directory: never follow a link someone else planted. */
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        tavro_compression_log_status(G_LOG_LEVEL_WARNING, TAVRO_STRLOC, __func__,
                                     "compression_info log switch [turn on fail]");
        return;
    }
    // Only the existence of the file matters, so nothing is written to it.
    close(fd);
    tavro_compression_log_status(G_LOG_LEVEL_WARNING, TAVRO_STRLOC, __func__,
                                 "compression_info log switch [turn on]");
}

void close_compression_info(void)
{
    g_autofree char *path = switch_file_path();
    if (!g_file_test(path, G_FILE_TEST_EXISTS)) {
        return;
    }
    g_remove(path);
    tavro_compression_log_status(G_LOG_LEVEL_WARNING, TAVRO_STRLOC, __func__,
                                 "compression_info log switch [turn off]");
}
