/* launch: shows the desktop client's splash screen for ten seconds. It
 * detaches at once, so its caller goes on immediately. */
#include "launch-options.h"
#include "launch-window.h"
#include "tavro-handoff.h"
#include "tavro-platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

/* Environment variable naming the file for the detached splash's standard
 * error (appended to; unset: /dev/null). */
#define LAUNCH_LOG_ENV "TAVRO_LAUNCH_LOG"

/* Locale text to UTF-8 (a new text, nullptr on failure). */
char *_(const char *text)
{
    return g_locale_to_utf8(text, -1, nullptr, nullptr, nullptr);
}

static gboolean quit_splash(gpointer)
{
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

/* The detached child: a new session whose standard descriptors lead
 * nowhere. Standard error goes to the file named by LAUNCH_LOG_ENV when the
 * caller sets it: whatever GLib and GTK say there (a display that cannot be
 * opened, a failed assertion) is then kept, as a desktop session keeps its
 * programs' errors. */
static void detach()
{
    tavro_platform_detach_session();
    const char *log_path = getenv(LAUNCH_LOG_ENV);
    if (log_path && *log_path) {
        int log = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log >= 0) {
            dup2(log, 2);
            close(log);
        }
    }
}

static int daemonize(int argc, char **argv)
{
    detach();
    LaunchOptions options;
    if (!launch_parse_options(argc, argv, &options)) {
        fprintf(stderr, "\n");
        exit(0);
    }
    gtk_init(&argc, &argv);
    launch_window_new(options);
    tavro_handoff_timeout(NULL, G_PRIORITY_DEFAULT, LAUNCH_LIFETIME_MS, quit_splash, nullptr, NULL);
    gtk_main();
    return 0;
}

int main(int argc, char **argv)
{
    pid_t pid = fork();
    if (pid == -1) {
        printf("fork error\n");
        return 0;
    }
    if (pid > 0)
        return 0;
    return daemonize(argc, argv);
}
