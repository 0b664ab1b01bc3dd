/*
 * Moves the handshake record between its fields and a flat buffer of twelve 32-bit words, and
 * renders handshake values as text. Words are copied in host order, so byte-order conversion is
 * left to the callers. Loading checks only the buffer, not the contents, so valid() has to be
 * asked separately before the fields are relied on. show() builds on the request-type and
 * extension-flag texts.
 */
#include "handshake.h"

#include <cstring>
#include <sstream>

CHandshakeRecord::CHandshakeRecord()
    : m_iVersion(0), m_iType(0), m_iISN(0), m_iMSS(0), m_iFlightFlagSize(0), m_iReqType(0), m_iID(0),
      m_iCookie(0), m_piPeerIP{0, 0, 0, 0}, m_extension(false)
{
}

// On entry size is the capacity of buf; on success it becomes the bytes written, for example 48 +
// 16 = 64 with a padding of 16. On failure neither buf nor size is touched.
int CHandshakeRecord::storeTo(char* buf, size_t& size, size_t padding) const
{
    if (!buf || size < CONTENT_SIZE + padding)
        return -1;
    // The order of these words is the record's layout and has to match the indexes in loadFrom.
    const int32_t words[12] = {m_iVersion, m_iType, m_iISN, m_iMSS, m_iFlightFlagSize, m_iReqType, m_iID,
                               m_iCookie, int32_t(m_piPeerIP[0]), int32_t(m_piPeerIP[1]),
                               int32_t(m_piPeerIP[2]), int32_t(m_piPeerIP[3])};
    memcpy(buf, words, CONTENT_SIZE);
    memset(buf + CONTENT_SIZE, 0x41, padding);
    size = CONTENT_SIZE + padding;
    return 0;
}

int CHandshakeRecord::loadFrom(const char* buf, size_t size)
{
    if (!buf || size < CONTENT_SIZE)
        return -1;
    int32_t words[12];
    memcpy(words, buf, CONTENT_SIZE);
    m_iVersion = words[0];
    m_iType = words[1];
    m_iISN = words[2];
    m_iMSS = words[3];
    m_iFlightFlagSize = words[4];
    m_iReqType = words[5];
    m_iID = words[6];
    m_iCookie = words[7];
    for (int i = 0; i < 4; ++i)
        m_piPeerIP[i] = uint32_t(words[8 + i]);
    return 0;
}

bool CHandshakeRecord::valid() const
{
    // The sequence number must lie in 0..0x7FFFFFFE: negative values and the top value 0x7FFFFFFF
    // are both refused.
    return m_iVersion >= 4 && m_iISN >= 0 && m_iISN != 0x7FFFFFFF && m_iMSS >= 32 && m_iFlightFlagSize >= 2;
}

std::string CHandshakeRecord::show() const
{
    std::ostringstream out;
    out << "version=" << m_iVersion << " type=" << m_iType << " ISN=" << m_iISN << " MSS=" << m_iMSS
        << " FLW=" << m_iFlightFlagSize << " reqtype=" << reqTypeStr(m_iReqType) << " srcID=" << m_iID
        << " cookie=" << m_iCookie << " srcIP=";
    unsigned char bytes[16];
    // Bytes are printed in memory order, so on a little-endian host a first word of 0x0100007F
    // begins the list with 127.0.0.1.
    memcpy(bytes, m_piPeerIP, 16);
    for (unsigned char b : bytes)
        out << unsigned(b) << ".";
    if (m_iVersion > 4) {
        out << "FLAGS: ";
        // The magic code has to be tested first: its low three bits are all set, so
        // extensionFlagText would report it as all three extensions.
        if ((m_iType & 0xFFFF) == SRT_MAGIC_CODE)
            out << "MAGIC";
        else if (m_iType == 0)
            out << "NONE";
        else
            out << extensionFlagText(m_iType);
    }
    return out.str();
}

std::string CHandshakeRecord::extensionFlagText(int32_t f)
{
    std::string out;
    if (f & HS_EXT_HSREQ)
        out += " hsx";
    if (f & HS_EXT_KMREQ)
        out += " kmx";
    if (f & HS_EXT_CONFIG)
        out += " config";
    // The upper half holds the key length in units of 64 bits: 0x00020005 gives " hsx config
    // AES-128". Going through uint32_t keeps a set top bit from being sign-extended.
    const uint32_t k = (uint32_t(f) >> 16) * 64;
    if (k)
        out += " AES-" + std::to_string(k);
    else
        out += " no-pbklen";
    return out;
}

int rejectReasonOf(int32_t reqType)
{
    // 1003 gives reason 3 and 2000 gives 1000, while the gap 1017..1999 gives 0.
    if (reqType < URQ_FAILURE_TYPES || (reqType >= 1017 && reqType <= 1999))
        return 0;
    return reqType - URQ_FAILURE_TYPES;
}

std::string reqTypeStr(int32_t t)
{
    static const char* const names[] = {"UNKNOWN", "SYSTEM", "PEER", "RESOURCE", "ROGUE",
                                        "BACKLOG", "IPE", "CLOSE", "VERSION", "RDVCOOKIE",
                                        "BADSECRET", "UNSECURE", "MESSAGEAPI", "CONGESTION", "FILTER"};
    switch (t) {
    case URQ_INDUCTION: return "induction";
    case URQ_WAVEAHAND: return "waveahand";
    case URQ_CONCLUSION: return "conclusion";
    case URQ_AGREEMENT: return "agreement";
    default: break;
    }
    if (t < URQ_FAILURE_TYPES)
        return "INVALID";
    if (t >= 3000)
        return "ERROR:USERDEFINED:" + std::to_string(t - 3000);
    if (t >= 2000)
        return "ERROR:PREDEFINED:" + std::to_string(t - 2000);
    const int r = rejectReasonOf(t);
    // Only 1000..1999 gets here, so r is 0..16; reasons 15 and 16 have no entry in the table and
    // read as UNKNOWN.
    return std::string("ERROR:") + (r < 15 ? names[r] : names[0]);
}

std::string rendezvousStateName(int state)
{
    static const char* const names[] = {"invalid", "waving", "attention", "fine", "initiated", "connected"};
    return (state >= 0 && state <= 5) ? names[state] : "invalid";
}

std::string srtFlagText(int32_t f)
{
    static const char* const names[] = {"TSBPD-snd", "TSBPD-rcv", "haicrypt", "TLPktDrop", "NAKReport",
                                        "ReXmitFlag", "StreamAPI", "filter", "fec2"};
    std::string out;
    for (int i = 0; i < 9; ++i)
        out += std::string((f >> i) & 1 ? "+" : "-") + names[i] + " ";
    // Bits above the nine named ones are merged into one mark; a negative f also ends up here,
    // since its sign bit stays set.
    if ((f >> 9) != 0)
        out += "+unknown";
    return out;
}
