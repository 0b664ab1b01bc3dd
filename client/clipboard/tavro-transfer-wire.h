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

namespace tavro::transfer {

constexpr uint32_t kPieceSize = 1924;
constexpr uint64_t kMaxTransferBytes = 209715200; /* 200 MB */
constexpr size_t kMaxNameBytes = 512;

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
 * empty, at most 512 bytes, no zero byte, not absolute and without a ".."
 * part ("/" separates parts). Logs the refusal with the name. */
bool name_allowed(const std::string &name);

/* Opens name below dir without following any symbolic link, creating
 * missing parent directories (mode 0755) when create_parents is set.
 * flags are open(2) flags for the last part (O_NOFOLLOW is added). Returns
 * the descriptor or -1 (errno set). The name must have passed
 * name_allowed. */
int open_below(const char *dir, const std::string &name, int flags, bool create_parents);
/* Writes all length bytes (retrying short writes); false on an error. */
bool write_all(int fd, const uint8_t *data, size_t length);
/* Removes the file name below dir without following links; true when
 * removed. */
bool unlink_below(const char *dir, const std::string &name);

} // namespace tavro::transfer
