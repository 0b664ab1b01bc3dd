/* The net-proxy daemon connection against a fake daemon listening on a
 * Unix socket in a temporary directory. */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "proxy-agent-fixture.h"
#include "proxy-bridge.h"
#include "proxy-fixture.h"
#include "tavro-net-proxy-daemon.h"
#include "tavro-proxy-loop.h"
#include "tavro-proxy.h"
#include "tavro-session.h"
#include "tavro-settings.h"

using tavro::proxytest::AgentMessage;
using tavro::proxytest::AgentProxyTest;
using tavro::proxytest::poll_until;
using tavro::proxytest::Waker;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// Returns a listening Unix stream socket at path, or -1 with the descriptor already closed when
// bind or listen fails.
int unix_listener(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    // bind fails with EADDRINUSE when the path exists, even if nobody listens on it any more, so a
    // leftover socket file is removed first.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Builds a message body without its length prefix, which send_body adds. The kind takes the first
// two bytes, low byte first, and the other six header bytes stay zero: frame(1, {1, 2}) gives 01
// 00 00 00 00 00 00 00 01 02.
Bytes frame(uint16_t kind, const Bytes &payload)
{
    Bytes body(8 + payload.size(), 0);
    body[0] = static_cast<uint8_t>(kind);
    body[1] = static_cast<uint8_t>(kind >> 8);
    std::copy(payload.begin(), payload.end(), body.begin() + 8);
    return body;
}

/* The daemon's side: accepts one client at a time and records the framed
 * messages it receives (u32 host-order length, then the body). */
class FakeDaemon {
public:
    // The socket listens before the thread starts, so a client can connect as soon as the
    // constructor returns. A failed bind shows only through listening(), which a test checks
    // first.
    explicit FakeDaemon(const std::string &path) : listen_fd_(unix_listener(path))
    {
        thread_ = std::thread([this] { run(); });
    }
    // The flag is set before the wake-up so that run() sees it once poll returns. The join comes
    // before the closes, so the thread never polls a closed descriptor and client_ can be read
    // here without the lock.
    ~FakeDaemon()
    {
        stopping_ = true;
        waker_.wake();
        thread_.join();
        if (client_ >= 0)
            close(client_);
        close(listen_fd_);
    }
    bool listening() const { return listen_fd_ >= 0; }

    struct Message {
        int connection;
        Bytes body;
    };
    // Returns a copy, so the caller can look through it while the thread goes on adding messages.
    std::vector<Message> messages()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return messages_;
    }
    bool wait_messages(size_t n)
    {
        return poll_until([&] { return messages().size() >= n; }, 10s);
    }
    // Prefixes the body with its length in host order and sends both in one call. A client must be
    // connected. Holding the lock keeps run() from closing client_ during the send, and
    // MSG_NOSIGNAL turns a vanished peer into a failed assertion instead of SIGPIPE.
    void send_body(const Bytes &body)
    {
        uint32_t length = static_cast<uint32_t>(body.size());
        Bytes wire(4 + body.size());
        memcpy(wire.data(), &length, 4);
        memcpy(wire.data() + 4, body.data(), body.size());
        std::lock_guard<std::mutex> guard(lock_);
        ASSERT_EQ(send(client_, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
    }
    // Only shuts the socket down. The recv in run() then returns 0, and that thread closes the
    // descriptor and goes back to accepting, so one place alone resets client_ while the thread
    // lives.
    void drop_client()
    {
        std::lock_guard<std::mutex> guard(lock_);
        shutdown(client_, SHUT_RDWR);
    }

private:
    void run()
    {
        std::string in;
        while (!stopping_) {
            int client;
            {
                std::lock_guard<std::mutex> guard(lock_);
                client = client_;
            }
            // The second slot is either the client or the listener, never both. A further
            // connection therefore waits in the backlog until the present client is gone.
            struct pollfd fds[2] = {{waker_.fd(), POLLIN, 0}, {client >= 0 ? client : listen_fd_, POLLIN, 0}};
            if (poll(fds, 2, -1) <= 0)
                continue;
            if (fds[0].revents)
                waker_.drain();
            if (!fds[1].revents)
                continue;
            if (client < 0) {
                int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                std::lock_guard<std::mutex> guard(lock_);
                client_ = fd;
                // Counts from 1 for the first accepted client, so a test can tell a message sent
                // after a reconnect from an earlier one.
                connection_++;
                // Half a message left over from the previous connection must not be joined to the
                // first bytes of the new one.
                in.clear();
                continue;
            }
            char buffer[4096];
            ssize_t n = recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                std::lock_guard<std::mutex> guard(lock_);
                close(client_);
                client_ = -1;
                continue;
            }
            in.append(buffer, static_cast<size_t>(n));
            uint32_t length;
            // The stream has no message borders: one recv may bring several messages or part of
            // one. The comma expression loads the length before it is compared, so a 10-byte body
            // is taken only once 14 bytes are there; a shorter rest stays for the next recv.
            while (in.size() >= 4 && (memcpy(&length, in.data(), 4), in.size() >= 4 + length)) {
                std::lock_guard<std::mutex> guard(lock_);
                messages_.push_back({connection_, Bytes(in.begin() + 4, in.begin() + 4 + length)});
                in.erase(0, 4 + length);
            }
        }
    }

    int listen_fd_;
    int client_ = -1;
    int connection_ = 0;
    std::atomic<bool> stopping_{false};
    Waker waker_;
    std::mutex lock_;
    std::vector<Message> messages_;
    // Started in the constructor body, after the members that run() uses have been initialised.
    std::thread thread_;
};

class NetProxyDaemon : public AgentProxyTest {
protected:
    void SetUp() override
    {
        AgentProxyTest::SetUp();
        path_ = dir_ + "/.tavro_net_proxy_daemon";
        tavro_setting_set("net-proxy-daemon-path", path_.c_str(), TRUE);
        /* The 5 s retry becomes 50 ms. */
        tavro_session_set_time_scale_for_testing(0.01);
    }
    void TearDown() override
    {
        // The base class ends the agent and the loop first, so the time scale and the path are put
        // back only after the context that used them is gone.
        AgentProxyTest::TearDown();
        tavro_session_set_time_scale_for_testing(1.0);
        tavro_setting_set("net-proxy-daemon-path", nullptr, TRUE);
    }

    std::string path_;
};

TEST_F(NetProxyDaemon, ConfigComesFirstThenMessagesGoBothWays)
{
    /* Enabled while no daemon listens: the configuration waits. */
    cJSON_Delete(command("net-proxy-daemon",
                         R"({"enabled":true,"include_ip":["10.0.0.1",5,"10.0.0.2"],"exclude_ip":"10.1.0.0"})"));
    // The daemon starts after the command, so the first message can only come from a later
    // connection attempt.
    FakeDaemon daemon(path_);
    ASSERT_TRUE(daemon.listening());
    ASSERT_TRUE(daemon.wait_messages(1));
    // The number 5 is left out of include_ip because it is not a string, and exclude_ip is missing
    // altogether because it was given as a string and not as an array.
    std::string config = R"({"dns_proxy_enabled":true,"include_ip":["10.0.0.1","10.0.0.2"]})";
    EXPECT_EQ(daemon.messages()[0].body, frame(1, Bytes(config.begin(), config.end())));

    /* Agent type 58 with 40 bytes: a 48-byte body, kind 2 and six zeros. */
    Bytes dns(40);
    // Distinct bytes from 1 to 40 make a shifted or shortened payload show up in the comparison.
    for (size_t i = 0; i < dns.size(); i++)
        dns[i] = static_cast<uint8_t>(i + 1);
    tavro_net_proxy_daemon_handle_agent_message(58, dns.data(), dns.size(), context_);
    /* A reverse-proxy message the reverse proxy does not claim (upper 16
     * bits of the id set) goes on, as the dispatcher passes it. */
    tavro_net_reverse_proxy_attach(context_);
    // Read as a little-endian number, the first four bytes give the id 0x00010005, so its upper
    // half is 1 and the reverse proxy answers 0 for "not mine".
    Bytes reverse = {5, 0, 1, 0, 9, 9};
    EXPECT_EQ(tavro_net_reverse_proxy_handle_agent_message(55, reverse.data(), reverse.size(), context_), 0);
    tavro_net_proxy_daemon_handle_agent_message(55, reverse.data(), reverse.size(), context_);
    ASSERT_TRUE(daemon.wait_messages(3));
    EXPECT_EQ(daemon.messages()[1].body, frame(2, dns));
    EXPECT_EQ(daemon.messages()[1].body.size(), 48u);
    EXPECT_EQ(daemon.messages()[2].body, frame(4, reverse));

    /* From the daemon: kind 3 becomes type 54; kinds 1 and 9 and a body
     * shorter than its header are dropped; kind 2 (type 57) marks the end. */
    Bytes twenty(20, 0xAB);
    daemon.send_body(frame(3, twenty));
    daemon.send_body(frame(1, {1, 2}));
    daemon.send_body(frame(9, {3}));
    daemon.send_body({2, 0, 0});
    daemon.send_body(frame(2, {7, 7, 7}));
    // The socket keeps the order of the frames, so once type 57 has arrived the four frames before
    // it have been dealt with, and the dropped ones need no waiting time of their own.
    ASSERT_TRUE(agent_->wait_for(57, 0, true));
    std::vector<AgentMessage> got;
    // Messages of type 56 may also be recorded here and are left out, so the count below covers
    // what the daemon frames produced.
    for (const AgentMessage &m : agent_->messages())
        if (m.type != 56)
            got.push_back(m);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, 54);
    EXPECT_EQ(got[0].bytes, twenty);
    EXPECT_EQ(got[1].bytes, (Bytes{7, 7, 7}));

    /* A new configuration goes at once while connected. */
    cJSON_Delete(command("net-proxy-daemon", R"({"enabled":1,"exclude_ip":["192.168.0.0"]})"));
    ASSERT_TRUE(daemon.wait_messages(4));
    config = R"({"dns_proxy_enabled":true,"exclude_ip":["192.168.0.0"]})";
    EXPECT_EQ(daemon.messages()[3].body, frame(1, Bytes(config.begin(), config.end())));

    /* The daemon goes away: the connection comes back after the retry
     * delay and the configuration is again the first message. */
    daemon.drop_client();
    // The connection number is checked besides the count, since a fifth message on the old
    // connection would not prove a reconnect.
    ASSERT_TRUE(poll_until([&] {
        std::vector<FakeDaemon::Message> ms = daemon.messages();
        return ms.size() >= 5 && ms.back().connection == 2;
    }, 10s));
    EXPECT_EQ(daemon.messages()[4].body, frame(1, Bytes(config.begin(), config.end())));

    /* Disabling drops the connection for good. */
    cJSON_Delete(command("net-proxy-daemon", R"({"enabled":false})"));
    tavro_net_proxy_daemon_handle_agent_message(58, dns.data(), dns.size(), context_);
    // An empty call that waits for the session loop gives it a turn before the count is read. Five
    // messages mean that the one sent after disabling did not reach the daemon.
    on_loop([] {});
    EXPECT_EQ(daemon.messages().size(), 5u);
}

TEST(NetProxyDaemonPath, IsASettingNotAnEnvironmentSwitch)
{
    /* No fixture: no thread of this test reads the environment while it
     * is written. */
    const std::string tmp = std::string(g_get_tmp_dir()) + "/.tavro_net_proxy_daemon";
    // The variable has the same name as the setting. The path must still be the default in the
    // temporary directory, which shows that the environment is not consulted.
    g_setenv(tavro_cxx_utility::kNetProxyDaemonPathSetting, "/tmp/elsewhere", TRUE);
    EXPECT_EQ(tavro_cxx_utility::net_proxy_daemon_path(), tmp);
    g_unsetenv(tavro_cxx_utility::kNetProxyDaemonPathSetting);
}

TEST_F(NetProxyDaemon, PathAndConfigurationText)
{
    // Clears what SetUp stored, so the first check sees the default path.
    tavro_setting_set("net-proxy-daemon-path", nullptr, TRUE);
    std::string tmp = std::string(g_get_tmp_dir()) + "/.tavro_net_proxy_daemon";
    EXPECT_EQ(tavro_cxx_utility::net_proxy_daemon_path(), tmp);
    tavro_setting_set("vapp-mode", "1", TRUE);
    // The suffix is added after the path has been chosen, so it applies to the default and, below,
    // to a configured path as well.
    EXPECT_EQ(tavro_cxx_utility::net_proxy_daemon_path(), tmp + "-vapp");
    tavro_setting_set("net-proxy-daemon-path", path_.c_str(), TRUE);
    EXPECT_EQ(tavro_cxx_utility::net_proxy_daemon_path(), path_ + "-vapp");
    tavro_setting_set("vapp-mode", nullptr, TRUE);

    // Each row pairs a command argument with the text expected from it. A list that is not an
    // array is left out, an empty array stays as an empty array, and null entries are skipped.
    // include_ip comes before exclude_ip whatever the order of the argument, and an argument that
    // is not an object gives an empty text.
    struct Row {
        const char *argument;
        const char *text;
    } rows[] = {
        {R"({"enabled":true})", R"({"dns_proxy_enabled":true})"},
        {R"({"include_ip":"10.0.0.1"})", R"({"dns_proxy_enabled":true})"},
        {R"({"exclude_ip":["a"],"include_ip":["b",null,"c"]})",
         R"({"dns_proxy_enabled":true,"include_ip":["b","c"],"exclude_ip":["a"]})"},
        {R"({"include_ip":[]})", R"({"dns_proxy_enabled":true,"include_ip":[]})"},
        {R"([1,2])", ""},
    };
    for (const Row &row : rows) {
        cJSON *argument = cJSON_Parse(row.argument);
        EXPECT_EQ(tavro_cxx_utility::net_proxy_daemon_config_text(argument), row.text) << row.argument;
        cJSON_Delete(argument);
    }
}

TEST_F(NetProxyDaemon, DaemonOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    /* A listener owned by nobody: it counts the bytes of each of two
     * connections and reports them; ours is refused before it sends its
     * configuration, then retried. */
    chmod(dir_.c_str(), 0777);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. The child leaves through _exit everywhere, so it never runs the test framework or
        // the exit handlers it inherited.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = unix_listener(path_);
        if (fd < 0)
            _exit(3);
        // Tells the parent that the socket is listening, so the command below cannot meet a path
        // without a listener and use up an attempt.
        if (write(report[1], "L", 1) != 1)
            _exit(4);
        for (int i = 0; i < 2; i++) {
            int c = accept(fd, nullptr, nullptr);
            char buffer[256];
            ssize_t n, total = 0;
            // Reads until the client closes its end, so the total covers the whole connection.
            while ((n = read(c, buffer, sizeof(buffer))) > 0)
                total += n;
            /* One byte per connection: '0' when nothing came. */
            char seen = total == 0 ? '0' : '1';
            if (write(report[1], &seen, 1) != 1)
                _exit(5);
            close(c);
        }
        _exit(0);
    }
    // With the parent's write end closed, a child that exits early makes the read below return 0
    // instead of blocking for good.
    close(report[1]);
    char ready;
    ASSERT_EQ(read(report[0], &ready, 1), 1);
    cJSON_Delete(command("net-proxy-daemon", R"({"enabled":true,"include_ip":["10.0.0.1"]})"));
    std::string seen;
    char buffer[64];
    ssize_t n;
    struct pollfd p = {report[0], POLLIN, 0};
    // The two reports may come in one read or in two. Each wait is limited to 10 seconds, so a
    // missing retry ends the loop with a short string and fails the comparison.
    while (seen.size() < 2 && poll(&p, 1, 10000) == 1 &&
           (n = read(report[0], buffer, sizeof(buffer))) > 0)
        seen.append(buffer, static_cast<size_t>(n));
    // The first '0' shows that nothing was sent to the foreign daemon, the second that the retry
    // took place and was refused as well.
    EXPECT_EQ(seen, "00");
    EXPECT_TRUE(logged("[net_proxy_daemon]refused a daemon of user 65534"));
    cJSON_Delete(command("net-proxy-daemon", R"({"enabled":false})"));
    // The child may still be waiting in accept when something above failed. Killing it first keeps
    // waitpid from blocking.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(report[0]);
}

} // namespace
