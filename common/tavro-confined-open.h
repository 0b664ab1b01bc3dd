/* Opening files on behalf of a peer beneath a root directory.
 *
 * Every file a peer opens or makes under a folder we handed it (a shared
 * tree, the folder received files land in, a cache) goes through
 * confined_open(). The name is resolved beneath the root: an absolute name,
 * a ".." part or a zero byte is refused outright, and symbolic links are
 * followed only while they stay beneath the root (a link inside that points
 * inside keeps working; a link out of the root, an absolute link, a link
 * loop or a /proc magic link is refused, dangling or not). The kernel's
 * openat2() with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS does the resolving;
 * where it is missing, a walk of the name one part at a time with O_NOFOLLOW
 * gives the same answers.
 *
 * What is opened must be a regular file or a directory. The open itself is
 * non-blocking, so a FIFO or a device never stalls the caller; either is then
 * closed and refused. Creation never goes through a link, and a file that
 * already existed is emptied only when the caller says the user agreed to
 * it.
 *
 * Security refusals (a bad name, a way out of the root, a special file) are
 * logged here, once per call; the other outcomes are the caller's to report.
 *
 * Threads: every function may be called from any thread; nothing is shared
 * but the process's descriptors. */
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro {

/* An owned file descriptor, closed when it goes. */
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

enum class ConfinedAccess { read, write, read_write };
enum class ConfinedCreate {
    never,      /* open what is there */
    if_missing, /* open it, or make it when it is not there */
    must_create /* make it; refused when the name is taken */
};
enum class ConfinedKind { file, directory, either };

struct ConfinedRequest {
    ConfinedAccess access = ConfinedAccess::read;
    ConfinedCreate create = ConfinedCreate::never;
    ConfinedKind kind = ConfinedKind::file;
    /* Empty the file once open. A file this call did not create is emptied
     * only with truncate_confirmed (the user agreed to replace it);
     * otherwise the open is refused with not_confirmed. */
    bool truncate = false;
    bool truncate_confirmed = false;
    /* Make the missing folders on the way (with dir_mode). */
    bool make_parents = false;
    mode_t mode = 0644;     /* of a file made */
    mode_t dir_mode = 0755; /* of a folder made */
    /* No log line for a refusal: for probing (a listing that looks at
     * where each link leads). */
    bool quiet = false;
};

enum class ConfinedStatus {
    ok,
    bad_name,      /* absolute, a ".." part, a zero byte */
    outside,       /* a link leads out of the root, or loops */
    not_found,
    exists,        /* must_create and the name is taken */
    special,       /* neither a regular file nor a directory */
    is_directory,  /* a file was asked for */
    not_directory, /* a directory was asked for, or a part of the way is a file */
    denied,        /* the local user may not (EACCES, EPERM, EROFS) */
    not_confirmed, /* truncate of an existing file without the user's consent */
    failed
};

struct ConfinedResult {
    UniqueFd fd;
    ConfinedStatus status = ConfinedStatus::failed;
    bool created = false;      /* this call made the file or directory */
    bool is_directory = false; /* fd is a directory (opened O_RDONLY) */
    int error = 0;             /* errno of the step that failed */

    explicit operator bool() const { return status == ConfinedStatus::ok; }
};

/* The root itself, opened as a directory (O_PATH). The root is the user's
 * choice, so links on its own path are followed. */
UniqueFd confined_open_root(const char *path);

/* Opens `name` (parts separated by '/'; empty or "." names the root itself)
 * beneath root_fd. A regular file is left blocking; a directory comes back
 * O_RDONLY | O_DIRECTORY. */
ConfinedResult confined_open(int root_fd, std::string_view name, const ConfinedRequest &request);

/* The folder that holds `name`, opened O_PATH beneath root_fd, and the last
 * part of the name in *last: for renaming, unlinking or making a folder in
 * place with the *at() calls, which do not follow a last-part link. */
ConfinedResult confined_open_parent(int root_fd, std::string_view name, bool make_parents, std::string *last);

const char *confined_status_text(ConfinedStatus status);

/* The parts of a name as the opener walks them: split at '/', without the
 * empty and "." parts. */
std::vector<std::string> confined_name_parts(std::string_view name);

#ifdef TAVRO_TEST_HOOKS
/* Use the part-by-part walk even where openat2() exists. */
void confined_force_walk_for_testing(bool on);
#endif

} // namespace tavro
