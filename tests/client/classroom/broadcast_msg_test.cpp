/* Classroom control messages: what the writer puts where, and what the
 * parser refuses. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tavro-broadcast-msg.h"

using namespace tavro::classroom;

namespace {

// Reads a little-endian 32-bit value, so bytes 80 07 00 00 give 1920. The top byte is cast before
// its shift because it would otherwise be a signed int, which a byte of 0x80 or more shifted by 24
// overflows. The index is not checked: at + 3 must lie inside b.
uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(BroadcastMsg, StartMessageLayoutAndRoundTrip)
{
    std::vector<uint8_t> b = ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_START)
                                 .u32(bf::kWidth, 1920)
                                 .u32(bf::kHeight, 1080)
                                 .u32(bf::kStartScene, 2)
                                 .ext_text(BROADCAST_EXT_STUDENT_LIST, "10.0.0.15,10.0.0.16")
                                 .bytes();
    // The head is 312 bytes, the list 19 characters, and one NUL ends it: 332 in all.
    ASSERT_EQ(b.size(), 312u + 19 + 1);
    EXPECT_EQ(le32(b, 4), 1920u);
    EXPECT_EQ(le32(b, 20), 2u);
    // The length at 304 counts the 19 characters but not the NUL, unlike the list length in the
    // next test, which counts it.
    EXPECT_EQ(le32(b, 304), 19u);
    EXPECT_EQ(b.back(), 0);
    ClassroomMsgView m;
    ASSERT_EQ(parse_classroom_msg(MsgFamily::Broadcast, b.data(), b.size(), &m), MsgCheck::Ok);
    EXPECT_EQ(m.type, BROADCAST_MSG_START);
    EXPECT_EQ(m.u32(bf::kHeight), 1080u);
    EXPECT_EQ(m.ext_text(), "10.0.0.15,10.0.0.16");
}

TEST(BroadcastMsg, ReinstallListCarriesItsLength)
{
    std::vector<uint8_t> b = ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_REINSTALL)
                                 .text(bf::kMsgId, bf::kMsgIdLen, "m-1")
                                 .ext_list("a,b")
                                 .bytes();
    // The extension holds a 4-byte list length and then the text with its NUL: "a,b" takes 4, so
    // the extension length at 304 is 8 and the list length at 312 is 4.
    ASSERT_EQ(b.size(), 312u + 4 + 4);
    EXPECT_EQ(le32(b, 304), 8u);
    EXPECT_EQ(le32(b, 312), 4u);
    ClassroomMsgView m;
    ASSERT_EQ(parse_classroom_msg(MsgFamily::Broadcast, b.data(), b.size(), &m), MsgCheck::Ok);
    std::string list;
    ASSERT_TRUE(m.ext_list(&list));
    EXPECT_EQ(list, "a,b");
    /* A list length past the extension is refused, not read. */
    b[312] = 200;
    // Only the inner length was changed. The extension still ends with the message, so the parse
    // succeeds and it is left to ext_list to compare 200 with the 4 bytes that remain.
    ASSERT_EQ(parse_classroom_msg(MsgFamily::Broadcast, b.data(), b.size(), &m), MsgCheck::Ok);
    EXPECT_FALSE(m.ext_list(&list));
}

TEST(BroadcastMsg, OverlongTextsAreCutInsideTheirField)
{
    std::string long_text(100, 'x');
    std::vector<uint8_t> b = ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_ACCESS_REPORT)
                                 .text(bf::kMac, bf::kMacLen, long_text.c_str())
                                 .u32(bf::kDesktopType, 7)
                                 .bytes();
    ClassroomMsgView m;
    ASSERT_EQ(parse_classroom_msg(MsgFamily::Broadcast, b.data(), b.size(), &m), MsgCheck::Ok);
    // Of the 100 characters 17 survive, and the parse returned Ok, so the cut text still has its
    // NUL.
    EXPECT_EQ(m.text(bf::kMac, bf::kMacLen), std::string(17, 'x'));
    EXPECT_EQ(m.u32(bf::kDesktopType), 7u) << "the field after the text is untouched";
}

// One row of the refusal table. The buffer starts as size zero bytes, and spoil changes just the
// bytes that matter to the row.
struct Refusal {
    const char *name;
    MsgFamily family;
    size_t size;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    void (*spoil)(std::vector<uint8_t> &b);
    MsgCheck expected;
};

TEST(BroadcastMsg, MalformedMessagesAreRefused)
{
    // The extension rows go one byte too far: 320 - 312 leaves 8 bytes for a length of 9, and 50 -
    // 48 leaves 2 for a length of 3. The huge length sets byte 311, so it is refused only if the
    // length is read as eight bytes, 304 to 311.
    const Refusal rows[] = {
        {"head one byte short", MsgFamily::Broadcast, 311, [](std::vector<uint8_t> &) {}, MsgCheck::Short},
        {"extension past the end", MsgFamily::Broadcast, 320,
         [](std::vector<uint8_t> &b) { b[304] = 9; }, MsgCheck::ExtTooLong},
        {"huge extension length", MsgFamily::Broadcast, 312,
         [](std::vector<uint8_t> &b) { b[311] = 0x80; }, MsgCheck::ExtTooLong},
        {"window size without NUL", MsgFamily::Broadcast, 312,
         [](std::vector<uint8_t> &b) {
             b[0] = BROADCAST_MSG_WINDOW_SIZE;
             // Fills the text from its first byte to its last. The byte behind it is still zero,
             // so the refusal also shows that the search for a NUL stops at the field's end.
             memset(&b[4], 'a', 16);
         },
         MsgCheck::Unterminated},
        {"teacher address without NUL", MsgFamily::Broadcast, 312,
         [](std::vector<uint8_t> &b) {
             b[0] = BROADCAST_MSG_TEACHER_IP;
             memset(&b[4], '1', 32);
         },
         MsgCheck::Unterminated},
        {"report local address without NUL", MsgFamily::Broadcast, 312,
         [](std::vector<uint8_t> &b) {
             b[0] = BROADCAST_MSG_ACCESS_REPORT;
             // The other texts of the report stay empty and thus terminated, which leaves this one
             // as the only cause of the refusal.
             memset(&b[264], '1', 32);
         },
         MsgCheck::Unterminated},
        {"same bytes in a type without texts", MsgFamily::Broadcast, 312,
         [](std::vector<uint8_t> &b) { memset(&b[4], 'a', 32); }, MsgCheck::Ok},
        {"local head short", MsgFamily::Local, 47, [](std::vector<uint8_t> &) {}, MsgCheck::Short},
        {"local extension past the end", MsgFamily::Local, 50,
         [](std::vector<uint8_t> &b) { b[40] = 3; }, MsgCheck::ExtTooLong},
        {"local master address without NUL", MsgFamily::Local, 48,
         [](std::vector<uint8_t> &b) {
             b[0] = LOCAL_MSG_MASTER_IP;
             memset(&b[4], '1', 32);
         },
         MsgCheck::Unterminated},
        {"local announcement exactly 48 bytes", MsgFamily::Local, 48,
         [](std::vector<uint8_t> &b) { b[0] = LOCAL_MSG_MASTER_IP; }, MsgCheck::Ok},
    };
    for (const Refusal &row : rows) {
        std::vector<uint8_t> b(row.size, 0);
        row.spoil(b);
        ClassroomMsgView m;
        // The row's name is printed with a failure, since the loop gives every row the same source
        // line.
        EXPECT_EQ(parse_classroom_msg(row.family, b.data(), b.size(), &m), row.expected) << row.name;
    }
}

} // namespace
