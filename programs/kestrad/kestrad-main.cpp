/* kestrad: kills registered processes of the desktop client whose heartbeats
 * stop. Serves a JSON protocol over a WebSocket on the loopback interface. */
#include "kestrad-daemon.h"
#include "kestrad-server.h"
#include "kestrad-settings.h"
#include "process-guard.h"
#include "tavro-handoff.h"
#include "watch-table.h"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <libwebsockets.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Starts as TRUE; G_OPTION_FLAG_REVERSE makes -x store FALSE here.
static gboolean daemon_flag = TRUE;

// Exits from inside the option parser, so asking for the version neither forks nor touches the
// lock and key files.
static gboolean print_version(const gchar *, const gchar *, gpointer, GError **)
{
    printf("%s %s %s\n", KESTRAD_VERSION, KESTRAD_BUILD_DATE, KESTRAD_BUILD_TIME);
    exit(0);
}

static GOptionEntry entries[] = {
    {"foreground", 'x', G_OPTION_FLAG_REVERSE, G_OPTION_ARG_NONE, &daemon_flag,
     "Do not daemonize the kestrad", nullptr},
    {"version", 'v', G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK, (gpointer)print_version,
     "Print kestrad version", nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

struct SweepContext {
    WatchTable *table;
};

static gboolean sweep_timeouts(gpointer data)
{
    static_cast<SweepContext *>(data)->table->sweep();
    return G_SOURCE_CONTINUE;
}

// Serves SIGINT and SIGTERM alike. The source must stay installed after it fires, because main()
// removes it by its id later.
static gboolean on_sigint(gpointer data)
{
    g_main_loop_quit(static_cast<GMainLoop *>(data));
    return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv)
{
    g_autoptr(GOptionContext) options = g_option_context_new(nullptr);
    g_option_context_set_summary(options, "\tkestrad version: " KESTRAD_VERSION);
    g_option_context_add_main_entries(options, entries, nullptr);
    GError *error = nullptr;
    if (!g_option_context_parse(options, &argc, &argv, &error)) {
        fprintf(stderr, "Invalid arguments, %s\n", error->message);
        g_error_free(error);
        return 255;
    }

    // The fork comes before the lock and the key file, so that getpid() below names the child that
    // stays. In the child stderr is /dev/null, which means the messages below are seen only with
    // --foreground.
    if (daemon_flag)
        kestrad_daemonize();

    g_autofree char *lock_path = kestrad_lock_file_path(&error);
    // Without a path the acquire call is skipped, since error already holds the reason and must
    // not be set twice.
    int lock_fd = lock_path != nullptr ? kestrad_lock_acquire(lock_path, &error) : -1;
    if (lock_fd < 0) {
        fprintf(stderr, "kestrad lock refused: %s\n", error->message);
        fprintf(stderr, "exist kestrad process, exit\n");
        g_error_free(error);
        return 254;
    }

    /* Catch SIGINT and SIGTERM before the key file tells anyone about us: a
     * signal that comes before the loop runs ends it as soon as it starts. */
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    guint sigint = g_unix_signal_add(SIGINT, on_sigint, loop);
    guint sigterm = g_unix_signal_add(SIGTERM, on_sigint, loop);

    int port = kestrad_probe_port(KESTRAD_FIRST_PORT, KESTRAD_LAST_PORT);
    /* Only in a folder of the user's own: whoever may write there could
     * point the front end at a port of its own. */
    g_autofree char *key_path = kestrad_key_file_path(&error);
    // A failure here is not fatal: the daemon goes on without a key file. The error is cleared so
    // that the variable can be used again.
    if (key_path == nullptr || !kestrad_write_key_file(key_path, getpid(), port, &error)) {
        fprintf(stderr, "error saving key file: %s\n", error->message);
        g_clear_error(&error);
    }

    lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_INFO, nullptr);
    lwsl_notice("--- kestrad start %s %s %s ---\n", KESTRAD_VERSION, KESTRAD_BUILD_DATE,
                KESTRAD_BUILD_TIME);

    // Declared outside the block so that it outlives the table built on it. Inside, the server is
    // declared after the table and is therefore destroyed before it, as it holds a reference to
    // the table.
    PidfdGuard guard;
    {
        WatchTable table(guard);
        KestradServer server(table, KESTRAD_REGISTER_MAGIC);
        // A failed start undoes the earlier steps by hand: key file, lock, signal sources and
        // loop. The return still runs the destructors of the server and the table.
        if (!server.start(loop, port)) {
            if (key_path != nullptr)
                g_unlink(key_path);
            kestrad_lock_release(lock_fd);
            lwsl_err("kestrad init failed\n");
            g_source_remove(sigint);
            g_source_remove(sigterm);
            g_main_loop_unref(loop);
            return 1;
        }
        lwsl_notice("kestrad init success\n");

        SweepContext sweep = {&table};
        guint timer = tavro_handoff_timeout(NULL, G_PRIORITY_DEFAULT, 500, sweep_timeouts, &sweep, NULL);
        g_main_loop_run(loop);
        // The timer goes first because its callback holds a pointer to sweep, a local of this
        // block, and through it to the table. The server stops while the loop its context was
        // created on still exists.
        g_source_remove(timer);
        server.stop();
    }
    g_source_remove(sigint);
    g_source_remove(sigterm);
    g_main_loop_unref(loop);
    // The key file is removed while the lock is still held. After the release a new daemon could
    // have written its own, and this call would delete that one.
    if (key_path != nullptr)
        g_unlink(key_path);
    kestrad_lock_release(lock_fd);
    return 0;
}
