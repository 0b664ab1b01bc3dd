/*
 * Checks the arithmetic on wrapping sequence, message and acknowledgement numbers, and the packet
 * built on top of them. The packet tests set header fields or call pack, then look at the raw
 * header words, the payload and the text from describe. Named fields and m_nHeader are two views
 * of the same words, so a change through one shows in the other. Ownership matters as well: a
 * payload may belong to the caller, to the packet or, after a clone or detach, to whoever received
 * it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "packet.h"

namespace {

// compare gives the order of a and b by its sign, length counts the numbers from a up to b with
// both ends included, and offset is the signed step from a to b. For 3 and 5 these are -2, 3 and
// 2.
struct SeqCase {
    int32_t a, b;
    int32_t compare, length, offset;
};

TEST(SrtSeqNumber, CompareLengthOffset)
{
    // Once the plain difference reaches 0x3FFFFFFF, the numbers are taken to lie across the wrap
    // and the sign of compare flips: 0x3FFFFFFE against 0 stays positive, 0x3FFFFFFF turns
    // negative. Going from 0x7FFFFFF0 to 0x10 is thus a step of 0x20. The full circle from 0 to
    // 0x7FFFFFFF has 2^31 members, which does not fit in 32 signed bits and appears as INT32_MIN.
    const SeqCase cases[] = {
        {0, 0, 0, 1, 0},
        {5, 3, 2, 0x7FFFFFFF, -2},
        {3, 5, -2, 3, 2},
        {0, 0x7FFFFFFF, 0x7FFFFFFF, INT32_MIN, -1},
        {0x7FFFFFFF, 0, -0x7FFFFFFF, 2, 1},
        {0x3FFFFFFF, 0, -0x3FFFFFFF, int32_t(0x40000002u), int32_t(0x40000001u)},
        {0x3FFFFFFE, 0, 0x3FFFFFFE, int32_t(0x40000003u), -0x3FFFFFFE},
        {0x7FFFFFF0, 0x10, -0x7FFFFFE0, 0x21, 0x20},
        {0x10, 0x7FFFFFF0, 0x7FFFFFE0, 0x7FFFFFE1, -0x20},
    };
    for (const SeqCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
        EXPECT_EQ(SeqNumber::compare(c.a, c.b), c.compare);
        EXPECT_EQ(SeqNumber::length(c.a, c.b), c.length);
        EXPECT_EQ(SeqNumber::offset(c.a, c.b), c.offset);
    }
    // The sign of compare across the wrap: 0 follows 0x7FFFFFFF.
    EXPECT_GT(SeqNumber::compare(0, 0x7FFFFFFF), 0);
    EXPECT_EQ(SeqNumber::later(0x7FFFFFFF, 0), 0);
    EXPECT_EQ(SeqNumber::later(7, 3), 7);
}

TEST(SrtSeqNumber, StepsAndWraps)
{
    EXPECT_EQ(SeqNumber::next(0x7FFFFFFF), 0);
    EXPECT_EQ(SeqNumber::prev(0), 0x7FFFFFFF);
    EXPECT_EQ(SeqNumber::next(0x3FFFFFFF), 0x40000000);
    // The steps are 0x7FFFFFFF, 0, 1.
    EXPECT_EQ(SeqNumber::add(0x7FFFFFFE, 3), 1);
    EXPECT_EQ(SeqNumber::add(10, 5), 15);
    EXPECT_EQ(SeqNumber::sub(1, 3), 0x7FFFFFFE);
    EXPECT_EQ(SeqNumber::sub(10, 10), 0);
    // Message numbers wrap to 1 and skip 0, unlike sequence and acknowledgement numbers.
    EXPECT_EQ(MsgNumber::next(0x3FFFFFF), 1);
    EXPECT_EQ(MsgNumber::next(1), 2);
    EXPECT_EQ(AckNumber::next(0x7FFFFFFF), 0);
    EXPECT_EQ(AckNumber::next(41), 42);
}

TEST(SrtPacket, FieldsAndFlags)
{
    CSrtPacket p;
    p.m_iMsgNo = 0x7FFFFFF;
    // With true the number has 26 bits, with false 27. The extra bit is the one that otherwise
    // carries the retransmission flag.
    EXPECT_EQ(p.msgSeq(true), 0x3FFFFFF);
    EXPECT_EQ(p.msgSeq(false), 0x7FFFFFF);
    p.m_iMsgNo = int32_t(0xC0000000u | 0x20000000u | 5);
    EXPECT_EQ(p.boundaryFlags(), PB_SOLO);
    EXPECT_TRUE(p.msgInOrder());
    p.setMsgCryptoFlags(2);
    EXPECT_EQ(p.msgCryptoFlags(), 2);
    // The word was 0xE0000005; crypto value 2, shifted to bits 27 and 28, adds 0x10000000 and
    // leaves the other bits alone.
    EXPECT_EQ(p.m_nHeader[1], 0xF0000005u);
    p.setRexmitFlag(1);
    EXPECT_EQ(p.rexmitFlag(), 1);
    EXPECT_EQ(messageFlagsStr(0xC0000000u), "PB_SOLO ORD_RELAXED EK_NOENC SN_ORIGINAL");
    // 0x7C000000 read from the top: 01 is the last part of a message, 1 requires order, 11 is the
    // invalid key value and the final 1 marks a retransmission.
    EXPECT_EQ(messageFlagsStr(0x7C000000u), "PB_LAST ORD_REQUIRED EK*ERROR SN_REXMIT");
}

TEST(SrtPacket, PackTypes)
{
    CSrtPacket p;
    // Filled beforehand to show which header words pack leaves untouched.
    p.m_nHeader[1] = 77;
    p.m_nHeader[2] = 1234;
    p.m_nHeader[3] = 99;
    p.pack(UMSG_KEEPALIVE, nullptr);
    // The top bit marks a control packet, and the type sits in the upper half below it.
    EXPECT_EQ(p.m_nHeader[0], 0x80010000u);
    EXPECT_EQ(p.m_nHeader[1], 77u); // null argument keeps word 1
    // A control packet without a body still carries four bytes of payload.
    EXPECT_EQ(p.dataLength(), 4u);
    EXPECT_EQ(p.m_nHeader[2], 1234u);
    EXPECT_EQ(p.m_nHeader[3], 99u);

    int32_t ack = 5;
    int32_t words[6] = {1, 2, 3, 4, 5, 6};
    p.pack(UMSG_ACK, &ack, words, 24);
    EXPECT_EQ(p.ctrlType(), UMSG_ACK);
    EXPECT_EQ(p.ctrlArg(), 5);
    // The payload points straight at the caller's array, so that array must outlive the packet's
    // use of it.
    EXPECT_EQ(p.payload(), reinterpret_cast<char*>(words));

    char* before = p.payload();
    // An unknown type sets only the first header word; the payload of the previous pack stays
    // attached.
    p.pack(9, nullptr);
    EXPECT_EQ(p.m_nHeader[0], 0x80090000u);
    EXPECT_EQ(p.payload(), before);

    int32_t sub = 3;
    // For UMSG_EXT the argument supplies the subtype.
    p.pack(UMSG_EXT, &sub, nullptr, 0);
    EXPECT_EQ(p.ctrlType(), 0x7FFF);
    EXPECT_EQ(p.ctrlSubtype(), 3);
    EXPECT_EQ(p.dataLength(), 4u);
}

TEST(SrtPacket, ByteOrder)
{
    // A control payload of 6 bytes: the first word is converted, the tail is not.
    unsigned char body[6] = {0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB};
    CSrtPacket c;
    c.pack(UMSG_LOSSREPORT, nullptr, body, sizeof body);
    c.m_nHeader[3] = 0x01020304;
    c.toNetworkOrder();
    const unsigned char expectBody[6] = {0x04, 0x03, 0x02, 0x01, 0xAA, 0xBB};
    // The conversion works in place, on the caller's buffer. Only whole 32-bit words are swapped,
    // so a packet must be turned back before its body is read again. The byte values assume a
    // little-endian host.
    EXPECT_EQ(memcmp(body, expectBody, 6), 0);
    EXPECT_EQ(c.m_nHeader[3], htonl(0x01020304));
    c.toHostOrder();
    EXPECT_EQ(memcmp(body, "\x01\x02\x03\x04\xAA\xBB", 6), 0);
    EXPECT_EQ(c.m_nHeader[0], 0x80030000u);

    unsigned char data[4] = {1, 2, 3, 4};
    CSrtPacket d;
    d.setPayload(reinterpret_cast<char*>(data), 4);
    d.m_iSeqNo = 7;
    d.toNetworkOrder();
    // In a data packet only the header is converted; the payload is plain bytes and must stay as
    // it is.
    EXPECT_EQ(memcmp(data, "\x01\x02\x03\x04", 4), 0);
    d.toHostOrder();
    EXPECT_EQ(d.m_iSeqNo, 7);
}

TEST(SrtPacket, OwnershipCloneDescribe)
{
    CSrtPacket p;
    p.allocateData(3);
    memcpy(p.payload(), "\x01\x02\x03", 3);
    p.m_iSeqNo = 42;
    p.m_iMsgNo = int32_t(0xC0000000u | 9);
    p.m_iID = 17;
    // The three bytes are printed as one 32-bit word, lowest byte first, with 00 in place of the
    // missing fourth.
    EXPECT_EQ(p.describe(), "TARGET=@17 DATA: size=3 00030201 #9 %42 PB_SOLO ORD_RELAXED EK_NOENC SN_ORIGINAL");

    CSrtPacket* copy = p.clone();
    EXPECT_EQ(copy->m_iSeqNo, 42);
    EXPECT_EQ(memcmp(copy->payload(), p.payload(), 3), 0);
    EXPECT_NE(copy->payload(), p.payload());
    delete[] copy->payload(); // a copy does not own its payload
    delete copy;

    // The buffer now belongs to the caller, who must free it with delete[], and the packet is left
    // empty.
    char* owned = p.detachPayload();
    EXPECT_NE(owned, nullptr);
    EXPECT_EQ(p.dataLength(), 0u);
    delete[] owned;

    // The word with the top bit set starts a range and is printed as <7>, while the plain 5 has no
    // brackets.
    int32_t words[2] = {5, int32_t(0x80000007u)};
    CSrtPacket c;
    c.pack(UMSG_LOSSREPORT, nullptr, words, 8);
    c.m_nHeader[1] = 255;
    c.m_iID = 3;
    EXPECT_EQ(c.describe(), "TARGET=@3 CONTROL: size=8 type=lossreport ARG: 0xff 255 [ 5 <7> ]");
}

} // namespace
