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

/* What the user may still fill on a filesystem: bytes (the root reserve
 * left out) and inodes (counts_inodes is false where the filesystem keeps
 * no count of them). */
struct FreeRoom {
    uint64_t bytes = 0;
    uint64_t inodes = 0;
    bool counts_inodes = false;
};
/* Of the filesystem that holds path, or the open fd; false when it cannot
 * be looked at. */
bool free_room_of(const char *path, FreeRoom *out);
bool free_room_of(int fd, FreeRoom *out);

} // namespace tavro
