/*
 * Turns a name from a peer into a descriptor beneath a root descriptor. confined_open and
 * confined_open_parent first check the name as text, split it into parts and join them again, then
 * pass the path to beneath_open, which picks kernel_open or walk_open. Both answer with a
 * descriptor or with -1 and errno, and both use EXDEV for a way out of the root, so failure and
 * status_of need not know which one ran. Errno is thus the channel between the layers and has to
 * be read before another call can change it. Creation, the check of the file type and truncation
 * are separate steps in confined_open around that lookup.
 */
#include "tavro-confined-open.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <vector>

#include <glib.h>

namespace tavro {

// Takes ownership of fd after closing the one held; -1 just empties the object. The argument must
// not be the descriptor already held, as that would be closed and then kept.
void UniqueFd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

namespace {

/* Links followed in one resolution, as the kernel allows. */
constexpr int kMaxLinksFollowed = 40;
/* openat2() reports EAGAIN when a rename raced the walk; tries before
 * giving up. */
constexpr int kMaxRaceRetries = 8;

// Set on the first ENOSYS and not cleared again, so later opens in the process go straight to the
// walk. EPERM leaves it alone, because a refusal of one path says nothing about the next.
std::atomic<bool> g_no_openat2{false};
#ifdef TAVRO_TEST_HOOKS
std::atomic<bool> g_force_walk{false};
#endif


// Joins the first count parts: {a, b, c} with 2 gives "a/b". With 0 it gives ".", which opens the
// root itself, where an empty path would fail with ENOENT.
std::string join(const std::vector<std::string> &parts, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; i++) {
        if (i)
            out += '/';
        out += parts[i];
    }
    return out.empty() ? std::string(".") : out;
}

void log_refusal(std::string_view name, const char *why)
{
    // The name need not end in a zero byte, so the copy is bounded; it stops after 120 bytes or at
    // a zero byte inside the name. Escaping turns newlines and control characters into visible
    // text, so a peer's name cannot start a log line of its own.
    g_autofree char *shown = g_strndup(name.data(), MIN(name.size(), static_cast<size_t>(120)));
    g_autofree char *escaped = g_strescape(shown, nullptr);
    g_warning("[tavro] refused to open \"%s\" for the peer: %s", escaped, why);
}

/* Symbolic link text at dir/name. */
bool read_link(int dir, const std::string &name, std::string *out)
{
    char buf[PATH_MAX];
    ssize_t n = readlinkat(dir, name.c_str(), buf, sizeof buf);
    if (n < 0)
        return false;
    // readlinkat cuts long text without an error and adds no terminator. A completely filled
    // buffer may therefore be a cut target, and following that could lead to a different file.
    if (static_cast<size_t>(n) >= sizeof buf) {
        errno = ENAMETOOLONG;
        return false;
    }
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

// Any failure of the lookup counts as "not a link". The call can change errno, which is why
// walk_open saves its own value first.
bool is_link_at(int dir, const std::string &name)
{
    struct stat st;
    return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

/* openat(root, path, flags) resolved beneath root one part at a time: what
 * openat2() with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS does, for kernels
 * without it. Every part is opened O_NOFOLLOW; a link's text is spliced
 * into the rest of the way, and ".." climbs the folders walked so far,
 * never above root. */
int walk_open(int root, const std::string &path, int flags, mode_t mode)
{
    if (!path.empty() && path[0] == '/') {
        errno = EXDEV;
        return -1;
    }
    std::deque<std::string> todo;
    for (std::string &p : confined_name_parts(path))
        todo.push_back(std::move(p));
    std::vector<UniqueFd> stack; /* folders below root; the last is where we are */
    // The descriptor that the next part is opened against. It is looked up at each use because the
    // stack grows and shrinks during the walk.
    auto here = [&] { return stack.empty() ? root : stack.back().get(); };
    // O_CREAT with O_EXCL must fail with EEXIST on a link in the last place, as openat does, so
    // such a link is not followed.
    const bool follow_last = !(flags & O_NOFOLLOW) && !((flags & O_CREAT) && (flags & O_EXCL));
    int links = 0;

    auto splice_link = [&](const std::string &name) -> bool {
        std::string target;
        // Counted over the whole walk, not per part. A link to itself is spliced 40 times and
        // fails with ELOOP on the 41st.
        if (++links > kMaxLinksFollowed) {
            errno = ELOOP;
            return false;
        }
        if (!read_link(here(), name, &target))
            return false;
        if (target.empty()) {
            errno = ENOENT;
            return false;
        }
        if (target[0] == '/') {
            errno = EXDEV;
            return false;
        }
        std::vector<std::string> parts = confined_name_parts(target);
        if (parts.empty())
            parts.emplace_back(".");
        // Pushed back to front so that the parts come out in reading order. If a links to
        // "c/../d", the walk of "a/b" goes on with c, "..", d, b.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            todo.push_front(*it);
        return true;
    };

    if (todo.empty())
        todo.emplace_back(".");
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        const bool last = todo.empty();
        if (part == "..") {
            // Only link text can bring ".." here from this file's callers, since name_ok refuses
            // it in names. An empty stack means the walk stands at the root, so one more step up
            // would leave it.
            if (stack.empty()) {
                errno = EXDEV;
                return -1;
            }
            // Climbing goes back to the descriptor still held for the folder above and never opens
            // ".." on disk, so a folder renamed during the walk cannot redirect the climb.
            stack.pop_back();
            if (last)
                todo.emplace_back(".");
            continue;
        }
        if (!last) {
            if (part == ".")
                continue;
            // O_PATH with O_NOFOLLOW opens a link itself instead of failing. The type is then read
            // from the object held, not looked up a second time by name.
            int fd = openat(here(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return -1;
            UniqueFd held(fd);
            struct stat st;
            if (fstat(fd, &st) != 0)
                return -1;
            if (S_ISLNK(st.st_mode)) {
                if (!splice_link(part))
                    return -1;
                continue;
            }
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return -1;
            }
            stack.push_back(std::move(held));
            continue;
        }
        // The last part gets the caller's real flags. O_NOFOLLOW is added even when links may be
        // followed, because the walk has to read the link text and check it itself.
        int fd = openat(here(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        int saved = errno;
        if (part != "." && follow_last) {
            struct stat st;
            // A link in the last place shows up in two ways: O_PATH alone yields a descriptor of
            // the link, while other opens fail with ELOOP, or with ENOTDIR under O_DIRECTORY.
            // ENOTDIR also comes from a plain file, so the refused case asks is_link_at.
            bool link_opened = fd >= 0 && (flags & O_PATH) && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
            bool link_refused = fd < 0 && (saved == ELOOP || saved == ENOTDIR) && is_link_at(here(), part);
            if (link_opened || link_refused) {
                if (fd >= 0)
                    ::close(fd);
                if (!splice_link(part))
                    return -1;
                continue;
            }
        }
        errno = saved;
        return fd;
    }
    // A fallback: the last part either returns or queues at least one more part, so the loop ends
    // by returning.
    errno = ENOENT;
    return -1;
}

int kernel_open(int root, const std::string &path, int flags, mode_t mode)
{
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a mode without O_CREAT with EINVAL, where openat would ignore it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int i = 0; i < kMaxRaceRetries; i++) {
        long fd = syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN)
            return static_cast<int>(fd);
    }
    return -1;
}

/* openat(root, path, flags) beneath root. */
int beneath_open(int root, const std::string &path, int flags, mode_t mode)
{
    // Relaxed order is enough, as the flag guards no other data. A thread that reads an old value
    // only makes one more call that fails with ENOSYS.
    bool walk = g_no_openat2.load(std::memory_order_relaxed);
#ifdef TAVRO_TEST_HOOKS
    walk = walk || g_force_walk.load(std::memory_order_relaxed);
#endif
    if (!walk) {
        int fd = kernel_open(root, path, flags, mode);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return fd;
        /* No openat2() here (an old kernel, or a sandbox that filters it):
         * EPERM from a real refusal repeats on the walk. */
        if (errno == ENOSYS)
            g_no_openat2.store(true, std::memory_order_relaxed);
    }
    return walk_open(root, path, flags, mode);
}

// ELOOP counts as outside along with EXDEV, since it stands for a link loop, too many links or a
// magic link.
ConfinedStatus status_of(int error)
{
    switch (error) {
    case ENOENT:
        return ConfinedStatus::not_found;
    case EXDEV:
    case ELOOP:
        return ConfinedStatus::outside;
    case EEXIST:
        return ConfinedStatus::exists;
    case EISDIR:
        return ConfinedStatus::is_directory;
    case ENOTDIR:
        return ConfinedStatus::not_directory;
    case EACCES:
    case EPERM:
    case EROFS:
        return ConfinedStatus::denied;
    // Opening a FIFO for writing without a reader, or a socket, fails with ENXIO under O_NONBLOCK.
    // confined_open uses the same value for special files that did open.
    case ENXIO:
    case ENODEV:
    case EWOULDBLOCK:
        return ConfinedStatus::special;
    default:
        return ConfinedStatus::failed;
    }
}

// The error is passed by value, so the caller's errno is captured before logging can change it.
// The result holds no descriptor.
ConfinedResult failure(std::string_view name, int error, bool quiet = false)
{
    ConfinedResult r;
    r.error = error;
    r.status = status_of(error);
    if (quiet)
        return r;
    if (r.status == ConfinedStatus::outside)
        log_refusal(name, "the way leads outside its folder");
    else if (r.status == ConfinedStatus::special)
        log_refusal(name, "not a regular file or folder");
    return r;
}

// Has to run before the name is split or passed on. Splitting drops empty parts, so "/etc" would
// become "etc", and a system call would read a name with a zero byte only up to that byte. Whole
// parts are compared, so "..a" is allowed.
bool name_ok(std::string_view name)
{
    if (name.find('\0') != std::string_view::npos || (!name.empty() && name[0] == '/'))
        return false;
    for (const std::string &part : confined_name_parts(name))
        if (part == "..")
            return false;
    return true;
}

ConfinedResult bad_name(std::string_view name, bool log)
{
    if (log)
        log_refusal(name, "an absolute name, a \"..\" part or a zero byte");
    ConfinedResult r;
    r.status = ConfinedStatus::bad_name;
    r.error = EINVAL;
    return r;
}

/* Folders of parts[0 .. count) beneath root, made where missing. */
ConfinedResult make_folders(int root, std::string_view name, const std::vector<std::string> &parts, size_t count,
                            mode_t mode)
{
    ConfinedResult r;
    // Each prefix is resolved anew from the root: for {a, b, c} and count 2, first "a", then
    // "a/b". Links among the folders thus pass the same checks as in any other open. Callers pass
    // a count of at least 1; with 0 the result would be ok without a descriptor.
    for (size_t i = 0; i < count; i++) {
        std::string way = join(parts, i + 1);
        int fd = beneath_open(root, way, O_PATH | O_DIRECTORY, 0);
        if (fd < 0 && errno == ENOENT) {
            int parent = beneath_open(root, join(parts, i), O_PATH | O_DIRECTORY, 0);
            if (parent < 0)
                return failure(name, errno);
            UniqueFd held(parent);
            // EEXIST is accepted because another process may have made the folder in between. It
            // also comes from a dangling link, which the next open then reports as ENOENT, so
            // nothing is made through the link.
            if (mkdirat(parent, parts[i].c_str(), mode) != 0 && errno != EEXIST)
                return failure(name, errno);
            fd = beneath_open(root, way, O_PATH | O_DIRECTORY, 0);
        }
        if (fd < 0)
            return failure(name, errno);
        // Closes the folder of the previous round, so the result ends up holding the deepest one.
        r.fd.reset(fd);
    }
    r.status = ConfinedStatus::ok;
    return r;
}

} // namespace

// "a//./b/" gives {a, b}, and an empty name or "." gives no parts. ".." is kept on purpose:
// name_ok looks for it, and walk_open needs it from link text.
std::vector<std::string> confined_name_parts(std::string_view name)
{
    std::vector<std::string> parts;
    size_t at = 0;
    // The bound includes name.size() so that an empty rest is still handled; at then becomes size
    // + 1 and the loop ends.
    while (at <= name.size()) {
        size_t slash = name.find('/', at);
        if (slash == std::string_view::npos)
            slash = name.size();
        std::string_view part = name.substr(at, slash - at);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        at = slash + 1;
    }
    return parts;
}

#ifdef TAVRO_TEST_HOOKS
void confined_force_walk_for_testing(bool on)
{
    g_force_walk.store(on, std::memory_order_relaxed);
}
#endif

// A null or empty path and a failed open all give an empty UniqueFd, so callers test the object
// itself. The caller owns the descriptor and passes its number to the other functions.
UniqueFd confined_open_root(const char *path)
{
    if (path == nullptr || *path == '\0')
        return UniqueFd();
    return UniqueFd(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

ConfinedResult confined_open_parent(int root_fd, std::string_view name, bool make_parents, std::string *last)
{
    if (!name_ok(name))
        return bad_name(name, true);
    std::vector<std::string> parts = confined_name_parts(name);
    if (parts.empty())
        return bad_name(name, false); /* the root has no parent here */
    // Filled in before anything is opened, so it is set even when the folder then cannot be
    // opened, but left untouched for a bad name.
    if (last)
        *last = parts.back();
    if (make_parents && parts.size() > 1)
        return make_folders(root_fd, name, parts, parts.size() - 1, 0755);
    // A name of one part leaves a count of 0, so join gives "." and the root itself is opened as
    // the parent.
    int fd = beneath_open(root_fd, join(parts, parts.size() - 1), O_PATH | O_DIRECTORY, 0);
    if (fd < 0)
        return failure(name, errno);
    ConfinedResult r;
    r.fd.reset(fd);
    r.status = ConfinedStatus::ok;
    r.is_directory = true;
    return r;
}

ConfinedResult confined_open(int root_fd, std::string_view name, const ConfinedRequest &request)
{
    if (!name_ok(name))
        return bad_name(name, !request.quiet);
    auto fail = [&](int error) { return failure(name, error, request.quiet); };
    const std::vector<std::string> parts = confined_name_parts(name);
    const std::string path = join(parts, parts.size());
    // No parts means the root, which already exists, so there is nothing to create.
    const bool creates = request.create != ConfinedCreate::never && !parts.empty();

    if (creates && request.make_parents && parts.size() > 1) {
        ConfinedResult made = make_folders(root_fd, name, parts, parts.size() - 1, request.dir_mode);
        if (!made)
            return made;
    }

    ConfinedResult r;
    int fd = -1;
    if (request.kind == ConfinedKind::directory) {
        if (creates) {
            std::string last;
            ConfinedResult parent = confined_open_parent(root_fd, name, false, &last);
            if (!parent)
                return parent;
            // mkdirat does not follow a link in the last place. With if_missing a taken name is
            // accepted here, and the O_DIRECTORY open below finds out whether it is a folder.
            if (mkdirat(parent.fd.get(), last.c_str(), request.dir_mode) == 0)
                r.created = true;
            else if (errno != EEXIST || request.create == ConfinedCreate::must_create)
                return fail(errno);
        }
        fd = beneath_open(root_fd, path, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0);
        if (fd < 0)
            return fail(errno);
    } else {
        int flags = O_NONBLOCK | O_NOCTTY;
        switch (request.access) {
        case ConfinedAccess::read:
            flags |= O_RDONLY;
            break;
        case ConfinedAccess::write:
            flags |= O_WRONLY;
            break;
        case ConfinedAccess::read_write:
            flags |= O_RDWR;
            break;
        }
        if (creates) {
            /* O_EXCL: a name that is taken (a link among them) is never
             * created through. */
            fd = beneath_open(root_fd, path, flags | O_CREAT | O_EXCL, request.mode);
            // Creating and opening are two steps so that created is exact. A taken name falls
            // through to a plain open without O_CREAT: a link to a file inside then works, while a
            // dangling one ends as not_found instead of making its target.
            if (fd >= 0)
                r.created = true;
            else if (errno == EEXIST && request.create == ConfinedCreate::must_create)
                return fail(errno);
            else if (errno != EEXIST && errno != EISDIR)
                return fail(errno);
        }
        if (fd < 0) {
            fd = beneath_open(root_fd, path, flags, 0);
            // A folder cannot be opened for writing, so "either" falls back to reading it. With
            // read access the first open already succeeds on a folder.
            if (fd < 0 && errno == EISDIR && request.kind == ConfinedKind::either)
                fd = beneath_open(root_fd, path, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0);
            if (fd < 0)
                return fail(errno);
        }
    }
    // From here r owns the descriptor, so each failure return below closes it. A file made by this
    // call stays on disk.
    r.fd.reset(fd);

    struct stat st;
    if (fstat(fd, &st) != 0)
        return fail(errno);
    // The type comes from the open descriptor, so a name swapped after the open makes no
    // difference. A read-only open succeeds on a folder, which is why kind file has to refuse it
    // here.
    if (S_ISDIR(st.st_mode)) {
        if (request.kind == ConfinedKind::file)
            return fail(EISDIR);
        r.is_directory = true;
    } else if (!S_ISREG(st.st_mode)) {
        return fail(ENXIO);
    } else if (request.kind == ConfinedKind::directory) {
        return fail(ENOTDIR);
    } else {
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0)
            fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        // Emptying waits until the type and the consent are checked; O_TRUNC at the open would
        // have destroyed the content before either. A file just created is empty already.
        // ftruncate needs write access, so truncate with read access ends in failure.
        if (request.truncate && !r.created) {
            if (!request.truncate_confirmed) {
                ConfinedResult refused;
                refused.status = ConfinedStatus::not_confirmed;
                refused.error = EEXIST;
                return refused;
            }
            if (ftruncate(fd, 0) != 0)
                return fail(errno);
        }
    }
    r.status = ConfinedStatus::ok;
    return r;
}

const char *confined_status_text(ConfinedStatus status)
{
    // There is no default case, so compilers can warn when a new status lacks a text. The strings
    // are static and must not be freed.
    switch (status) {
    case ConfinedStatus::ok:
        return "ok";
    case ConfinedStatus::bad_name:
        return "bad name";
    case ConfinedStatus::outside:
        return "leads outside its folder";
    case ConfinedStatus::not_found:
        return "not found";
    case ConfinedStatus::exists:
        return "already exists";
    case ConfinedStatus::special:
        return "not a regular file or folder";
    case ConfinedStatus::is_directory:
        return "is a folder";
    case ConfinedStatus::not_directory:
        return "not a folder";
    case ConfinedStatus::denied:
        return "permission denied";
    case ConfinedStatus::not_confirmed:
        return "replacing it was not confirmed";
    case ConfinedStatus::failed:
        break;
    }
    return "failed";
}

} // namespace tavro
