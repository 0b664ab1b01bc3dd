// Handshake extension blocks: writing, reading and the HSREQ/HSRSP
// negotiation of versions, API and latencies.
#include <cstring>

#include "api.h"
#include "core.h"
#include "filter_config.h"
#include "logging.h"
#include "packetfilter_api.h"

using namespace srt::sync;
using namespace srt_logging;

namespace {
// Versions are packed as major, minor and patch in one byte each, so this is 1.3.0 and versions
// compare as plain numbers.
constexpr uint32_t SRT_VERSION_MIN_HSV5 = 0x010300;

// Turns 0x010405 into "1.4.5".
std::string versionText(uint32_t v)
{
    return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

// Puts the type into the upper half and the number of content words, without the header itself,
// into the lower half: type 5 with 3 words gives 0x00050003.
uint32_t blockHeader(int type, size_t words)
{
    return uint32_t(type) << 16 | uint32_t(words & 0xFFFF);
}

// Walks the extension area of a handshake packet: block header words, each
// followed by its content. A block is taken only when it fits what is left.
class HsBlockWalker {
public:
    // Counts whole words, so one to three stray bytes at the end are ignored. A packet with no
    // bytes after the handshake record leaves nothing to walk, and the first next() returns false.
    explicit HsBlockWalker(const CSrtPacket& pkt)
    {
        const size_t len = pkt.dataLength();
        if (len > CHandshakeRecord::CONTENT_SIZE) {
            m_p = reinterpret_cast<const uint32_t*>(pkt.payload() + CHandshakeRecord::CONTENT_SIZE);
            m_left = (len - CHandshakeRecord::CONTENT_SIZE) / 4;
        }
    }
    // false when no further block can be read
    bool next(int& w_type, const uint32_t*& w_data, size_t& w_words)
    {
        if (m_left < 1)
            return false;
        uint32_t hdr;
        memcpy(&hdr, m_p, 4);
        const size_t n = hdr & 0xFFFF;
        // The header word counts too: with 4 words left, a block that claims 4 needs 5 and is
        // refused. Position and rest stay unchanged then, so atEnd() tells a clean end from a
        // block that is cut off.
        if (n + 1 > m_left)
            return false;
        w_type = int(hdr >> 16);
        // Points into the packet, without a copy, so it must not be used after the packet is gone.
        w_data = m_p + 1;
        w_words = n;
        m_p += n + 1;
        m_left -= n + 1;
        return true;
    }
    bool atEnd() const { return m_left == 0; }

private:
    const uint32_t* m_p = nullptr;
    size_t m_left = 0;
};

// Copies at most limit bytes into a buffer one byte larger, which guarantees a closing zero. The
// result ends at the first zero, so the padding of the last word does not become part of the text.
std::string blockText(const uint32_t* data, size_t words, size_t limit)
{
    std::string buf(limit + 1, '\0');
    memcpy(buf.data(), data, std::min(words * 4, limit));
    return std::string(buf.c_str());
}

// Writes one block behind the last one, refusing anything that would not fit
// the packet's payload area.
class HsBlockWriter {
public:
    HsBlockWriter(uint32_t* base, size_t capacityWords, size_t start)
        : m_base(base), m_cap(capacityWords), m_pos(start)
    {
    }
    // The space is checked before anything is written, so a refused block leaves the packet and
    // the position as they were. With a capacity of 16 words and position 12, 3 words fit and 4 do
    // not.
    bool words(int type, const uint32_t* values, size_t n)
    {
        if (n == 0 || m_pos + 1 + n > m_cap)
            return false;
        m_base[m_pos] = blockHeader(type, n);
        memcpy(m_base + m_pos + 1, values, n * 4);
        m_pos += 1 + n;
        return true;
    }
    // Rounds the text up to whole words and clears them before copying. Five characters take 2
    // words with three zeros behind them, while four characters take 1 word and no zero at all, so
    // a reader has to end the text by the block length as well.
    bool text(int type, const std::string& s)
    {
        const size_t n = (s.size() + 3) / 4;
        if (n == 0 || m_pos + 1 + n > m_cap)
            return false;
        m_base[m_pos] = blockHeader(type, n);
        memset(m_base + m_pos + 1, 0, n * 4);
        memcpy(m_base + m_pos + 1, s.data(), s.size());
        m_pos += 1 + n;
        return true;
    }
    // Counted in words from the start of the payload, with the handshake record included, so four
    // times this value is the packet length.
    size_t position() const { return m_pos; }

private:
    // Borrowed from the packet being filled; the writer neither allocates nor frees it.
    uint32_t* m_base;
    size_t m_cap;
    size_t m_pos;
};
} // namespace

// Fills the three words of an HSREQ or HSRSP block: version, flags and latencies. A request offers
// the configured values, and a response reports what processSrtMsg_HSREQ settled, so that must
// have run first. Returns 3, or 0 when nothing usable was written.
size_t CUDT::fillSrtHandshake(uint32_t* srtdata, size_t srtlen, int msgtype, int hs_version)
{
    if (srtlen < 3) {
        LOGC(cnlog.Fatal, "IPE: fillSrtHandshake: buffer too small: " << srtlen << " (expected: " << 3 << ")");
        return 0;
    }
    srtdata[0] = m_config.uOwnVersion;
    srtdata[1] = SRT_OPT_HAICRYPT | SRT_OPT_FILTERCAP;
    srtdata[2] = 0;
    // The references alias the output words, so each later change of flags or latency goes
    // straight into the block.
    uint32_t& flags = srtdata[1];
    uint32_t& latency = srtdata[2];
    if (msgtype == SRT_CMD_HSREQ) {
        if (m_config.bTsbpdMode) {
            // Both delays restart from the configuration for each request; the answer may replace
            // them in processSrtMsg_HSRSP.
            m_iTsbPdDelay_ms = m_config.iOwnLatencyMs;
            m_iPeerTsbPdDelay_ms = m_config.iPeerLatencyMs;
            flags |= SRT_OPT_TSBPDSND;
            if (hs_version > 4) {
                flags |= SRT_OPT_TSBPDRCV;
                // The lower half proposes the delay for what we send, the upper half the delay for
                // what we receive. With 120 ms of our own and 200 ms for the peer the word is
                // 0x007800C8.
                latency = uint32_t(m_iPeerTsbPdDelay_ms & 0xFFFF) | uint32_t(m_iTsbPdDelay_ms) << 16;
                if (m_bTLPktDrop)
                    flags |= SRT_OPT_TLPKTDROP;
            } else {
                // HSv4 carries data one way, so the request names just the delay for our sending
                // direction.
                latency = uint32_t(m_iPeerTsbPdDelay_ms & 0xFFFF);
            }
        }
        if (m_config.bPeriodicNak)
            flags |= SRT_OPT_NAKREPORT;
        flags |= SRT_OPT_REXMITFLG;
        // The message API has no flag of its own; the peer concludes it from the absence of this
        // one.
        if (!m_config.bMessageMode)
            flags |= SRT_OPT_STREAM;
        if (m_bUseCauchyFEC || m_config.iFECv2)
            flags |= SRT_OPT_FECV2;
        LOGC(cnlog.Debug, "HSREQ/snd: LATENCY[SND:" << (latency & 0xFFFF) << " RCV:" << (latency >> 16)
                                                    << "] FLAGS[" << srtFlagText(int32_t(flags)) << "]");
        return 3;
    }
    if (msgtype == SRT_CMD_HSRSP) {
        // The start time is set while the peer's message is processed. Zero means that no request
        // was taken in, so there are no agreed values to report.
        if (m_tsRcvPeerStartTime.isZero()) {
            LOGC(cnlog.Fatal, "IPE: fillSrtHandshake_HSRSP: m_tsRcvPeerStartTime NOT SET!");
            return 0;
        }
        if (m_config.bTsbpdMode) {
            flags |= SRT_OPT_TSBPDRCV;
            // The half must match what processSrtMsg_HSRSP reads: the upper one for HSv5, the
            // lower one for HSv4.
            latency = hs_version > 4 ? uint32_t(m_iTsbPdDelay_ms) << 16 : uint32_t(m_iTsbPdDelay_ms & 0xFFFF);
        }
        // Added only when the peer said that it receives with time-based delivery; otherwise the
        // lower half stays zero.
        if (m_bPeerTsbPd && hs_version > 4) {
            flags |= SRT_OPT_TSBPDSND;
            latency |= uint32_t(m_iPeerTsbPdDelay_ms & 0xFFFF);
        }
        if (m_bTLPktDrop)
            flags |= SRT_OPT_TLPKTDROP;
        if (m_config.bPeriodicNak) {
            flags |= SRT_OPT_NAKREPORT;
            // Has to come after the drop flag was set above, since it takes that flag back for
            // peers older than 1.0.8 when periodic loss reports are on.
            if (m_uPeerSrtVersion < 0x010008)
                flags &= ~uint32_t(SRT_OPT_TLPKTDROP);
        }
        // Confirmed only when the peer announced the same ability, so the flag is set either on
        // both sides or on neither.
        if (m_config.uOwnVersion >= 0x010200 && m_bPeerRexmitFlag)
            flags |= SRT_OPT_REXMITFLG;
        if (m_bUseCauchyFEC || m_config.iFECv2)
            flags |= SRT_OPT_FECV2;
        LOGC(cnlog.Debug, "HSRSP/snd: LATENCY[SND:" << (latency & 0xFFFF) << " RCV:" << (latency >> 16)
                                                    << "] FLAGS[" << srtFlagText(int32_t(flags)) << "]");
        return 3;
    }
    LOGC(cnlog.Fatal, "IPE: fillSrtHandshake/sendSrtMsg called with value " << msgtype);
    return 0;
}

// Builds a whole handshake packet: the fixed record, then the HSREQ or HSRSP block, then the
// optional blocks. On entry the packet's data length is its capacity, and on success it becomes
// the length filled. Most failures also set m_RejectReason, and a false return means that the
// packet must not be sent.
bool CUDT::createSrtHandshake(int srths_cmd, int srtkm_cmd, const uint32_t* kmdata, size_t kmdata_wordsize,
                              CSrtPacket& w_pkt, CHandshakeRecord& w_hs)
{
    const size_t capacity = w_pkt.dataLength();
    // A peer that answered with version 4 gets the older form: version 4, type 2 and no extension
    // blocks, even if the caller asked for them.
    if (m_ConnRes.m_iVersion == 4) {
        w_hs.m_iVersion = 4;
        w_hs.m_iType = 2;
        if (w_hs.m_extension) {
            LOGC(cnlog.Error, "createSrtHandshake: IPE: EXTENSION SET WHEN peer reports version 4 - fixing...");
            w_hs.m_extension = false;
        }
    } else {
        w_hs.m_iType = 0;
    }
    if (w_hs.m_iVersion < 5) {
        w_hs.m_iType = 2;
    } else {
        // Without the peer's request there is nothing to answer, so the extensions are dropped
        // while the plain handshake still goes out.
        if (w_hs.m_iReqType == URQ_CONCLUSION && srths_cmd == SRT_CMD_HSRSP && m_tsRcvPeerStartTime.isZero()) {
            LOGC(cnlog.Error, "createSrtHandshake: IPE (non-fatal): Attempting to craft HSRSP without received "
                              "HSREQ. BLOCKING extensions.");
            w_hs.m_extension = false;
        }
        // Places the key length divided by 8 into the upper half: 16 & 0x38 shifted by 13 is
        // 0x20000, which checkUpdateCryptoKeyLen reads as 2. The lower half stays free for the
        // extension flags added further down.
        w_hs.m_iType = (m_config.iKeyLength & 0x38) << 13;
    }

    if (!w_hs.m_extension) {
        size_t padding = 0;
        // An MSS of 1500 gives 1408 bytes of padding. The maximum with 0 keeps a small MSS from
        // turning into a huge unsigned size.
        if (!m_config.bBlockingRecv && w_hs.m_iReqType == URQ_INDUCTION)
            padding = size_t(std::max(0, w_hs.m_iMSS - 92));
        size_t size = capacity;
        if (w_hs.storeTo(w_pkt.payload(), size, padding) != 0) {
            m_RejectReason = 6;
            return false;
        }
        w_pkt.setDataLength(size);
        LOGC(cnlog.Debug, "createSrtHandshake: (no ext) size=" << size);
        return true;
    }

    if (srths_cmd == SRT_CMD_HSREQ && m_SrtHsSide == HSD_RESPONDER) {
        m_RejectReason = 6;
        LOGC(cnlog.Fatal, "IPE: SRT_CMD_HSREQ was requested to be sent in HSv5 by an INITIATOR side!");
        return false;
    }

    const std::string sid = m_config.sStreamId.str();
    const std::string congctl = m_config.sCongestionType.str();
    const std::string filter = m_config.sFilterConfig.str();
    const std::string url = m_config.sTransportUrl.str();
    const bool peerFilterCapable = (m_uPeerSrtFlags & SRT_OPT_FILTERCAP) != 0;
    const bool wantSid = srths_cmd == SRT_CMD_HSREQ && !sid.empty();
    // A request offers the filter unconditionally, because the peer's abilities are not known yet.
    // A response includes it only if the peer's flags, stored by processSrtMsg_HSREQ, declare
    // filter support.
    const bool wantFilter =
        !filter.empty() && (srths_cmd == SRT_CMD_HSREQ || peerFilterCapable);
    // A missing congestion block is read as "live" by the other side, so that name need not be
    // sent.
    const bool wantCongctl = !congctl.empty() && congctl != "live";
    const bool wantKm = kmdata_wordsize > 0;
    const bool wantUrl = !url.empty() && checkTransportUrl(url);
    const bool wantCongParam = srths_cmd == SRT_CMD_HSRSP && m_config.bSendCongParam;

    // The flags must name each group of blocks written below, because interpretSrtHandshake looks
    // for a group only when its flag is set.
    int32_t extflags = HS_EXT_HSREQ;
    std::string list = "HSX";
    if (wantSid || wantFilter || wantCongctl || wantUrl || wantCongParam)
        extflags |= HS_EXT_CONFIG;
    if (wantSid)
        list += ",SID";
    if (wantFilter)
        list += ",filter";
    if (wantCongctl)
        list += ",CONGCTL";
    if (wantKm) {
        extflags |= HS_EXT_KMREQ;
        list += ",KMX";
    }
    if (wantUrl)
        list += ",UPSTREAM";
    if (wantCongParam)
        list += ",CONG_PARAM";
    // The flags use the lower half and therefore leave the key length in the upper half untouched.
    w_hs.m_iType |= extflags;
    LOGC(cnlog.Debug, "createSrtHandshake: (ext: " << list << ") data: " << w_hs.show());

    size_t size = capacity;
    if (w_hs.storeTo(w_pkt.payload(), size) != 0) {
        m_RejectReason = 6;
        return false;
    }
    auto* words = reinterpret_cast<uint32_t*>(w_pkt.payload());
    const size_t capWords = capacity / 4;
    // The record takes 12 words and the first block header one more. Below that, the unsigned
    // subtraction in the next call would wrap around to a huge size.
    if (capWords < 13) {
        m_RejectReason = 6;
        return false;
    }
    uint32_t body[3];
    const size_t bodyLen = fillSrtHandshake(body, capWords - 13, srths_cmd, 5);
    // Starts right behind the record. Once one block does not fit, ok stays false, the later
    // blocks are skipped and the common failure branch below is taken.
    HsBlockWriter out(words, capWords, 12);
    bool ok = bodyLen == 3 && out.words(srths_cmd, body, bodyLen);
    if (ok && wantSid) {
        // An id that reaches half the payload size fails the whole handshake: with a payload of
        // 1456 bytes, 727 characters pass and 728 do not.
        if (int(sid.size()) >= m_iMaxSRTPayloadSize / 2) {
            LOGC(cnlog.Warn, "createSrtHandshake: stream id too long, limited to " << (m_iMaxSRTPayloadSize / 2 - 1)
                                                                                  << " bytes");
            m_RejectReason = 4;
            return false;
        }
        ok = out.text(SRT_CMD_SID, sid);
    }
    if (ok && wantCongctl)
        ok = out.text(SRT_CMD_CONGESTION, congctl);
    if (ok && wantFilter)
        ok = out.text(SRT_CMD_FILTER, filter);
    if (ok && wantUrl)
        ok = out.text(SRT_CMD_UPSTREAM, url);
    if (ok && wantCongParam) {
        // Sent as plain words; the reader skips each zero, so a zero here means that the peer
        // keeps its own value.
        uint32_t params[CSocketConfig::CONG_PARAM_COUNT];
        for (int i = 0; i < CSocketConfig::CONG_PARAM_COUNT; ++i)
            params[i] = uint32_t(m_config.aiCongParam[i]);
        ok = out.words(SRT_CMD_CONGPARAM, params, CSocketConfig::CONG_PARAM_COUNT);
    }
    if (ok && wantKm) {
        // wantKm depends on the word count alone, so the command and the pointer are checked here,
        // before the data is read.
        if (srtkm_cmd != SRT_CMD_KMRSP || !kmdata) {
            m_RejectReason = 6;
            LOGC(cnlog.Fatal, "createSrtHandshake: IPE: srtkm_cmd=SRT_CMD_KMRSP and no kmdata!");
            return false;
        }
        // The key words are stored in swapped byte order, unlike the other blocks. Swapping a copy
        // leaves the caller's data as it was.
        std::vector<uint32_t> swapped(kmdata_wordsize);
        for (size_t i = 0; i < kmdata_wordsize; ++i)
            swapped[i] = __builtin_bswap32(kmdata[i]);
        ok = out.words(SRT_CMD_KMRSP, swapped.data(), kmdata_wordsize);
    }
    if (!ok) {
        // Every block and its header must fit the packet's payload area.
        LOGC(cnlog.Error, "createSrtHandshake: handshake extensions exceed the packet capacity of " << capacity
                                                                                                   << " bytes");
        m_RejectReason = 6;
        return false;
    }
    w_pkt.setDataLength(out.position() * 4);
    LOGC(cnlog.Debug, "createSrtHandshake: filled HSv5 handshake flags: " << CHandshakeRecord::extensionFlagText(w_hs.m_iType)
                                                                          << " length: " << w_pkt.dataLength()
                                                                          << " bytes");
    return true;
}

// Takes in the peer's request and settles the connection's delays and flags. Returns SRT_CMD_HSRSP
// when a response is due, SRT_CMD_REJECT for a refusal with its reason set, and SRT_CMD_NONE for a
// block too short to read. Members changed before a refusal are not rolled back.
int CUDT::processSrtMsg_HSREQ(const uint32_t* srtdata, size_t bytelen, uint32_t ts, int hsv)
{
    // Moves the peer's clock onto ours: a timestamp of 2000000 puts its start two seconds before
    // now. The travel time of the packet is included in the result.
    m_tsRcvPeerStartTime = SteadyClock::now() - fromMicroseconds(ts);
    m_iTsbPdDelay_ms = m_config.iOwnLatencyMs;
    m_iPeerTsbPdDelay_ms = m_config.iPeerLatencyMs;
    // Version and flags are both needed for the checks below; the latency word may be missing.
    if (bytelen < 8) {
        m_RejectReason = 4;
        LOGC(cnlog.Error, "HSREQ/rcv: cmd=1(HSREQ) len=" << bytelen << " invalid");
        return SRT_CMD_NONE;
    }
    m_uPeerSrtVersion = srtdata[0];
    m_uPeerSrtFlags = srtdata[1];
    LOGC(cnlog.Note, "HSREQ/rcv: cmd=1(HSREQ) len=" << bytelen << " vers=0x" << std::hex << m_uPeerSrtVersion
                                                    << " opts=0x" << m_uPeerSrtFlags << std::dec);
    // The handshake version and the declared library version have to agree: 1.3.0 and later must
    // come with HSv5, and earlier versions with HSv4.
    if (hsv == 4 && m_uPeerSrtVersion >= SRT_VERSION_MIN_HSV5) {
        m_RejectReason = 4;
        LOGC(cnlog.Error, "HSREQ/rcv: With HSv4 version >= 1.3.0 is not acceptable.");
        return SRT_CMD_REJECT;
    }
    if (hsv > 4 && m_uPeerSrtVersion < SRT_VERSION_MIN_HSV5) {
        m_RejectReason = 4;
        LOGC(cnlog.Error, "HSREQ/rcv: With HSv5 version must be >= 1.3.0 .");
        return SRT_CMD_REJECT;
    }
    if (m_uPeerSrtVersion < m_config.uMinPeerVersion) {
        m_RejectReason = 8;
        LOGC(cnlog.Error, "HSREQ/rcv: Peer version: " << versionText(m_uPeerSrtVersion)
                                                      << " is too old for requested: "
                                                      << versionText(m_config.uMinPeerVersion) << " - REJECTING");
        return SRT_CMD_REJECT;
    }
    m_bPeerRexmitFlag = (m_uPeerSrtFlags & SRT_OPT_REXMITFLG) != 0;
    const bool peerMessageApi = (m_uPeerSrtFlags & SRT_OPT_STREAM) == 0;
    if (peerMessageApi && !m_config.bMessageMode && m_pRcvBuffer && serveDatagramCallers()) {
        // A test listener serving stream callers and datagram callers on one
        // port, as the server does.
        LOGC(cnlog.Note, "HSREQ/rcv: message API caller: serving it in raw-datagram mode");
        m_config.bMessageMode = true;
        m_config.iUdpPassthrough = 1;
        m_pRcvBuffer->setMessageMode(true);
    }
    // Tested after the possible change of mode above, so a caller served as datagram passes here.
    // In the other cases a stream side and a message side cannot work together.
    if (peerMessageApi != m_config.bMessageMode) {
        m_RejectReason = 12;
        LOGC(cnlog.Error, "HSREQ/rcv: Agent uses " << (m_config.bMessageMode ? "MESSAGE" : "STREAM")
                                                   << " API, but the Peer declares "
                                                   << (peerMessageApi ? "MESSAGE" : "STREAM")
                                                   << " API. Not compatible transmission type, rejecting.");
        return SRT_CMD_REJECT;
    }
    // A block of two words is acceptable as long as no delivery flag is set, because a flag
    // without its latency would leave the delay open. Time-based delivery is then off in both
    // directions.
    if (bytelen < 12) {
        if (m_uPeerSrtFlags & (SRT_OPT_TSBPDSND | SRT_OPT_TSBPDRCV)) {
            m_RejectReason = 4;
            LOGC(cnlog.Error, "HSREQ/rcv: Peer sent only VERSION + FLAGS HSREQ, but TSBPD flags are set. Rejecting.");
            return SRT_CMD_REJECT;
        }
        LOGC(cnlog.Warn, "HSREQ/rcv: Peer sent only VERSION + FLAGS HSREQ, not getting any TSBPD settings.");
        m_bTsbPd = m_bPeerTsbPd = false;
        return SRT_CMD_HSRSP;
    }
    const uint32_t latency = srtdata[2];
    if (m_uPeerSrtFlags & SRT_OPT_TSBPDSND) {
        if (m_config.bTsbpdMode) {
            // The larger wish wins: with 120 ms configured, a proposal of 200 gives 200 and a
            // proposal of 80 leaves 120. The response carries the result back to the peer.
            m_iTsbPdDelay_ms = std::max(m_iTsbPdDelay_ms, int(latency & 0xFFFF));
            m_bTsbPd = true;
        } else {
            LOGC(cnlog.Warn, "HSREQ/rcv: Agent did not set rcv-TSBPD - ignoring proposed latency from peer");
        }
    }
    // The fields below belong to HSv5, where both directions are negotiated in a single exchange.
    if (hsv <= 4)
        return SRT_CMD_HSRSP;
    if (m_uPeerSrtFlags & SRT_OPT_TSBPDRCV) {
        m_bPeerTsbPd = true;
        // The upper half is the peer's own receiving delay, which is the delay for what we send;
        // again the larger value counts.
        m_iPeerTsbPdDelay_ms = std::max(m_iPeerTsbPdDelay_ms.load(), int(latency >> 16));
    }
    m_bPeerTLPktDrop = (m_uPeerSrtFlags & SRT_OPT_TLPKTDROP) != 0;
    m_bPeerNakReport = (m_uPeerSrtFlags & SRT_OPT_NAKREPORT) != 0;
    return SRT_CMD_HSRSP;
}

// Takes in the answer to our request. SRT_CMD_NONE means that there is nothing to send in return,
// and interpretSrtHandshake treats it as success; a peer below the required version gives
// SRT_CMD_REJECT.
int CUDT::processSrtMsg_HSRSP(const uint32_t* srtdata, size_t bytelen, uint32_t ts, int hsv)
{
    if (hsv == 4 && srtdata && bytelen >= 4 && srtdata[0] >= SRT_VERSION_MIN_HSV5) {
        LOGC(cnlog.Error, "HSRSP/rcv: With HSv4 version >= 1.2.0 is not acceptable.");
        return SRT_CMD_NONE;
    }
    if (bytelen < 8) {
        LOGC(cnlog.Error, "HSRSP/rcv: cmd=2(HSRSP) len=" << bytelen << " invalid");
        return SRT_CMD_NONE;
    }
    // A start time already taken from an earlier message is kept, so the time base does not move
    // in the middle of the negotiation.
    if (m_tsRcvPeerStartTime.isZero())
        m_tsRcvPeerStartTime = SteadyClock::now() - fromMicroseconds(ts);
    m_uPeerSrtVersion = srtdata[0];
    m_uPeerSrtFlags = srtdata[1];
    if (m_uPeerSrtVersion < m_config.uMinPeerVersion) {
        m_RejectReason = 8;
        LOGC(cnlog.Error, "HSRSP/rcv: Peer version: " << versionText(m_uPeerSrtVersion)
                                                      << " is too old for requested: "
                                                      << versionText(m_config.uMinPeerVersion) << " - REJECTING");
        return SRT_CMD_REJECT;
    }
    // A response of two words has no latency, which then counts as 0.
    const uint32_t latency = bytelen >= 12 ? srtdata[2] : 0;
    if (hsv == 4) {
        if (m_uPeerSrtFlags & SRT_OPT_TSBPDRCV) {
            m_bPeerTsbPd = true;
            m_iPeerTsbPdDelay_ms = int(latency & 0xFFFF);
        }
    } else {
        if (m_uPeerSrtFlags & SRT_OPT_TSBPDRCV) {
            m_bPeerTsbPd = true;
            // Assigned without taking a maximum, because the responder has already chosen the
            // larger values. The halves are seen from the responder: its receiving delay is our
            // sending direction, and its sending delay is our receiving direction.
            m_iPeerTsbPdDelay_ms = int(latency >> 16);
        }
        if (m_uPeerSrtFlags & SRT_OPT_TSBPDSND) {
            if (m_config.bTsbpdMode) {
                m_bTsbPd = true;
                m_iTsbPdDelay_ms = int(latency & 0xFFFF);
            } else {
                LOGC(cnlog.Warn, "HSRSP/rcv: BUG? Peer (responder) declares sending latency, but Agent turned off TSBPD.");
            }
        }
    }
    // Each peer flag is read only if our own version knows it: above 1.0.4 for packet drop, from
    // 1.1.0 for loss reports and from 1.2.0 for the retransmission flag. Otherwise the member
    // keeps its value.
    if (m_config.uOwnVersion > 0x010004)
        m_bPeerTLPktDrop = (m_uPeerSrtFlags & SRT_OPT_TLPKTDROP) != 0;
    if (m_config.uOwnVersion > 0x0100FF)
        m_bPeerNakReport = (m_uPeerSrtFlags & SRT_OPT_NAKREPORT) != 0;
    if (m_config.uOwnVersion > 0x0101FF)
        m_bPeerRexmitFlag = (m_uPeerSrtFlags & SRT_OPT_REXMITFLG) != 0;
    // An answer has arrived, so no repetition of the request is left to do.
    m_iSrtHsRetriesLeft = 0;
    return SRT_CMD_NONE;
}

// Checks the extension part of a received handshake in two passes: first the HSREQ or HSRSP block,
// then the configuration blocks. False means that the connection is to be refused. Settings are
// stored as the blocks are read, so a refusal can leave some of them changed.
bool CUDT::interpretSrtHandshake(const CHandshakeRecord& hs, const CSrtPacket& hspkt, uint32_t*,
                                 size_t* pw_len)
{
    // No key material is produced here, so a caller that asks for the length gets 0 on each path.
    if (pw_len)
        *pw_len = 0;
    // Once version 5 has been seen on this connection, a record with version 0 is the peer's
    // refusal and not an old peer.
    if (m_ConnRes.m_iVersion > 4 && hs.m_iVersion == 0) {
        m_RejectReason = 2;
        LOGC(cnlog.Error, "HS VERSION = 0, meaning the handshake has been rejected.");
        return false;
    }
    // Version 4 has no blocks in the handshake, so there is nothing to read. It is accepted unless
    // the configuration demands at least 1.3.0, which such a peer cannot offer.
    if (hs.m_iVersion < 5) {
        if (m_config.uMinPeerVersion >= SRT_VERSION_MIN_HSV5) {
            m_RejectReason = 8;
            LOGC(cnlog.Error, "interpretSrtHandshake: minimum peer version 1.3.0 (HSv5 only), rejecting HSv4 client");
            return false;
        }
        return true;
    }
    if (hspkt.dataLength() <= CHandshakeRecord::CONTENT_SIZE) {
        m_RejectReason = 4;
        LOGC(cnlog.Error, "HS VERSION=" << hs.m_iVersion << " but no handshake extension found!");
        return false;
    }
    // The upper half holds the key length announcement and must not be mistaken for extension
    // flags.
    const int extflags = hs.m_iType & 0xFFFF;
    if (extflags == 0) {
        m_RejectReason = 4;
        LOGC(cnlog.Error, "HS VERSION=" << hs.m_iVersion << " but no handshake extension flags are set!");
        return false;
    }
    int type;
    const uint32_t* data;
    size_t words;
    if (extflags & HS_EXT_HSREQ) {
        LOGC(cnlog.Debug, "interpretSrtHandshake: extracting HSREQ/RSP type extension");
        HsBlockWalker walk(hspkt);
        bool found = false;
        while (!found) {
            if (!walk.next(type, data, words)) {
                if (walk.atEnd())
                    break;
                m_RejectReason = 4;
                LOGC(cnlog.Error, "interpretSrtHandshake: no HSREQ/HSRSP block found in the handshake msg!");
                return false;
            }
            if (type != SRT_CMD_HSREQ && type != SRT_CMD_HSRSP) {
                if (walk.atEnd())
                    break;
                continue;
            }
            found = true;
            // The latency word is mandatory here, so the two-word form that processSrtMsg_HSREQ
            // tolerates does not get through in an HSv5 handshake.
            if (words < 3) {
                m_RejectReason = 4;
                LOGC(cnlog.Error, (type == SRT_CMD_HSREQ ? "HS-ext HSREQ found but invalid size: "
                                                         : "HS-ext HSRSP found but invalid size: ")
                                      << words * 4 << " (expected: " << 3 << ")");
                return false;
            }
            if (type == SRT_CMD_HSREQ) {
                const int res = processSrtMsg_HSREQ(data, words * 4, hspkt.timestampField(), 5);
                if (res != SRT_CMD_HSRSP) {
                    LOGC(cnlog.Error, "interpretSrtHandshake: process HSREQ returned unexpected value " << res);
                    return false;
                }
            } else {
                const int res = processSrtMsg_HSRSP(data, words * 4, hspkt.timestampField(), 5);
                if (res != SRT_CMD_NONE) {
                    // A more exact reason set while the block was processed is kept; the general
                    // one only fills a gap.
                    if (m_RejectReason == 0)
                        m_RejectReason = 4;
                    LOGC(cnlog.Error, "interpretSrtHandshake: process HSRSP returned unexpected value " << res);
                    return false;
                }
            }
            m_iSrtHsRetriesLeft = 0;
        }
    }
    LOGC(cnlog.Debug, "interpretSrtHandshake: HSREQ done, checking KMREQ");
    if (extflags & HS_EXT_KMREQ) {
        // The key data itself is not read. The connection either fails because encryption is
        // enforced, or goes on with a warning.
        if (m_config.bRequireEncryption) {
            m_RejectReason = 11;
            LOGC(cnlog.Error, "HS KMREQ: Peer declares encryption, but agent didn't enable it at compile time - "
                              "rejecting per enforced encryption");
            return false;
        }
        LOGC(cnlog.Warn, "HS KMREQ: Peer declares encryption, but agent didn't enable it at compile time - still "
                         "allowing connection.");
    }
    // An unset name means "live". It is written back, so later readers of the configuration see
    // the effective name.
    std::string agentCongctl = m_config.sCongestionType.str();
    if (agentCongctl.empty()) {
        agentCongctl = "live";
        m_config.sCongestionType.set(agentCongctl);
    }
    bool haveCongctl = false;
    bool haveFilter = false;
    if (extflags & HS_EXT_CONFIG) {
        LOGC(cnlog.Debug, "interpretSrtHandshake: extracting various CONFIG extensions");
        // A second walker starts again from the first block, so the order of the blocks does not
        // matter. The HSREQ block met on the way falls to the default branch and is skipped.
        HsBlockWalker walk(hspkt);
        while (walk.next(type, data, words)) {
            const size_t n = words * 4;
            switch (type) {
            case SRT_CMD_SID: {
                // n counts whole words, padding included, so it can be up to three bytes longer
                // than the text itself.
                if (n < 1 || n > size_t(MAX_SID_LENGTH)) {
                    LOGC(cnlog.Error, "interpretSrtHandshake: STREAMID length " << n << " is 0 or > " << MAX_SID_LENGTH
                                                                                << " - PROTOCOL ERROR, REJECTING");
                    return false;
                }
                const std::string sid = blockText(data, words, MAX_SID_LENGTH);
                m_config.sStreamId.set(sid);
                // A stream id that starts with this prefix switches the socket to passthrough as
                // soon as it is read.
                if (sid.compare(0, 6, "udp://") == 0)
                    m_config.iUdpPassthrough = 1;
                LOGC(cnlog.Debug, "CONNECTOR'S REQUESTED SID [" << sid << "] (bytelen=" << n
                                                                << " blocklen=" << words << ")");
                break;
            }
            case SRT_CMD_CONGESTION: {
                // A second block could contradict the one already compared, so a repetition is
                // refused instead of the last one winning.
                if (haveCongctl) {
                    m_RejectReason = 4;
                    LOGC(cnlog.Error, "CONGCTL BLOCK REPEATED!");
                    return false;
                }
                if (n < 1 || n > 16) {
                    LOGC(cnlog.Error, "interpretSrtHandshake: CONGESTION-control type length "
                                          << n << " is 0 or > " << 16 << " - PROTOCOL ERROR, REJECTING");
                    return false;
                }
                const std::string peer = blockText(data, words, 16);
                // There is no negotiation over this name: both sides must have configured the same
                // one.
                if (peer != agentCongctl) {
                    m_RejectReason = 13;
                    LOGC(cnlog.Error, "PEER'S CONGCTL '" << peer << "' does not match AGENT'S CONGCTL '"
                                                         << agentCongctl << "'");
                    return false;
                }
                haveCongctl = true;
                break;
            }
            case SRT_CMD_FILTER: {
                if (haveFilter) {
                    m_RejectReason = 14;
                    LOGC(cnlog.Error, "FILTER BLOCK REPEATED!");
                    return false;
                }
                if (n < 1 || n > 64) {
                    LOGC(cnlog.Error, "interpretSrtHandshake: packet-filter type length "
                                          << n << " is 0 or > " << 64 << " - PROTOCOL ERROR, REJECTING");
                    return false;
                }
                const std::string text = blockText(data, words, 64);
                LOGC(cnlog.Debug, "PEER'S FILTER CONFIG [" << text << "] (bytelen=" << n << " blocklen=" << words
                                                          << ")");
                // The text is checked and merged into our configuration in one step, so the
                // effective filter is already in place when the remaining blocks are read.
                if (!checkApplyFilterConfig(text)) {
                    m_RejectReason = 14;
                    LOGC(cnlog.Error, "PEER'S FILTER CONFIG [" << text << "] has been rejected");
                    return false;
                }
                haveFilter = true;
                break;
            }
            case SRT_CMD_UPSTREAM: {
                if (n < 1 || n > 64) {
                    LOGC(cnlog.Error, "interpretSrtHandshake: UPSTREAM ADDR length "
                                          << n << " is 0 or > " << 64 << " - PROTOCOL ERROR, REJECTING");
                    return false;
                }
                const std::string url = blockText(data, words, 64);
                m_config.sTransportUrl.set(url);
                LOGC(cnlog.Debug, "CONNECTOR'S REQUESTED PROXY ADDR [" << url << "] (bytelen=" << n
                                                                       << " blocklen=" << words << ")");
                break;
            }
            case SRT_CMD_CONGPARAM: {
                // At least 16 words are required before the parameters are copied out of the
                // block.
                if (n < 64) {
                    LOGC(cnlog.Error, "interpretSrtHandshake: CONGPARAM length " << n
                                                                                << " is < 64 - PROTOCOL ERROR, REJECTING");
                    return false;
                }
                for (int i = 0; i < CSocketConfig::CONG_PARAM_COUNT; ++i) {
                    const int32_t v = int32_t(data[i]);
                    // Zero stands for "not requested" and leaves the local value alone. Entry 12
                    // is also copied to the reorder limit, so both places hold the same number.
                    if (v != 0) {
                        m_config.aiCongParam[i] = v;
                        if (i == 12)
                            m_config.iReorderLimit = v;
                    }
                }
                LOGC(cnlog.Debug, "CONNECTOR'S REQUESTED CONGPARAM  (bytelen=" << n << " blocklen=" << words << ")");
                break;
            }
            default:
                // Unknown block types are passed over without an error, so a peer may send blocks
                // that this side does not understand.
                LOGC(cnlog.Debug, "interpretSrtHandshake: ... skipping " << type);
                break;
            }
        }
    }
    // Can be decided only after the walk: a silent peer runs "live", so an agent with another
    // controller has to refuse it. With "live" on our side silence is fine.
    if (agentCongctl != "live" && !haveCongctl) {
        m_RejectReason = 13;
        LOGC(cnlog.Error, "HS EXT: Agent uses '" << agentCongctl
                                                 << "' congctl, but peer DID NOT DECLARE congctl (assuming 'live').");
        return false;
    }
    return true;
}

// Finds the first block of a type and returns its word count, or -1 if there is none; an empty
// block gives 0. A search for HSREQ also accepts HSRSP, as both share one layout. The returned
// pointer refers to the packet's own memory.
int32_t CUDT::walkHsBlocks(const CSrtPacket& pkt, int wantedType, const uint32_t** w_block) const
{
    HsBlockWalker walk(pkt);
    int type;
    const uint32_t* data;
    size_t words;
    while (walk.next(type, data, words)) {
        if (type == wantedType || (wantedType == SRT_CMD_HSREQ && type == SRT_CMD_HSRSP)) {
            *w_block = data;
            return int32_t(words);
        }
    }
    return -1;
}

namespace {
// Repeats the early refusals of interpretSrtHandshake without logging or changing anything, so a
// packet can be examined before it is processed. If those conditions change there, they must
// change here too.
bool scannable(const CHandshakeRecord& hs, const CSrtPacket& pkt, const CHandshakeRecord& received,
               uint32_t minPeerVersion)
{
    if (pkt.dataLength() <= CHandshakeRecord::CONTENT_SIZE)
        return false;
    const int flags = hs.m_iType & 0xFFFF;
    // The configuration flag is required for both callers, including the one that looks at the
    // HSREQ block.
    if (flags == 0 || !(flags & HS_EXT_CONFIG))
        return false;
    if (received.m_iVersion > 4 && hs.m_iVersion == 0)
        return false;
    // Above 0x0102FF means 1.3.0 or later, the same limit as SRT_VERSION_MIN_HSV5.
    if (hs.m_iVersion < 5 && minPeerVersion > 0x0102FF)
        return false;
    return true;
}
} // namespace

// Tells whether the peer sent a filter block of an acceptable size, 1 to 16 words. The text is not
// parsed, so a true result does not mean that the filter will be accepted.
bool CUDT::isHaveFEC(const CHandshakeRecord& hs, const CSrtPacket& pkt) const
{
    if (!scannable(hs, pkt, m_ConnRes, m_config.uMinPeerVersion))
        return false;
    const uint32_t* block = nullptr;
    const int32_t words = walkHsBlocks(pkt, SRT_CMD_FILTER, &block);
    const bool found = words >= 1 && words * 4 <= 64;
    if (found)
        LOGC(cnlog.Debug, "found FEC filter,change m_iMaxSRTPayloadSize.");
    return found;
}

bool CUDT::isHaveFECv2(const CHandshakeRecord& hs, const CSrtPacket& pkt) const
{
    if (!scannable(hs, pkt, m_ConnRes, m_config.uMinPeerVersion))
        return false;
    const uint32_t* block = nullptr;
    const int32_t words = walkHsBlocks(pkt, SRT_CMD_HSREQ, &block);
    // The second word of the block holds the flags. The count is tested first, which also covers
    // the -1 of a missing block, where the pointer is still null.
    const bool ret = words >= 3 && (block[1] & SRT_OPT_FECV2);
    LOGC(cnlog.Debug, "found FEC v2 ret " << ret);
    return ret;
}

// Brings the peer's filter text and our own together and stores the outcome in the configuration.
// Returns false, with the stored text unchanged, when the peer's text cannot be parsed or its type
// or parameters do not suit ours.
bool CUDT::checkApplyFilterConfig(const std::string& text)
{
    using srt::PacketFilter;
    srt::FilterConfig peer;
    if (!PacketFilter::parseConfig(text, peer) || !PacketFilter::checkConfigType(peer))
        return false;
    const std::string own = m_config.sFilterConfig.str();
    // Without a filter of our own the peer's text is adopted as it stands.
    if (own.empty()) {
        LOGC(cnlog.Debug, "checkApplyFilterConfig: Good deal config: " << text);
        m_config.sFilterConfig.set(text); // a text over 64 bytes is not stored
    } else {
        srt::FilterConfig mine;
        if (!PacketFilter::parseConfig(own, mine) || mine.type_name != peer.type_name)
            return false;
        // Rendezvous peers must agree, compared as configurations: the
        // responder answers with its text completed and in key order.
        if (m_config.bRendezvousMode && !srt::SameFilterConfig(mine, peer))
            return false;
        // The initiator reads the responder's answer, so the peer's values replace ours: cols:10
        // against cols:20,rows:5 ends as cols:20,rows:5. Any other side has to check that the two
        // configurations are compatible.
        if (m_SrtHsSide == HSD_INITIATOR) {
            for (const auto& [key, value] : peer.params)
                mine.params[key] = value;
        } else if (!srt::CheckFilterCompat(mine, peer)) {
            return false;
        }
        LOGC(cnlog.Debug, "checkApplyFilterConfig: param: LOCAL: " << srt::filterParamsText(mine)
                                                                  << " FORGN: " << srt::filterParamsText(peer));
        // The text starts with the type and lists the parameters in the order of the map's keys,
        // so equal settings give equal text whatever order they were typed in.
        std::string merged = mine.type_name;
        for (const auto& [key, value] : mine.params)
            merged += "," + key + ":" + value;
        m_config.sFilterConfig.set(merged); // a text over 64 bytes is not stored
        LOGC(cnlog.Debug, "checkApplyFilterConfig: Effective config: " << own);
    }
    // The filter's extra header has to fit into the packet as well, so the payload limit is
    // adjusted before any data is sent.
    clipPayloadForFilter(m_config, peer.extra_header_size);
    return true;
}

// Reads the key length that the peer announced in the upper half of the type field and settles it
// against our own. Nothing is returned: a conflict is logged and resolved, and the connection goes
// on.
void CUDT::checkUpdateCryptoKeyLen(const char* who, int32_t typefield)
{
    // The shift is done on the unsigned value, so a set top bit does not fill the result with
    // ones.
    const int32_t flags = int32_t(uint32_t(typefield) >> 16);
    if (flags == 0) {
        LOGC(cnlog.Debug, who << ": No encryption flags found in type field: " << typefield);
        return;
    }
    if (flags < 2 || flags > 4) {
        LOGC(cnlog.Debug, who << ": IPE: enc_flags outside allowed 2, 3, 4: " << flags);
        return;
    }
    // Turns the announced 2, 3 or 4 into 16, 24 or 32 bytes, the reverse of the shift in
    // createSrtHandshake.
    const int peerLen = (flags * 8) & 0x38;
    const int ownLen = m_config.iKeyLength;
    if (ownLen == 0) {
        m_config.iKeyLength = peerLen;
        LOGC(cnlog.Debug, who << ": PBKEYLEN adopted from advertised value: " << peerLen);
    } else if (ownLen != peerLen) {
        // In a conflict the sender's length wins: a receiver takes over the peer's value, and a
        // sender keeps its own.
        if (!m_config.bSenderSide) {
            m_config.iKeyLength = peerLen;
            LOGC(cnlog.Warn, who << ": PBKEYLEN conflict - OVERRIDDEN " << ownLen << " by " << peerLen
                                 << " from PEER (as AGENT is not SRTO_SENDER)");
        } else {
            LOGC(cnlog.Warn, who << ": PBKEYLEN conflict - keep " << ownLen << "; peer-advertised PBKEYLEN "
                                 << peerLen << " rejected because Agent is SRTO_SENDER");
        }
    }
}

// Copies the agreed values of the peer's final handshake into this socket. Both checks come first,
// so a refused response leaves the sizes and sequence numbers untouched.
bool CUDT::applyResponseSettings(bool fec)
{
    if (!m_ConnRes.valid()) {
        LOGC(cnlog.Error, "applyResponseSettings: ROGUE HANDSHAKE - rejecting");
        m_RejectReason = 4;
        return false;
    }
    if (m_ConnRes.m_iMSS < MIN_MSS) {
        // A payload size below the headers would size buffers negatively.
        LOGC(cnlog.Error, "applyResponseSettings: MSS " << m_ConnRes.m_iMSS << " below " << MIN_MSS
                                                        << " - ROGUE HANDSHAKE - rejecting");
        m_RejectReason = 4;
        return false;
    }
    m_config.iSegmentSize = m_ConnRes.m_iMSS;
    m_iFlowWindowSize = m_ConnRes.m_iFlightFlagSize;
    // The overhead per packet depends on the kind of FEC: an MSS of 1500 leaves 1456 bytes without
    // it, 1452 with a filter and 1440 with the Cauchy code.
    m_iMaxSRTPayloadSize = m_config.iSegmentSize - (m_bUseCauchyFEC ? 60 : fec ? 48 : 44);
    m_iPeerISN = m_ConnRes.m_iISN;
    m_iRcvLastAck = m_iRcvLastSkipAck = m_iRcvLastAckAck = m_iPeerISN;
    // Nothing has been received yet, so the last received number is the one before the peer's
    // first: for 1000 it is 999, and packet 1000 then arrives in order without a gap.
    m_iRcvCurrSeqNo = SeqNumber::prev(m_iPeerISN);
    m_iRcvCurrPhySeqNo = SeqNumber::prev(m_iPeerISN);
    m_PeerID = m_ConnRes.m_iID;
    memcpy(m_piSelfIP, m_ConnRes.m_piPeerIP, sizeof m_piSelfIP);
    LOGC(cnlog.Debug, "applyResponseSettings: HANSHAKE CONCLUDED. SETTING: payload-size="
                          << m_iMaxSRTPayloadSize << " mss=" << m_ConnRes.m_iMSS << " flw="
                          << m_ConnRes.m_iFlightFlagSize << " isn=" << m_ConnRes.m_iISN << " peerID="
                          << m_ConnRes.m_iID);
    return true;
}

// Starts timed delivery in the receive buffer. The start time and the delay come from processing
// the HSREQ or HSRSP block, so this must run after that, and m_pRcvBuffer must exist by then.
void CUDT::updateSrtRcvSettings()
{
    if (m_bTsbPd) {
        ScopedLock lk(m_RecvLock);
        m_pRcvBuffer->initTsbPd(m_tsRcvPeerStartTime, false, fromMilliseconds(m_iTsbPdDelay_ms));
        LOGC(cnlog.Debug, "AFTER HS: Set Rcv TsbPd mode: delay=" << m_iTsbPdDelay_ms << "ms");
    } else {
        LOGC(cnlog.Debug, "AFTER HS: Rcv TsbPd mode not set");
    }
}

void CUDT::updateAfterSrtHandshake(int hsv)
{
    LOGC(cnlog.Debug, "updateAfterSrtHandshake: HS version " << hsv);
    // With HSv4 the initiator is the sending side and needs no receiver timing. With HSv5 data can
    // flow both ways, so both sides set it up.
    if (hsv > 4 || m_SrtHsSide != HSD_INITIATOR)
        updateSrtRcvSettings();
}

// A repeated call keeps the existing object and the side from the first call, so a handshake
// packet that arrives twice does not reset the key state.
bool CUDT::createCrypter(int side, bool bidirectional)
{
    if (m_pCryptoControl)
        return true;
    // createSrtHandshake and checkApplyFilterConfig decide by this side, so it has to be set
    // before they run.
    m_SrtHsSide = side;
    m_pCryptoControl = std::make_unique<CCryptoControl>(&m_config, m_SocketID);
    return m_pCryptoControl->init(side, bidirectional);
}

// Prepares the key material words for the response. Returns 0 with a size of 0 when the peer sent
// no key request, 0 with one status word when the secret is missing or wrong, and -1 with a reject
// reason otherwise. The buffer needs room for at least one word.
int CUDT::craftKmResponse(uint32_t* aw_kmdata, size_t& w_kmdatasize)
{
    if (!(m_ConnRes.m_iType & HS_EXT_KMREQ)) {
        LOGC(cnlog.Debug, "craftKmResponse: no KMX flag - not extracting KM data for KMRSP");
        w_kmdatasize = 0;
        return 0;
    }
    if (!m_pCryptoControl) {
        m_RejectReason = 6;
        return -1;
    }
    const int st = m_pCryptoControl->m_RcvKmState;
    // These two states are reported to the peer as a single status word, so it learns why no key
    // was accepted.
    if (st == SRT_KM_S_NOSECRET || st == SRT_KM_S_BADSECRET) {
        aw_kmdata[0] = uint32_t(st);
        w_kmdatasize = 1;
        return 0;
    }
    m_RejectReason = 6;
    LOGC(cnlog.Debug, "craftKmResponse: IPE: PERIODIC HS: NO KMREQ RECORDED KMSTATE: RCV=" << st);
    return -1;
}
