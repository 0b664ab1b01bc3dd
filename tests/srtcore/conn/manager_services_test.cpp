// The socket manager's services around connections: the FEC v2 self test,
// the "FEC:RESET" thread and the connection-state file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "loopback.h"
#include "raw_peer.h"

using namespace srttest;

namespace {

// This process's threads: task id -> name.
std::map<std::string, std::string> threadNames()
{
    std::map<std::string, std::string> names;
    DIR* d = opendir("/proc/self/task");
    // A directory that can't be opened leaves d null, so the loop ends at once and the map comes
    // back empty.
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        // A thread may exit between the listing and this open; its id is then kept with an empty
        // name.
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(in, name);
        names[e->d_name] = name;
    }
    if (d)
        closedir(d);
    return names;
}

TEST(SrtFecV2, SelfTestDecidesAvailabilityAndEveryStartupForgetsIt)
{
    CUDTUnited& m = CUDTUnited::instance();
    ASSERT_GE(srt_startup(), 0);
    EXPECT_FALSE(m.fecV2Available());
    srt_start_testfecv2();
    EXPECT_TRUE(m.fecV2Available());
    // The library is already running, so a nested start-up returns 1 instead of 0. It also needs
    // its own srt_cleanup, hence the two calls at the end.
    EXPECT_EQ(srt_startup(), 1);
    EXPECT_FALSE(m.fecV2Available()) << "a test before the start-up no longer counts";

    // Option 64 runs the test again while FEC v2 is marked unavailable.
    const SRTSOCKET s = srt_create_socket();
    setInt(s, SRTO_FECv2, 1);
    EXPECT_TRUE(m.fecV2Available());
    int v = 0, len = sizeof v;
    ASSERT_EQ(srt_getsockflag(s, SRTO_FECv2, &v, &len), 0);
    EXPECT_EQ(v, 1);
    srt_close(s);
    srt_cleanup();
    srt_cleanup();
    EXPECT_FALSE(m.fecV2Available());
}

TEST(SrtFecReset, StrengthRounding)
{
    // The percentage rounds up once it exceeds a whole number by a tenth: 109 of 10000 is 1.09 %
    // and gives 1, while 11 of 1000 is 1.1 % and gives 2. The result is at least 1, even with
    // nothing lost or nothing received, and may pass 100, as 3 lost against 2 received gives 150.
    struct Case {
        int lost;
        int64_t received;
        int n;
    } cases[] = {
        {0, 1000, 1},     {5, 1000, 1},      {10, 1000, 1},  {109, 10000, 1}, {11, 1000, 2}, {20, 1000, 2},
        {205, 10000, 2},  {21, 1000, 3},     {25, 1000, 3},  {50, 1000, 5},   {95, 1000, 10}, {300, 1000, 30},
        {450, 1000, 45},  {451, 1000, 46},   {901, 1000, 91}, {3, 2, 150},
        // A peer's figures far beyond what arrived stay within int.
        {2000000000, 1, CUDT::FEC_LOSS_PERCENT_MAX}, {2147483647, 3, CUDT::FEC_LOSS_PERCENT_MAX},
        {20000000, 1, CUDT::FEC_LOSS_PERCENT_MAX}, {5, 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CUDT::fecLossPercent(float(c.lost), float(c.received)), c.n) << c.lost << " of " << c.received;
}

TEST(SrtFecReset, ThreadRunsAndStopsWithTheManager)
{
    // A thread the process makes first of all (ThreadSanitizer's helper) may
    // inherit the name its creator wears while naming a worker: let that
    // happen here, under this thread's own name.
    std::thread([] {}).join();
    // Taken before the start-up, so threads that already exist are not counted as the manager's,
    // whatever their names.
    const auto before = threadNames();
    ASSERT_EQ(srt_startup(), 0);
    std::set<std::string> started; // task ids of the manager's threads
    for (const auto& [tid, name] : threadNames())
        if (!before.count(tid) && (name == "FEC:RESET" || name == "SRT:GC"))
            started.insert(name + "@" + tid);
    EXPECT_EQ(started.size(), 2u);
    srt_cleanup();
    // Joined threads leave the task list a moment after the join returns.
    auto alive = [&] {
        // One snapshot serves the whole check. Only the id after the '@' is looked up; the name in
        // front is there to tell the entries apart.
        const auto now = threadNames();
        std::set<std::string> left;
        for (const std::string& t : started)
            if (now.count(t.substr(t.find('@') + 1)))
                left.insert(t);
        return left;
    };
    // Polls for up to 100 x 20 ms, about two seconds, and stops as soon as none of the recorded
    // ids is left.
    for (int i = 0; i < 100 && !alive().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(alive().empty());
}

// A raw peer connected to a listener at port, with ten data packets from
// its initial sequence on, none lost.
// Returns the accepted socket's id.
SRTSOCKET connectAndSendTen(RawClient& peer, int port, int id)
{
    const uint32_t cookie = induce(peer, port, id);
    std::vector<uint32_t> answer;
    EXPECT_EQ(conclude(peer, port, id, cookie, hsreqBlock(false), 5, &answer), URQ_CONCLUSION);
    // The answer holds four header words and then the handshake; its seventh word, index 4 + 6, is
    // the responder's socket id, so at least 11 words must be there.
    if (answer.size() < 4 + 7)
        return SRT_INVALID_SOCK;
    const uint32_t accepted = answer[4 + 6];
    for (uint32_t i = 0; i < 10; ++i) {
        // The header words are sequence number, message word, timestamp and destination socket.
        // 0xE0000000 marks a packet that is a whole message by itself, to be delivered in order;
        // the low bits number the messages 1 to 10.
        std::vector<uint32_t> data = {4242 + i, 0xE0000000u | (i + 1), 1000 + i, accepted};
        // Adds 25 payload words, 100 bytes, after the four header words.
        data.resize(4 + 25, 0x61626364);
        peer.sendWords(port, data);
    }
    return SRTSOCKET(accepted);
}

// The filter text of the first FEC alter request (control type 12) the
// peer gets within waitMs, or "".
std::string fecAlterText(RawClient& peer, int waitMs)
{
    std::vector<uint32_t> w;
    // waitMs limits each receive, not the whole search: every other packet that arrives starts the
    // wait anew.
    while (peer.receive(w, waitMs) > 0) {
        // The top bit of the first word marks a control packet and the 15 bits below it hold the
        // type. Requiring more than four words ensures there is a payload to read.
        if (w.size() > 4 && (w[0] & 0x80000000u) && ((w[0] >> 16) & 0x7FFF) == 12) {
            std::string text(reinterpret_cast<const char*>(&w[4]), (w.size() - 4) * 4);
            // The payload is whole words, so going through c_str() cuts the text at its first NUL
            // and drops any padding.
            return text.c_str();
        }
    }
    return "";
}

class SrtFecResetPass : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the start-up so that the thread already finds the short period when it
        // begins; the tests then wait for a pass only briefly.
        CUDTUnited::instance().setFecResetPeriodForTests(srt::sync::fromMilliseconds(100));
        ASSERT_EQ(srt_startup(), 0);
        ls = srt_create_socket();
        const std::string filter = "fec,cols:10,rows:5";
        ASSERT_EQ(srt_setsockflag(ls, SRTO_PACKETFILTER, filter.data(), int(filter.size())), 0)
            << srt_getlasterror_str();
        sockaddr_in sa = loopback(0);
        ASSERT_EQ(srt_bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(srt_listen(ls, 5), 0);
        port = localPort(ls);
    }
    void TearDown() override
    {
        srt_close(ls);
        srt_cleanup();
        CUDTUnited::instance().setFecResetPeriodForTests(srt::sync::fromSeconds(120));
    }
    SRTSOCKET ls = SRT_INVALID_SOCK;
    int port = 0;
};

TEST_F(SrtFecResetPass, AsksAFilteredConnectionsPeerForFecSizedToItsLoss)
{
    RawClient peer;
    connectAndSendTen(peer, port, 500);
    // These dimensions differ from the listener's own 10 by 5, so an echo of the configured filter
    // would not pass.
    EXPECT_EQ(fecAlterText(peer, 3000), "fec,cols:90,rows:45,arq:always,layout:staircase");
}

#ifdef TAVRO_TEST_HOOKS
// The first connection the pass samples breaks between the pass's checks
// and its statistics read, as a link that fails at that moment does.
std::atomic<SRTSOCKET> g_broken{SRT_INVALID_SOCK};
void breakFirstSampled(CUDT& u)
{
    // The exchange succeeds only while g_broken is still unset, so just the first sampled
    // connection is shut down; later calls leave theirs alone. A failed exchange overwrites none,
    // which is why it is a local.
    SRTSOCKET none = SRT_INVALID_SOCK;
    if (g_broken.compare_exchange_strong(none, u.socketID()))
        u.processCtrlShutdown();
}

TEST_F(SrtFecResetPass, AConnectionThatBreaksWhileSampledIsSkippedAndThePassGoesOn)
{
    g_broken = SRT_INVALID_SOCK;
    CUDTUnited::instance().setFecResetSampleHookForTests(&breakFirstSampled);
    RawClient peers[2];
    SRTSOCKET accepted[2] = {};
    for (int i = 0; i < 2; ++i)
        accepted[i] = connectAndSendTen(peers[i], port, 500 + i);
    // Until the first pass, which broke one of them, ran.
    for (int i = 0; i < 200 && g_broken.load() == SRT_INVALID_SOCK; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Either connection may be sampled first. Index 1 is only assumed when the id isn't the first
    // one's, and the assertion below confirms it.
    const int broken = g_broken.load() == accepted[0] ? 0 : 1;
    ASSERT_EQ(g_broken.load(), accepted[broken]);
    EXPECT_EQ(fecAlterText(peers[1 - broken], 3000), "fec,cols:90,rows:45,arq:always,layout:staircase")
        << "the pass went on with the other connection";
    // 300 ms spans about three periods of 100 ms, enough for later passes to show that the broken
    // connection stays skipped.
    EXPECT_EQ(fecAlterText(peers[broken], 300), "");
    CUDTUnited::instance().setFecResetSampleHookForTests(nullptr);
}
#endif

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class SrtStateStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(srt_startup(), 0);
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/srtstoreXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/connectstate.ini";
    }
    void TearDown() override
    {
        // The target is held by the manager instance, which outlasts the test, so an empty one
        // replaces it here.
        CUDTUnited::instance().registerDetect("", 0, nullptr, nullptr);
        // rmdir removes only an empty directory, so the file goes first; a test that wrote none
        // just makes unlink fail harmlessly.
        unlink(path.c_str());
        rmdir(dir.c_str());
        srt_cleanup();
    }
    std::vector<std::string> dirEntries()
    {
        std::vector<std::string> out;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        if (d)
            closedir(d);
        return out;
    }
    std::string dir, path;
};

// Carries the hook's arguments to the waiting test; lock guards all the other fields, and called
// tells a real result from the initial zeros.
struct HookRecord {
    std::mutex lock;
    std::condition_variable cv;
    bool called = false;
    int code = 0;
    int port = 0;
    int token = 0;
};

void connectHook(void* opaque, SRTSOCKET, int code, const sockaddr* peer, int token)
{
    auto* r = static_cast<HookRecord*>(opaque);
    std::lock_guard<std::mutex> lk(r->lock);
    r->code = code;
    r->port = peer ? ntohs(reinterpret_cast<const sockaddr_in*>(peer)->sin_port) : -1;
    r->token = token;
    r->called = true;
    // Notifying with the lock held keeps the waiting test from returning, and destroying this
    // record on its stack, before the call is done.
    r->cv.notify_all();
}

TEST_F(SrtStateStore, FailedAsyncConnectRecordsTcpForTheDetectionTarget)
{
    // Another section is already there: the record joins it, atomically.
    std::ofstream(path, std::ios::binary) << "[other]\nx = 1";
    RawClient silent; // never answers
    srt_set_state_dir(dir.c_str());
    srt_register_detect("127.0.0.1", 7777, nullptr, nullptr);
    CUDTUnited::instance().loadIni();

    const SRTSOCKET s = srt_create_socket();
    // Makes srt_connect return 0 at once; the failure is reported later through the hook, after
    // the 300 ms timeout set next.
    setBool(s, SRTO_RECVSYNC, false);
    setInt(s, SRTO_CONNECTTIMEOUT, 300);
    HookRecord hook;
    ASSERT_EQ(srt_install_connect_hook(s, connectHook, &hook), 0);
    sockaddr_in sa = loopback(silent.port());
    ASSERT_EQ(srt_connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    {
        std::unique_lock<std::mutex> lk(hook.lock);
        // The predicate covers a hook that ran before the wait began, when its notification would
        // otherwise be missed.
        ASSERT_TRUE(hook.cv.wait_for(lk, std::chrono::seconds(10), [&] { return hook.called; }));
    }
    // The connect hook comes last, with the connector's error and the peer.
    EXPECT_EQ(hook.code, 1001);
    EXPECT_EQ(hook.port, silent.port());
    EXPECT_EQ(hook.token, -1);
    // The key is the registered target on port 7777, not the peer the socket tried to reach. The
    // old section keeps its text, though its last line had no newline.
    EXPECT_EQ(readFile(path), "[other]\nx = 1\n\n[info]\n127.0.0.1:7777 = 0");
    EXPECT_EQ(dirEntries(), std::vector<std::string>{"connectstate.ini"});
    char* dump = srt_dump_ini();
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(std::string(dump), "inipath = " + path + ", key : value = 127.0.0.1:7777 : 0");
    // The dump is handed over to the caller, who releases it with free.
    free(dump);
    srt_close(s);
}

TEST_F(SrtStateStore, TargetsThatAreNotAddressesAreNotRegistered)
{
    srt_set_state_dir(dir.c_str());
    CUDTUnited& m = CUDTUnited::instance();
    m.loadIni();
    // The first target would put a line of its own into the ini file if it were written as a key;
    // the others are a host name, a bracketed IPv6 address and an empty string.
    for (const char* target : {"127.0.0.1\n[evil]", "example.com", "[::1]", ""}) {
        srt_register_detect(target, 80, nullptr, nullptr);
        EXPECT_EQ(m.detectTypeKey(), "") << target;
        // With no target registered this must write nothing, which the empty directory confirms
        // below.
        m.recordDetectFailure();
    }
    srt_register_detect("10.1.2.3", 0, nullptr, nullptr);
    EXPECT_EQ(m.detectTypeKey(), "");
    EXPECT_TRUE(dirEntries().empty()) << "nothing was recorded";
    // The same address with a nonzero port is accepted, so the refusal just before was due to port
    // 0 alone.
    srt_register_detect("10.1.2.3", 443, nullptr, nullptr);
    EXPECT_EQ(m.detectMssKey(), "mtu_10.1.2.3:443");
}

} // namespace
