/* Process-level pieces of kestrad: detaching, the single-instance lock, the
 * port probe and the rendezvous key file. */
#pragma once

#include <glib.h>

#define KESTRAD_LOCK_FILE "/tmp/.kestrad.lock"
#define KESTRAD_KEY_FILE "kestrad.conf"
#define KESTRAD_FIRST_PORT 7676
#define KESTRAD_LAST_PORT 7775

/* Forks; the parent exits with 0 (255 after a failed fork). The child
 * detaches into a new session with 0, 1 and 2 on /dev/null. */
void kestrad_daemonize();

/* Opens the lock file (never through a symbolic link) and takes an exclusive
 * lock on it. Returns the descriptor, or -1 when another daemon holds it or
 * the file cannot be opened. */
int kestrad_lock_acquire(const char *path);
void kestrad_lock_release(int fd);

/* First port of [first, last] that an IPv4 stream socket can bind on the
 * wildcard address; 0 when none can. */
int kestrad_probe_port(int first, int last);

/* Full path of the key file in the user configuration directory. */
char *kestrad_key_file_path();
gboolean kestrad_write_key_file(const char *path, int pid, int port, GError **error);
