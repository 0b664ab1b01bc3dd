/* Log start-up, the default handler with its verbosity filter, the settings
 * level and the location-prefixed entry points. */
#include "tavro-log.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "tavro-log-private.h"
#include "tavro-platform.h"

// Connects GLib's logging to the queued log file and decides which messages get there. Start-up
// creates a context, installs the default handler and applies a verbosity; from then on each
// accepted message is formatted on the calling thread and queued for the writer. The verbosity
// filter runs in the handler, and a bit mask derived from it lets the prefixed entry points skip
// formatting early. Those entry points also obey a separate threshold. Shutdown puts GLib's own
// handler back before the writer is stopped, and is registered to run at exit.
char *tavro_log_file_pattern = const_cast<char *>("pc-tavro-%Y%m%d.log");
const char *tavro_log_vm_id = nullptr;
// The maximum lets every level pass until tavro_log_set_glib_level is called.
std::atomic<int> tavro_log_location_threshold{G_MAXINT};
std::atomic<TavroLogContext *> tavro_log_current_context{nullptr};

namespace {

/* Read on every message without a lock; a change applies to later ones. */
std::atomic<int> g_verbosity{0};
/* Levels the installed handler keeps (default domain); every level until
 * the handler is installed. Recomputed whenever either changes. */
std::atomic<int> g_enabled_levels{G_LOG_LEVEL_MASK};
std::atomic<gboolean> g_debug_flag{FALSE};
gsize g_debug_once = 0;

/* Waits this long for the writer before a fatal message ends the process. */
constexpr gint64 kFatalFlushTimeoutUs = 2 * G_USEC_PER_SEC;

// Reads the environment once; the variable's presence counts, not its value.
void debug_flag_init(void)
{
    if (g_once_init_enter(&g_debug_once)) {
        g_debug_flag = g_getenv("g_debug") != nullptr;
        g_once_init_leave(&g_debug_once, 1);
    }
}

// The domain is looked at before the level: "Vud" passes at any verbosity, even a negative one
// that silences the rest, and "nopoll" is held to errors unless verbosity is 4.
gboolean level_accepted(const gchar *domain, GLogLevelFlags level)
{
    if (g_strcmp0(domain, "Vud") == 0) {
        return TRUE;
    }
    int verbosity = g_verbosity.load(std::memory_order_relaxed);
    if (verbosity < 0) {
        return FALSE;
    }
    if (g_strcmp0(domain, "nopoll") == 0) {
        return verbosity == 4 || (level & G_LOG_LEVEL_ERROR);
    }
    int accepted;
    switch (verbosity) {
    case 0:
        accepted = G_LOG_LEVEL_ERROR;
        break;
    case 1:
        accepted = G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING;
        break;
    case 2:
        accepted = G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING |
                   G_LOG_LEVEL_MESSAGE;
        break;
    case 4:
        return TRUE;
    // Verbosity 3 and values above 4 land here: everything but debug.
    default:
        accepted = G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING |
                   G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO;
        break;
    }
    return (level & accepted) != 0;
}

void update_enabled_levels(void)
{
    // Without an installed handler the mask keeps its value, so the early test does not hide
    // messages from another handler.
    if (tavro_log_current_context.load() == nullptr) {
        return;
    }
    int levels = 0;
    // Walks the six level bits from error (4) to debug (128). The null domain gives the general
    // answer; the exceptions for named domains are not in the mask.
    for (int bit = G_LOG_LEVEL_ERROR; bit <= G_LOG_LEVEL_DEBUG; bit <<= 1) {
        if (level_accepted(nullptr, static_cast<GLogLevelFlags>(bit))) {
            levels |= bit;
        }
    }
    g_enabled_levels = levels;
}

const char *level_name(GLogLevelFlags level)
{
    static const struct {
        GLogLevelFlags flag;
        const char *name;
    } names[] = {
        {G_LOG_LEVEL_ERROR, "ERROR"},     {G_LOG_LEVEL_CRITICAL, "CRITICAL"},
        {G_LOG_LEVEL_WARNING, "WARNING"}, {G_LOG_LEVEL_MESSAGE, "MESSAGE"},
        {G_LOG_LEVEL_INFO, "INFO"},       {G_LOG_LEVEL_DEBUG, "DEBUG"},
    };
    // Ordered by severity and tested by bit, so extra flags such as fatal do not matter and the
    // most severe level names the line.
    for (const auto &n : names) {
        if (level & n.flag) {
            return n.name;
        }
    }
    return "UNKNOWN";
}

/* Local "%F %T.mmm " of the logging clock. */
char *time_text(void)
{
    gint64 usec = tavro_log_now_usec();
    g_autoptr(GDateTime) now = tavro_log_now(nullptr);
    g_autofree char *date = g_date_time_format(now, "%F %T");
    return g_strdup_printf("%s.%03d ", date, (int)((usec / 1000) % 1000));
}

const char *vm_id_text(void)
{
    return tavro_log_vm_id != nullptr ? tavro_log_vm_id : "(null)";
}

/* The context after tavro_log_shutdown: a thread that fetched the old
 * handler just before the switch may still queue a line into it, so it is
 * kept, not freed. */
TavroLogContext *g_stopped_context = nullptr;

// The context must be stored before the mask is computed, since update_enabled_levels does nothing
// while it is null. The file name pattern must be final before this call, because creating the
// context opens the file.
void start_log(const char *directory)
{
    g_mkdir_with_parents(directory, 0755);
    TavroLogContext *ctx = tavro_log_context_new(directory);
    g_log_set_default_handler(tavro_log_default_handler, ctx);
    tavro_log_current_context = ctx;
    update_enabled_levels();
    atexit(tavro_log_shutdown);
}

void apply_level(int level)
{
    // A verbosity of 1 or more set earlier wins over the start-up level: after a stored 2, a start
    // with 4 keeps 2 but still turns the debug flag on below.
    if (g_verbosity < 1) {
        g_verbosity = level;
        update_enabled_levels();
    }
    if (level > 3) {
        tavro_log_set_debug(TRUE);
    }
}

} // namespace

void tavro_log_default_handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                               gpointer data)
{
    auto *ctx = static_cast<TavroLogContext *>(data);
    if (ctx == nullptr || !level_accepted(domain, level)) {
        return;
    }
    gint64 usec = tavro_log_now_usec();
    g_autoptr(GDateTime) now = tavro_log_now(ctx->tz);
    g_autofree char *date = g_date_time_format(now, "%Y-%m-%d %T");
    // The push takes over the new string, so it is not freed here. A line reads: date and time
    // with milliseconds, level name, thread id in brackets, message.
    tavro_log_context_push(ctx, g_strdup_printf("%s.%03d %s [%d] %s\n", date,
                                                (int)((usec / 1000) % 1000), level_name(level),
                                                tavro_platform_gettid(),
                                                message != nullptr ? message : "(null)"));
    /* GLib ends the process right after a fatal message: let the writer put
     * it on disk first. */
    if (level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) {
        // Bounded, so a stuck disk delays the end of the process by two seconds at most. On the
        // writer thread the call returns at once.
        tavro_log_context_flush(ctx, kFatalFlushTimeoutUs);
    }
}

int tavro_log_init(int level, const char *directory)
{
    g_return_val_if_fail(directory != NULL, -1);
    static gsize once = 0;
    // The first caller does the work; others that arrive meanwhile wait until it is done and then
    // return 0. Their level and directory are ignored.
    if (!g_once_init_enter(&once)) {
        return 0;
    }
    start_log(directory);
    // Comes before the start messages so that they are filtered too: with level 0 these info lines
    // do not reach the file.
    apply_level(level);
    g_log(nullptr, G_LOG_LEVEL_INFO,
          "[tavro] ====================== tavro start ===========================");
    g_log(nullptr, G_LOG_LEVEL_INFO, "[tavro] version info: %s %s", tavro_platform_version(),
          tavro_platform_build_time());
    g_log(nullptr, G_LOG_LEVEL_INFO, "[tavro] Logging initialized.");
    g_log(nullptr, G_LOG_LEVEL_INFO, "[tavro] userdata path is %s",
          tavro_platform_get_user_config_dir());
    g_log(nullptr, G_LOG_LEVEL_INFO, "[tavro] log path is %s", directory);
    g_once_init_leave(&once, 1);
    return 0;
}

void tavro_log_shutdown(void)
{
    // The exchange gives the context to one caller only, so the run at exit does nothing after an
    // explicit shutdown.
    TavroLogContext *ctx = tavro_log_current_context.exchange(nullptr);
    if (ctx == nullptr) {
        return;
    }
    g_stopped_context = ctx;
    // Switched before the writer stops, so new messages go to GLib's own handler rather than into
    // a queue that is no longer read.
    g_log_set_default_handler(g_log_default_handler, nullptr);
    tavro_log_context_stop(ctx);
}

int tavro_access_log_init(int level, const char *directory, const char *name)
{
    g_return_val_if_fail(directory != NULL, -1);
    static gsize once = 0;
    if (!g_once_init_enter(&once)) {
        return 0;
    }
    /* The name becomes part of a file name: keep it inside the directory. */
    if (name == nullptr || *name == '\0' || strchr(name, '/') != nullptr) {
        name = "default";
    }
    // The date part is passed as an argument, so its percent signs survive: "web" gives
    // "tavro-access-web-%Y%m%d.log". The string must live on, because the writer formats it again
    // when the day changes.
    tavro_log_file_pattern = g_strdup_printf("tavro-access-%s-%s", name, "%Y%m%d.log");
    start_log(directory);
    apply_level(level);
    g_log(nullptr, G_LOG_LEVEL_INFO,
          "[tavro] ====================== tavro access start ===========================");
    g_log(nullptr, G_LOG_LEVEL_INFO, "[tavro] Logging initialized.");
    g_log(nullptr, G_LOG_LEVEL_INFO, "[tavro] log path is %s", directory);
    g_once_init_leave(&once, 1);
    return 0;
}

// Returns 3 when the file or the key cannot be used. A missing file is normal and logged as info;
// one that exists but cannot be loaded gets a warning.
int tavro_log_read_config_level(void)
{
    const int fallback = 3;
    g_autofree char *path =
        g_build_filename(tavro_platform_get_user_config_dir(), tavro_platform_product_name(nullptr),
                         tavro_setup_dir_name(), "config.ini", nullptr);
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, &error)) {
        if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            g_log(nullptr, G_LOG_LEVEL_INFO, "[tavro] no settings file %s, log level %d", path,
                  fallback);
        } else {
            g_log(nullptr, G_LOG_LEVEL_WARNING, "[tavro] settings file %s unusable (%s), log level %d",
                  path, error->message, fallback);
        }
        return fallback;
    }
    int level = g_key_file_get_integer(file, "tavrolog", "level", &error);
    // The error has to be tested, not the number: on failure the call returns 0, which is also a
    // possible level.
    if (error != nullptr) {
        g_log(nullptr, G_LOG_LEVEL_INFO, "[tavro] settings file %s: %s, log level %d", path,
              error->message, fallback);
        return fallback;
    }
    return level;
}

// Translates the settings scale into the filter's own, which differ: 3 becomes 0 (errors only), 4
// keeps everything, and values outside 1 to 4 become 3 (up to info). The start-up functions store
// their level without this translation.
void tavro_log_set_verbosity(int level)
{
    int verbosity;
    switch (level) {
    case 1:
        verbosity = 1;
        break;
    case 2:
        verbosity = 2;
        break;
    case 3:
        verbosity = 0;
        break;
    case 4:
        verbosity = 4;
        break;
    default:
        verbosity = 3;
        break;
    }
    g_verbosity = verbosity;
    update_enabled_levels();
    // Sent after the change, so the new filter applies to it: at verbosity 0 this warning is
    // itself dropped.
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Level: %d set tavro_log g_log_verbosity: %d", level,
          verbosity);
}

gboolean tavro_log_enabled(GLogLevelFlags level)
{
    // Masking removes the fatal and recursion flags, which are not levels. A true result does not
    // promise output, because the handler filters again by domain.
    return (g_enabled_levels.load(std::memory_order_relaxed) & level & G_LOG_LEVEL_MASK) != 0;
}

int tavro_log_get_verbosity(void)
{
    return g_verbosity;
}

gboolean tavro_log_debug_enabled(void)
{
    debug_flag_init();
    return g_debug_flag;
}

void tavro_log_set_debug(gboolean on)
{
    // Done first so that a later first read of the flag cannot overwrite this choice with the
    // environment's.
    debug_flag_init();
    g_debug_flag = on;
}

// Maps 0 to 4 onto error, critical, warning, info and debug; message has no number of its own.
// Numbers outside the range log a critical and count as debug.
GLogLevelFlags tavro_log_level_to_glib(int level)
{
    static const GLogLevelFlags glib_levels[] = {G_LOG_LEVEL_ERROR, G_LOG_LEVEL_CRITICAL,
                                                 G_LOG_LEVEL_WARNING, G_LOG_LEVEL_INFO,
                                                 G_LOG_LEVEL_DEBUG};
    if (level < 0 || (size_t)level >= G_N_ELEMENTS(glib_levels)) {
        g_return_if_fail_warning(nullptr, "tavro_log_level_to_glib",
                                 "level < G_N_ELEMENTS(glib_levels)");
        return G_LOG_LEVEL_DEBUG;
    }
    return glib_levels[level];
}

void tavro_log_set_glib_level(int level)
{
    // Affects the entry points that take a location, not plain g_log calls. For example, 2 stores
    // the warning bit, 16, so info (64) is skipped.
    tavro_log_location_threshold = tavro_log_level_to_glib(level);
}

static void log_with_prefix(GLogLevelFlags level, const char *prefix, const char *format,
                            va_list args)
{
    g_autofree char *message = g_strdup_vprintf(format, args);
    // Prefix and message go in as arguments, so percent signs in them are printed as they are.
    g_log(nullptr, level, "%s%s", prefix, message);
}

void tavro_log_with_location(GLogLevelFlags level, const char *location, const char *function,
                             const char *format, ...)
{
    if ((int)(level & ~3) > tavro_log_location_threshold || !tavro_log_enabled(level)) {
        return;
    }
    g_autofree char *time = time_text();
    g_autofree char *prefix =
        g_strdup_printf("%s:%s%s:%s:%s ", time, "vmuuid_", vm_id_text(), location, function);
    va_list args;
    va_start(args, format);
    log_with_prefix(level, prefix, format, args);
    va_end(args);
}

void tavro_log_debug_file(GLogLevelFlags level, const char *location, const char *function,
                          const char *format, ...)
{
    // The marker file is tested last, so messages that the level tests reject cost no file access.
    // It is looked up per message, so creating or deleting it takes effect at once.
    if ((int)(level & ~3) > tavro_log_location_threshold || !tavro_log_enabled(level) ||
        !g_file_test("/tmp/tmpfs/Log_Debug", G_FILE_TEST_EXISTS)) {
        return;
    }
    g_autofree char *prefix = g_strdup_printf("%s:%s: ", location, function);
    va_list args;
    va_start(args, format);
    log_with_prefix(level, prefix, format, args);
    va_end(args);
}

void tavro_log_uv_hook(const char *text, int kind)
{
    static const GLogLevelFlags levels[] = {G_LOG_LEVEL_INFO, G_LOG_LEVEL_DEBUG,
                                            G_LOG_LEVEL_WARNING};
    // The kind indexes the table above, so it is checked first; null text and unknown kinds are
    // ignored silently.
    if (text == nullptr || kind < 0 || kind > 2) {
        return;
    }
    g_log(nullptr, levels[kind], "%s", text);
}
