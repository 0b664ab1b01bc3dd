/*
 * Turns option numbers and raw value bytes into checked fields of a CSocketConfig.
 * CSocketConfig::set() looks the option up in a static table and runs its setter on a scratch
 * copy. It then copies the differing fields back, so a setter that throws through refuse() leaves
 * the record untouched. Several setters read fields written by earlier calls (segment size, flow
 * window, filter text, key refresh), so the order in which options are set can change the result.
 * The remaining functions classify option numbers and adjust a record for accepted sockets and
 * packet filters.
 */
#include "socketconfig.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <sstream>

#include "logging.h"
#include "packetfilter_api.h"
#include "udt_error.h"

using namespace srt_logging;

namespace {

// Every refusal in the setters ends here as an exception, which unwinds set() before it reaches
// assignChanged(). That is why setters may modify their record before they have finished checking.
[[noreturn]] void refuse(int syserr = 0)
{
    throw CUDTException(MJ_NOTSUP, MN_INVAL, syserr);
}

// Accepts a one-byte or a four-byte flag. Any other length yields false instead of a refusal,
// unlike the number readers below.
bool readFlag(const void* v, int len)
{
    if (len == 1)
        return *static_cast<const char*>(v) != 0;
    if (len == 4) {
        // Copied with memcpy because the caller's pointer need not be aligned for an int.
        int i;
        memcpy(&i, v, 4);
        return i != 0;
    }
    return false;
}

// A positive length must be exactly 4. A zero or negative length passes the check and 4 bytes are
// still read, so the caller's buffer must hold 4 bytes in that case too.
int readInt(const void* v, int len)
{
    if (len != 4 && len > 0)
        refuse();
    int i;
    memcpy(&i, v, 4);
    return i;
}

// The 64-bit counterpart of readInt: a positive length must be 8, and 8 bytes are read for a
// length of zero or below as well.
int64_t readInt64(const void* v, int len)
{
    if (len != 8 && len > 0)
        refuse();
    int64_t i;
    memcpy(&i, v, 8);
    return i;
}

// Setters generated for the plain kinds: a flag, or a number with a lower bound.
template <bool CSocketConfig::*Field>
void setFlag(CSocketConfig& c, const void* v, int l)
{
    c.*Field = readFlag(v, l);
}

// Field is an auto parameter so that one template serves members of different types. With the
// default Min of INT_MIN the comparison can't fail, so any int is accepted.
template <auto Field, int Min = INT_MIN>
void setIntAtLeast(CSocketConfig& c, const void* v, int l)
{
    const int val = readInt(v, l);
    if (val < Min)
        refuse();
    c.*Field = val;
}

template <auto Field, int64_t Min>
void setInt64AtLeast(CSocketConfig& c, const void* v, int l)
{
    const int64_t val = readInt64(v, l);
    if (val < Min)
        refuse();
    c.*Field = val;
}

// Gives the digits without a prefix; the log texts that use it write the 0x themselves.
std::string hex(uint64_t v)
{
    std::ostringstream out;
    out << std::hex << v;
    return out.str();
}

// Overwrites the whole group of fields below, including values set individually before. An
// application that wants a preset with exceptions must therefore choose the transmission type
// first. Any type other than SRTT_LIVE gets the file values; the table entry that calls this has
// already limited the type to the two known ones.
void setPreset(CSocketConfig& c, int type)
{
    const bool live = type == SRTT_LIVE;
    c.bTsbpdMode = live;
    c.iOwnLatencyMs = live ? 120 : 0;
    c.iPeerLatencyMs = 0;
    c.bLateDrop = live;
    c.iExtraDropDelayMs = live ? 0 : -1;
    c.bMessageMode = live;
    c.bPeriodicNak = true;
    c.iRexmitMode = 1;
    c.zPayloadCap = live ? SRT_LIVE_DEF_PLSIZE : 0;
    c.lingerOpt.l_onoff = 0;
    c.lingerOpt.l_linger = live ? 0 : 180;
    c.sCongestionType.set(live ? "live" : "file");
}

// Needs an explicit length: a negative one is refused here, whereas textValue() takes it to mean
// zero-terminated text. The text is checked twice, first for syntax and a known filter type, then
// by that type's own factory.
void setPacketFilter(CSocketConfig& c, const void* v, int len)
{
    if (len < 0)
        refuse();
    const std::string text(static_cast<const char*>(v), size_t(len));
    srt::FilterConfig fc;
    srt::PacketFilter::Factory* factory = nullptr;
    if (!srt::PacketFilter::parseConfigWithFactory(text, fc, &factory)) {
        LOGC(aclog.Error, "SRTO_PACKETFILTER: Incorrect syntax. Use: FILTERTYPE[,KEY:VALUE...]. "
                          "FILTERTYPE (" << fc.type_name << ") must be installed (or builtin)");
        refuse();
    }
    std::string error;
    if (!factory->checkConfig(fc, error)) {
        LOGC(aclog.Error, "SRTO_PACKETFILTER: Incorrect config: " << error);
        refuse();
    }
    // The filter's extra header shares the packet with the payload, so a larger payload cap is
    // lowered now. setPayloadSize() enforces the same limit when the options arrive in the other
    // order, but by refusing the value.
    clipPayloadForFilter(c, fc.extra_header_size);
    c.sFilterConfig.set(text); // a text over 64 bytes is not stored
}

void setPayloadSize(CSocketConfig& c, const void* v, int len)
{
    const int val = readInt(v, len);
    if (val < 0)
        refuse();
    if (val > SRT_LIVE_MAX_PLSIZE) {
        LOGC(aclog.Error, "SRTO_PAYLOADSIZE: value exceeds SRT_LIVE_MAX_PLSIZE, maximum payload per MTU.");
        refuse();
    }
    // The record keeps only the filter's text, so it is parsed again to learn how many header
    // bytes the filter adds.
    if (!c.sFilterConfig.empty()) {
        srt::FilterConfig fc;
        if (!srt::PacketFilter::parseConfig(c.sFilterConfig.str(), fc)) {
            LOGC(aclog.Error, "SRTO_PAYLOADSIZE: IPE: failing filter configuration installed");
            refuse();
        }
        // val is known to be non-negative here, so the unsigned comparison can't misread it. With
        // an extra header of 4 bytes, the largest accepted value is SRT_LIVE_MAX_PLSIZE - 4.
        if (uint64_t(val) > uint64_t(SRT_LIVE_MAX_PLSIZE) - fc.extra_header_size) {
            LOGC(aclog.Error, "SRTO_PAYLOADSIZE: value exceeds SRT_LIVE_MAX_PLSIZE decreased by "
                                  << fc.extra_header_size << " required for packet filter header");
            refuse();
        }
    }
    c.zPayloadCap = uint64_t(val);
}

// Keeps the announce distance at no more than (refresh - 1) / 2 by adjusting uKeyAnnouncePkts
// rather than refusing the new refresh rate.
void setKmRefresh(CSocketConfig& c, const void* v, int len)
{
    const int val = readInt(v, len);
    if (val < 0) {
        LOGC(aclog.Error, "SRTO_KMREFRESHRATE=" << val << " can't be negative");
        refuse();
    }
    c.uKeyRefreshPkts = uint32_t(val);
    bool notice = false;
    // An announce distance of 0 counts as not chosen yet and is derived from the rate: a refresh
    // of 1000 gives (1000 - 1) / 2 = 499. With both at 0 there is nothing to derive.
    if (c.uKeyAnnouncePkts == 0) {
        if (val == 0)
            return;
        c.uKeyAnnouncePkts = (uint32_t(val) - 1) / 2;
        notice = true;
    } else {
        // A refresh of 0 is treated as 0x1000000, the value the log below prints, and (0x1000000 -
        // 1) / 2 is 0x7FFFFF. An announce distance within the limit is kept; one of 499 with a new
        // refresh of 500 drops to 249.
        const uint32_t limit = val == 0 ? 0x7FFFFF : (uint32_t(val) - 1) / 2;
        if (c.uKeyAnnouncePkts > limit) {
            c.uKeyAnnouncePkts = limit;
            notice = true;
        }
    }
    if (notice)
        LOGC(aclog.Warn, "SRTO_KMREFRESHRATE=0x" << hex(val == 0 ? 0x1000000 : uint32_t(val))
                             << ": setting SRTO_KMPREANNOUNCE=0x" << hex(c.uKeyAnnouncePkts));
}

// Checks against the refresh rate already in the record, so that rate should be set first. A value
// over the limit is refused here, while setKmRefresh() lowers it.
void setKmPreannounce(CSocketConfig& c, const void* v, int len)
{
    const int val = readInt(v, len);
    if (val < 0) {
        LOGC(aclog.Error, "SRTO_KMPREANNOUNCE=" << val << " can't be negative");
        refuse();
    }
    const uint32_t refresh = c.uKeyRefreshPkts;
    const uint32_t limit = refresh == 0 ? 0x7FFFFF : (refresh - 1) / 2;
    // With a refresh rate set, 0 is tested as if it were 0x1000 (4096), though 0 is what gets
    // stored. It therefore passes only from a refresh of 8193 up, where (8193 - 1) / 2 = 4096; at
    // 8192 the limit is 4095 and 0 is refused.
    const uint32_t tested = (val == 0 && refresh != 0) ? 0x1000 : uint32_t(val);
    if (tested > limit) {
        LOGC(aclog.Debug, "SRTO_KMPREANNOUNCE=0x" << hex(tested) << " exceeds KmRefresh/2, 0x" << hex(limit)
                              << " - OPTION REJECTED.");
        refuse();
    }
    c.uKeyAnnouncePkts = uint32_t(val);
}

// A negative length means the text is zero-terminated; otherwise exactly len bytes are taken and
// no terminator is needed.
std::string textValue(const void* v, int len)
{
    if (len < 0)
        return std::string(static_cast<const char*>(v));
    return std::string(static_cast<const char*>(v), size_t(len));
}

using Setter = void (*)(CSocketConfig&, const void*, int);

// The table is built once, on the first call, and is read-only afterwards. Its lambdas capture
// nothing, which is what lets them convert to the plain Setter function pointer.
const std::map<int, Setter>& setters()
{
    static const std::map<int, Setter> table = {
        {SRTO_MAXSEGMENT, [](CSocketConfig& c, const void* v, int l) {
             const int val = readInt(v, l);
             if (val < 76)
                 refuse();
             // A segment larger than either UDP buffer is cut down without an error. The two UDP
             // buffer setters raise their value to the segment size in turn, so the segment never
             // ends up larger than a buffer set through here.
             c.iSegmentSize = std::min({val, c.iSockSndBytes, c.iSockRcvBytes});
         }},
        {SRTO_SENDSYNC, setFlag<&CSocketConfig::bBlockingSend>},
        {SRTO_RECVSYNC, setFlag<&CSocketConfig::bBlockingRecv>},
        {SRTO_FC, [](CSocketConfig& c, const void* v, int l) {
             const int val = readInt(v, l);
             if (val < 32) {
                 // errno is saved before logging, since the log call may change it.
                 const int err = errno;
                 LOGC(kmlog.Error, "SRTO_FC: minimum allowed value is 32 (provided: " << val << ")");
                 refuse(err);
             }
             c.iFlowWindow = val;
         }},
        {SRTO_SNDBUF, [](CSocketConfig& c, const void* v, int l) {
             const int val = readInt(v, l);
             if (val <= 0)
                 refuse();
             // Bytes become whole packets, rounded down, using the segment size of this moment:
             // with 1500 a packet counts 1472 bytes, so 1472000 bytes make 1000 packets. A later
             // change of the segment size does not recompute the count.
             c.iSndBufPkts = val / (c.iSegmentSize - 28);
         }},
        {SRTO_RCVBUF, [](CSocketConfig& c, const void* v, int l) {
             const int val = readInt(v, l);
             if (val <= 0)
                 refuse();
             const int unit = c.iSegmentSize - 28;
             // At least 32 packets, then at most the flow window. With a segment size of 1500,
             // 40000 bytes is below 32 * 1472 = 47104 and gives 32, while 147200 gives 100. Since
             // a window below 32 is refused, the cap doesn't undercut that minimum, but a window
             // reduced later does not shrink this count.
             int pkts = val > 32 * unit ? val / unit : 32;
             c.iRcvBufPkts = std::min(pkts, c.iFlowWindow);
         }},
        {SRTO_LINGERTIME, [](CSocketConfig& c, const void* v, int l) {
             if (l != 8 && l > 0)
                 refuse();
             // The value is laid out as two 4-byte integers, the on/off switch followed by the
             // time.
             memcpy(&c.lingerOpt.l_onoff, v, 4);
             memcpy(&c.lingerOpt.l_linger, static_cast<const char*>(v) + 4, 4);
         }},
        {SRTO_UDPSNDBUF, [](CSocketConfig& c, const void* v, int l) {
             c.iSockSndBytes = std::max(readInt(v, l), c.iSegmentSize);
         }},
        {SRTO_UDPRCVBUF, [](CSocketConfig& c, const void* v, int l) {
             c.iSockRcvBytes = std::max(readInt(v, l), c.iSegmentSize);
         }},
        {SRTO_RENDEZVOUSMODE, setFlag<&CSocketConfig::bRendezvousMode>},
        {SRTO_SENDTIMEOUT, setIntAtLeast<&CSocketConfig::iSendWaitMs, -1>},
        {SRTO_RECVTIMEOUT, setIntAtLeast<&CSocketConfig::iRecvWaitMs, -1>},
        {SRTO_REUSEADDRESS, setFlag<&CSocketConfig::bAddrReuse>},
        {SRTO_MAXBANDWIDTH, setInt64AtLeast<&CSocketConfig::llMaxBW, -1>},
        {SRTO_SENDER, setFlag<&CSocketConfig::bSenderSide>},
        {SRTO_TIMEDDELIVERY, setFlag<&CSocketConfig::bTsbpdMode>},
        {SRTO_DELAY, [](CSocketConfig& c, const void* v, int l) {
             const int val = readInt(v, l);
             if (val < 0)
                 refuse();
             // Sets both directions at once; SRTO_RECVDELAY and SRTO_PEERDELAY each change just
             // one of them, so whichever option comes last wins.
             c.iOwnLatencyMs = c.iPeerLatencyMs = val;
         }},
        {SRTO_INPUTRATE, setInt64AtLeast<&CSocketConfig::llInputRate, 0>},
        {SRTO_OVERHEADPCT, [](CSocketConfig& c, const void* v, int l) {
             const int val = readInt(v, l);
             if (val < 5 || val > 100)
                 refuse();
             c.iOverheadPct = val;
         }},
        {SRTO_PASSPHRASE, [](CSocketConfig&, const void*, int l) {
             // An empty passphrase is accepted and changes nothing, so callers that pass none
             // still work in this build.
             if (l == 0)
                 return;
             LOGC(aclog.Error, "SRTO_PASSPHRASE: encryption not enabled at compile time");
             refuse();
         }},
        {SRTO_PBKEYLEN, [](CSocketConfig&, const void*, int) {
             LOGC(aclog.Error, "SRTO_PBKEYLEN: encryption not enabled at compile time");
             refuse();
         }},
        {SRTO_IPHOPLIMIT, [](CSocketConfig& c, const void* v, int l) {
             const int val = readInt(v, l);
             // -1 is let through as a special value; 0 is refused along with everything else
             // outside 1 to 255.
             if (val != -1 && (val < 1 || val > 255))
                 refuse();
             c.iTtl = val;
         }},
        {SRTO_IPTYPEOFSERVICE, setIntAtLeast<&CSocketConfig::iTos>},
        {SRTO_TLPKTDROP, setFlag<&CSocketConfig::bLateDrop>},
        {SRTO_SENDDROPDELAY, setIntAtLeast<&CSocketConfig::iExtraDropDelayMs, -1>},
        {SRTO_PERIODICNAK, setFlag<&CSocketConfig::bPeriodicNak>},
        {SRTO_OWNVERSION, [](CSocketConfig& c, const void* v, int l) { c.uOwnVersion = uint32_t(readInt(v, l)); }},
        {SRTO_CONNECTTIMEOUT, [](CSocketConfig& c, const void* v, int l) {
             const int val = readInt(v, l);
             if (val < 0)
                 refuse();
             c.tdConnectWait = srt::sync::fromMilliseconds(val);
         }},
        {SRTO_DRIFTTRACKING, setFlag<&CSocketConfig::bDriftTracking>},
        {SRTO_MININPUTRATE, setInt64AtLeast<&CSocketConfig::llMinInputRate, 0>},
        {SRTO_REORDERTOLERANCE, setIntAtLeast<&CSocketConfig::iReorderLimit>},
        {SRTO_RECVDELAY, setIntAtLeast<&CSocketConfig::iOwnLatencyMs, 0>},
        {SRTO_PEERDELAY, setIntAtLeast<&CSocketConfig::iPeerLatencyMs, 0>},
        {SRTO_MINPEERVERSION, [](CSocketConfig& c, const void* v, int l) { c.uMinPeerVersion = uint32_t(readInt(v, l)); }},
        {SRTO_STREAMNAME, [](CSocketConfig& c, const void* v, int l) {
             // A negative length becomes a huge unsigned one here (-1 gives 4294967295), so it
             // does not mean zero-terminated text as it does in textValue(). A false result from
             // the field's set() is turned into a refusal.
             if (!c.sStreamId.set(static_cast<const char*>(v), size_t(uint32_t(l))))
                 refuse();
         }},
        {SRTO_CONGESTIONTYPE, [](CSocketConfig& c, const void* v, int l) {
             std::string name = textValue(v, l);
             // "vod" is an alias: the record stores "file", so later comparisons have two names to
             // deal with. The match is exact and case-sensitive.
             if (name == "vod")
                 name = "file";
             if (name != "live" && name != "file")
                 refuse();
             c.sCongestionType.set(name);
         }},
        {SRTO_MESSAGEMODE, setFlag<&CSocketConfig::bMessageMode>},
        {SRTO_PAYLOADSIZE, setPayloadSize},
        {SRTO_TRANSMISSIONTYPE, [](CSocketConfig& c, const void* v, int l) {
             const int val = readInt(v, l);
             if (val != SRTT_LIVE && val != SRTT_FILE)
                 refuse();
             setPreset(c, val);
         }},
        {SRTO_KMREFRESHRATE, setKmRefresh},
        {SRTO_KMPREANNOUNCE, setKmPreannounce},
        {SRTO_REQUIREENCRYPTION, setFlag<&CSocketConfig::bRequireEncryption>},
        {SRTO_IPV6ONLYMODE, setIntAtLeast<&CSocketConfig::iV6OnlyMode>},
        {SRTO_IDLETIMEOUT, setIntAtLeast<&CSocketConfig::iIdleLimitMs, 0>},
        {SRTO_BINDTODEVICE, [](CSocketConfig& c, const void* v, int l) {
             const std::string name = textValue(v, l);
             // 15 characters plus the terminating zero fill the 16 bytes named in the message.
             if (name.size() > 15) {
                 LOGC(kmlog.Error, "SRTO_BINDTODEVICE: device name too long (max: IFNAMSIZ=" << 16 << ")");
                 refuse();
             }
             c.sDeviceName = name;
         }},
        {SRTO_PACKETFILTER, setPacketFilter},
        {SRTO_RETRANSMITMODE, [](CSocketConfig& c, const void* v, int l) {
             const int val = readInt(v, l);
             if (val != 0 && val != 1)
                 refuse();
             c.iRexmitMode = val;
         }},
        {SRTO_UPSTREAM, [](CSocketConfig& c, const void* v, int l) {
             if (!c.sTransportUrl.set(static_cast<const char*>(v), size_t(uint32_t(l))))
                 refuse();
         }},
        {SRTO_RAWDATAGRAM, setIntAtLeast<&CSocketConfig::iUdpPassthrough>},
        {SRTO_FECv2, setIntAtLeast<&CSocketConfig::iFECv2>},
    };
    return table;
}

} // namespace

CSocketConfig::CSocketConfig() : uOwnVersion(uint32_t(srtLayerVersion()))
{
    sCongestionType.set("live");
}

// Returns 0 on success and -1 for an unknown option number; a bad value for a known option throws
// instead, so callers have to handle both forms of failure.
int CSocketConfig::set(int optName, const void* optval, int optlen)
{
    const auto& table = setters();
    auto it = table.find(optName);
    // Tested before the null check, so an unknown option gives -1 even without a value.
    if (it == table.end())
        return -1;
    // An empty passphrase is the one option that needs no value.
    if (!optval && !(optName == SRTO_PASSPHRASE && optlen == 0) &&
        !((optName == SRTO_STREAMNAME || optName == SRTO_UPSTREAM) && optlen == 0))
        refuse();
    // Work on a copy so that a refusal leaves the record unchanged.
    CSocketConfig scratch = *this;
    it->second(scratch, optval, optlen);
    // Reached only when the setter returned normally, which makes each call all or nothing, also
    // for setters that change several fields.
    assignChanged(scratch);
    return 0;
}

namespace {

// Skips the write when the values are equal, so unaffected fields of the live record are not
// touched. It is written with == alone, so a field type needs no != operator.
template <typename T>
void assignIfChanged(T& dst, const T& src)
{
    if (!(dst == src))
        dst = src;
}

} // namespace

// Each field that a setter may change has to be listed here. One that is added to the record but
// not to this list would be changed in the scratch copy and then lost, while set() still returns
// 0.
void CSocketConfig::assignChanged(const CSocketConfig& o)
{
    assignIfChanged(iTtl, o.iTtl);
    assignIfChanged(iTos, o.iTos);
    assignIfChanged(iV6OnlyMode, o.iV6OnlyMode);
    assignIfChanged(bAddrReuse, o.bAddrReuse);
    assignIfChanged(sDeviceName, o.sDeviceName);
    assignIfChanged(iSockSndBytes, o.iSockSndBytes);
    assignIfChanged(iSockRcvBytes, o.iSockRcvBytes);
    assignIfChanged(iSegmentSize, o.iSegmentSize);
    assignIfChanged(zPayloadCap, o.zPayloadCap);
    assignIfChanged(bBlockingSend, o.bBlockingSend);
    assignIfChanged(bBlockingRecv, o.bBlockingRecv);
    assignIfChanged(iFlowWindow, o.iFlowWindow);
    assignIfChanged(iSndBufPkts, o.iSndBufPkts);
    assignIfChanged(iRcvBufPkts, o.iRcvBufPkts);
    // Compared member by member because the system's linger structure has no == operator.
    assignIfChanged(lingerOpt.l_onoff, o.lingerOpt.l_onoff);
    assignIfChanged(lingerOpt.l_linger, o.lingerOpt.l_linger);
    assignIfChanged(bRendezvousMode, o.bRendezvousMode);
    assignIfChanged(tdConnectWait, o.tdConnectWait);
    assignIfChanged(bDriftTracking, o.bDriftTracking);
    assignIfChanged(iSendWaitMs, o.iSendWaitMs);
    assignIfChanged(iRecvWaitMs, o.iRecvWaitMs);
    assignIfChanged(llMaxBW, o.llMaxBW);
    assignIfChanged(bSenderSide, o.bSenderSide);
    assignIfChanged(bMessageMode, o.bMessageMode);
    assignIfChanged(bTsbpdMode, o.bTsbpdMode);
    assignIfChanged(iOwnLatencyMs, o.iOwnLatencyMs);
    assignIfChanged(iPeerLatencyMs, o.iPeerLatencyMs);
    assignIfChanged(bLateDrop, o.bLateDrop);
    assignIfChanged(iExtraDropDelayMs, o.iExtraDropDelayMs);
    assignIfChanged(bRequireEncryption, o.bRequireEncryption);
    assignIfChanged(iGroupMode, o.iGroupMode);
    assignIfChanged(iIdleLimitMs, o.iIdleLimitMs);
    assignIfChanged(iRexmitMode, o.iRexmitMode);
    assignIfChanged(llInputRate, o.llInputRate);
    assignIfChanged(llMinInputRate, o.llMinInputRate);
    assignIfChanged(iOverheadPct, o.iOverheadPct);
    assignIfChanged(bPeriodicNak, o.bPeriodicNak);
    assignIfChanged(iReorderLimit, o.iReorderLimit);
    assignIfChanged(uKeyRefreshPkts, o.uKeyRefreshPkts);
    assignIfChanged(uKeyAnnouncePkts, o.uKeyAnnouncePkts);
    assignIfChanged(uOwnVersion, o.uOwnVersion);
    assignIfChanged(uMinPeerVersion, o.uMinPeerVersion);
    assignIfChanged(iUdpPassthrough, o.iUdpPassthrough);
    assignIfChanged(sCongestionType, o.sCongestionType);
    assignIfChanged(sFilterConfig, o.sFilterConfig);
    assignIfChanged(sStreamId, o.sStreamId);
    assignIfChanged(sTransportUrl, o.sTransportUrl);
    // A built-in array can't be assigned as a whole, so its elements go one at a time.
    for (int i = 0; i < CONG_PARAM_COUNT; ++i)
        assignIfChanged(aiCongParam[i], o.aiCongParam[i]);
    assignIfChanged(bSendCongParam, o.bSendCongParam);
    assignIfChanged(iFECv2, o.iFECv2);
    assignIfChanged(iKeyLength, o.iKeyLength);
}

// Returns the class of an option, 1, 2 or 4, or 0 when it is in none of the lists. The lists hold
// bare option numbers rather than the SRTO_ names, so a new or renumbered option has to be entered
// here by hand. No number appears in two lists; if one did, the first list searched would win.
int optionRestriction(int optName)
{
    static const int kClass1[] = {0, 5, 6, 8, 9, 15, 29, 30, 50, 54, 56};
    static const int kClass2[] = {4, 12, 21, 22, 23, 26, 27, 31, 33, 34, 36, 43, 44, 45, 46,
                                  47, 48, 49, 51, 52, 53, 55, 60, 61, 62, 63, 64};
    static const int kClass4[] = {16, 24, 25, 32, 38, 42};
    for (int o : kClass1)
        if (o == optName)
            return 1;
    for (int o : kClass2)
        if (o == optName)
            return 2;
    for (int o : kClass4)
        if (o == optName)
            return 4;
    return 0;
}

// Only the stream id is affected: set() runs that option's setter alone, and every other field
// keeps its value.
void applyPrivateDefaults(CSocketConfig& config)
{
    // Stream id: an accepted socket starts with an empty one.
    config.set(SRTO_STREAMNAME, "", 0);
}

// Only ever lowers the cap, so a smaller one, including 0, stays as it is. extraHeaderSize must
// not exceed SRT_LIVE_MAX_PLSIZE, because the unsigned subtraction would wrap to a huge limit and
// nothing would be clipped.
void clipPayloadForFilter(CSocketConfig& config, size_t extraHeaderSize)
{
    const uint64_t limit = uint64_t(SRT_LIVE_MAX_PLSIZE) - extraHeaderSize;
    if (config.zPayloadCap <= limit)
        return;
    LOGC(aclog.Warn, "Due to filter-required extra " << extraHeaderSize << " bytes, SRTO_PAYLOADSIZE fixed to "
                                                     << limit << " bytes");
    config.zPayloadCap = limit;
}
