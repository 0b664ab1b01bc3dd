/* Room on disk for files written on a peer's behalf: set aside before the
 * bytes come, so that they cannot run out of it half way, and given back
 * when fewer came. Plain calls on a descriptor open for writing; any
 * thread. */
#pragma once

#include <stdint.h>

namespace tavro {

/* Sets room for the first `size` bytes of the file aside without changing
 * its size: 0, or the errno (EOPNOTSUPP or ENOSYS where the filesystem
 * cannot; see room_ran_out). */
int set_room_aside(int fd, uint64_t size);

/* Gives back what is set aside past the file's end (up to `end`). */
void release_room_past_end(int fd, uint64_t end);

/* The errno says the filesystem (or the user's quota) has no room left. */
bool room_ran_out(int error);

} // namespace tavro
