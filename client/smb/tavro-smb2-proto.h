/* SMB 2.1 wire constants of the file-sharing server: commands, status codes,
 * header layout and the fixed security blobs (SPNEGO / NTLMSSP) of the
 * guest session. Pure data; no state. */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tavro::smb {

constexpr size_t kHeaderSize = 64;
/* Largest reply (header + body) that is sent; and largest READ/WRITE. */
constexpr size_t kMaxReply = 2097152;
constexpr size_t kMaxIo = 2097152;

enum Command : uint16_t {
    CMD_NEGOTIATE = 0,
    CMD_SESSION_SETUP = 1,
    CMD_LOGOFF = 2,
    CMD_TREE_CONNECT = 3,
    CMD_TREE_DISCONNECT = 4,
    CMD_CREATE = 5,
    CMD_CLOSE = 6,
    CMD_FLUSH = 7,
    CMD_READ = 8,
    CMD_WRITE = 9,
    CMD_LOCK = 10,
    CMD_IOCTL = 11,
    CMD_CANCEL = 12,
    CMD_ECHO = 13,
    CMD_QUERY_DIRECTORY = 14,
    CMD_CHANGE_NOTIFY = 15,
    CMD_QUERY_INFO = 16,
    CMD_SET_INFO = 17,
};

enum Status : uint32_t {
    STATUS_SUCCESS = 0,
    STATUS_NO_MORE_FILES = 0x80000006,
    STATUS_UNSUCCESSFUL = 0xC0000001,
    STATUS_NOT_IMPLEMENTED = 0xC0000002,
    STATUS_INVALID_INFO_CLASS = 0xC0000003,
    STATUS_INFO_LENGTH_MISMATCH = 0xC0000004,
    STATUS_INVALID_PARAMETER = 0xC000000D,
    STATUS_NO_SUCH_FILE = 0xC000000F,
    STATUS_END_OF_FILE = 0xC0000011,
    STATUS_MORE_PROCESSING_REQUIRED = 0xC0000016,
    STATUS_ACCESS_DENIED = 0xC0000022,
    STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034,
    STATUS_OBJECT_NAME_COLLISION = 0xC0000035,
    STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A,
    STATUS_DISK_FULL = 0xC000007F,
    STATUS_NOT_SUPPORTED = 0xC00000BB,
    STATUS_NETWORK_NAME_DELETED = 0xC00000C9,
    STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101,
    STATUS_TOO_MANY_OPENED_FILES = 0xC000011F,
    STATUS_FILE_CLOSED = 0xC0000128,
    STATUS_NOT_FOUND = 0xC0000225,
};

/* Header field offsets. */
enum HeaderOffset : size_t {
    H_PROTOCOL = 0,
    H_STRUCTURE_SIZE = 4,
    H_CREDIT_CHARGE = 6,
    H_STATUS = 8,
    H_COMMAND = 12,
    H_CREDIT = 14,
    H_FLAGS = 16,
    H_NEXT_COMMAND = 20,
    H_MESSAGE_ID = 24,
    H_PROCESS_ID = 32,
    H_TREE_ID = 36,
    H_SESSION_ID = 40,
};

constexpr uint32_t FLAG_SERVER_TO_REDIR = 0x1;
constexpr uint32_t FLAG_RELATED_OPERATIONS = 0x4;

/* CREATE dispositions and options. */
constexpr uint32_t FILE_SUPERSEDE = 0, FILE_OPEN = 1, FILE_CREATE = 2, FILE_OPEN_IF = 3, FILE_OVERWRITE = 4,
                   FILE_OVERWRITE_IF = 5;
constexpr uint32_t FILE_DIRECTORY_FILE = 0x1;
constexpr uint32_t FILE_DELETE_ON_CLOSE = 0x1000;

/* Results of the tree operations. */
enum TreeError : int {
    TREE_FAILED = -1,
    TREE_COLLISION = -2,
    TREE_ACCESS_DENIED = -3,
    TREE_NOT_EMPTY = -4,
    TREE_NAME_NOT_FOUND = -5, /* the last part of the name is not there */
    TREE_PATH_NOT_FOUND = -6, /* a folder on the way is not there */
    TREE_DISK_FULL = -7,      /* no room left for what was asked */
};

/* FILETIME of a time in seconds since 1970. */
constexpr uint64_t filetime(int64_t seconds)
{
    return static_cast<uint64_t>(seconds) * 10000000ull + 116444736000000000ull;
}

/* The canned NEGOTIATE response: NetBIOS header, SMB2 header and body
 * (206 bytes), the same for SMB2 and SMB1 negotiates. */
constexpr size_t kNegotiateResponseSize = 206;
const uint8_t *negotiate_response();

/* SPNEGO NegTokenInit offering NTLMSSP (74 bytes). */
constexpr size_t kNegTokenInitSize = 74;
/* NTLMSSP CHALLENGE_MESSAGE, raw (162 bytes) and inside an SPNEGO
 * negTokenResp accept-incomplete (193 bytes). */
constexpr size_t kChallengeRawSize = 162;
constexpr size_t kChallengeSpnegoSize = 193;
const uint8_t *challenge_raw();
const uint8_t *challenge_spnego();
/* SPNEGO negTokenResp accept-completed (9 bytes). */
constexpr size_t kAcceptCompletedSize = 9;
const uint8_t *accept_completed();

} // namespace tavro::smb
