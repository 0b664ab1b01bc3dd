/*
 * Carries out the file operations of one shared folder for numbered handles. open() resolves a
 * guest's name below the root descriptor, records which directory entry it found and returns an
 * id; the other calls look the handle up by that id and answer a negative TreeError on failure.
 * read() and write() work at the descriptor's own position, so seek() comes first. Deleting is
 * only marked on the handle, and close() does it through finish() once the descriptors are closed.
 * Read-only shares refuse changes, and hidden entries directly in the home folder are answered as
 * missing.
 */
#include "tavro-smb2-tree.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>

#include "tavro-file-room.h"
#include "tavro-smb2-proto.h"

namespace tavro::smb {
namespace {

std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// st describes the target for a followed link, while symlink tells that the name itself is a link.
// Folders report size and blocks as 0. ".profile" counts as hidden, "." and ".." do not.
void fill_record(const std::string &name, const struct stat &st, bool symlink, FileRecord *out)
{
    out->name = name;
    out->is_directory = S_ISDIR(st.st_mode);
    out->is_regular = S_ISREG(st.st_mode);
    out->is_symlink = symlink;
    out->size = out->is_directory ? 0 : static_cast<uint64_t>(st.st_size);
    out->mtime = st.st_mtime;
    out->blocks = out->is_directory ? 0 : static_cast<uint64_t>(st.st_blocks);
    out->block_size = out->is_directory ? 0 : static_cast<uint64_t>(st.st_blksize);
    out->read_only = false;
    out->is_hidden = name.size() > 1 && name[0] == '.' && name != "..";
}

/* What a refusal of the opener is to the request handlers. */
int tree_error(const tavro::ConfinedResult &r)
{
    switch (r.status) {
    case tavro::ConfinedStatus::exists:
        return TREE_COLLISION;
    case tavro::ConfinedStatus::bad_name:
    case tavro::ConfinedStatus::outside:
    case tavro::ConfinedStatus::special:
    case tavro::ConfinedStatus::denied:
    case tavro::ConfinedStatus::not_confirmed:
        return TREE_ACCESS_DENIED;
    default:
        return TREE_FAILED;
    }
}

} // namespace

// Covers handles that are destroyed without Tree::close(), such as one abandoned halfway through
// open(). closedir() also closes the descriptor beneath the stream.
Tree::OpenFile::~OpenFile()
{
    if (fd >= 0)
        ::close(fd);
    if (dir)
        closedir(dir);
}

Tree::Tree(TreeInfo info, std::string home) : info_(std::move(info)), home_(std::move(home))
{
    // A lone "/" is kept. Without trailing slashes the comparison with the home folder below is a
    // plain text match.
    while (info_.base_path.size() > 1 && info_.base_path.back() == '/')
        info_.base_path.pop_back();
    std::string home_dir = home_;
    while (home_dir.size() > 1 && home_dir.back() == '/')
        home_dir.pop_back();
    if (!home_dir.empty()) {
        const std::string &base = info_.base_path;
        if (home_dir == base) {
            // The share is the home folder itself: home_rel_ stays empty, and hidden_in_home()
            // looks at the first part of a name.
            holds_home_ = true;
        } else if (base == "/" || (home_dir.size() > base.size() && home_dir.compare(0, base.size(), base) == 0 &&
                                   home_dir[base.size()] == '/')) {
            // The home folder lies inside the share. Base "/home" and home "/home/user" give
            // home_rel_ "user", and base "/" gives "home/user". The slash test keeps base
            // "/home/us" from matching "/home/user".
            holds_home_ = true;
            home_rel_ = home_dir.substr(base == "/" ? 1 : base.size() + 1);
        }
    }
    // A folder that cannot be opened does not stop the tree from being made: root_ stays empty,
    // and open_below() then answers not_found for each name.
    root_ = tavro::confined_open_root(info_.base_path.c_str());
    if (!root_)
        g_warning("[samba] share %s: folder %s cannot be opened: %s", info_.name.c_str(), info_.base_path.c_str(),
                  g_strerror(errno));
}

Tree::~Tree()
{
    close_all();
}

// Turns the guest's backslashes into slashes and drops trailing ones: "docs\a\" becomes "docs/a".
// A name of nothing but separators becomes empty, which stands for the share's root.
std::string Tree::relative_name(const std::string &name)
{
    std::string rel = name;
    for (char &c : rel)
        if (c == '\\')
            c = '/';
    while (!rel.empty() && rel.back() == '/')
        rel.pop_back();
    return rel;
}

std::string Tree::full_path(const std::string &rel) const
{
    return rel.empty() ? info_.base_path : info_.base_path + "/" + rel;
}

/* 0 when the name leads to no hidden entry of the home directory, else
 * the refusal: the entry is not there. */
int Tree::hidden_in_home(const std::string &rel) const
{
    if (!holds_home_)
        return 0;
    const std::vector<std::string> parts = tavro::confined_name_parts(rel);
    const std::vector<std::string> home = tavro::confined_name_parts(home_rel_);
    // The home folder itself and the folders above it are no hidden entries.
    if (parts.size() <= home.size())
        return 0;
    for (size_t i = 0; i < home.size(); i++)
        if (parts[i] != home[i])
            return 0;
    // Only the entry directly below the home folder counts. With home_rel_ "user", "user/.ssh" is
    // refused, while "user/docs/.x" is let through.
    if (parts[home.size()][0] != '.')
        return 0;
    g_info("[samba] share %s: hidden name of the home folder refused: %s", info_.name.c_str(), rel.c_str());
    // "user/.ssh" has one part more than the home folder, so the name itself is missing; for
    // "user/.ssh/config" it is a folder on the way.
    return parts.size() == home.size() + 1 ? TREE_NAME_NOT_FOUND : TREE_PATH_NOT_FOUND;
}

tavro::ConfinedResult Tree::open_below(const std::string &rel, const tavro::ConfinedRequest &request) const
{
    if (!root_) {
        tavro::ConfinedResult r;
        r.status = tavro::ConfinedStatus::not_found;
        return r;
    }
    return tavro::confined_open(root_.get(), rel, request);
}

// The pointer is borrowed from files_ and ends with the handle's close(). An unknown id gives
// null.
Tree::OpenFile *Tree::find(int64_t id)
{
    auto it = files_.find(id);
    return it == files_.end() ? nullptr : it->second.get();
}

// Returns a new id, or a negative TreeError. The refusals for read-only shares and hidden names
// come first, before anything can be created or emptied on disk.
int64_t Tree::open(const std::string &name, uint32_t disposition, uint32_t options)
{
    if (info_.read_only && (disposition != FILE_OPEN || (options & FILE_DELETE_ON_CLOSE)))
        return TREE_ACCESS_DENIED;
    const std::string rel = relative_name(name);
    if (int hidden = hidden_in_home(rel))
        return hidden;
    tavro::ConfinedResult r;
    bool as_file = true;
    // Asking for a folder with any disposition but FILE_OPEN creates it when missing, parents
    // included, and opens one that exists. FILE_OPEN goes the file way below, where
    // ConfinedKind::either accepts folders too.
    if ((options & FILE_DIRECTORY_FILE) && disposition != FILE_OPEN) {
        tavro::ConfinedRequest folder;
        folder.kind = tavro::ConfinedKind::directory;
        folder.create = tavro::ConfinedCreate::if_missing;
        folder.make_parents = true;
        folder.dir_mode = 0775;
        r = open_below(rel, folder);
        /* A file of that name is opened as the file. */
        as_file = r.status == tavro::ConfinedStatus::not_directory;
    }
    if (as_file) {
        tavro::ConfinedRequest file;
        file.kind = tavro::ConfinedKind::either;
        file.mode = 0664;
        switch (disposition) {
        case FILE_SUPERSEDE:
        case FILE_OVERWRITE_IF:
            file.create = tavro::ConfinedCreate::if_missing;
            file.truncate = true;
            break;
        case FILE_OPEN:
            break;
        case FILE_CREATE:
        case FILE_OPEN_IF:
            file.create = tavro::ConfinedCreate::if_missing;
            break;
        // Empties the file but does not ask for it to be created, unlike FILE_OVERWRITE_IF above.
        case FILE_OVERWRITE:
            file.truncate = true;
            break;
        // An unknown disposition sets neither create nor truncate, so it acts as FILE_OPEN.
        default:
            g_debug("default");
            break;
        }
        /* Sharing a folder writable is the user's leave for the guest to
         * replace what is in it. */
        file.truncate_confirmed = !info_.read_only;
        // Worked out before the first attempt, because the retry below depends on it when it picks
        // the access.
        const bool changes = file.create != tavro::ConfinedCreate::never || file.truncate;
        file.access = info_.read_only ? tavro::ConfinedAccess::read : tavro::ConfinedAccess::read_write;
        r = open_below(rel, file);
        if (r.status == tavro::ConfinedStatus::denied && !info_.read_only) {
            /* What the local user may only read is opened for reading; a
             * change needs write access and fails as it would for them. */
            file.access = changes ? tavro::ConfinedAccess::write : tavro::ConfinedAccess::read;
            r = open_below(rel, file);
        }
    }
    if (!r)
        return tree_error(r);
    auto file = std::make_unique<OpenFile>();
    file->rel = rel;
    std::string last;
    tavro::ConfinedResult parent = rel.empty() ? tavro::ConfinedResult{}
                                               : tavro::confined_open_parent(root_.get(), rel, false, &last);
    struct stat entry;
    // Remembers the device and inode of the entry itself, not of a link's target, for finish() to
    // compare before it deletes. Without a record, as for the share's root, finish() removes
    // nothing.
    if (parent && fstatat(parent.fd.get(), last.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
        file->entry_dev = entry.st_dev;
        file->entry_ino = entry.st_ino;
        file->have_entry = true;
    }
    if (r.is_directory) {
        file->dir = fdopendir(r.fd.get());
        if (file->dir == nullptr)
            return TREE_FAILED;
        // The stream owns the descriptor only once fdopendir() has succeeded. Until then r still
        // closes it, so the failure above leaks nothing.
        r.fd.release();
        file->is_directory = true;
    } else {
        file->fd = r.fd.release();
    }
    if (options & FILE_DELETE_ON_CLOSE)
        file->delete_on_close = true;
    // Ids count up, so a closed handle's id is not given out again by this call.
    int64_t id = ++next_id_;
    files_[id] = std::move(file);
    return id;
}

// Size and times come from the open descriptor, so they stay right when the name is moved by
// someone else. The name is looked up only to tell whether it is a link, and the share's root gets
// an empty name.
int Tree::stat(int64_t id, FileRecord *out)
{
    OpenFile *f = find(id);
    if (f == nullptr)
        return TREE_FAILED;
    struct stat st;
    int rc = fstat(f->fd >= 0 ? f->fd : dirfd(f->dir), &st);
    if (rc != 0)
        return TREE_FAILED;
    struct stat lst;
    bool link = !f->rel.empty() && fstatat(root_.get(), f->rel.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(lst.st_mode);
    fill_record(f->rel.empty() ? std::string() : base_name(f->rel), st, link, out);
    return 0;
}

// Folders have no descriptor in fd and so no position: they get TREE_FAILED.
int64_t Tree::tell(int64_t id)
{
    OpenFile *f = find(id);
    if (f == nullptr || f->fd < 0)
        return TREE_FAILED;
    off_t at = lseek(f->fd, 0, SEEK_CUR);
    return at < 0 ? static_cast<int64_t>(TREE_FAILED) : static_cast<int64_t>(at);
}

// Appends the entries to out, with "." ahead of the others of this call. The stream is not
// rewound, so a second call on the same handle returns only what the first left unread.
int Tree::readdir(int64_t id, std::vector<FileRecord> *out)
{
    OpenFile *f = find(id);
    if (f == nullptr || f->dir == nullptr)
        return TREE_FAILED;
    std::vector<FileRecord> rest;
    bool dot = false;
    const std::string hidden = home_.empty() ? std::string() : home_ + "/.";
    const std::string folder = full_path(f->rel);
    tavro::ConfinedRequest probe;
    probe.kind = tavro::ConfinedKind::either;
    probe.quiet = true;
    while (struct dirent *e = ::readdir(f->dir)) {
        std::string full = folder + "/" + e->d_name;
        // The prefix ends in a dot: with home "/home/user" it matches "/home/user/.ssh" but not
        // "/home/user/docs".
        if (!hidden.empty() && full.compare(0, hidden.size(), hidden) == 0)
            continue;
        struct stat st;
        // An entry that vanished between the listing and this call is left out, and the listing
        // goes on.
        if (fstatat(dirfd(f->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const bool link = S_ISLNK(st.st_mode);
        if (link) {
            /* A link is listed as what it names when that stays in the
             * share, else as itself. */
            tavro::ConfinedResult target = open_below(f->rel.empty() ? e->d_name : f->rel + "/" + e->d_name, probe);
            struct stat tst;
            // Only the attributes are replaced. link stays true, so the record still says that the
            // name is a link.
            if (target && fstat(target.fd.get(), &tst) == 0)
                st = tst;
        }
        FileRecord r;
        fill_record(e->d_name, st, link, &r);
        if (r.name == ".") {
            dot = true;
            out->push_back(std::move(r));
        } else {
            rest.push_back(std::move(r));
        }
    }
    (void)dot;
    for (FileRecord &r : rest)
        out->push_back(std::move(r));
    return 0;
}

// Called by close() with the descriptors already closed, so it works from the recorded name and
// identity alone. Besides marked handles it removes files whose name ends in ":Zone.Identifier"
// when the share is writable. The share's root is never removed.
void Tree::finish(OpenFile &f)
{
    /* A read-only tree keeps even the download marks the guest opens. */
    const bool zone = !info_.read_only && !f.is_directory &&
                      g_str_has_suffix(base_name(f.rel).c_str(), ":Zone.Identifier");
    if ((!f.delete_on_close && !zone) || f.rel.empty())
        return;
    std::string last;
    tavro::ConfinedResult parent = root_ ? tavro::confined_open_parent(root_.get(), f.rel, false, &last)
                                         : tavro::ConfinedResult{};
    /* Only the entry the handle was opened on: whatever has taken its name
     * since (the local user moved it, another share renamed a folder above
     * it) stays. */
    struct stat now;
    // have_entry is part of the test: when open() could not record the entry, the name is left
    // alone.
    const bool same = parent && f.have_entry &&
                      fstatat(parent.fd.get(), last.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                      now.st_dev == f.entry_dev && now.st_ino == f.entry_ino;
    if (parent && !same) {
        if (f.delete_on_close)
            g_warning("[samba] delete on close of %s skipped: the name no longer holds the file opened",
                      full_path(f.rel).c_str());
        return;
    }
    // A folder that has been filled since it was marked makes AT_REMOVEDIR fail, and so stays with
    // its content. The failure is logged and does not change the result of close().
    bool removed = parent && unlinkat(parent.fd.get(), last.c_str(), f.is_directory ? AT_REMOVEDIR : 0) == 0;
    if (!removed && f.delete_on_close)
        g_warning("[samba] delete on close of %s failed: %s", full_path(f.rel).c_str(),
                  parent ? g_strerror(errno) : tavro::confined_status_text(parent.status));
}

int Tree::close(int64_t id)
{
    auto it = files_.find(id);
    if (it == files_.end())
        return TREE_FAILED;
    // Taken out of files_ first, so the id is unknown from here on, while f keeps the handle alive
    // until finish() is done.
    std::unique_ptr<OpenFile> f = std::move(it->second);
    files_.erase(it);
    /* Close before removing; room set aside and not filled goes back. */
    if (f->fd >= 0 && f->allocated > 0)
        tavro::release_room_past_end(f->fd, f->allocated);
    if (f->fd >= 0) {
        ::close(f->fd);
        // Reset so that ~OpenFile() does not close the number again; another thread may have been
        // given it by then.
        f->fd = -1;
    }
    if (f->dir) {
        closedir(f->dir);
        f->dir = nullptr;
    }
    finish(*f);
    return 0;
}

// Returns how many bytes landed, which can be fewer than asked. If 4096 of 8192 bytes fit before
// the disk is full, the answer is 4096, and a next write that lands nothing gets TREE_DISK_FULL.
int64_t Tree::write(int64_t id, const uint8_t *data, size_t length)
{
    if (info_.read_only)
        return TREE_ACCESS_DENIED;
    OpenFile *f = find(id);
    if (f == nullptr || f->fd < 0)
        return TREE_FAILED;
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(f->fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes nothing and reports no error is treated as a full disk; otherwise
            // the loop would never end.
            const int error = n < 0 ? errno : ENOSPC;
            /* The bytes that landed are the answer: a write that is
             * answered as failed has changed nothing. */
            if (done > 0) {
                g_info("[samba] write to %s cut short after %zu of %zu bytes: %s", full_path(f->rel).c_str(), done,
                       length, g_strerror(error));
                break;
            }
            if (tavro::room_ran_out(error)) {
                g_info("[samba] write of %zu bytes to %s refused: %s", length, full_path(f->rel).c_str(),
                       g_strerror(error));
                return TREE_DISK_FULL;
            }
            // EBADF is what a handle gives that open() could only get for reading, so it counts as
            // missing permission.
            return error == EACCES || error == EBADF ? TREE_ACCESS_DENIED : TREE_FAILED;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

int Tree::seek(int64_t id, uint64_t offset)
{
    OpenFile *f = find(id);
    if (f == nullptr)
        return TREE_FAILED;
    // Seeking in a folder succeeds without doing anything.
    if (f->is_directory || f->fd < 0)
        return 0;
    // A larger offset would turn negative in the cast to off_t.
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return TREE_FAILED;
    return lseek(f->fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? TREE_FAILED : 0;
}

int Tree::truncate(int64_t id, uint64_t length)
{
    if (info_.read_only)
        return TREE_ACCESS_DENIED;
    OpenFile *f = find(id);
    if (f == nullptr || f->fd < 0 || length > static_cast<uint64_t>(INT64_MAX))
        return TREE_FAILED;
    if (ftruncate(f->fd, static_cast<off_t>(length)) == 0)
        return 0;
    // ftruncate() reports EBADF or EINVAL for a descriptor that is not open for writing, so both
    // are taken as refused access.
    return errno == EACCES || errno == EPERM || errno == EBADF || errno == EINVAL ? TREE_ACCESS_DENIED
                                                                                : TREE_FAILED;
}

// Sets disk space aside for a file expected to grow to size. The amount is remembered in
// allocated, and close() gives back what was not filled.
int Tree::allocate(int64_t id, uint64_t size)
{
    if (info_.read_only)
        return TREE_ACCESS_DENIED;
    OpenFile *f = find(id);
    if (f == nullptr)
        return TREE_FAILED;
    struct stat st;
    // Nothing to do for a folder, for a size already set aside or for one within the file; each
    // counts as success.
    if (f->fd < 0 || size <= f->allocated || fstat(f->fd, &st) != 0 || size <= static_cast<uint64_t>(st.st_size))
        return 0;
    /* Past what the file holds and had set aside, nothing of the room is
     * taken when it is not all free: asked for more than is free, the
     * filesystem would be filled for as long as it takes to fail. */
    const uint64_t keep = MAX(static_cast<uint64_t>(st.st_size), f->allocated);
    tavro::FreeRoom room;
    if (size > static_cast<uint64_t>(INT64_MAX) ||
        (tavro::free_room_of(f->fd, &room) && size - keep > room.bytes)) {
        g_warning("[samba] room for %" G_GUINT64_FORMAT " bytes of %s refused: %" G_GUINT64_FORMAT " bytes free",
                  size, full_path(f->rel).c_str(), room.bytes);
        return TREE_DISK_FULL;
    }
    const int error = tavro::set_room_aside(f->fd, size);
    if (error == 0) {
        f->allocated = size;
        return 0;
    }
    // A filesystem that cannot set room aside is no reason to refuse: the guest may still write,
    // and allocated stays as it was.
    if (error == EOPNOTSUPP || error == ENOSYS)
        return 0;
    /* A filesystem may have taken part of it before it ran out: that goes
     * back, but for what was set aside before. */
    if (f->allocated == 0)
        tavro::release_room_past_end(f->fd, size);
    else
        fallocate(f->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(keep),
                  static_cast<off_t>(size - keep));
    g_info("[samba] room for %" G_GUINT64_FORMAT " bytes of %s not set aside: %s", size, full_path(f->rel).c_str(),
           g_strerror(error));
    if (tavro::room_ran_out(error) || error == EFBIG)
        return TREE_DISK_FULL;
    return error == EACCES || error == EPERM || error == EBADF ? TREE_ACCESS_DENIED : TREE_FAILED;
}

// Reads on until length is reached or the file ends, so a short count means the end and 0 means
// that nothing was left. An error discards what was read before it.
int64_t Tree::read(int64_t id, uint8_t *buffer, size_t length)
{
    OpenFile *f = find(id);
    if (f == nullptr || f->fd < 0)
        return TREE_FAILED;
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(f->fd, buffer + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return TREE_FAILED;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

// Only marks the handle; finish() removes the entry on close(). A folder must be empty now, so
// that the guest gets TREE_NOT_EMPTY as the answer to its request instead of a silent failure at
// close.
int Tree::remove(int64_t id)
{
    if (info_.read_only)
        return TREE_ACCESS_DENIED;
    OpenFile *f = find(id);
    if (f == nullptr)
        return TREE_FAILED;
    if (f->is_directory) {
        /* A fresh listing: the open stream may already be read. */
        tavro::ConfinedRequest folder;
        folder.kind = tavro::ConfinedKind::directory;
        tavro::ConfinedResult fresh = open_below(f->rel, folder);
        DIR *d = fresh ? fdopendir(fresh.fd.get()) : nullptr;
        if (d == nullptr)
            return TREE_FAILED;
        // d owns the descriptor from here, and closedir() below closes it.
        fresh.fd.release();
        int entries = 0;
        while (struct dirent *e = ::readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                entries++;
        closedir(d);
        if (entries > 0)
            return TREE_NOT_EMPTY;
    }
    f->delete_on_close = true;
    return 0;
}

// Moves the entry within the share and then corrects the recorded names. The share's root can be
// neither source nor target.
int Tree::rename(int64_t id, const std::string &new_name, bool replace_if_exists)
{
    if (info_.read_only)
        return TREE_ACCESS_DENIED;
    OpenFile *f = find(id);
    if (f == nullptr)
        return TREE_FAILED;
    const std::string to = relative_name(new_name);
    if (to.empty() || f->rel.empty() || !root_) {
        g_warning("[samba] refused rename target outside the share: %s", new_name.c_str());
        return TREE_ACCESS_DENIED;
    }
    /* A hidden name cannot be made by a rename either. */
    if (int hidden = hidden_in_home(to))
        return hidden == TREE_NAME_NOT_FOUND ? TREE_ACCESS_DENIED : hidden;
    std::string from_last, to_last;
    tavro::ConfinedResult from_parent = tavro::confined_open_parent(root_.get(), f->rel, false, &from_last);
    if (!from_parent)
        return tree_error(from_parent);
    tavro::ConfinedResult to_parent = tavro::confined_open_parent(root_.get(), to, false, &to_last);
    if (!to_parent)
        return tree_error(to_parent);
    // Renaming an entry to its own name must not ask for RENAME_NOREPLACE, since the name exists
    // and the call would fail with EEXIST.
    const unsigned flags = replace_if_exists || to == f->rel ? 0 : RENAME_NOREPLACE;
    if (renameat2(from_parent.fd.get(), from_last.c_str(), to_parent.fd.get(), to_last.c_str(), flags) != 0)
        return errno == EACCES || errno == EPERM ? TREE_ACCESS_DENIED
               : errno == ENOTEMPTY || errno == EEXIST ? TREE_COLLISION
                                                       : TREE_FAILED;
    /* The handles open below a renamed folder follow it. */
    const std::string from = f->rel;
    for (auto &[other_id, other] : files_) {
        if (other->rel == from)
            other->rel = to;
        else if (other->rel.size() > from.size() && other->rel.compare(0, from.size(), from) == 0 &&
                 other->rel[from.size()] == '/')
            other->rel = to + other->rel.substr(from.size());
    }
    return 0;
}

void Tree::close_all()
{
    // close() erases the handle from files_, so the loop takes the first one anew each time
    // instead of keeping an iterator. Pending deletes are carried out as well.
    while (!files_.empty())
        close(files_.begin()->first);
}

// One unit is one sector of f_frsize bytes, the unit in which statvfs() counts blocks: f_frsize
// 4096 and f_blocks 1000 mean 4096000 bytes in total.
int Tree::statfs(FsStat *out)
{
    struct statvfs s;
    if (statvfs(info_.base_path.c_str(), &s) != 0)
        return TREE_FAILED;
    out->sectors_per_unit = 1;
    out->bytes_per_sector = s.f_frsize;
    /* What the user may fill, the filesystem's reserve left out. */
    out->free_units = s.f_bavail;
    out->total_units = s.f_blocks;
    return 0;
}

} // namespace tavro::smb
