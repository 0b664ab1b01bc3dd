/*
 * Builds and checks the byte messages that classroom peers exchange, for two layouts that share
 * this code. A writer starts from a zeroed head, fills fields by offset and appends an extension
 * at the end; its calls chain. On the way in, parse_classroom_msg checks sizes and terminators and
 * only then fills a view, whose extension readers rely on those checks and do not repeat them.
 * Both directions take their layout from family_of, so offsets are kept in one place. The view
 * owns no bytes: the received buffer must outlive it.
 */
#include "tavro-broadcast-msg.h"

#include <cstring>

#include "tavro-wire.h"

namespace tavro::classroom {

namespace {

struct TextField {
    uint32_t type;
    size_t offset;
    size_t size;
};

/* Every fixed text field, by message type. */
const TextField kBroadcastTexts[] = {
    {BROADCAST_MSG_WINDOW_SIZE, bf::kWindowSize, bf::kWindowSizeLen},
    {BROADCAST_MSG_PRESENTATION_START, bf::kPresentIp, bf::kPresentIpLen},
    {BROADCAST_MSG_PRESENTATION_STOP, bf::kPresentIp, bf::kPresentIpLen},
    {BROADCAST_MSG_TEACHER_IP, bf::kTeacherIp, bf::kTeacherIpLen},
    {BROADCAST_MSG_REINSTALL, bf::kMsgId, bf::kMsgIdLen},
    {BROADCAST_MSG_ACCESS_REPORT, bf::kZoziIp, bf::kIpLen},
    {BROADCAST_MSG_ACCESS_REPORT, bf::kZoziName, bf::kNameLen},
    {BROADCAST_MSG_ACCESS_REPORT, bf::kEclassIp, bf::kIpLen},
    {BROADCAST_MSG_ACCESS_REPORT, bf::kEclassName, bf::kNameLen},
    {BROADCAST_MSG_ACCESS_REPORT, bf::kMac, bf::kMacLen},
    {BROADCAST_MSG_ACCESS_REPORT, bf::kDesktopMsgId, bf::kIpLen},
    {BROADCAST_MSG_ACCESS_REPORT, bf::kLocalIp, bf::kIpLen},
};

const TextField kLocalTexts[] = {
    {LOCAL_MSG_MASTER_IP, lf::kAddress, lf::kAddressLen},
};

// What writer and parser need to know of a layout: head length, where the two extension fields
// sit, and the text fields to check.
struct Family {
    size_t head;
    size_t ext_type_at;
    size_t ext_len_at;
    const TextField *texts;
    size_t text_count;
};

const Family &family_of(MsgFamily f)
{
    static const Family broadcast = {kBroadcastHeadSize, bf::kExtType, bf::kExtLen, kBroadcastTexts,
                                     sizeof kBroadcastTexts / sizeof kBroadcastTexts[0]};
    static const Family local = {kLocalHeadSize, lf::kExtType, lf::kExtLen, kLocalTexts,
                                 sizeof kLocalTexts / sizeof kLocalTexts[0]};
    return f == MsgFamily::Broadcast ? broadcast : local;
}

} // namespace

ClassroomMsgWriter::ClassroomMsgWriter(MsgFamily family, uint32_t type)
{
    const Family &f = family_of(family);
    ext_type_at_ = f.ext_type_at;
    ext_len_at_ = f.ext_len_at;
    // Zeroed bytes make a field that is not written later read as 0 or as an empty text, and
    // ext_len 0 means no extension.
    bytes_.assign(f.head, 0);
    tavro_wire_put_le(bytes_.data(), type, 4);
}

ClassroomMsgWriter &ClassroomMsgWriter::u32(size_t offset, uint32_t value)
{
    if (offset + 4 <= bytes_.size())
        tavro_wire_put_le(bytes_.data() + offset, value, 4);
    return *this;
}

ClassroomMsgWriter &ClassroomMsgWriter::text(size_t offset, size_t field_size, const char *text)
{
    if (text == nullptr || field_size == 0 || offset + field_size > bytes_.size())
        return *this;
    // At most field_size - 1 bytes are copied, so the memset writes at least one NUL: a 16-byte
    // field keeps 15 characters.
    size_t n = strnlen(text, field_size - 1);
    memcpy(bytes_.data() + offset, text, n);
    memset(bytes_.data() + offset + n, 0, field_size - n);
    return *this;
}

ClassroomMsgWriter &ClassroomMsgWriter::ext_text(uint32_t ext_type, const char *text)
{
    size_t n = text != nullptr ? strlen(text) : 0;
    tavro_wire_put_le(bytes_.data() + ext_type_at_, ext_type, 4);
    // The length leaves out the NUL appended below: "abc" gives ext_len 3 and 4 more bytes.
    tavro_wire_put_le(bytes_.data() + ext_len_at_, n, 8);
    if (text != nullptr) {
        bytes_.insert(bytes_.end(), text, text + n);
        bytes_.push_back(0);
    }
    return *this;
}

// Add one extension per message, since each call appends at the end. For "abc" the list length is
// 4 and ext_len is 8.
ClassroomMsgWriter &ClassroomMsgWriter::ext_list(const char *text)
{
    uint32_t list = text != nullptr ? static_cast<uint32_t>(strlen(text) + 1) : 0;
    tavro_wire_put_le(bytes_.data() + ext_type_at_, BROADCAST_EXT_REINSTALL_LIST, 4);
    tavro_wire_put_le(bytes_.data() + ext_len_at_, 4 + static_cast<uint64_t>(list), 8);
    uint8_t l[4];
    tavro_wire_put_le(l, list, 4);
    bytes_.insert(bytes_.end(), l, l + 4);
    if (list > 0)
        bytes_.insert(bytes_.end(), text, text + list);
    return *this;
}

uint32_t ClassroomMsgView::u32(size_t offset) const
{
    TavroWireReader r(data, data + size);
    TavroWireReader at(nullptr, nullptr);
    uint64_t v = 0;
    if (!r.at(offset, &at) || !at.read(4, &v))
        return 0;
    return static_cast<uint32_t>(v);
}

std::string ClassroomMsgView::text(size_t offset, size_t field_size) const
{
    if (offset >= size)
        return {};
    // A field that runs past the message is cut to what is there: offset 40 in 48 bytes leaves 8.
    size_t avail = size - offset < field_size ? size - offset : field_size;
    const char *p = reinterpret_cast<const char *>(data + offset);
    return std::string(p, strnlen(p, avail));
}

std::string ClassroomMsgView::ext_text() const
{
    size_t head = family_of(family).head;
    const char *p = reinterpret_cast<const char *>(data + head);
    /* Up to the first NUL: the text as the sender's C string was. */
    return std::string(p, strnlen(p, static_cast<size_t>(ext_len)));
}

bool ClassroomMsgView::ext_list(std::string *out) const
{
    size_t head = family_of(family).head;
    TavroWireReader r(data + head, data + head + ext_len);
    uint64_t list = 0;
    if (!r.read(4, &list))
        return false;
    // The parser checks ext_len only; this inner length is tested here, and a null result means it
    // did not fit.
    const uint8_t *bytes = r.take(list);
    if (bytes == nullptr)
        return false;
    const char *p = reinterpret_cast<const char *>(bytes);
    out->assign(p, strnlen(p, static_cast<size_t>(list)));
    return true;
}

const char *msg_check_text(MsgCheck check)
{
    switch (check) {
    case MsgCheck::Ok: return "ok";
    case MsgCheck::Short: return "shorter than its head";
    case MsgCheck::ExtTooLong: return "extension runs past the message";
    case MsgCheck::Unterminated: return "text field without its NUL";
    }
    return "?";
}

MsgCheck parse_classroom_msg(MsgFamily family, const uint8_t *data, size_t size, ClassroomMsgView *out)
{
    const Family &f = family_of(family);
    if (data == nullptr || size < f.head)
        return MsgCheck::Short;
    TavroWireReader r(data, data + size);
    uint64_t type = 0, ext_type = 0, ext_len = 0;
    r.read(4, &type);
    r.pos = data + f.ext_type_at;
    r.read(4, &ext_type);
    r.pos = data + f.ext_len_at;
    r.read(8, &ext_len);
    // Subtracting from size, already known to be at least the head, cannot wrap; adding a 64-bit
    // ext_len to the head could.
    if (ext_len > size - f.head)
        return MsgCheck::ExtTooLong;
    for (size_t i = 0; i < f.text_count; i++) {
        const TextField &t = f.texts[i];
        // A type may have several rows, so the loop goes on after a match; one field without a NUL
        // refuses the whole message.
        if (t.type == type && memchr(data + t.offset, 0, t.size) == nullptr)
            return MsgCheck::Unterminated;
    }
    *out = ClassroomMsgView{family, data, size, static_cast<uint32_t>(type), static_cast<uint32_t>(ext_type),
                            ext_len};
    return MsgCheck::Ok;
}

std::string log_excerpt(const std::string &text)
{
    if (text.size() <= kLogExcerptBytes)
        return text;
    // A text of 1025 bytes becomes its first 1024 bytes and "... (1025 bytes)".
    return text.substr(0, kLogExcerptBytes) + "... (" + std::to_string(text.size()) + " bytes)";
}

} // namespace tavro::classroom
