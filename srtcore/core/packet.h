// SRT packet (16-byte header and payload) and the wrapping arithmetic of
// sequence, message and ACK journal numbers.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Models one packet as four 32-bit header words plus a payload, with helpers for numbers that
// wrap. The top bit of word 0 splits the two kinds: a control packet carries its type and subtype
// in word 0 and an argument in word 1, while a data packet carries its sequence number and then
// its message flags. The accessors don't check the kind, so callers test isControl first. The
// payload may be owned or borrowed, which m_data_owned tracks.
enum UDTMessageType {
    UMSG_HANDSHAKE = 0,
    UMSG_KEEPALIVE = 1,
    UMSG_ACK = 2,
    UMSG_LOSSREPORT = 3,
    UMSG_CGWARNING = 4,
    UMSG_SHUTDOWN = 5,
    UMSG_ACKACK = 6,
    UMSG_DROPREQ = 7,
    UMSG_PEERERROR = 8,
    UMSG_UDPDATA = 11,
    UMSG_FECALTER = 12,
    UMSG_FECALTERACK = 13,
    UMSG_LINKPROBE = 14,
    UMSG_EXT = 0x7FFF,
};

// PB_FIRST and PB_LAST are separate bits, so PB_SOLO (3) is a message that starts and ends in the
// same packet.
enum PacketBoundary { PB_SUBSEQUENT = 0, PB_LAST = 1, PB_FIRST = 2, PB_SOLO = 3 };
enum EncryptionKeySpec { EK_NOENC = 0, EK_EVEN = 1, EK_ODD = 2 };

struct SeqNumber {
    static constexpr int32_t m_iSeqNoTH = 0x3FFFFFFF;
    static constexpr int32_t m_iMaxSeqNo = 0x7FFFFFFF;

    static int32_t compare(int32_t a, int32_t b);
    static int32_t length(int32_t a, int32_t b);
    static int32_t offset(int32_t a, int32_t b);
    static int32_t next(int32_t s);
    static int32_t prev(int32_t s);
    static int32_t add(int32_t s, int32_t n);
    static int32_t sub(int32_t s, int32_t n);
    static int32_t later(int32_t a, int32_t b);
};

struct MsgNumber {
    // Message numbers have 26 bits, the mask msgSeq applies when bit 26 is the retransmit flag.
    static constexpr int32_t m_iMsgNoTH = 0x3FFFFFF;
    static int32_t next(int32_t m);
};

struct AckNumber {
    static int32_t next(int32_t a);
};

class CSrtPacket {
public:
    static constexpr size_t HDR_SIZE = 16;

    CSrtPacket();
    ~CSrtPacket();
    CSrtPacket(const CSrtPacket&) = delete;
    CSrtPacket& operator=(const CSrtPacket&) = delete;

    char* payload() const { return m_pcData; }
    size_t dataLength() const { return m_PacketVector[1].iov_len; }
    void setDataLength(size_t n) { m_PacketVector[1].iov_len = n; }
    // Points the payload at memory the packet does not own; storage the
    // packet allocated itself is released first.
    void setPayload(char* data, size_t n)
    {
        // Handing back the buffer the packet already owns keeps the ownership and merely changes
        // the length.
        if (m_data_owned && m_pcData != data) {
            delete[] m_pcData;
            m_data_owned = false;
        }
        m_pcData = data;
        m_PacketVector[1].iov_len = n;
    }
    void allocateData(size_t n);
    char* detachPayload();
    iovec* ioVectors() { return m_PacketVector; }

    uint32_t seqField() const { return m_nHeader[0]; }
    bool isControl() const { return (m_nHeader[0] & 0x80000000u) != 0; }
    // The mask strips the control bit: 0x80020000 shifts to 0x8002 and yields 2, UMSG_ACK.
    int ctrlType() const { return int((m_nHeader[0] >> 16) & 0x7FFF); }
    int ctrlSubtype() const { return int(m_nHeader[0] & 0xFFFF); }
    int32_t ctrlArg() const { return int32_t(m_nHeader[1]); }
    int boundaryFlags() const { return int(m_nHeader[1] >> 30); }
    bool msgInOrder() const { return (m_nHeader[1] >> 29) & 1; }
    int msgCryptoFlags() const { return int((m_nHeader[1] >> 27) & 3); }
    void setMsgCryptoFlags(int k);
    int rexmitFlag() const { return int((m_nHeader[1] >> 26) & 1); }
    void setRexmitFlag(int r);
    // Without peerRexmit, bit 26 belongs to the number: word 0x04000005 gives 5 when true and
    // 0x4000005 when false.
    int32_t msgSeq(bool peerRexmit = true) const
    {
        return int32_t(m_nHeader[1] & (peerRexmit ? 0x3FFFFFFu : 0x7FFFFFFu));
    }
    uint32_t timestampField() const { return m_nHeader[2]; }

    void pack(int type, const int32_t* arg = nullptr, void* body = nullptr, size_t size = 0);
    void toNetworkOrder();
    void toHostOrder();
    CSrtPacket* clone() const;
    std::string describe() const;

    // The accessors shift and mask these as host-order integers, so a received packet needs
    // toHostOrder first.
    uint32_t m_nHeader[4];
    uint32_t* m_pHeaderSave = nullptr;

private:
    iovec m_PacketVector[2];
    int32_t m_extra_pad = 0;
    bool m_data_owned = false;

public:
    // Field views on the header words and the payload pointer.
    int32_t& m_iSeqNo;
    int32_t& m_iMsgNo;
    int32_t& m_iTimeStamp;
    int32_t& m_iID;
    char*& m_pcData;
};

std::string messageFlagsStr(uint32_t msgWord);
