/*
 * Checks how socket options are validated, stored and reported. The fixture's helpers pass a value
 * with its length to CSocketConfig::set and fold the outcome into one number, so accepted,
 * unhandled and refused options can sit in the same table. Beyond single values, the tests cover
 * options that limit each other, where the order of the calls decides the result, and presets that
 * change several fields at once. The later tests check filter configurations directly and compare
 * the exact log text for refused or adjusted values. Built-in filters must be registered before a
 * filter text can be accepted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fec_config.h"
#include "logging.h"
#include "packetfilter_api.h"
#include "socketconfig.h"
#include "srt_basic_api.h"
#include "udt_error.h"

namespace {

class SrtOptions : public ::testing::Test {
protected:
    // Runs once before the first test of the suite; without it the "fec" filter would be unknown
    // to SRTO_PACKETFILTER.
    static void SetUpTestSuite() { srt::PacketFilter::registerBuiltins(); }

    // 0 applied, -1 not handled, otherwise the error code thrown.
    static int setInt(CSocketConfig& c, int opt, int v) { return call(c, opt, &v, sizeof v); }
    // A separate helper for 64-bit options, because set checks the length: passing a plain int to
    // one of them is an error.
    static int set64(CSocketConfig& c, int opt, int64_t v) { return call(c, opt, &v, sizeof v); }
    // The length is given explicitly and counts no terminating zero. Tests that want the text
    // measured up to its terminator use call with -1.
    static int setText(CSocketConfig& c, int opt, const std::string& s) { return call(c, opt, s.data(), int(s.size())); }
    static int call(CSocketConfig& c, int opt, const void* v, int len)
    {
        try {
            // Only CUDTException is turned into a number. Any other exception leaves the helper
            // and fails the test.
            return c.set(opt, v, len);
        } catch (const CUDTException& e) {
            return e.errorCode();
        }
    }
};

TEST_F(SrtOptions, Defaults)
{
    CSocketConfig c;
    EXPECT_EQ(c.iSegmentSize, 1420);
    EXPECT_EQ(c.iSockRcvBytes, 11632640);
    EXPECT_EQ(c.iSockSndBytes, 65536);
    EXPECT_EQ(c.zPayloadCap, 1316u);
    EXPECT_EQ(c.sCongestionType.str(), "live");
    // The same number that srtLayerVersion reports.
    EXPECT_EQ(c.uOwnVersion, 0x010404u);
    EXPECT_EQ(c.uMinPeerVersion, 0x010000u);
    EXPECT_EQ(c.iFlowWindow, 25600);
    EXPECT_EQ(c.iIdleLimitMs, 45000);
    EXPECT_EQ(c.tdConnectWait, srt::sync::fromSeconds(3));
    EXPECT_TRUE(c.bSendCongParam);
    EXPECT_EQ(c.aiCongParam[10], 150000);
}

// result follows the convention of call: 0, -1 or an error code. check looks at the stored field
// and is null where nothing should be stored.
struct IntCase {
    const char* name;
    int opt;
    int value;
    int result;
    std::function<bool(const CSocketConfig&)> check;
};

TEST_F(SrtOptions, IntChecksTable)
{
    // Some accepted values are adjusted before they are stored. Buffer sizes are given in bytes
    // and kept in packets of 1392 bytes, so 139200 becomes 100, and a receive buffer of 1 byte is
    // raised to 32 packets. A UDP send buffer of 1000 is raised to the segment size, 1420.
    // SRTO_DELAY sets both latencies, whereas SRTO_RECVDELAY and SRTO_PEERDELAY change one each
    // and leave the other at its default of 0 or 120. Option numbers without a handler give -1 and
    // do not throw.
    const IntCase cases[] = {
        {"maxsegment 75", SRTO_MAXSEGMENT, 75, 5003, nullptr},
        {"maxsegment 2000", SRTO_MAXSEGMENT, 2000, 0, [](auto& c) { return c.iSegmentSize == 2000; }},
        {"fc 31", SRTO_FC, 31, 5003, nullptr},
        {"fc 32", SRTO_FC, 32, 0, [](auto& c) { return c.iFlowWindow == 32; }},
        {"sndbuf 0", SRTO_SNDBUF, 0, 5003, nullptr},
        {"sndbuf", SRTO_SNDBUF, 1392 * 100, 0, [](auto& c) { return c.iSndBufPkts == 100; }},
        {"rcvbuf 0", SRTO_RCVBUF, 0, 5003, nullptr},
        {"rcvbuf 1", SRTO_RCVBUF, 1, 0, [](auto& c) { return c.iRcvBufPkts == 32; }},
        {"rcvbuf big", SRTO_RCVBUF, 8192 * 1392, 0, [](auto& c) { return c.iRcvBufPkts == 8192; }},
        {"udpsndbuf small", SRTO_UDPSNDBUF, 1000, 0, [](auto& c) { return c.iSockSndBytes == 1420; }},
        {"udprcvbuf", SRTO_UDPRCVBUF, 100000, 0, [](auto& c) { return c.iSockRcvBytes == 100000; }},
        {"sendtimeout -2", SRTO_SENDTIMEOUT, -2, 5003, nullptr},
        {"sendtimeout -1", SRTO_SENDTIMEOUT, -1, 0, [](auto& c) { return c.iSendWaitMs == -1; }},
        {"recvtimeout -2", SRTO_RECVTIMEOUT, -2, 5003, nullptr},
        {"delay -1", SRTO_DELAY, -1, 5003, nullptr},
        {"delay 200", SRTO_DELAY, 200, 0, [](auto& c) { return c.iOwnLatencyMs == 200 && c.iPeerLatencyMs == 200; }},
        {"overhead 4", SRTO_OVERHEADPCT, 4, 5003, nullptr},
        {"overhead 101", SRTO_OVERHEADPCT, 101, 5003, nullptr},
        {"overhead 100", SRTO_OVERHEADPCT, 100, 0, [](auto& c) { return c.iOverheadPct == 100; }},
        {"hoplimit 0", SRTO_IPHOPLIMIT, 0, 5003, nullptr},
        {"hoplimit 256", SRTO_IPHOPLIMIT, 256, 5003, nullptr},
        {"hoplimit -1", SRTO_IPHOPLIMIT, -1, 0, [](auto& c) { return c.iTtl == -1; }},
        {"hoplimit 255", SRTO_IPHOPLIMIT, 255, 0, [](auto& c) { return c.iTtl == 255; }},
        {"tos any", SRTO_IPTYPEOFSERVICE, 0x1234, 0, [](auto& c) { return c.iTos == 0x1234; }},
        {"senddropdelay -2", SRTO_SENDDROPDELAY, -2, 5003, nullptr},
        {"ownversion", SRTO_OWNVERSION, 0x010500, 0, [](auto& c) { return c.uOwnVersion == 0x010500u; }},
        {"connecttimeout -1", SRTO_CONNECTTIMEOUT, -1, 5003, nullptr},
        {"connecttimeout 500", SRTO_CONNECTTIMEOUT, 500, 0, [](auto& c) { return c.tdConnectWait == srt::sync::fromMilliseconds(500); }},
        {"reorder any", SRTO_REORDERTOLERANCE, -7, 0, [](auto& c) { return c.iReorderLimit == -7; }},
        {"recvdelay -1", SRTO_RECVDELAY, -1, 5003, nullptr},
        {"recvdelay", SRTO_RECVDELAY, 50, 0, [](auto& c) { return c.iOwnLatencyMs == 50 && c.iPeerLatencyMs == 0; }},
        {"peerdelay", SRTO_PEERDELAY, 60, 0, [](auto& c) { return c.iPeerLatencyMs == 60 && c.iOwnLatencyMs == 120; }},
        {"minpeerversion", SRTO_MINPEERVERSION, 0x010300, 0, [](auto& c) { return c.uMinPeerVersion == 0x010300u; }},
        {"payload -1", SRTO_PAYLOADSIZE, -1, 5003, nullptr},
        {"payload 1457", SRTO_PAYLOADSIZE, 1457, 5003, nullptr},
        {"payload 1456", SRTO_PAYLOADSIZE, 1456, 0, [](auto& c) { return c.zPayloadCap == 1456u; }},
        {"transtype 2", SRTO_TRANSMISSIONTYPE, 2, 5003, nullptr},
        {"kmrefresh -1", SRTO_KMREFRESHRATE, -1, 5003, nullptr},
        {"kmpreannounce 10", SRTO_KMPREANNOUNCE, 10, 0, [](auto& c) { return c.uKeyAnnouncePkts == 10u; }},
        {"kmpreannounce 0x800000", SRTO_KMPREANNOUNCE, 0x800000, 5003, nullptr},
        {"kmpreannounce -1", SRTO_KMPREANNOUNCE, -1, 5003, nullptr},
        {"v6only", SRTO_IPV6ONLYMODE, 1, 0, [](auto& c) { return c.iV6OnlyMode == 1; }},
        {"idle -1", SRTO_IDLETIMEOUT, -1, 5003, nullptr},
        {"idle 0", SRTO_IDLETIMEOUT, 0, 0, [](auto& c) { return c.iIdleLimitMs == 0; }},
        {"rexmit 2", SRTO_RETRANSMITMODE, 2, 5003, nullptr},
        {"rexmit 0", SRTO_RETRANSMITMODE, 0, 0, [](auto& c) { return c.iRexmitMode == 0; }},
        {"rawdatagram", SRTO_RAWDATAGRAM, 1, 0, [](auto& c) { return c.iUdpPassthrough == 1; }},
        {"fecv2", SRTO_FECv2, 1, 0, [](auto& c) { return c.iFECv2 == 1; }},
        {"unhandled 3", 3, 1, -1, nullptr},
        {"unhandled 35", 35, 1, -1, nullptr},
        {"unhandled 57", 57, 1, -1, nullptr},
        {"unhandled 65", 65, 1, -1, nullptr},
        {"pbkeylen", SRTO_PBKEYLEN, 16, 5003, nullptr},
    };
    for (const IntCase& k : cases) {
        SCOPED_TRACE(k.name);
        // A new configuration for each row, so that limits set by one option cannot influence the
        // next.
        CSocketConfig c;
        EXPECT_EQ(setInt(c, k.opt, k.value), k.result);
        if (k.check) {
            EXPECT_TRUE(k.check(c));
        }
    }
}

TEST_F(SrtOptions, Int64AndFlagsAndLinger)
{
    CSocketConfig c;
    EXPECT_EQ(set64(c, SRTO_MAXBANDWIDTH, -2), 5003);
    EXPECT_EQ(set64(c, SRTO_MAXBANDWIDTH, 1000000), 0);
    EXPECT_EQ(c.llMaxBW, 1000000);
    EXPECT_EQ(set64(c, SRTO_INPUTRATE, -1), 5003);
    EXPECT_EQ(set64(c, SRTO_MININPUTRATE, 5), 0);
    EXPECT_EQ(c.llMinInputRate, 5);
    // sizeof(int) is 4, but this option needs 8 bytes.
    EXPECT_EQ(setInt(c, SRTO_MAXBANDWIDTH, 5), 5003); // wrong length

    const char one = 1;
    EXPECT_EQ(call(c, SRTO_RENDEZVOUSMODE, &one, 1), 0);
    EXPECT_TRUE(c.bRendezvousMode);
    // Despite its name the value is 1. The flag is true from the step before, so the check below
    // shows that a 2-byte argument clears it without an error.
    const short two = 1;
    EXPECT_EQ(call(c, SRTO_RENDEZVOUSMODE, &two, 2), 0);
    EXPECT_FALSE(c.bRendezvousMode); // other lengths store false
    EXPECT_EQ(setInt(c, SRTO_SENDSYNC, 0), 0);
    EXPECT_FALSE(c.bBlockingSend);
    EXPECT_EQ(call(c, SRTO_SENDTIMEOUT, &one, 1), 5003); // int with length 1

    // Two ints laid out like struct linger: first the switch, then the seconds.
    const int linger[2] = {1, 30};
    EXPECT_EQ(call(c, SRTO_LINGERTIME, linger, sizeof linger), 0);
    EXPECT_EQ(c.lingerOpt.l_onoff, 1);
    EXPECT_EQ(c.lingerOpt.l_linger, 30);
}

TEST_F(SrtOptions, SegmentAndBufferInteractions)
{
    CSocketConfig c;
    ASSERT_EQ(setInt(c, SRTO_UDPSNDBUF, 1000), 0);
    EXPECT_EQ(c.iSockSndBytes, 1420);
    // The call succeeds, but a segment must fit in the UDP send buffer, so 2000 is cut to the 1420
    // set just before. With the default buffer of 65536 the same call stores 2000.
    ASSERT_EQ(setInt(c, SRTO_MAXSEGMENT, 2000), 0);
    EXPECT_EQ(c.iSegmentSize, 1420);

    CSocketConfig d;
    // The flow window has to be set first here: a receive buffer of 8192 packets is then limited
    // to 100. With the default window of 25600 it would be stored in full.
    ASSERT_EQ(setInt(d, SRTO_FC, 100), 0);
    ASSERT_EQ(setInt(d, SRTO_RCVBUF, 8192 * 1392), 0);
    EXPECT_EQ(d.iRcvBufPkts, 100);
}

TEST_F(SrtOptions, TextOptions)
{
    CSocketConfig c;
    EXPECT_EQ(setText(c, SRTO_STREAMNAME, std::string(513, 'a')), 5003);
    EXPECT_EQ(setText(c, SRTO_STREAMNAME, std::string(512, 'a')), 0);
    EXPECT_EQ(c.sStreamId.size(), 512u);
    // Here a length of -1 is refused, although the congestion type and the device name below
    // accept it for zero-terminated text.
    EXPECT_EQ(call(c, SRTO_STREAMNAME, "x", -1), 5003);

    EXPECT_EQ(setText(c, SRTO_UPSTREAM, std::string(65, 'u')), 5003);
    EXPECT_EQ(setText(c, SRTO_UPSTREAM, std::string(64, 'u')), 0);
    EXPECT_EQ(c.sTransportUrl.size(), 64u);

    // "vod" is accepted as another name and stored as "file".
    EXPECT_EQ(call(c, SRTO_CONGESTIONTYPE, "vod", -1), 0);
    EXPECT_EQ(c.sCongestionType.str(), "file");
    EXPECT_EQ(setText(c, SRTO_CONGESTIONTYPE, "live"), 0);
    EXPECT_EQ(setText(c, SRTO_CONGESTIONTYPE, "adaptive"), 5003);
    // A refused name leaves the previous choice in place.
    EXPECT_EQ(c.sCongestionType.str(), "live");

    EXPECT_EQ(call(c, SRTO_BINDTODEVICE, "eth0", -1), 0);
    EXPECT_EQ(c.sDeviceName, "eth0");
    // These 18 characters do not fit an interface name, which is limited to IFNAMSIZ (16)
    // including the terminator. The earlier name survives.
    EXPECT_EQ(call(c, SRTO_BINDTODEVICE, "a-very-long-ifname", -1), 5003);
    EXPECT_EQ(c.sDeviceName, "eth0");

    // An empty passphrase asks for no encryption and is accepted; a non-empty one is refused
    // because encryption is not compiled in.
    EXPECT_EQ(call(c, SRTO_PASSPHRASE, nullptr, 0), 0);
    EXPECT_EQ(setText(c, SRTO_PASSPHRASE, "secret-secret"), 5003);
}

TEST_F(SrtOptions, PacketFilter)
{
    CSocketConfig c;
    const std::string binding = "fec,cols:90,rows:45,arq:always,layout:staircase";
    ASSERT_EQ(binding.size(), 47u);
    // The payload limit is raised to its maximum first, so that the 4 bytes the filter takes have
    // to come out of it: 1456 becomes 1452. From then on 1453 is too large, even though it would
    // pass without a filter.
    ASSERT_EQ(setInt(c, SRTO_PAYLOADSIZE, 1456), 0);
    EXPECT_EQ(setText(c, SRTO_PACKETFILTER, binding), 0);
    EXPECT_EQ(c.sFilterConfig.str(), binding);
    EXPECT_EQ(c.zPayloadCap, 1452u); // room for the filter's 4 header bytes
    EXPECT_EQ(setInt(c, SRTO_PAYLOADSIZE, 1453), 5003);
    EXPECT_EQ(setInt(c, SRTO_PAYLOADSIZE, 1452), 0);

    CSocketConfig d;
    // Four ways to fail: a parameter without a value, a filter that is not registered, a value out
    // of range and an unknown key. None of them may leave anything stored.
    EXPECT_EQ(setText(d, SRTO_PACKETFILTER, "fec,cols"), 5003);
    EXPECT_EQ(setText(d, SRTO_PACKETFILTER, "xor,cols:10"), 5003);
    EXPECT_EQ(setText(d, SRTO_PACKETFILTER, "fec,cols:1"), 5003);
    EXPECT_EQ(setText(d, SRTO_PACKETFILTER, "fec,cols:10,speed:3"), 5003);
    EXPECT_TRUE(d.sFilterConfig.empty());
    // Over 64 bytes: accepted but not stored.
    EXPECT_EQ(setText(d, SRTO_PACKETFILTER, "fec,cols:10,rows:5,arq:always,layout:staircase,rows:5,rows:5,rows:5"), 0);
    // The text is 67 bytes long. The repeated rows only add length; a duplicate key is valid and
    // the last one counts.
    EXPECT_TRUE(d.sFilterConfig.empty());
}

TEST_F(SrtOptions, TransmissionTypePresets)
{
    CSocketConfig c;
    // A transmission type is a preset that overwrites a group of options at once, so single
    // options should be set after it and not before.
    ASSERT_EQ(setInt(c, SRTO_TRANSMISSIONTYPE, SRTT_FILE), 0);
    EXPECT_FALSE(c.bTsbpdMode);
    EXPECT_EQ(c.iOwnLatencyMs, 0);
    EXPECT_FALSE(c.bLateDrop);
    EXPECT_EQ(c.iExtraDropDelayMs, -1);
    EXPECT_FALSE(c.bMessageMode);
    EXPECT_EQ(c.zPayloadCap, 0u);
    // Lingering is switched off while the time is still set to 180; the two fields are
    // independent.
    EXPECT_EQ(c.lingerOpt.l_onoff, 0);
    EXPECT_EQ(c.lingerOpt.l_linger, 180);
    EXPECT_EQ(c.sCongestionType.str(), "file");

    // The value is checked before anything is changed, so the file preset stays complete.
    ASSERT_EQ(setInt(c, SRTO_TRANSMISSIONTYPE, 2), 5003);
    EXPECT_EQ(c.sCongestionType.str(), "file");

    // Switching back has to restore each value the file preset changed, since the same object is
    // reused.
    ASSERT_EQ(setInt(c, SRTO_TRANSMISSIONTYPE, SRTT_LIVE), 0);
    EXPECT_TRUE(c.bTsbpdMode);
    EXPECT_EQ(c.iOwnLatencyMs, 120);
    EXPECT_EQ(c.iExtraDropDelayMs, 0);
    EXPECT_EQ(c.zPayloadCap, 1316u);
    EXPECT_EQ(c.lingerOpt.l_linger, 0);
    EXPECT_EQ(c.sCongestionType.str(), "live");
}

TEST_F(SrtOptions, KeyMaterialCounters)
{
    CSocketConfig c;
    // A refresh rate also pulls the announcement count down to about half of it: 1001 gives 500
    // and 101 gives 50.
    ASSERT_EQ(setInt(c, SRTO_KMREFRESHRATE, 1001), 0);
    EXPECT_EQ(c.uKeyAnnouncePkts, 500u);
    ASSERT_EQ(setInt(c, SRTO_KMREFRESHRATE, 101), 0);
    EXPECT_EQ(c.uKeyAnnouncePkts, 50u);
    // With a refresh rate of 101 the highest count allowed is 50, so 51 is refused and 49 below is
    // accepted.
    EXPECT_EQ(setInt(c, SRTO_KMPREANNOUNCE, 51), 5003);
    EXPECT_EQ(setInt(c, SRTO_KMPREANNOUNCE, 0), 5003); // 0 stands for 0x1000 while refresh is set
    EXPECT_EQ(setInt(c, SRTO_KMPREANNOUNCE, 49), 0);
}

TEST_F(SrtOptions, RestrictionClassesAndPrivateDefaults)
{
    // Groups the option numbers by the value optionRestriction returns for them. A new option has
    // to be added to the list that matches its value, and numbers without a restriction give 0.
    const int class1[] = {0, 5, 6, 8, 9, 15, 29, 30, 50, 54, 56};
    const int class2[] = {4, 12, 21, 22, 23, 26, 27, 31, 33, 34, 36, 43, 44, 45, 46, 47, 48, 49, 51, 52, 53, 55, 60, 61, 62, 63, 64};
    const int class4[] = {16, 24, 25, 32, 38, 42};
    for (int o : class1)
        EXPECT_EQ(optionRestriction(o), 1) << o;
    for (int o : class2)
        EXPECT_EQ(optionRestriction(o), 2) << o;
    for (int o : class4)
        EXPECT_EQ(optionRestriction(o), 4) << o;
    for (int o : {1, 2, 3, 7, 13, 14, 37, 40, 57, 65})
        EXPECT_EQ(optionRestriction(o), 0) << o;

    CSocketConfig listener;
    ASSERT_EQ(setText(listener, SRTO_STREAMNAME, "udp://10.0.0.1:9"), 0);
    // The copy takes over the listener's settings, including its stream name. applyPrivateDefaults
    // then empties that name so that it does not carry over.
    CSocketConfig accepted = listener;
    applyPrivateDefaults(accepted);
    EXPECT_TRUE(accepted.sStreamId.empty());
}

TEST(SrtFilterRegistry, ConfigChecksAndCompat)
{
    // This test does not use the fixture and so registers the filters itself. Other tests in the
    // program do the same, which means that repeated registration has to work.
    srt::PacketFilter::registerBuiltins();
    struct Case {
        const char* text;
        bool ok;
        const char* error;
    } cases[] = {
        {"fec,cols:10", true, ""},
        {"fec,cols:1,rows:5", false, "at least 'cols' must be specified and > 1"},
        {"fec,cols:x", false, "at least 'cols' must be specified and > 1"},
        {"fec,rows:5", true, ""},
        {"fec,cols:10,rows:0", false, "'rows' must be >=1 or negative < -1"},
        {"fec,cols:10,rows:-1", false, "'rows' must be >=1 or negative < -1"},
        {"fec,cols:10,rows:-3", true, ""},
        {"fec,cols:10,arq:ONREQ", false, "'arq' value 'ONREQ' invalid. Allowed: never, onreq, always"},
        {"fec,cols:10,layout:stair", false, "value for 'layout' must be 'even' or 'staircase'"},
        {"fec,cols:10,layout:", true, ""},
        {"fec,cols:10,speed:1", false, "Extra parameters. Allowed only: cols, rows, layout, arq"},
        {"fec,cols:90,rows:45,arq:always,layout:staircase", true, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        srt::FilterConfig cfg;
        // parseConfig only looks at the syntax and the filter name, so each row passes it, even
        // with bad values. It also fills in the extra header size. The values themselves are
        // judged by checkFecConfig.
        ASSERT_TRUE(srt::PacketFilter::parseConfig(k.text, cfg));
        EXPECT_EQ(cfg.extra_header_size, 4u);
        std::string err;
        // A missing cols passes, but one that is not a number fails like a value that is too
        // small. An empty layout counts as not given, because the parser does not store empty
        // values. On success the error text stays empty.
        EXPECT_EQ(srt::checkFecConfig(cfg, err), k.ok);
        EXPECT_EQ(err, k.error);
    }
    srt::FilterConfig unknown;
    EXPECT_FALSE(srt::PacketFilter::parseConfig("xor,cols:1", unknown));

    srt::FilterConfig typed;
    // A "type" parameter may be "adaptive" or the filter's own name; the name of a different
    // filter is refused.
    srt::parseFilterConfig("fec,type:adaptive", typed);
    EXPECT_TRUE(srt::PacketFilter::checkConfigType(typed));
    typed.params["type"] = "fec";
    EXPECT_TRUE(srt::PacketFilter::checkConfigType(typed));
    typed.params["type"] = "xor";
    EXPECT_FALSE(srt::PacketFilter::checkConfigType(typed));

    // CheckFilterCompat takes the agent's configuration and completes it in place. The lambda
    // hands that changed copy out through the last argument.
    auto compat = [](const char* a, const char* p, srt::FilterConfig* out = nullptr) {
        srt::FilterConfig agent, peer;
        srt::parseFilterConfig(a, agent);
        srt::parseFilterConfig(p, peer);
        const bool ok = srt::CheckFilterCompat(agent, peer);
        if (out)
            *out = agent;
        return ok;
    };
    srt::FilterConfig merged;
    EXPECT_TRUE(compat("fec,cols:10", "fec,cols:10,rows:5", &merged));
    // rows comes from the peer, while arq and layout were given by neither side and are filled
    // with defaults. The keys are in alphabetical order because params is a std::map.
    EXPECT_EQ(srt::filterParamsText(merged), "[ {arq onreq} {cols 10} {layout staircase} {rows 5} ]");
    EXPECT_FALSE(compat("fec,cols:10,arq:never", "fec,cols:10,arq:always"));
    EXPECT_FALSE(compat("fec,cols:10", "fec,cols:20"));
    // Two equal configurations are still incompatible if the filter is not registered.
    EXPECT_FALSE(compat("xor,cols:10", "xor,cols:10"));
}

} // namespace

namespace {

std::vector<std::string> g_optionLines;
void captureOption(void*, int, const char*, int, const char*, const char* message)
{
    // Only the text is kept. The message pointer is copied into a string, so the logger may reuse
    // its buffer.
    g_optionLines.push_back(message);
}

TEST(SrtOptionMessages, ExactTexts)
{
    srt::PacketFilter::registerBuiltins();
    srt_setloghandler(nullptr, captureOption);
    // The severity mark stays enabled, as the expected lines begin with it. Time and thread name
    // change from run to run and would prevent an exact comparison.
    srt_setlogflags(srt_logging::SRT_LOGF_DISABLE_TIME | srt_logging::SRT_LOGF_DISABLE_THREADNAME |
                    srt_logging::SRT_LOGF_DISABLE_EOL);
    // One of the expected lines is logged at debug level and would be dropped by the default
    // setting.
    srt_setloglevel(srt_logging::LOG_DEBUG);
    // The value is kept as text for both kinds of option; asInt tells whether it is converted to
    // an int or passed as raw characters.
    struct Case {
        int opt;
        std::string value;
        bool asInt;
        const char* line;
    } cases[] = {
        {SRTO_FC, "31", true, "*E:SRT.km: SRTO_FC: minimum allowed value is 32 (provided: 31)"},
        {SRTO_BINDTODEVICE, "0123456789abcdef", false, "*E:SRT.km: SRTO_BINDTODEVICE: device name too long (max: IFNAMSIZ=16)"},
        {SRTO_PACKETFILTER, "xor,a:1", false,
         "*E:SRT.ac: SRTO_PACKETFILTER: Incorrect syntax. Use: FILTERTYPE[,KEY:VALUE...]. FILTERTYPE (xor) must be installed (or builtin)"},
        {SRTO_PACKETFILTER, "fec,cols:1", false, "*E:SRT.ac: SRTO_PACKETFILTER: Incorrect config: at least 'cols' must be specified and > 1"},
        {SRTO_PASSPHRASE, "secret", false, "*E:SRT.ac: SRTO_PASSPHRASE: encryption not enabled at compile time"},
        {SRTO_KMREFRESHRATE, "1001", true, "!W:SRT.ac: SRTO_KMREFRESHRATE=0x3e9: setting SRTO_KMPREANNOUNCE=0x1f4"},
        {SRTO_KMPREANNOUNCE, "8388608", true, " D:SRT.ac: SRTO_KMPREANNOUNCE=0x800000 exceeds KmRefresh/2, 0x7fffff - OPTION REJECTED."},
        {SRTO_PAYLOADSIZE, "1500", true, "*E:SRT.ac: SRTO_PAYLOADSIZE: value exceeds SRT_LIVE_MAX_PLSIZE, maximum payload per MTU."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        g_optionLines.clear();
        CSocketConfig cfg;
        // Most rows are refused with an exception, but the refresh rate is accepted with a
        // warning. Either way only the log line matters here.
        try {
            if (c.asInt) {
                const int v = std::stoi(c.value);
                cfg.set(c.opt, &v, sizeof v);
            } else {
                cfg.set(c.opt, c.value.data(), int(c.value.size()));
            }
        } catch (const CUDTException&) {
        }
        ASSERT_FALSE(g_optionLines.empty());
        // Only the last line is compared, so earlier messages from the same call do not matter.
        EXPECT_EQ(g_optionLines.back(), c.line);
    }
    g_optionLines.clear();
    CSocketConfig cfg;
    const int big = 1456;
    // The payload limit must be set before the filter. At the default of 1316 there is already
    // room for 4 more bytes, and no adjustment would be needed.
    cfg.set(SRTO_PAYLOADSIZE, &big, sizeof big);
    const std::string fec = "fec,cols:10";
    cfg.set(SRTO_PACKETFILTER, fec.data(), int(fec.size()));
    ASSERT_FALSE(g_optionLines.empty());
    EXPECT_EQ(g_optionLines.back(), "!W:SRT.ac: Due to filter-required extra 4 bytes, SRTO_PAYLOADSIZE fixed to 1452 bytes");
    // There is no fixture here to clean up, so the level and flags are reset by hand to keep them
    // from affecting later tests.
    srt_logging::logConfig().reset();
}

} // namespace
