// The 48-byte handshake record and the texts of handshake values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum UDTRequestType {
    URQ_INDUCTION = 1,
    URQ_WAVEAHAND = 0,
    URQ_CONCLUSION = -1,
    URQ_AGREEMENT = -2,
    URQ_DONE = -3,
    // Values from here up carry a reject reason as an offset: 1003 is reason 3.
    URQ_FAILURE_TYPES = 1000,
};

// Compared with the low 16 bits of m_iType when the version is above 4.
const int32_t SRT_MAGIC_CODE = 0x4A17;

// Bits in the low half of m_iType; the high half holds the key length divided by 64.
enum HandshakeExtFlags { HS_EXT_HSREQ = 1, HS_EXT_KMREQ = 2, HS_EXT_CONFIG = 4 };

class CHandshakeRecord {
public:
    static constexpr size_t CONTENT_SIZE = 48;

    CHandshakeRecord();

    int storeTo(char* buf, size_t& size, size_t padding = 0) const;
    int loadFrom(const char* buf, size_t size);
    bool valid() const;
    std::string show() const;
    static std::string extensionFlagText(int32_t typeWord);

    int32_t m_iVersion;
    int32_t m_iType;
    int32_t m_iISN;
    int32_t m_iMSS;
    int32_t m_iFlightFlagSize;
    int32_t m_iReqType;
    int32_t m_iID;
    int32_t m_iCookie;
    uint32_t m_piPeerIP[4];
    // Not one of the twelve stored words: storeTo leaves it out and loadFrom does not change it.
    bool m_extension;
};

std::string reqTypeStr(int32_t reqType);
// Reject reason carried by a request type (0 below 1000 and for 1017..1999).
int rejectReasonOf(int32_t reqType);
std::string rendezvousStateName(int state);
std::string srtFlagText(int32_t flags);
