/*
 * Provides circular arithmetic for sequence, message and acknowledgement numbers, and a packet
 * made of a four-word header and a payload. pack() fills in a control packet, and the two order
 * functions convert between host and network form. The flag setters and describe() work on host
 * order, so conversion belongs last before sending and first after receipt. Payload memory is
 * freed by the packet only while m_data_owned is set.
 */
#include "packet.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "handshake.h"
#include "logging.h"
#include "netaddr.h"

using namespace srt_logging;

// Orders two numbers on a circle. Closer than m_iSeqNoTH, the plain difference counts; farther
// apart, one of them has wrapped and the sign flips, so 0x7FFFFFFF comes out earlier than 0. In
// that case only the sign is meaningful, not the size.
int32_t SeqNumber::compare(int32_t a, int32_t b)
{
    const int64_t d = int64_t(a) - int64_t(b);
    const bool near = (d < 0 ? -d : d) < m_iSeqNoTH;
    return near ? int32_t(uint32_t(a) - uint32_t(b)) : int32_t(uint32_t(b) - uint32_t(a));
}

// Both ends count, so 5..7 has 3. If a > b the range wraps and 0x80000000 corrects it:
// 0x7FFFFFFF..0 has 2.
int32_t SeqNumber::length(int32_t a, int32_t b)
{
    return a <= b ? int32_t(uint32_t(b) - uint32_t(a) + 1u) : int32_t(uint32_t(b) - uint32_t(a) + 1u + 0x80000000u);
}

// Signed steps from a to b: from 0x7FFFFFFF to 0 it is 1, and the other way round -1.
int32_t SeqNumber::offset(int32_t a, int32_t b)
{
    const int64_t d = int64_t(b) - int64_t(a);
    if ((d < 0 ? -d : d) < m_iSeqNoTH)
        return int32_t(d);
    return int32_t(uint32_t(b) - uint32_t(a) - 0x80000000u);
}

int32_t SeqNumber::next(int32_t s)
{
    return s == m_iMaxSeqNo ? 0 : s + 1;
}

int32_t SeqNumber::prev(int32_t s)
{
    return s == 0 ? m_iMaxSeqNo : s - 1;
}

int32_t SeqNumber::add(int32_t s, int32_t n)
{
    // Comparing n with the room left before the maximum avoids a signed overflow in s + n.
    return m_iMaxSeqNo - s >= n ? s + n : int32_t(uint32_t(s) + uint32_t(n) - 0x80000000u);
}

int32_t SeqNumber::sub(int32_t s, int32_t n)
{
    return s >= n ? s - n : int32_t(uint32_t(s) - uint32_t(n) + 0x80000000u);
}

int32_t SeqNumber::later(int32_t a, int32_t b)
{
    return compare(a, b) < 0 ? b : a;
}

// Drops the bits above the message number and wraps to 1, so 0 is skipped.
int32_t MsgNumber::next(int32_t m)
{
    const int32_t n = (m & m_iMsgNoTH) + 1;
    return n == 0x4000000 ? 1 : n;
}

int32_t AckNumber::next(int32_t a)
{
    return a == 0x7FFFFFFF ? 0 : a + 1;
}

// The named fields are references into this object's own header and vector. A member-wise copy
// would refer to the source's storage, which is why clone() copies the words.
CSrtPacket::CSrtPacket()
    : m_nHeader{0, 0, 0, 0},
      m_PacketVector{{m_nHeader, HDR_SIZE}, {nullptr, 0}},
      m_iSeqNo(reinterpret_cast<int32_t&>(m_nHeader[0])),
      m_iMsgNo(reinterpret_cast<int32_t&>(m_nHeader[1])),
      m_iTimeStamp(reinterpret_cast<int32_t&>(m_nHeader[2])),
      m_iID(reinterpret_cast<int32_t&>(m_nHeader[3])),
      m_pcData(reinterpret_cast<char*&>(m_PacketVector[1].iov_base))
{
}

CSrtPacket::~CSrtPacket()
{
    if (m_data_owned && m_pcData)
        delete[] m_pcData;
}

void CSrtPacket::allocateData(size_t n)
{
    if (m_data_owned && dataLength() == n && m_pcData)
        return;
    if (m_data_owned)
        delete[] m_pcData;
    m_pcData = new char[n];
    m_PacketVector[1].iov_len = n;
    m_data_owned = true;
}

// Hands an owned buffer to the caller, who must delete[] it. A payload that is not owned gives
// null, and the packet forgets it either way.
char* CSrtPacket::detachPayload()
{
    char* p = m_data_owned ? m_pcData : nullptr;
    m_data_owned = false;
    m_pcData = nullptr;
    m_PacketVector[1].iov_len = 0;
    return p;
}

// Bits 27 and 28 hold k: 2 sets 0x10000000, and higher bits of k are dropped.
void CSrtPacket::setMsgCryptoFlags(int k)
{
    m_nHeader[1] = (m_nHeader[1] & 0xE7FFFFFFu) | ((uint32_t(k) << 27) & 0x18000000u);
}

void CSrtPacket::setRexmitFlag(int r)
{
    m_nHeader[1] = (m_nHeader[1] & 0xFBFFFFFFu) | ((uint32_t(r) << 26) & 0x4000000u);
}

// Sets the control bit and the type in word 0: type 2 gives 0x80020000. Word 1 changes only for
// types that take arg, and only if arg is given; time stamp and target are not set here.
void CSrtPacket::pack(int type, const int32_t* arg, void* body, size_t size)
{
    m_nHeader[0] = 0x80000000u | ((uint32_t(type) << 16) & 0x7FFF0000u);
    if (qrlog.Debug.CheckEnabled()) {
        std::ostringstream text;
        text << "pack: type=" << controlTypeName(type, 0) << " ARG=";
        if (arg)
            text << *arg;
        else
            text << "NULL";
        text << " [ ";
        if (body && size >= 4) {
            int32_t first;
            memcpy(&first, body, 4);
            text << first;
        }
        text << " ]";
        LOGC(qrlog.Debug, text.str());
    }
    // Types without a body still get four bytes of payload, taken from the packet's own
    // m_extra_pad.
    auto spare = [this] { setPayload(reinterpret_cast<char*>(&m_extra_pad), 4); };
    switch (type) {
    case UMSG_HANDSHAKE:
    case UMSG_LOSSREPORT:
    case UMSG_UDPDATA:
    case UMSG_LINKPROBE:
        setPayload(static_cast<char*>(body), size);
        break;
    case UMSG_FECALTER:
    case UMSG_FECALTERACK:
        if (arg)
            m_nHeader[1] = uint32_t(*arg);
        setPayload(static_cast<char*>(body), size);
        break;
    case UMSG_KEEPALIVE:
        if (arg)
            m_nHeader[1] = uint32_t(*arg);
        spare();
        break;
    case UMSG_ACK:
        if (arg)
            m_nHeader[1] = uint32_t(*arg);
        setPayload(static_cast<char*>(body), size);
        break;
    case UMSG_CGWARNING:
    case UMSG_SHUTDOWN:
        spare();
        break;
    case UMSG_ACKACK:
    case UMSG_PEERERROR:
        if (arg)
            m_nHeader[1] = uint32_t(*arg);
        spare();
        break;
    case UMSG_DROPREQ:
        if (arg)
            m_nHeader[1] = uint32_t(*arg);
        setPayload(static_cast<char*>(body), size);
        break;
    case UMSG_EXT:
        if (arg)
            m_nHeader[0] |= uint32_t(*arg);
        if (body)
            setPayload(static_cast<char*>(body), size);
        else
            spare();
        break;
    default:
        break;
    }
}

namespace {
// Converts whole words only; one to three bytes left at the end stay as they are. memcpy copes
// with an unaligned buffer.
void swapPayloadWords(char* data, size_t len, uint32_t (*conv)(uint32_t))
{
    if (!data)
        return;
    for (size_t i = 0; i + 4 <= len; i += 4) {
        uint32_t w;
        memcpy(&w, data + i, 4);
        w = conv(w);
        memcpy(data + i, &w, 4);
    }
}
} // namespace

void CSrtPacket::toNetworkOrder()
{
    // The control bit must be read before the header is swapped. A data payload is left as it is.
    if (m_nHeader[0] & 0x80000000u)
        swapPayloadWords(m_pcData, dataLength(), [](uint32_t w) { return htonl(w); });
    for (uint32_t& w : m_nHeader)
        w = htonl(w);
}

void CSrtPacket::toHostOrder()
{
    // The header goes first here, since the control bit can be tested only once word 0 is in host
    // order.
    for (uint32_t& w : m_nHeader)
        w = ntohl(w);
    if (m_nHeader[0] & 0x80000000u)
        swapPayloadWords(m_pcData, dataLength(), [](uint32_t w) { return ntohl(w); });
}

CSrtPacket* CSrtPacket::clone() const
{
    CSrtPacket* p = new CSrtPacket;
    memcpy(p->m_nHeader, m_nHeader, sizeof m_nHeader);
    const size_t n = dataLength();
    p->m_pcData = new char[n ? n : 1];
    if (n)
        memcpy(p->m_pcData, m_pcData, n);
    p->setDataLength(n);
    return p;
}

// Splits the top six bits: 0xE8000001 reads PB_SOLO ORD_REQUIRED EK_EVEN SN_ORIGINAL.
std::string messageFlagsStr(uint32_t msgWord)
{
    static const char* const boundary[] = {"PB_SUBSEQUENT", "PB_LAST", "PB_FIRST", "PB_SOLO"};
    static const char* const keys[] = {"EK_NOENC", "EK_EVEN", "EK_ODD", "EK*ERROR"};
    std::string out = boundary[msgWord >> 30];
    out += ((msgWord >> 29) & 1) ? " ORD_REQUIRED" : " ORD_RELAXED";
    out += " ";
    out += keys[(msgWord >> 27) & 3];
    out += ((msgWord >> 26) & 1) ? " SN_REXMIT" : " SN_ORIGINAL";
    return out;
}

std::string CSrtPacket::describe() const
{
    std::ostringstream out;
    out << "TARGET=@" << int32_t(m_nHeader[3]) << " ";
    if (isControl()) {
        out << "CONTROL: size=" << dataLength() << " type=" << controlTypeName(ctrlType(), ctrlSubtype());
        if (ctrlType() == UMSG_HANDSHAKE) {
            CHandshakeRecord hs;
            hs.loadFrom(m_pcData, dataLength());
            out << " HS: " << hs.show();
        } else {
            char hex[16];
            snprintf(hex, sizeof hex, "%x", m_nHeader[1]);
            out << " ARG: 0x" << hex << " " << m_nHeader[1] << " [ ";
            for (size_t i = 0; m_pcData && i + 4 <= dataLength(); i += 4) {
                int32_t w;
                memcpy(&w, m_pcData + i, 4);
                // A word with the top bit set, as at the start of a loss range, is shown in
                // brackets: 7..9 prints as <7> 9.
                if (w < 0)
                    out << "<" << (w & 0x7FFFFFFF) << "> ";
                else
                    out << w << " ";
            }
            out << "]";
        }
    } else {
        // Sums at most the first 16 bytes in four lanes, each modulo 256, which gives a short mark
        // for comparing payloads in the log.
        uint8_t sum[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < 16 && i < dataLength(); ++i)
            sum[i % 4] = uint8_t(sum[i % 4] + uint8_t(m_pcData[i]));
        char check[16];
        snprintf(check, sizeof check, "%08X",
                 uint32_t(sum[0]) | uint32_t(sum[1]) << 8 | uint32_t(sum[2]) << 16 | uint32_t(sum[3]) << 24);
        out << "DATA: size=" << dataLength() << " " << check << " #" << msgSeq(true) << " %" << m_nHeader[0]
            << " " << messageFlagsStr(m_nHeader[1]);
    }
    return out.str();
}
