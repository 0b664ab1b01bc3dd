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

#include "tavro-smb2-proto.h"

namespace tavro::smb {
namespace {

std::string real_path(const std::string &path)
{
    char *r = realpath(path.c_str(), nullptr);
    if (r == nullptr)
        return {};
    std::string out(r);
    free(r);
    return out;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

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

} // namespace

Tree::OpenFile::~OpenFile()
{
    if (fd >= 0)
        ::close(fd);
    if (dir)
        closedir(dir);
}

Tree::Tree(TreeInfo info, std::string home) : info_(std::move(info)), home_(std::move(home))
{
    while (info_.base_path.size() > 1 && info_.base_path.back() == '/')
        info_.base_path.pop_back();
    real_base_ = real_path(info_.base_path);
}

Tree::~Tree()
{
    close_all();
}

std::string Tree::local_path(const std::string &name) const
{
    if (name.find('\0') != std::string::npos)
        return {};
    std::string rel = name;
    for (char &c : rel)
        if (c == '\\')
            c = '/';
    if (!rel.empty() && rel[0] == '/')
        return {};
    gchar **parts = g_strsplit(rel.c_str(), "/", -1);
    bool climbs = false;
    for (gchar **p = parts; *p; p++)
        if (strcmp(*p, "..") == 0)
            climbs = true;
    g_strfreev(parts);
    if (climbs)
        return {};
    while (!rel.empty() && rel.back() == '/')
        rel.pop_back();
    return rel.empty() ? info_.base_path : info_.base_path + "/" + rel;
}

/* The path, or its nearest existing ancestor, resolves below the base. */
bool Tree::inside(const std::string &path) const
{
    if (real_base_.empty())
        return false;
    std::string probe = path;
    std::string resolved = real_path(probe);
    while (resolved.empty()) {
        if (errno != ENOENT && errno != ENOTDIR)
            return false;
        size_t slash = probe.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return false;
        probe.resize(slash);
        resolved = real_path(probe);
    }
    if (resolved == real_base_)
        return true;
    const std::string prefix = real_base_ == "/" ? real_base_ : real_base_ + "/";
    return resolved.compare(0, prefix.size(), prefix) == 0;
}

Tree::OpenFile *Tree::find(int64_t id)
{
    auto it = files_.find(id);
    return it == files_.end() ? nullptr : it->second.get();
}

int64_t Tree::open(const std::string &name, uint32_t disposition, uint32_t options)
{
    if (info_.read_only && (disposition != FILE_OPEN || (options & FILE_DELETE_ON_CLOSE)))
        return TREE_ACCESS_DENIED;
    std::string path = local_path(name);
    if (path.empty() || !inside(path)) {
        g_warning("[samba] refused name outside the share: %s", name.c_str());
        return TREE_ACCESS_DENIED;
    }
    auto file = std::make_unique<OpenFile>();
    file->path = path;
    struct stat st;
    bool present = ::stat(path.c_str(), &st) == 0;
    if ((options & FILE_DIRECTORY_FILE) && !present && disposition != FILE_OPEN) {
        if (g_mkdir_with_parents(path.c_str(), 0775) != 0)
            return TREE_FAILED;
        present = ::stat(path.c_str(), &st) == 0;
    }
    if (present && S_ISDIR(st.st_mode)) {
        file->dir = opendir(path.c_str());
        if (file->dir == nullptr)
            return errno == EACCES ? TREE_ACCESS_DENIED : TREE_FAILED;
        file->is_directory = true;
    } else {
        int flags = 0;
        switch (disposition) {
        case FILE_SUPERSEDE:
        case FILE_OVERWRITE_IF:
            flags = O_CREAT | O_TRUNC;
            break;
        case FILE_OPEN:
            break;
        case FILE_CREATE:
        case FILE_OPEN_IF:
            flags = O_CREAT;
            break;
        case FILE_OVERWRITE:
            flags = O_TRUNC;
            break;
        default:
            g_debug("default");
            break;
        }
        if (!info_.read_only && (!present || access(path.c_str(), W_OK) == 0))
            flags |= O_RDWR;
        else if (flags & (O_CREAT | O_TRUNC))
            flags |= O_WRONLY; /* truncate needs write access; fails like the local user would */
        file->fd = ::open(path.c_str(), flags | O_CLOEXEC, 0664);
        if (file->fd < 0)
            return errno == EACCES ? TREE_ACCESS_DENIED : TREE_FAILED;
    }
    if (options & FILE_DELETE_ON_CLOSE)
        file->delete_on_close = true;
    int64_t id = ++next_id_;
    files_[id] = std::move(file);
    return id;
}

int Tree::stat(int64_t id, FileRecord *out)
{
    OpenFile *f = find(id);
    if (f == nullptr)
        return TREE_FAILED;
    struct stat st;
    int rc = f->fd >= 0 ? fstat(f->fd, &st) : ::stat(f->path.c_str(), &st);
    if (rc != 0)
        return TREE_FAILED;
    struct stat lst;
    bool link = lstat(f->path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    fill_record(f->path == info_.base_path ? std::string() : base_name(f->path), st, link, out);
    return 0;
}

int64_t Tree::tell(int64_t id)
{
    OpenFile *f = find(id);
    if (f == nullptr || f->fd < 0)
        return TREE_FAILED;
    off_t at = lseek(f->fd, 0, SEEK_CUR);
    return at < 0 ? static_cast<int64_t>(TREE_FAILED) : static_cast<int64_t>(at);
}

int Tree::readdir(int64_t id, std::vector<FileRecord> *out)
{
    OpenFile *f = find(id);
    if (f == nullptr || f->dir == nullptr)
        return TREE_FAILED;
    std::vector<FileRecord> rest;
    bool dot = false;
    const std::string hidden = home_.empty() ? std::string() : home_ + "/.";
    while (struct dirent *e = ::readdir(f->dir)) {
        std::string full = f->path + "/" + e->d_name;
        if (!hidden.empty() && full.compare(0, hidden.size(), hidden) == 0)
            continue;
        struct stat st;
        struct stat lst;
        bool have_l = lstat(full.c_str(), &lst) == 0;
        if (::stat(full.c_str(), &st) != 0) {
            if (!have_l)
                continue;
            st = lst; /* a dangling link is listed as itself */
        }
        FileRecord r;
        fill_record(e->d_name, st, have_l && S_ISLNK(lst.st_mode), &r);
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

void Tree::finish(OpenFile &f)
{
    if (f.delete_on_close) {
        if (f.is_directory ? g_rmdir(f.path.c_str()) : g_unlink(f.path.c_str()))
            g_warning("[samba] delete on close of %s failed: %s", f.path.c_str(), g_strerror(errno));
    } else if (!f.is_directory && g_str_has_suffix(base_name(f.path).c_str(), ":Zone.Identifier")) {
        g_unlink(f.path.c_str());
    }
}

int Tree::close(int64_t id)
{
    auto it = files_.find(id);
    if (it == files_.end())
        return TREE_FAILED;
    std::unique_ptr<OpenFile> f = std::move(it->second);
    files_.erase(it);
    /* Close before removing. */
    if (f->fd >= 0) {
        ::close(f->fd);
        f->fd = -1;
    }
    if (f->dir) {
        closedir(f->dir);
        f->dir = nullptr;
    }
    finish(*f);
    return 0;
}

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
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EACCES || errno == EBADF ? TREE_ACCESS_DENIED : TREE_FAILED;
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
    if (f->is_directory || f->fd < 0)
        return 0;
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
    return errno == EACCES || errno == EPERM || errno == EBADF || errno == EINVAL ? TREE_ACCESS_DENIED
                                                                                : TREE_FAILED;
}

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

int Tree::remove(int64_t id)
{
    if (info_.read_only)
        return TREE_ACCESS_DENIED;
    OpenFile *f = find(id);
    if (f == nullptr)
        return TREE_FAILED;
    if (f->is_directory) {
        /* A fresh listing: the open stream may already be read. */
        DIR *d = opendir(f->path.c_str());
        if (d == nullptr)
            return TREE_FAILED;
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

int Tree::rename(int64_t id, const std::string &new_name, bool replace_if_exists)
{
    if (info_.read_only)
        return TREE_ACCESS_DENIED;
    OpenFile *f = find(id);
    if (f == nullptr)
        return TREE_FAILED;
    std::string to = local_path(new_name);
    if (to.empty() || to == info_.base_path) {
        g_warning("[samba] refused rename target outside the share: %s", new_name.c_str());
        return TREE_ACCESS_DENIED;
    }
    size_t slash = to.rfind('/');
    if (!inside(to.substr(0, slash))) {
        g_warning("[samba] refused rename target outside the share: %s", new_name.c_str());
        return TREE_ACCESS_DENIED;
    }
    if (!replace_if_exists && to != f->path && exists(to))
        return TREE_COLLISION;
    if (::rename(f->path.c_str(), to.c_str()) != 0)
        return errno == EACCES || errno == EPERM ? TREE_ACCESS_DENIED
               : errno == ENOTEMPTY || errno == EEXIST ? TREE_COLLISION
                                                       : TREE_FAILED;
    f->path = to;
    return 0;
}

void Tree::close_all()
{
    while (!files_.empty())
        close(files_.begin()->first);
}

int Tree::statfs(FsStat *out)
{
    struct statvfs s;
    if (statvfs(info_.base_path.c_str(), &s) != 0)
        return TREE_FAILED;
    out->sectors_per_unit = 1;
    out->bytes_per_sector = s.f_frsize;
    out->free_units = s.f_bfree;
    out->total_units = s.f_blocks;
    return 0;
}

} // namespace tavro::smb
