/* Wire form of the classroom control messages: the 312-byte head of the
 * teacher-student messages and the 48-byte head of the local master-slave
 * messages, each optionally followed by an extension. Integers are
 * little-endian; texts sit NUL-terminated in fixed fields.
 *
 * The writer never lets a text overflow its field (a longer text is cut to
 * the field size minus its NUL). The parser accepts a message only when
 * the head is complete, the extension fits in what arrived and every text
 * field of its type is terminated inside the field; the view then reads
 * only inside the message.
 *
 * Plain C++ without GObject, so that tests and the fuzz target use it
 * directly; no shared state (any thread). */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro::classroom {

/* ---- teacher-student messages ---- */

constexpr size_t kBroadcastHeadSize = 312;

enum BroadcastMsgType : uint32_t {
    BROADCAST_MSG_START = 0,
    BROADCAST_MSG_STOP = 1,
    BROADCAST_MSG_SHUTDOWN_STUDENTS = 2,
    BROADCAST_MSG_SHUTDOWN_VELMORA = 3,
    BROADCAST_MSG_AUDIO_START = 4,
    BROADCAST_MSG_AUDIO_STOP = 5,
    BROADCAST_MSG_WINDOW_SIZE = 6,
    BROADCAST_MSG_PRESENTATION_START = 8,
    BROADCAST_MSG_PRESENTATION_STOP = 9,
    BROADCAST_MSG_TEACHER_IP = 10,
    BROADCAST_MSG_MOUSE = 11,
    BROADCAST_MSG_KEY = 12,
    BROADCAST_MSG_TEACHER_WINDOW = 13,
    BROADCAST_MSG_REINSTALL = 14,
    BROADCAST_MSG_IMAGE_NOT_AVAILABLE = 15,
    BROADCAST_MSG_ACCESS_REPORT = 16,
    BROADCAST_MSG_TEACHER_CUSTOM = 17,
    BROADCAST_MSG_PING = 18,
    BROADCAST_MSG_PONG = 19,
    BROADCAST_MSG_STUDENT_CUSTOM = 20,
};

enum BroadcastExtType : uint32_t {
    BROADCAST_EXT_STUDENT_LIST = 0,
    BROADCAST_EXT_REINSTALL_LIST = 1,
    BROADCAST_EXT_CUSTOM_JSON = 2,
    BROADCAST_EXT_CLASSROOM_ID = 3,
};

/* Field offsets and sizes inside the head (per type). */
namespace bf {
constexpr size_t kType = 0, kExtType = 296, kReserved = 300, kExtLen = 304;
/* start */
constexpr size_t kWidth = 4, kHeight = 8, kStreamType = 12, kRenderType = 16, kStartScene = 20;
/* shutdown, audio start */
constexpr size_t kScene = 4;
/* window size */
constexpr size_t kWindowSize = 4, kWindowSizeLen = 16;
/* presentation */
constexpr size_t kPresentIp = 4, kPresentIpLen = 32, kPresentScene = 36;
/* teacher address announcement */
constexpr size_t kTeacherIp = 4, kTeacherIpLen = 32, kChannelId = 36, kNotReady = 40;
/* mouse */
constexpr size_t kDisplayId = 4, kMouseType = 8, kButton = 12, kX = 16, kY = 20;
/* key */
constexpr size_t kKeyType = 4, kKeyCode = 8;
/* teacher window */
constexpr size_t kWinWidth = 4, kWinHeight = 8;
/* reinstall */
constexpr size_t kImageId = 4, kMsgId = 8, kMsgIdLen = 32, kReinstallScene = 40;
/* access report */
constexpr size_t kZoziIp = 4, kZoziName = 36, kEclassIp = 100, kEclassName = 132, kDesktopId = 196,
                 kMac = 200, kDesktopType = 220, kDesktopMsgId = 224, kResend = 256, kReportScene = 260,
                 kLocalIp = 264;
constexpr size_t kIpLen = 32, kNameLen = 64, kMacLen = 18;
/* ping, pong */
constexpr size_t kConnId = 4;
} // namespace bf

/* ---- local master-slave messages ---- */

constexpr size_t kLocalHeadSize = 48;

enum LocalMsgType : uint32_t {
    LOCAL_MSG_MASTER_CUSTOM = 0,
    LOCAL_MSG_SLAVE_CUSTOM = 1,
    LOCAL_MSG_MASTER_IP = 2,
};

namespace lf {
constexpr size_t kType = 0, kAddress = 4, kAddressLen = 32, kExtType = 36, kExtLen = 40;
}

/* ---- writer and parser, for both heads ---- */

enum class MsgFamily { Broadcast, Local };

class ClassroomMsgWriter {
public:
    ClassroomMsgWriter(MsgFamily family, uint32_t type);
    ClassroomMsgWriter &u32(size_t offset, uint32_t value);
    /* Copies text (NULL: nothing) into a field of field_size bytes. */
    ClassroomMsgWriter &text(size_t offset, size_t field_size, const char *text);
    /* Extension text plus its NUL (types 0, 2, 3; local types 0 to 2). */
    ClassroomMsgWriter &ext_text(uint32_t ext_type, const char *text);
    /* Reinstall list (ext type 1): u32 L, then the text with its NUL (L
     * bytes); no text gives L = 0. */
    ClassroomMsgWriter &ext_list(const char *text);
    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    size_t ext_type_at_, ext_len_at_;
    std::vector<uint8_t> bytes_;
};

/* A checked message (views the caller's buffer). */
struct ClassroomMsgView {
    MsgFamily family = MsgFamily::Broadcast;
    const uint8_t *data = nullptr;
    size_t size = 0;
    uint32_t type = 0;
    uint32_t ext_type = 0;
    uint64_t ext_len = 0;

    uint32_t u32(size_t offset) const;
    /* A fixed text field (checked to be terminated by the parser). */
    std::string text(size_t offset, size_t field_size) const;
    /* The extension text (ext_len bytes, without the NUL). */
    std::string ext_text() const;
    /* The reinstall list of ext type 1: false when its length does not fit
     * in the extension; the text without its NUL. */
    bool ext_list(std::string *out) const;
};

/* Why a message was refused (for the log). */
enum class MsgCheck { Ok, Short, ExtTooLong, Unterminated };
const char *msg_check_text(MsgCheck check);

MsgCheck parse_classroom_msg(MsgFamily family, const uint8_t *data, size_t size, ClassroomMsgView *out);

/* A custom message's text as it goes into the log: whole up to
 * kLogExcerptBytes, else its beginning and its length (a message may be
 * 16 MiB long). */
constexpr size_t kLogExcerptBytes = 1024;
std::string log_excerpt(const std::string &text);

} // namespace tavro::classroom
