/* Named pipes: the package reassembly at every cutting, the package server
 * on its own thread with real clients (our package client, raw sockets,
 * a child process of another uid), and the server's start rules. */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "channel-fixture.h"
#include "tavro-uv-pipe.h"

namespace tavro::test {
namespace {

using Package = std::vector<uint8_t>;

// Builds the byte stream the reassembler and the server read: a four-byte length, then the bytes,
// with nothing between packages. {"abc", ""} becomes 03 00 00 00 61 62 63 00 00 00 00.
Package framed(const std::vector<std::string> &packages)
{
    Package out;
    for (const std::string &p : packages) {
        uint32_t n = static_cast<uint32_t>(p.size());
        // The low byte goes first whatever the host's byte order: a length of 258 is written as 02
        // 01 00 00.
        for (int i = 0; i < 4; i++)
            out.push_back(static_cast<uint8_t>(n >> (8 * i)));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The return value of pop ends the loop, not the size of the package, so an empty package comes
// out as an empty string instead of ending the drain early.
std::vector<std::string> drain(UvPipePackageReassembler &r)
{
    std::vector<std::string> out;
    Package p;
    while (r.pop(&p))
        out.emplace_back(p.begin(), p.end());
    return out;
}

TEST(UvPipeReassembly, EveryCuttingGivesThePackagesOnceInOrder)
{
    const std::vector<std::string> packages = {"abc", "", "hello world"};
    Package stream = framed(packages);
    // The stream is 7 + 4 + 15 = 26 bytes, so this makes 27 rounds. At cuts 0 and 26 one of the
    // two feeds is empty, and that must be Ok as well.
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        UvPipePackageReassembler r;
        ASSERT_EQ(r.feed(stream.data(), cut), UvPipePackageReassembler::Result::Ok);
        ASSERT_EQ(r.feed(stream.data() + cut, stream.size() - cut), UvPipePackageReassembler::Result::Ok);
        EXPECT_EQ(drain(r), packages) << "cut at " << cut;
    }
    /* One byte a read, and a prefix held over three reads. */
    UvPipePackageReassembler bytewise;
    for (uint8_t b : stream)
        bytewise.feed(&b, 1);
    EXPECT_EQ(drain(bytewise), packages);
}

TEST(UvPipeReassembly, NegativeOrHugeLengthsAreRefused)
{
    // The prefixes are little-endian. Four 0xff bytes are -1 as a signed 32-bit value, 01 00 00 04
    // is 67108865, and 00 00 00 80 is the lowest negative value, placed behind a complete package
    // "x".
    struct Case {
        const char *what;
        Package bytes;
    } cases[] = {
        {"negative", {0xff, 0xff, 0xff, 0xff}},
        {"above the limit", {0x01, 0x00, 0x00, 0x04}},
        {"after a good package", {0x01, 0, 0, 0, 'x', 0x00, 0x00, 0x00, 0x80}},
    };
    for (const Case &c : cases) {
        UvPipePackageReassembler r;
        EXPECT_EQ(r.feed(c.bytes.data(), c.bytes.size()), UvPipePackageReassembler::Result::BadLength) << c.what;
    }
    UvPipePackageReassembler r;
    // The loop above has already checked that this input returns BadLength; here the same bytes go
    // into a fresh reassembler to see what can still be popped afterwards.
    r.feed(cases[2].bytes.data(), cases[2].bytes.size());
    EXPECT_EQ(drain(r), std::vector<std::string>{"x"}) << "packages before the bad prefix are kept";
}

/* A package server on its own thread in a temporary directory. */
class UvPipeServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogCapture::install();
        LogCapture::clear();
        char tmpl[] = "/tmp/tavro-pipe-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/pipe";
    }
    // The server stops first, while the members its callback uses still exist. The socket file
    // must go before rmdir, which removes only an empty directory.
    void TearDown() override
    {
        stop();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void start()
    {
        // The callback runs on the server's thread, hence the lock. It copies the bytes into got_,
        // and an empty package still adds an entry, so waiting on the size of got() counts
        // packages.
        ASSERT_EQ(CustomServer_start(&server_, path_.c_str(),
                                     [this](const char *, const uint8_t *data, size_t n) {
                                         std::lock_guard<std::mutex> lock(mu_);
                                         got_.emplace_back(data, data + n);
                                     }),
                  0);
        // CustomServer_start can return before the server is running, so the wait keeps tests from
        // connecting too early. A failed ASSERT here leaves only this helper; the calling test
        // goes on.
        ASSERT_TRUE(wait_until([&] { return server_->running(); }, 5000ms));
    }
    // Clearing server_ makes a second call do nothing, so a test may stop the server itself and
    // TearDown can still call this. It also lets start() be used again.
    void stop()
    {
        if (!server_)
            return;
        EXPECT_EQ(CustomServer_stop(server_), 0);
        CustomServer_destroy(server_);
        server_ = nullptr;
    }
    std::vector<std::string> got()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return got_;
    }
    int clients()
    {
        // Starting at -1 keeps a call that stores nothing from looking like "no clients".
        int n = -1;
        CustomServer_getClientCount(server_, &n);
        return n;
    }
    // Returns a connected descriptor that the caller must close, or -1. A successful connect may
    // only mean that the connection is queued, so a test that needs the server to know the client
    // waits on clients().
    int raw_client()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    std::string dir_, path_;
    UvPipePackageServerInternel *server_ = nullptr;
    std::mutex mu_;
    // Guarded by mu_. Neither stop() nor start() empties it, so the expected counts grow within a
    // test.
    std::vector<std::string> got_;
};

/* Our package client on a loop thread of its own. */
class ClientThread {
public:
    // Returns before the connection exists, so callers poll connected(). The pipe name is set
    // before the thread starts because connect() runs there.
    explicit ClientThread(const std::string &path)
    {
        client_.mstrPipeName = path;
        thread_ = std::thread([this] {
            // The loop lives on this thread's stack while client_ keeps a pointer to it, so the
            // client can use it only until uv_run returns.
            uv_loop_t loop;
            uv_loop_init(&loop);
            client_.mLoop = &loop;
            connect_result_ = client_.connect();
            started_ = true;
            uv_run(&loop, UV_RUN_DEFAULT);
            uv_loop_close(&loop);
        });
    }
    ~ClientThread()
    {
        // Close must come before join: uv_run returns only when no active handles or requests are
        // left, so an open connection would keep the join waiting.
        client_.close();
        thread_.join();
    }
    UvPipePackageClient client_;
    // -2 means connect() has not returned yet, which differs from success at 0.
    std::atomic<int> connect_result_{-2};
    std::atomic<bool> started_{false};

private:
    std::thread thread_;
};

TEST_F(UvPipeServerTest, PackagesFromOurClientAndFromRawCuttings)
{
    /* A socket file left by an earlier run does not block the start. */
    { std::ofstream(path_) << "stale"; }
    start();
    EXPECT_EQ(server_->startPipeServer(), -1) << "already running";

    UvPipePackageClient unconnected;
    unconnected.mstrPipeName = path_;
    EXPECT_EQ(unconnected.send("x", 1), -1) << "send before connect";

    {
        // The inner block is there for its end: the destructor of c disconnects the client, and
        // that is what the wait for zero clients sees.
        ClientThread c(path_);
        ASSERT_TRUE(wait_until([&] { return c.client_.connected(); }, 5000ms));
        EXPECT_EQ(c.connect_result_.load(), 0);
        EXPECT_EQ(c.client_.send("one", 3), 0);
        EXPECT_EQ(c.client_.send("", 0), 0);
        EXPECT_EQ(c.client_.send("three", 5), 0);
        ASSERT_TRUE(wait_until([&] { return got().size() == 3; }, 5000ms));
        EXPECT_EQ(got(), (std::vector<std::string>{"one", "", "three"}));
        EXPECT_EQ(clients(), 1);
    }
    /* The client left (end of stream): removed without a warning. */
    ASSERT_TRUE(wait_until([&] { return clients() == 0; }, 5000ms));
    EXPECT_FALSE(LogCapture::contains("Read error"));

    /* Three packages in one write, then a prefix cut inside. */
    int fd = raw_client();
    ASSERT_GE(fd, 0);
    Package stream = framed({"a", "bb", "ccc"});
    ASSERT_EQ(write(fd, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    Package next = framed({"split"});
    ASSERT_EQ(write(fd, next.data(), 2), 2);
    // This wait gives the server time to read the two prefix bytes on their own. Written back to
    // back, both parts could arrive in one read and the cut would go untested.
    ASSERT_TRUE(wait_until([&] { return got().size() == 6; }, 5000ms));
    ASSERT_EQ(write(fd, next.data() + 2, next.size() - 2), static_cast<ssize_t>(next.size() - 2));
    ASSERT_TRUE(wait_until([&] { return got().size() == 7; }, 5000ms));
    EXPECT_EQ(got(), (std::vector<std::string>{"one", "", "three", "a", "bb", "ccc", "split"}));

    /* A negative length closes that client only. */
    uint8_t bad[] = {0xff, 0xff, 0xff, 0xff, 'z'};
    ASSERT_EQ(write(fd, bad, sizeof bad), static_cast<ssize_t>(sizeof bad));
    char c;
    // Read blocks until the server acts; 0 is end of stream, so the close is seen from the
    // client's side.
    EXPECT_EQ(read(fd, &c, 1), 0) << "closed by the server";
    close(fd);
    EXPECT_TRUE(LogCapture::contains("package length out of range, client closed"));
    EXPECT_TRUE(server_->running());
}

TEST_F(UvPipeServerTest, StoppedServerCanStartAgain)
{
    start();
    int fd = raw_client();
    ASSERT_GE(fd, 0);
    // Without this wait, stop() could run while the connection is still queued, and the test would
    // not show what happens to an accepted client.
    ASSERT_TRUE(wait_until([&] { return clients() == 1; }, 5000ms));
    stop();
    char c;
    EXPECT_EQ(read(fd, &c, 1), 0) << "stop closes the clients";
    close(fd);
    EXPECT_TRUE(LogCapture::contains("[UvPipeServer::CloseCb] start"));
    start();
    fd = raw_client();
    ASSERT_GE(fd, 0);
    Package p = framed({"again"});
    ASSERT_EQ(write(fd, p.data(), p.size()), static_cast<ssize_t>(p.size()));
    ASSERT_TRUE(wait_until([&] { return got().size() == 1; }, 5000ms));
    close(fd);
}

TEST_F(UvPipeServerTest, PeerOfAnotherUidIsRefused)
{
    // Only a privileged process can switch to another uid, and the server must run under a
    // different uid from the child's.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client of another uid";
    /* The directory and socket let anyone connect: the refusal is ours. */
    chmod(dir_.c_str(), 0777);
    start();
    chmod(path_.c_str(), 0777);
    // Built before the fork: the child has only the forking thread, so a lock held by another
    // thread at that moment would never be released there.
    Package p = framed({"from nobody"});
    pid_t child = fork();
    // The child leaves through _exit so that it does not run the parent's exit handlers. Its codes
    // tell the steps apart: 2 for the identity change, 3 for connect, 4 for data received, 0 for
    // the expected refusal.
    if (child == 0) {
        // The group changes first, since setgid would fail once setuid has given up root.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            _exit(3);
        /* The server may have closed us already: no SIGPIPE for that. */
        (void)!send(fd, p.data(), p.size(), MSG_NOSIGNAL);
        char c;
        /* The server closes us: end of stream (or a reset). */
        _exit(read(fd, &c, 1) <= 0 ? 0 : 4);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("uid 65534 is neither us nor root, client refused"); }, 5000ms));
    /* Our own uid still gets through. */
    int fd = raw_client();
    Package ok = framed({"from us"});
    ASSERT_EQ(write(fd, ok.data(), ok.size()), static_cast<ssize_t>(ok.size()));
    ASSERT_TRUE(wait_until([&] { return !got().empty(); }, 5000ms));
    // Comparing the whole list also shows that "from nobody" was not delivered.
    EXPECT_EQ(got(), std::vector<std::string>{"from us"});
    close(fd);
}

} // namespace
} // namespace tavro::test
