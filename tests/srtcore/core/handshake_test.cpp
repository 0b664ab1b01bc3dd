/*
 * Exercises handshake records (byte layout, range checks, printed text), the key-exchange state
 * pair held by CCryptoControl, and the peer cache. Each test builds its own objects, so tests
 * share no state and can run in any order. Inside a test the order often matters: the key-exchange
 * and cache tests assert on state left by earlier calls. Expected strings are compared exactly,
 * including spaces.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "crypto.h"
#include "handshake.h"
#include "peer_cache.h"

namespace {

TEST(SrtHandshake, StoreLoad)
{
    CHandshakeRecord hs;
    hs.m_iVersion = 5;
    hs.m_iType = 0x00020007;
    hs.m_iISN = 12345;
    hs.m_iMSS = 1420;
    hs.m_iFlightFlagSize = 25600;
    hs.m_iReqType = URQ_CONCLUSION;
    hs.m_iID = 77;
    hs.m_iCookie = -5;
    hs.m_piPeerIP[0] = 0x0100007F;

    // A record takes 48 bytes and the third argument of storeTo adds 10 more, so 58 is the
    // smallest size that fits. With 57 the call fails and leaves size unchanged. The extra bytes,
    // 48 to 57, are filled with 'A'.
    std::vector<char> buf(48 + 10, 0);
    size_t size = 48 + 9;
    EXPECT_EQ(hs.storeTo(buf.data(), size, 10), -1);
    EXPECT_EQ(size, 57u);
    size = 58;
    ASSERT_EQ(hs.storeTo(buf.data(), size, 10), 0);
    EXPECT_EQ(size, 58u);
    EXPECT_EQ(buf[48], 'A');
    EXPECT_EQ(buf[57], 'A');
    // Five 32-bit words (version, type, ISN, MSS, flow window) precede the request type, which
    // puts it at byte 20. Conclusion is stored as -1.
    int32_t w5;
    memcpy(&w5, buf.data() + 20, 4);
    EXPECT_EQ(w5, -1);

    CHandshakeRecord back;
    // 99 is a marker: a 47-byte load must fail before it writes any version into the record.
    back.m_iVersion = 99;
    EXPECT_EQ(back.loadFrom(buf.data(), 47), -1);
    EXPECT_EQ(back.m_iVersion, 99);
    EXPECT_EQ(back.loadFrom(buf.data(), 58), 0);
    EXPECT_EQ(back.m_iISN, 12345);
    EXPECT_EQ(back.m_iCookie, -5);
    EXPECT_EQ(back.m_piPeerIP[0], 0x0100007Fu);
    // 131079 is 0x00020007, printed as three flag names plus AES-128. The address word prints
    // lowest byte first, so 0x0100007F starts 127.0.0.1.
    EXPECT_EQ(back.show(),
              "version=5 type=131079 ISN=12345 MSS=1420 FLW=25600 reqtype=conclusion srcID=77 cookie=-5 "
              "srcIP=127.0.0.1.0.0.0.0.0.0.0.0.0.0.0.0.FLAGS:  hsx kmx config AES-128");
}

TEST(SrtHandshake, Valid)
{
    auto make = [](int v, int isn, int mss, int flw) {
        CHandshakeRecord h;
        h.m_iVersion = v;
        h.m_iISN = isn;
        h.m_iMSS = mss;
        h.m_iFlightFlagSize = flw;
        return h.valid();
    };
    // The accepted case sits on the lower limit of every field. Each rejected case changes one
    // field only, so a failure points at a single check.
    EXPECT_TRUE(make(4, 0, 32, 2));
    EXPECT_FALSE(make(3, 0, 32, 2));
    EXPECT_FALSE(make(4, -1, 32, 2));
    EXPECT_FALSE(make(4, 0x7FFFFFFF, 32, 2));
    EXPECT_FALSE(make(4, 0, 31, 2));
    EXPECT_FALSE(make(4, 0, 32, 1));
}

TEST(SrtHandshake, Texts)
{
    // Codes from 1000 are read by range: named errors run up to 1014, 1015 to 1999 are unknown,
    // and from 2000 and 3000 the offset is printed, as in 2999 giving 999.
    const std::pair<int, const char*> req[] = {
        {1, "induction"}, {0, "waveahand"}, {-1, "conclusion"}, {-2, "agreement"}, {-3, "INVALID"},
        {2, "INVALID"}, {999, "INVALID"}, {1005, "ERROR:BACKLOG"}, {1014, "ERROR:FILTER"},
        {1015, "ERROR:UNKNOWN"}, {1016, "ERROR:UNKNOWN"}, {1017, "ERROR:UNKNOWN"}, {1999, "ERROR:UNKNOWN"},
        {2000, "ERROR:PREDEFINED:0"}, {2999, "ERROR:PREDEFINED:999"}, {3000, "ERROR:USERDEFINED:0"},
    };
    for (const auto& [t, text] : req)
        EXPECT_EQ(reqTypeStr(t), text) << t;
    // The reason is the code minus 1000, so 2005 gives 1005, but an unknown code such as 1017
    // gives 0 rather than 17.
    EXPECT_EQ(rejectReasonOf(1017), 0);
    EXPECT_EQ(rejectReasonOf(1013), 13);
    EXPECT_EQ(rejectReasonOf(2005), 1005);

    CHandshakeRecord v4;
    v4.m_iVersion = 4;
    EXPECT_EQ(v4.show().find("FLAGS"), std::string::npos);
    CHandshakeRecord magic;
    magic.m_iVersion = 5;
    // The low 16 bits, 0x4A17, select MAGIC even though the upper half is set too.
    magic.m_iType = 0x00024A17;
    EXPECT_NE(magic.show().find("FLAGS: MAGIC"), std::string::npos);
    magic.m_iType = 0;
    EXPECT_NE(magic.show().find("FLAGS: NONE"), std::string::npos);
    EXPECT_EQ(CHandshakeRecord::extensionFlagText(0), " no-pbklen");

    // Each of the nine flag texts ends in a space, which is why "+unknown" can be appended
    // directly. 0x1FF sets exactly those nine bits and 0x200 is the first bit beyond them.
    EXPECT_EQ(srtFlagText(0), "-TSBPD-snd -TSBPD-rcv -haicrypt -TLPktDrop -NAKReport -ReXmitFlag -StreamAPI -filter -fec2 ");
    EXPECT_EQ(srtFlagText(0x1FF), "+TSBPD-snd +TSBPD-rcv +haicrypt +TLPktDrop +NAKReport +ReXmitFlag +StreamAPI +filter +fec2 ");
    EXPECT_EQ(srtFlagText(0x200), srtFlagText(0) + "+unknown");
    EXPECT_EQ(srtFlagText(-1).substr(srtFlagText(-1).size() - 8), "+unknown");
    EXPECT_EQ(rendezvousStateName(0), "invalid");
    EXPECT_EQ(rendezvousStateName(6), "invalid");
    EXPECT_EQ(rendezvousStateName(3), "fine");
}

TEST(SrtCrypto, KmrspStatePairs)
{
    struct Case {
        uint32_t word;
        KmState rcv, snd;
        int result;
    } cases[] = {
        {3, SRT_KM_S_UNSECURED, SRT_KM_S_NOSECRET, -1},
        {4, SRT_KM_S_BADSECRET, SRT_KM_S_BADSECRET, -1},
        {0, SRT_KM_S_NOSECRET, SRT_KM_S_UNSECURED, 0},
        {7, SRT_KM_S_NOSECRET, SRT_KM_S_NOSECRET, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // A fresh object per case keeps one response's states from leaking into the next.
        CCryptoControl km(nullptr, 1);
        EXPECT_EQ(km.processSrtMsg_KMRSP(&c.word, 4, 5), c.result);
        EXPECT_EQ(km.m_RcvKmState, c.rcv);
        EXPECT_EQ(km.m_SndKmState, c.snd);
    }
    // An empty response counts as acceptance: the result is 1 and the sending side becomes
    // SECURED.
    CCryptoControl empty(nullptr, 1);
    EXPECT_EQ(empty.processSrtMsg_KMRSP(nullptr, 0, 5), 1);
    EXPECT_EQ(empty.m_SndKmState, SRT_KM_S_SECURED);
    CCryptoControl two(nullptr, 1);
    const uint32_t words[2] = {1, 2};
    EXPECT_EQ(two.processSrtMsg_KMRSP(words, 8, 5), -1);
    EXPECT_EQ(two.m_RcvKmState, SRT_KM_S_BADSECRET);
    std::vector<uint32_t> huge(40, 0);
    CCryptoControl big(nullptr, 1);
    EXPECT_EQ(big.processSrtMsg_KMRSP(huge.data(), huge.size() * 4, 5), -1);
    EXPECT_EQ(big.m_SndKmState, SRT_KM_S_BADSECRET);
}

TEST(SrtCrypto, KmreqAndStates)
{
    CCryptoControl km(nullptr, 1);
    ASSERT_TRUE(km.init(1, true));
    EXPECT_EQ(km.m_SndKmState, SRT_KM_S_UNSECURED);
    uint32_t answer[4] = {0};
    size_t n = 0;
    const uint32_t req[3] = {9, 9, 9};
    // With no secret set, the request is answered by a single state word. n counts words, not
    // bytes, and the sending state stays as it was.
    EXPECT_EQ(km.processSrtMsg_KMREQ(req, 12, 5, answer, n), SRT_CMD_KMRSP);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(answer[0], uint32_t(SRT_KM_S_NOSECRET));
    EXPECT_EQ(km.m_RcvKmState, SRT_KM_S_NOSECRET);
    EXPECT_EQ(km.m_SndKmState, SRT_KM_S_UNSECURED);
    km.updateKmState(SRT_CMD_KMREQ, 1);
    EXPECT_EQ(km.m_SndKmState, SRT_KM_S_SECURING);
    // Repeating the update must not move the state past SECURING.
    km.updateKmState(SRT_CMD_KMREQ, 1);
    EXPECT_EQ(km.m_SndKmState, SRT_KM_S_SECURING);
    km.createFakeSndContext();
    EXPECT_EQ(km.m_iSndKmKeyLen, 16u);
    EXPECT_EQ(kmStateName(-1), "??? (-1)");
    EXPECT_EQ(kmStateName(2), "SECURED");
    // The length argument is in words, so 2 prints as len=8. Both states shown are left over from
    // the calls above.
    EXPECT_EQ(km.formatKmMessage("hdr", 3, 2), "hdr: cmd=3(KMREQ) len=8 KmState: SND=SECURING RCV=NOSECRET");
}

// Octets are copied in written order, which is network order. The default rtt of 0 lets a query
// prove that a non-zero value came from the cache.
CPeerCacheEntry v4Entry(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int rtt = 0)
{
    SocketAddress addr;
    addr.sin.sin_family = AF_INET;
    const uint8_t bytes[4] = {a, b, c, d};
    memcpy(&addr.sin.sin_addr, bytes, 4);
    CPeerCacheEntry e;
    e.m_iIPversion = AF_INET;
    e.fromAddress(addr);
    e.m_iSRTT = rtt;
    return e;
}

TEST(SrtPeerCache, StoreLookupEvict)
{
    CPeerCache cache;
    CPeerCacheEntry negative = v4Entry(10, 0, 0, 200); // fourth byte >= 128: negative key
    EXPECT_EQ(cache.update(negative), -1);
    EXPECT_EQ(cache.lookup(negative), -1);

    ASSERT_EQ(cache.update(v4Entry(10, 0, 0, 1, 100)), 0);
    // A second update for the same address replaces the entry, so size stays 1 and the later RTT,
    // 200, is returned.
    ASSERT_EQ(cache.update(v4Entry(10, 0, 0, 1, 200)), 0);
    EXPECT_EQ(cache.size(), 1);
    CPeerCacheEntry q = v4Entry(10, 0, 0, 1);
    ASSERT_EQ(cache.lookup(q), 0);
    EXPECT_EQ(q.m_iSRTT, 200);

    // Same words, other family: a different address.
    CPeerCacheEntry v6 = v4Entry(10, 0, 0, 1);
    v6.m_iIPversion = AF_INET6;
    EXPECT_EQ(cache.lookup(v6), -1);

    // Spreads i over the first two octets to get 1024 distinct addresses, e.g. 300 becomes
    // 44.1.1.1. The fourth octet stays 1, which keeps keys non-negative. The last insert pushes
    // out the oldest entry, leaving 1023.
    CPeerCache full;
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(full.update(v4Entry(uint8_t(i & 0xFF), uint8_t(i >> 8), 1, 1, i)), 0);
    EXPECT_EQ(full.size(), 1023);
    CPeerCacheEntry first = v4Entry(0, 0, 1, 1);
    EXPECT_EQ(full.lookup(first), -1);
    // Starts at 1 because entry 0 was evicted; the RTT equal to i shows that each address kept its
    // own data.
    for (int i = 1; i < 1024; ++i) {
        CPeerCacheEntry e = v4Entry(uint8_t(i & 0xFF), uint8_t(i >> 8), 1, 1);
        ASSERT_EQ(full.lookup(e), 0) << i;
        EXPECT_EQ(e.m_iSRTT, i);
    }
}

} // namespace
