/* A shared tree: a local folder offered to the guest, and the file
 * operations the request handlers run on it. Every name from the guest is
 * confined to the tree's base path by the confined opener: backslashes
 * become slashes, absolute names, ".." parts and embedded NULs are refused,
 * links are followed only while they stay below the base path, and only
 * regular files and folders are opened (without blocking: a FIFO or a
 * device in the share is refused, never waited on).
 *
 * Threads: a Tree is used by the server's I/O thread only. */
#pragma once

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavro-confined-open.h"

namespace tavro::smb {

/* What the context's tree list holds and a session copies. */
struct TreeInfo {
    uint64_t id = 0;
    std::string name;      /* share name, UTF-8; compared byte for byte */
    std::string base_path; /* local folder */
    bool read_only = false;
};

struct FileRecord {
    std::string name; /* base name */
    uint64_t size = 0;
    int64_t mtime = 0;
    uint64_t blocks = 0;
    uint64_t block_size = 0;
    bool read_only = false;
    bool is_directory = false;
    bool is_regular = false;
    bool is_symlink = false;
    bool is_hidden = false;
};

struct FsStat {
    uint64_t sectors_per_unit = 0;
    uint64_t bytes_per_sector = 0;
    uint64_t free_units = 0;
    uint64_t total_units = 0;
};

class Tree {
public:
    /* home: the user's home directory. Its hidden entries (a first part
     * below it that begins with ".") are neither listed nor served: a name
     * that leads there is refused by every request as if it were absent. */
    Tree(TreeInfo info, std::string home);
    ~Tree();
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    const TreeInfo &info() const { return info_; }

    /* File id (11, 12, ...) or a TreeError. */
    int64_t open(const std::string &name, uint32_t disposition, uint32_t options);
    int stat(int64_t id, FileRecord *out);
    int64_t tell(int64_t id);
    int readdir(int64_t id, std::vector<FileRecord> *out);
    int close(int64_t id);
    /* Bytes written at the file's position: fewer than length when the
     * room ran out (or another error came) after some landed;
     * TREE_DISK_FULL when none could, and nothing changed then. */
    int64_t write(int64_t id, const uint8_t *data, size_t length);
    int seek(int64_t id, uint64_t offset);
    int truncate(int64_t id, uint64_t length);
    /* Sets room for size bytes aside without changing the file's size
     * (nothing for a folder, or where the filesystem cannot: success);
     * TREE_DISK_FULL when the room is not all free, and nothing is taken
     * then.
     * What the file has not filled by its close is given back. */
    int allocate(int64_t id, uint64_t size);
    int64_t read(int64_t id, uint8_t *buffer, size_t length);
    int remove(int64_t id);
    /* A handle open below a renamed folder follows it. */
    int rename(int64_t id, const std::string &new_name, bool replace_if_exists);
    void close_all();
    int statfs(FsStat *out);

private:
    struct OpenFile {
        int fd = -1;
        DIR *dir = nullptr;
        bool is_directory = false;
        bool delete_on_close = false;
        std::string rel; /* name below the base path; empty for the base */
        /* The entry the name named when opened (the link itself for a
         * link): a delete on close removes only that entry. */
        dev_t entry_dev = 0;
        ino_t entry_ino = 0;
        bool have_entry = false;
        uint64_t allocated = 0; /* room set aside up to here */
        ~OpenFile();
    };

    /* The guest's name below the base path: slashes for backslashes, no
     * leading or trailing slash. */
    static std::string relative_name(const std::string &name);
    std::string full_path(const std::string &rel) const;
    /* TREE_NAME_NOT_FOUND or TREE_PATH_NOT_FOUND when the name leads to a
     * hidden entry of the home directory, else 0. */
    int hidden_in_home(const std::string &rel) const;
    tavro::ConfinedResult open_below(const std::string &rel, const tavro::ConfinedRequest &request) const;
    OpenFile *find(int64_t id);
    void finish(OpenFile &file);

    TreeInfo info_;
    std::string home_;
    /* Where home_ is below the base path ("" for the base itself), when the
     * share holds it. */
    bool holds_home_ = false;
    std::string home_rel_;
    tavro::UniqueFd root_;
    std::map<int64_t, std::unique_ptr<OpenFile>> files_;
    int64_t next_id_ = 10;
};

} // namespace tavro::smb
