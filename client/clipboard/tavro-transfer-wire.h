/* File transfers with the guest on the data channel: the messages of the
 * clipboard file transfer (types 31 to 37) and of the guest's file out
 * (types 7 to 10), read with one bounds-checked reader, and the checks
 * that keep a guest-supplied name inside its target directory.
 *
 * Pure functions without shared state: any thread. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tavro-confined-open.h"

namespace tavro::transfer {

constexpr uint32_t kPieceSize = 1924;
constexpr uint64_t kMaxTransferBytes = 209715200; /* 200 MB */
/* Clipboard files from the guest: what one transfer (notice or drag-out
 * prepare to transfer end) and one session may make, counted by the
 * announced size of each file accepted; and the free space a file must
 * leave on the filesystem it lands on. */
constexpr uint64_t kMaxReceivedTransferBytes = 1ull << 30; /* 1 GiB */
constexpr uint64_t kMaxReceivedSessionBytes = 4ull << 30;  /* 4 GiB */
constexpr uint64_t kMinFreeBytesAfterReceive = 256ull << 20; /* 256 MiB */
/* The same for the number of files (an empty one takes an inode too), and
 * the free inodes a file must leave. */
constexpr uint64_t kMaxReceivedTransferFiles = 2000;
constexpr uint64_t kMaxReceivedSessionFiles = 10000;
constexpr uint64_t kMinFreeInodesAfterReceive = 4096;
constexpr size_t kMaxNameBytes = 512;
/* Names tried for a received file whose name is taken. */
constexpr unsigned kSameNameTries = 16;

enum : uint32_t {
    kTypeFileOutRequest = 7,
    kTypeFileOutAnswer = 8,
    kTypeFileOutPiece = 9,
    kTypeFileOutFinish = 10,
    kTypeNotice = 31,
    kTypeNoticeAnswer = 32,
    kTypeFileStart = 33,
    kTypeFilePiece = 34,
    kTypeCancel = 35,
    kTypeEnd = 36,
    kTypeDragOutPrepare = 37,
};

/* 31: total size of all files and their count (the name is not used). */
struct Notice {
    uint64_t total = 0;
    uint32_t count = 0;
};
/* 33: size and name (name size counts the terminating zero). */
struct FileStart {
    uint64_t size = 0;
    std::string name;
};
/* 34 (and the pieces the client sends). */
struct FilePiece {
    uint32_t count = 0;
    uint32_t index = 0;
    uint32_t mtime = 0;
    uint32_t length = 0;
    const uint8_t *data = nullptr;
};
/* 37. */
struct DragOutPrepare {
    uint64_t total = 0;
    uint64_t count = 0;
};
/* 7: code and the name up to its terminating zero (or the payload's end). */
struct FileOutRequest {
    uint8_t code = 0;
    std::string name;
};
/* 9: 28-byte header and data. */
struct FileOutPiece {
    uint32_t file_size = 0;
    uint32_t count = 0;
    uint32_t index = 0;
    uint32_t length = 0;
    const uint8_t *data = nullptr;
};

/* Each returns false (and logs why) for a payload that does not hold its
 * message. */
bool parse_notice(const uint8_t *payload, size_t size, Notice *out);
bool parse_byte(uint32_t type, const uint8_t *payload, size_t size, uint8_t *out);
bool parse_file_start(const uint8_t *payload, size_t size, FileStart *out);
bool parse_file_piece(const uint8_t *payload, size_t size, FilePiece *out);
bool parse_drag_out_prepare(const uint8_t *payload, size_t size, DragOutPrepare *out);
bool parse_file_out_request(const uint8_t *payload, size_t size, FileOutRequest *out);
bool parse_file_out_piece(const uint8_t *payload, size_t size, FileOutPiece *out);

/* Builders of what the client sends. */
std::string build_file_start(uint64_t size, const std::string &name);
/* Header of a piece (16 bytes) followed by length data bytes. */
std::string build_file_piece(uint32_t count, uint32_t index, uint32_t mtime, const uint8_t *data, uint32_t length);

/* A guest-supplied name that may be used relative to a directory: not
 * empty, at most 512 bytes, no zero byte, not absolute, without a ".."
 * part and without a hidden part (one that starts with "."; where the
 * desktop is the home folder such a name would reach the user's own
 * settings and start-up files). "/" separates parts. Logs the refusal
 * with the name. */
bool name_allowed(const std::string &name);

/* A file being received from the guest: made new below its folder, with
 * the bytes it may still take. */
struct ReceivedFile {
    tavro::UniqueFd fd;
    std::string name;    /* as made, relative to the folder */
    uint64_t limit = 0;  /* bytes the file may take */
    uint64_t written = 0;
    bool over = false;     /* bytes beyond the limit came (logged once) */
    bool reserved = false; /* the filesystem set limit bytes aside */
    int error = 0;         /* errno of the write that failed */

    ReceivedFile() = default;
    ReceivedFile(ReceivedFile &&other) noexcept { *this = std::move(other); }
    ReceivedFile &operator=(ReceivedFile &&other) noexcept;
    ~ReceivedFile() { close(); }

    explicit operator bool() const { return static_cast<bool>(fd); }
    /* Writes what fits below the limit (retrying short writes); false on
     * a write error (its errno in error). Bytes beyond the limit are
     * dropped with one log line per file. */
    bool write(const uint8_t *data, size_t length);
    /* Sets the limit's bytes aside on the filesystem without changing the
     * file's size: 0, or the errno (EOPNOTSUPP where the filesystem
     * cannot, ENOSPC where they are not there). */
    int reserve();
    /* Closes the file, giving back what was set aside past the bytes
     * written. */
    void close();
};

/* Makes name (which passed name_allowed) below dir through the confined
 * opener, never opening or emptying a file that is there: when the name
 * is taken, the last part gets the prefix "<seconds since the epoch>_"
 * ("<seconds>_<n>_" when that is taken too).
 * Missing parent folders are made (mode 0755) when make_parents is set.
 * The file may take limit bytes. Empty on failure (logged). */
ReceivedFile create_received(const char *dir, const std::string &name, uint64_t limit, bool make_parents);
/* Removes the received file name below dir without following a link
 * out of it; true when removed. */
bool remove_received(const char *dir, const std::string &name);

} // namespace tavro::transfer
