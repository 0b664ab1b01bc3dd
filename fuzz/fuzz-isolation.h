/* Set-up shared by the fuzz targets that run client code: nothing of the
 * fuzzer reaches the user's desktop, settings or terminal. */
#pragma once

#include <glib.h>
#include <glib/gstdio.h>
#include <stdlib.h>

namespace tavro::fuzz {

/* No display; the configuration home is a new temporary directory (removed
 * at exit when it stayed empty); every log line is dropped. */
inline void isolate_client()
{
    g_unsetenv("DISPLAY");
    g_unsetenv("WAYLAND_DISPLAY");
    static char *dir = g_dir_make_tmp("tavro-fuzz-XXXXXX", nullptr);
    g_setenv("XDG_CONFIG_HOME", dir, TRUE);
    atexit([] { g_rmdir(dir); });
    g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
    g_log_set_writer_func([](GLogLevelFlags, const GLogField *, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
                          nullptr, nullptr);
}

} // namespace tavro::fuzz
