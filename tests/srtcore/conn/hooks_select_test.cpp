// Connection hooks (accept hook, connect hook, the event loop's
// connect-completion callback), accept over several listeners and the
// polling selects.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "api.h"
#include "loopback.h"
#include "raw_peer.h"

using namespace srttest;

namespace {

// Drives the connection hooks, the accept over several listeners and the polling selects against
// real sockets on loopback. A hook receives an opaque pointer to a record owned by the test body,
// writes down what it was given, and the test compares that with the sockets it holds. The accept
// record has no lock because the test reads it after a blocking connect has returned; the
// completion record has one because its test waits for a callback that comes after connect
// returns.
struct AcceptSeen {
    SRTSOCKET ns = SRT_INVALID_SOCK;
    int version = 0;
    int peerPort = 0;
    std::string sid;
};

int acceptHook(void* opaque, SRTSOCKET ns, int hsversion, const sockaddr* peer, const char* streamid)
{
    auto* seen = static_cast<AcceptSeen*>(opaque);
    seen->ns = ns;
    seen->version = hsversion;
    seen->peerPort = ntohs(reinterpret_cast<const sockaddr_in*>(peer)->sin_port);
    seen->sid = streamid;
    // The reason goes on the socket being offered, before the refusal is returned; the caller then
    // reads the same 1403 from its own socket.
    if (seen->sid == "deny-1403")
        srt_setrejectreason(ns, 1403);
    // A prefix match: "deny" and "deny-1403" both give -1, "room-7" gives 0.
    return seen->sid.compare(0, 4, "deny") == 0 ? -1 : 0;
}

using SrtHooks = PairFixture<::testing::Test>;

TEST_F(SrtHooks, AcceptHookSeesTheCallerAndCanRefuseIt)
{
    pair.listener = makeListener("live", pair.port);
    AcceptSeen seen;
    ASSERT_EQ(srt_listen_callback(pair.listener, acceptHook, &seen), 0);
    struct Case {
        const char* sid;
        int result;
        int reason;
    } cases[] = {
        {"room-7", 0, 0},
        {"deny", SRT_ERROR, 0}, // refused without a reason: still refused
        {"deny-1403", SRT_ERROR, 1403},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that values left by the previous connect cannot satisfy the
        // checks.
        seen = AcceptSeen();
        const SRTSOCKET s = srt_create_socket();
        ASSERT_EQ(srt_setsockflag(s, SRTO_STREAMNAME, c.sid, int(strlen(c.sid))), 0);
        sockaddr_in sa = loopback(pair.port);
        EXPECT_EQ(srt_connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), c.result) << c.sid;
        EXPECT_EQ(srt_getrejectreason(s), c.reason) << c.sid;
        EXPECT_EQ(seen.version, 5) << c.sid;
        EXPECT_EQ(seen.sid, c.sid);
        EXPECT_EQ(seen.peerPort, localPort(s)) << c.sid;
        if (c.result == 0) {
            EXPECT_EQ(srt_getsockstate(s), SRTS_CONNECTED);
            // Accept is called only when the hook let the caller in; a refused one leaves nothing
            // to take.
            EXPECT_EQ(srt_accept(pair.listener, nullptr, nullptr), seen.ns) << "the hook saw the accepted socket";
        }
        srt_close(s);
    }
}

// The starting values differ from the expected ones (code -1 against 0 or 2000, token -1 against
// 0), so a field the callback fails to write shows up.
struct CompletionSeen {
    std::mutex lock;
    std::condition_variable cv;
    bool called = false;
    SRTSOCKET id = SRT_INVALID_SOCK;
    int code = -1;
    bool nullAddress = false;
    int token = -1;
};

void completion(void* opaque, SRTSOCKET id, int code, const sockaddr* peer, int token)
{
    auto* seen = static_cast<CompletionSeen*>(opaque);
    std::lock_guard<std::mutex> lk(seen->lock);
    seen->id = id;
    seen->code = code;
    seen->nullAddress = peer == nullptr;
    seen->token = token;
    seen->called = true;
    // Notified with the lock held: the waiter cannot go on, and let the record go out of scope,
    // before this call has returned.
    seen->cv.notify_all();
}

TEST_F(SrtHooks, ConnectCompletionCallbackReportsSuccessAndFailure)
{
    pair.listener = makeListener("live", pair.port);
    RawClient silent;
    struct Case {
        const char* name;
        int port;
        int code;
    } cases[] = {{"listener", pair.port, 0}, {"nobody answers", silent.port(), 2000}};
    for (const auto& c : cases) {
        const SRTSOCKET s = srt_create_socket();
        // Without blocking, connect returns 0 in both cases, even the one that fails later, so the
        // outcome has to come through the callback.
        setBool(s, SRTO_RECVSYNC, false);
        // In milliseconds, well within the 10 s wait below, so the unanswered case ends by its own
        // time-out.
        setInt(s, SRTO_CONNECTTIMEOUT, 300);
        CompletionSeen seen;
        ASSERT_EQ(srt_connect_callback(s, completion, &seen), 0);
        sockaddr_in sa = loopback(c.port);
        ASSERT_EQ(srt_connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        {
            std::unique_lock<std::mutex> lk(seen.lock);
            // The predicate also covers a callback that ran before the wait began.
            ASSERT_TRUE(seen.cv.wait_for(lk, std::chrono::seconds(10), [&] { return seen.called; })) << c.name;
        }
        EXPECT_EQ(seen.id, s) << c.name;
        EXPECT_EQ(seen.code, c.code) << c.name;
        EXPECT_TRUE(seen.nullAddress) << c.name;
        EXPECT_EQ(seen.token, 0) << c.name;
        srt_close(s);
    }
}

TEST_F(SrtHooks, InstallersRefuseUnknownSocketsAndMissingHooks)
{
    const SRTSOCKET s = srt_create_socket();
    struct Case {
        SRTSOCKET id;
        bool withHook;
        int error;
    } cases[] = {{s, false, 5003}, {s + 1000, true, 5004}};
    // Each case breaks one rule only: a real socket without a hook gives 5003, an unknown id with
    // a hook gives 5004.
    for (const auto& c : cases) {
        EXPECT_EQ(srt_listen_callback(c.id, c.withHook ? acceptHook : nullptr, nullptr), -1);
        EXPECT_EQ(srt_getlasterror(nullptr), c.error);
        EXPECT_EQ(srt_install_connect_hook(c.id, c.withHook ? completion : nullptr, nullptr), -1);
        EXPECT_EQ(srt_getlasterror(nullptr), c.error);
        EXPECT_EQ(srt_connect_callback(c.id, c.withHook ? completion : nullptr, nullptr), -1);
        EXPECT_EQ(srt_getlasterror(nullptr), c.error);
    }
    srt_close(s);
}

TEST_F(SrtHooks, AcceptBondTakesTheListenerThatHasAConnection)
{
    int portA = 0, portB = 0;
    const SRTSOCKET la = makeListener("live", portA);
    const SRTSOCKET lb = makeListener("live", portB);
    const SRTSOCKET both[] = {la, lb};
    // With no caller yet, the wait runs out after 100 ms and fails with the time-out code.
    EXPECT_EQ(srt_accept_bond(both, 2, 100), SRT_INVALID_SOCK);
    EXPECT_EQ(srt_getlasterror(nullptr), 6003);

    pair.caller = srt_create_socket();
    // The caller goes to the second listener of the array, so looking at the first alone would not
    // find it.
    sockaddr_in sa = loopback(portB);
    ASSERT_EQ(srt_connect(pair.caller, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    pair.accepted = srt_accept_bond(both, 2, 2000);
    ASSERT_NE(pair.accepted, SRT_INVALID_SOCK) << srt_getlasterror_str();
    sockaddr_in peer{};
    int len = sizeof peer;
    ASSERT_EQ(srt_getpeername(pair.accepted, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), localPort(pair.caller));
    srt_close(la);
    srt_close(lb);
}

TEST_F(SrtHooks, SelectsReportReadinessBrokenAndMissingSockets)
{
    pair.connect("live");
    CUDTUnited& m = CUDTUnited::instance();
    std::vector<SRTSOCKET> rd, wr, ex;
    // Nothing to read yet, both writable; a negative time-out tests once.
    EXPECT_EQ(m.selectEx({pair.caller, pair.accepted}, &rd, &wr, &ex, -1), 2);
    EXPECT_TRUE(rd.empty());
    EXPECT_EQ(wr, (std::vector<SRTSOCKET>{pair.caller, pair.accepted}));
    EXPECT_EQ(m.selectEx({pair.accepted}, &rd, nullptr, nullptr, 0), 0);

    char msg[10] = "hello";
    ASSERT_EQ(srt_sendmsg(pair.caller, msg, sizeof msg, -1, 1), int(sizeof msg));
    // Given time to wait, since a live connection can hold a message back for its latency before
    // it becomes readable.
    EXPECT_EQ(m.selectEx({pair.accepted}, &rd, nullptr, nullptr, 2000), 1);
    EXPECT_EQ(rd, std::vector<SRTSOCKET>{pair.accepted});

    // These sets are both input and output. The message is still unread, so one readable and one
    // writable socket make 2.
    std::set<SRTSOCKET> rs{pair.accepted}, ws{pair.caller};
    timeval tv{2, 0};
    EXPECT_EQ(m.select(&rs, &ws, nullptr, &tv), 2);
    EXPECT_EQ(rs, std::set<SRTSOCKET>{pair.accepted});

    const SRTSOCKET gone = pair.listener + 100;
    // The missing id is reported in the exception list instead of failing the call; the caller,
    // though writable, is not counted because no write list is passed.
    EXPECT_EQ(m.selectEx({gone, pair.caller}, nullptr, nullptr, &ex, -1), 1);
    EXPECT_EQ(ex, std::vector<SRTSOCKET>{gone});
}

} // namespace
