/* Logging of the client library.
 *
 * Every part of the library logs through GLib (g_log without a domain of its
 * own).  tavro_log_init() installs a process-wide default handler that filters
 * by verbosity and queues accepted lines; the writer thread "log-print" appends
 * them to a daily file in the log directory, moves a file aside when it grows
 * past 5 MiB and prunes the directory (100 MiB in all, 7 days at most).
 *
 * Threads: every function may be called from any thread. The default
 * handler runs on the logging thread and only queues the line; the file,
 * its rotation and the pruning belong to "log-print". The writer lives
 * until tavro_log_shutdown(), which module unload calls and which is also
 * registered with atexit(). */
#pragma once

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAVRO_STRLOC __FILE__ ":" G_STRINGIFY(__LINE__)

/* Start-up (once per process; later calls return 0 at once). */
int tavro_log_init(int level, const char *directory);
int tavro_access_log_init(int level, const char *directory, const char *name);

/* Level from group "tavrolog", key "level" of the settings file
 * <user config dir>/<product>/tavro_setup/config.ini; 3 when unset. */
int tavro_log_read_config_level(void);

/* Verbosity: 1 -> 1, 2 -> 2, 3 -> 0, 4 -> 4, anything else -> 3. */
void tavro_log_set_verbosity(int level);
int tavro_log_get_verbosity(void);

gboolean tavro_log_debug_enabled(void);
void tavro_log_set_debug(gboolean on);

/* Whether a line of this level would be kept by the logging handler (for
 * every log domain but "Vud" and "nopoll", which the handler treats apart).
 * TRUE for every level until tavro_log_init() installs the filtering
 * handler; afterwards what the verbosity accepts. One atomic load, callable
 * from any thread; a change of the verbosity applies to later calls. */
gboolean tavro_log_enabled(GLogLevelFlags level);

/* g_log of the default domain that neither formats its arguments nor calls
 * into GLib when the line would be dropped: for the lines of busy paths
 * (per message, per read or write). */
#define TAVRO_LOG(level, ...)                                \
    G_STMT_START                                             \
    {                                                        \
        if (tavro_log_enabled(level))                        \
            g_log(G_LOG_DOMAIN, (level), __VA_ARGS__);       \
    }                                                        \
    G_STMT_END
#define TAVRO_DEBUG(...) TAVRO_LOG(G_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define TAVRO_INFO(...) TAVRO_LOG(G_LOG_LEVEL_INFO, __VA_ARGS__)

/* Threshold of the location loggers: 0 ERROR .. 4 DEBUG. */
void tavro_log_set_glib_level(int level);
GLogLevelFlags tavro_log_level_to_glib(int level);

/* "<time>:vmuuid_<vm id>:<location>:<function> <message>" at the given level. */
void tavro_log_with_location(GLogLevelFlags level, const char *location, const char *function,
                             const char *format, ...) G_GNUC_PRINTF(4, 5);
/* Like tavro_log_with_location while /tmp/tmpfs/Log_Debug exists, with the
 * short prefix "<location>:<function>: ". */
void tavro_log_debug_file(GLogLevelFlags level, const char *location, const char *function,
                          const char *format, ...) G_GNUC_PRINTF(4, 5);

/* Compression loggers of the display code (log domains "[compression ...]"). */
void tavro_compression_log_debug(GLogLevelFlags level, const char *location, const char *function,
                                 const char *format, ...) G_GNUC_PRINTF(4, 5);
void tavro_compression_log_error(GLogLevelFlags level, const char *location, const char *function,
                                 const char *format, ...) G_GNUC_PRINTF(4, 5);
void tavro_compression_log_info(GLogLevelFlags level, const char *location, const char *function,
                                const char *format, ...) G_GNUC_PRINTF(4, 5);
void tavro_compression_log_status(GLogLevelFlags level, const char *location,
                                  const char *function, const char *format, ...)
    G_GNUC_PRINTF(4, 5);
void open_compression_info(void);
void close_compression_info(void);

/* Prunes a directory like the log directory (oldest first while above
 * 100 MiB, and every file older than 7 days). Returns 0. */
int tavro_crash_dump_clean(const char *directory);
void tavro_log_dir_prune(const char *directory);

/* Log callback for the texts of the SRT loop binding: kind 0 INFO, 1 DEBUG,
 * 2 WARNING. The client installs it at start-up (tavro-srt-bridge.h). */
void tavro_log_uv_hook(const char *text, int kind);

/* Text helpers of the log code. */
char *tavro_str_replace_same_length(char *text, const char *pattern, const char *replacement);
char *tavro_str_replace_first(const char *text, const char *pattern, const char *replacement);
long tavro_get_process_rss(int pid);

/* Blocks until every line queued so far has been handled by the writer
 * thread (written, or dropped when no file is open). No-op before init and
 * after shutdown. */
void tavro_log_flush(void);

/* Writes every line queued so far, ends "log-print" and joins it; later
 * messages go to GLib's default handler. Idempotent; logging is not started
 * again afterwards. Not from a GLib log handler. */
void tavro_log_shutdown(void);

#ifdef TAVRO_TEST_HOOKS
/* Test hook: fixes the logging clock at the given wall-clock time in
 * microseconds since the epoch; 0 goes back to the real clock. */
void tavro_log_set_now_for_testing(gint64 unix_usec);
#endif

#ifdef __cplusplus
}
#endif
