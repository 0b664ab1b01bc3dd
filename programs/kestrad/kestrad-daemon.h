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

/* Full path of the lock file in a directory only the user can write: the
 * user's runtime directory, or else the user configuration directory (made
 * 0700 when missing). NULL when neither is the user's own. One daemon runs
 * per user: another user's lock never stands in the way. */
char *kestrad_lock_file_path();

/* Opens the lock file (never through a symbolic link, only a regular file
 * of the user's own) and takes an exclusive lock on it. Returns the
 * descriptor, or -1 when another daemon holds it or the file cannot be
 * opened. */
int kestrad_lock_acquire(const char *path);
void kestrad_lock_release(int fd);

/* First port of [first, last] that an IPv4 stream socket can bind on the
 * wildcard address; 0 when none can. */
int kestrad_probe_port(int first, int last);

/* Full path of the key file in the user configuration directory. */
char *kestrad_key_file_path();
gboolean kestrad_write_key_file(const char *path, int pid, int port, GError **error);
