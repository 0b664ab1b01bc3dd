#include "tavro-file-room.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tavro {

int set_room_aside(int fd, uint64_t size)
{
    if (size == 0)
        return 0;
    if (size > static_cast<uint64_t>(INT64_MAX))
        return EFBIG;
    return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

void release_room_past_end(int fd, uint64_t end)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || end <= static_cast<uint64_t>(st.st_size))
        return;
    /* A truncation to the size it has drops what lies past the end on
     * ext4; a hole punched past it does so where that is how (tmpfs). */
    if (ftruncate(fd, st.st_size) != 0) {
        /* Nothing more to do: the descriptor cannot change the file. */
    }
    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size,
              static_cast<off_t>(end - static_cast<uint64_t>(st.st_size)));
}

namespace {

bool fill(const struct statvfs &fs, FreeRoom *out)
{
    out->bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    out->inodes = static_cast<uint64_t>(fs.f_favail);
    out->counts_inodes = fs.f_files > 0;
    return true;
}

} // namespace

bool free_room_of(const char *path, FreeRoom *out)
{
    struct statvfs fs;
    return statvfs(path, &fs) == 0 && fill(fs, out);
}

bool free_room_of(int fd, FreeRoom *out)
{
    struct statvfs fs;
    return fstatvfs(fd, &fs) == 0 && fill(fs, out);
}

bool room_ran_out(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

} // namespace tavro
