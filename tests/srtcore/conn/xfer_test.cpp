// Two processes of the transfer program move a generated stream each way at
// once; the SHA-256 digests of what each side sent and the other received
// must be equal.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

class Child {
public:
    explicit Child(const std::vector<std::string>& args)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        m_fd = fds[0];
    }
    ~Child()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_fd >= 0)
            close(m_fd);
    }

    // Next output line, or empty after the time-out or at the end.
    std::string line(int timeoutMs)
    {
        for (;;) {
            const auto nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                std::string l = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return l;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                return {};
            char b[4096];
            const ssize_t n = read(m_fd, b, sizeof b);
            if (n <= 0)
                return {};
            m_buf.append(b, size_t(n));
        }
    }

    // Exit status, or -1 when the child had to be killed after the time-out.
    int wait(int timeoutMs)
    {
        int st = 0;
        for (int waited = 0; waitpid(m_pid, &st, WNOHANG) == 0; waited += 10) {
            if (waited >= timeoutMs) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &st, 0);
                m_pid = -1;
                return -1;
            }
            usleep(10000);
        }
        m_pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_buf;
};

std::map<std::string, std::string> fields(const std::string& line)
{
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    std::string kv;
    while (in >> kv) {
        const auto eq = kv.find('=');
        if (eq != std::string::npos)
            out[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return out;
}

struct Outcome {
    std::map<std::string, std::string> listener, caller;
};

// prefix: a command the programs run under (a network namespace), or empty.
Outcome transfer(const std::vector<std::string>& extra, const std::vector<std::string>& prefix = {})
{
    const std::string prog = TAVRO_SRT_XFER;
    std::vector<std::string> largs = prefix;
    largs.insert(largs.end(), {prog, "listen", "0"});
    largs.insert(largs.end(), extra.begin(), extra.end());
    Child l(largs);
    const auto first = fields(l.line(10000));
    Outcome r;
    if (first.count("port") == 0) {
        ADD_FAILURE() << "listener did not start";
        return r;
    }
    std::vector<std::string> cargs = prefix;
    cargs.insert(cargs.end(), {prog, "call", "127.0.0.1", first.at("port")});
    cargs.insert(cargs.end(), extra.begin(), extra.end());
    Child c(cargs);
    r.caller = fields(c.line(90000));
    r.listener = fields(l.line(10000));
    EXPECT_EQ(c.wait(5000), 0);
    EXPECT_EQ(l.wait(5000), 0);
    return r;
}

void expectIntact(const Outcome& r, const std::string& bytes)
{
    ASSERT_FALSE(r.listener.empty());
    ASSERT_FALSE(r.caller.empty());
    EXPECT_EQ(r.listener.at("received"), bytes);
    EXPECT_EQ(r.caller.at("received"), bytes);
    EXPECT_EQ(r.listener.at("sent_sha"), r.caller.at("recv_sha"));
    EXPECT_EQ(r.caller.at("sent_sha"), r.listener.at("recv_sha"));
}

const std::string kBytes = std::to_string(100ull << 20);

TEST(SrtTransfer, FilePresetHundredMegabytesEachWay)
{
    expectIntact(transfer({"--mode", "file", "--bytes", kBytes}), kBytes);
}

TEST(SrtTransfer, LiveModeHundredMegabytesEachWay)
{
    // The sender is paced by its bandwidth cap; the receivers size their
    // buffers for cap x latency. Too-late drop is off so that a loaded test
    // machine delays the stream instead of thinning it.
    expectIntact(transfer({"--mode", "live", "--bytes", kBytes, "--maxbw", "40", "--latency", "200", "--drop", "off"}),
                 kBytes);
}

TEST(SrtTransfer, FilePresetWithSeededLoss)
{
    const std::string bytes = std::to_string(8ull << 20);
    const Outcome r = transfer({"--mode", "file", "--bytes", bytes, "--loss", "5", "--seed", "7"});
    expectIntact(r, bytes);
    EXPECT_GT(std::stoi(r.caller.at("pkt_retrans")) + std::stoi(r.listener.at("pkt_retrans")), 0);
}

// Loss and delay from netem inside a network namespace of the test's own,
// where the machine allows it.
class SrtNetem : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        ns = "tavrosrt" + std::to_string(getpid());
        const std::string ip = "/usr/sbin/ip netns ";
        if (system((ip + "add " + ns + " 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "no network namespaces here";
        created = true;
        const std::string loss = std::to_string(GetParam());
        if (system((ip + "exec " + ns + " /usr/sbin/ip link set lo up").c_str()) != 0 ||
            system((ip + "exec " + ns + " /usr/sbin/tc qdisc add dev lo root netem delay 10ms loss " + loss +
                    "% 2>/dev/null")
                       .c_str()) != 0)
            GTEST_SKIP() << "netem is not available";
    }
    void TearDown() override
    {
        if (created)
            (void)system(("/usr/sbin/ip netns del " + ns).c_str());
    }
    std::string ns;
    bool created = false;
};

TEST_P(SrtNetem, FileTransferThroughLossAndDelay)
{
    // 10 ms each way on the loopback device: a round trip of 20 ms.
    const std::string bytes = std::to_string(8ull << 20);
    const Outcome r = transfer({"--mode", "file", "--bytes", bytes}, {"/usr/sbin/ip", "netns", "exec", ns});
    expectIntact(r, bytes);
    EXPECT_GT(std::stoi(r.caller.at("pkt_retrans")) + std::stoi(r.listener.at("pkt_retrans")), 0);
}

INSTANTIATE_TEST_SUITE_P(Percent, SrtNetem, ::testing::Values(1, 5, 10));

} // namespace
