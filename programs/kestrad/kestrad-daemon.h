/* Process-level pieces of kestrad: detaching, the single-instance lock, the
 * port probe and the rendezvous key file. */
#pragma once

#include <glib.h>

#define KESTRAD_LOCK_FILE "kestrad.lock"
#define KESTRAD_KEY_FILE "kestrad.conf"
#define KESTRAD_FIRST_PORT 7676
#define KESTRAD_LAST_PORT 7775

/* Forks; the parent exits with 0 (255 after a failed fork). The child
 * detaches into a new session with 0, 1 and 2 on /dev/null. */
void kestrad_daemonize();

/* Why a file of the daemon was refused: GError codes of KESTRAD_ERROR. */
#define KESTRAD_ERROR (kestrad_error_quark())
GQuark kestrad_error_quark();
enum KestradError {
    KESTRAD_ERROR_NO_OWN_FOLDER, /* no folder of the user's own to keep it in */
    KESTRAD_ERROR_NOT_OWN_FILE,  /* the lock file is not a regular file of the user's own */
    KESTRAD_ERROR_HELD,          /* another kestrad holds the lock */
    KESTRAD_ERROR_FAILED,        /* the system refused (the message says why) */
};

/* Full path of name in dir when dir is a folder of the user's own that
 * nobody else can write into (an absolute path, a directory and not a link
 * to one, owned by the user, no group or other write bit); when make is
 * set, a missing dir is made first (0700). NULL with the reason otherwise. */
char *kestrad_own_folder_file(const char *dir, const char *name, gboolean make, GError **error);

/* Full path of the lock file in a folder of the user's own: the user's
 * runtime directory, or else the user configuration directory (made 0700
 * when missing). NULL (KESTRAD_ERROR_NO_OWN_FOLDER) when neither is. One
 * daemon runs per user: another user's lock never stands in the way. */
char *kestrad_lock_file_path(GError **error);

/* Opens the lock file (never through a symbolic link, only a regular file
 * of the user's own) and takes an exclusive lock on it. Returns the
 * descriptor, or -1 with the reason: KESTRAD_ERROR_HELD when another daemon
 * holds it, KESTRAD_ERROR_NOT_OWN_FILE when it is not the user's own regular
 * file (a NULL path: KESTRAD_ERROR_NO_OWN_FOLDER). */
int kestrad_lock_acquire(const char *path, GError **error);
void kestrad_lock_release(int fd);

/* First port of [first, last] that an IPv4 stream socket can bind on the
 * wildcard address; 0 when none can. */
int kestrad_probe_port(int first, int last);

/* Full path of the key file in the user configuration directory (made
 * 0700 when missing) when that is a folder of the user's own, as the lock
 * file's; NULL with the reason otherwise, and nothing is written there. */
char *kestrad_key_file_path(GError **error);
gboolean kestrad_write_key_file(const char *path, int pid, int port, GError **error);
