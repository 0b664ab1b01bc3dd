/* The ADB proxy: a local socket plays the debugging tool, the agent
 * stand-in records the agent messages and the test feeds type 24 back the
 * way the dispatcher does. */
#include <sys/socket.h>
#include <unistd.h>

#include "proxy-agent-fixture.h"
#include "proxy-fixture.h"
#include "tavro-adb-proxy.h"
#include "tavro-proxy-loop.h"
#include "tavro-proxy.h"
#include "tavro-session.h"

using tavro::proxytest::AgentMessage;
using tavro::proxytest::AgentProxyTest;
using tavro::proxytest::poll_until;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

class AdbProxy : public AgentProxyTest {
protected:
    void set_desktop(unsigned desktop_id, const char *os)
    {
        g_autoptr(TavroSession) session = tavro_context_ref_session(context_);
        g_object_set(session, "desktop-id", desktop_id, "os-name", os, NULL);
    }
    std::string reply_value(const char *name, const std::string &arg)
    {
        cJSON *data = command(name, arg);
        const cJSON *value = cJSON_GetObjectItemCaseSensitive(data, "value");
        std::string out = cJSON_IsString(value) ? value->valuestring : "<none>";
        cJSON_Delete(data);
        return out;
    }
    /* Attaches the server of an Android desktop; its port (0 on failure). */
    uint16_t start_server(unsigned desktop_id)
    {
        set_desktop(desktop_id, "Android");
        char address[100] = {0};
        if (!tavro_cxx_utility::adb_proxy_server_attach(context_) ||
            !tavro_adb_proxy_server_get_addr(context_, address, sizeof(address)))
            return 0;
        return static_cast<uint16_t>(atoi(strchr(address, ':') + 1));
    }
    /* The id the proxy gave the n-th accepted connection (from 1). */
    uint32_t accepted(size_t n)
    {
        std::vector<uint32_t> ids;
        EXPECT_TRUE(agent_->wait([&](const std::vector<AgentMessage> &ms) {
            ids.clear();
            for (const AgentMessage &m : ms)
                if (m.type == 23 && m.bytes.size() == 4)
                    ids.push_back(m.u32(0));
            return ids.size() >= n;
        }));
        return ids.size() >= n ? ids[n - 1] : UINT32_MAX;
    }
};

TEST_F(AdbProxy, PortFollowsTheDesktopId)
{
    struct Row {
        uint32_t desktop_id;
        uint16_t port;
    } rows[] = {{123456, 22386}, {0, 10000}, {55534, 65534}, {55535, 10000}, {UINT32_MAX, 10000 + UINT32_MAX % 55535}};
    for (const Row &row : rows)
        EXPECT_EQ(tavro_cxx_utility::adb_first_port(row.desktop_id), row.port) << row.desktop_id;

    /* Without a server the address query has nothing to say. */
    EXPECT_EQ(reply_value("adb-proxy-server-addr", "{}"), "");
    set_desktop(123456, "Android");
    bool first_free = port_free(22386);
    ASSERT_TRUE(tavro_cxx_utility::adb_proxy_server_attach(context_));
    std::string address = reply_value("adb-proxy-server-addr", "{}");
    if (first_free)
        EXPECT_EQ(address, "127.0.0.1:22386");
    else
        EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
}

TEST_F(AdbProxy, RelaysBothWaysAndDisablingClosesClients)
{
    uint16_t port = start_server(7);
    ASSERT_NE(port, 0);
    char address[100] = {0};

    int tool = connect_local(port);
    int other = connect_local(port);
    ASSERT_GE(tool, 0);
    ASSERT_GE(other, 0);
    uint32_t id = accepted(1);
    uint32_t other_id = accepted(2);
    EXPECT_LT(id, 0x10000u);
    EXPECT_NE(id, other_id);

    /* 5000 bytes in one write leave as 1800, 1800 and 1400 under one id. */
    std::string bytes(5000, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>(i * 7);
    ASSERT_EQ(send(tool, bytes.data(), bytes.size(), 0), 5000);
    std::vector<AgentMessage> data;
    ASSERT_TRUE(poll_until([&] {
        data = agent_->messages_of(24, id);
        size_t n = 0;
        for (const AgentMessage &m : data)
            n += m.bytes.size() - 4;
        return n >= 5000;
    }, 10s));
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0].bytes.size(), 1804u);
    EXPECT_EQ(data[1].bytes.size(), 1804u);
    EXPECT_EQ(data[2].bytes.size(), 1404u);
    std::string joined;
    for (const AgentMessage &m : data)
        joined.append(m.bytes.begin() + 4, m.bytes.end());
    EXPECT_EQ(joined, bytes);

    /* Agent data reaches the client named by the low 16 bits of the id;
     * an id without a client is dropped with a warning; 4 bytes are
     * ignored. */
    Bytes back = {0, 0, 0, 0, 'h', 'i'};
    tavro_cxx_utility::put_le32(back.data(), id | 0x50000u);
    tavro_adb_proxy_server_handle_agent_data(context_, back.data(), back.size());
    uint32_t missing = (id ^ other_id ^ 0x8000u) & 0xFFFF;
    if (missing == id || missing == other_id)
        missing = (missing + 1) & 0xFFFF;
    Bytes lost = {0, 0, 0, 0, 'x'};
    tavro_cxx_utility::put_le32(lost.data(), missing | 0x70000u);
    tavro_adb_proxy_server_handle_agent_data(context_, lost.data(), lost.size());
    tavro_adb_proxy_server_handle_agent_data(context_, back.data(), 4);
    char got[2];
    ASSERT_EQ(recv(tool, got, 2, MSG_WAITALL), 2);
    EXPECT_EQ(std::string(got, 2), "hi");
    EXPECT_TRUE(poll_until([&] { return logged("[adbd]cannot find connection by ID " + std::to_string(missing | 0x70000u)); }, 10s));

    /* A client that goes away is reported with message 25. */
    close(other);
    ASSERT_TRUE(agent_->wait_for(25, other_id));

    /* Turning the proxy off closes the connected tool. */
    tavro_adb_proxy_server_set_enabled(context_, 0);
    bool closed = false;
    read_until_closed(tool, &closed);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(tavro_adb_proxy_server_get_addr(context_, address, sizeof(address)));
    EXPECT_LT(connect_local(port), 0);
    close(tool);
}

TEST_F(AdbProxy, AClientThatReadsNothingIsDroppedAtTheQueueBound)
{
    /* The agent's data cannot be paused: once more than the bound waits for
     * a tool that reads nothing, that tool is disconnected (message 25 and a
     * warning); the other tool keeps its connection. */
    uint16_t port = start_server(8);
    ASSERT_NE(port, 0);
    int stuck = connect_local(port);
    int other = connect_local(port);
    ASSERT_GE(stuck, 0);
    ASSERT_GE(other, 0);
    uint32_t id = accepted(1), other_id = accepted(2);

    Bytes chunk(4 + 65536, 'z');
    tavro_cxx_utility::put_le32(chunk.data(), id);
    const size_t limit = tavro_cxx_utility::kAdbQueuedMax;
    size_t pushed = 0;
    while (pushed < 4 * limit && agent_->messages_of(25, id).empty()) {
        tavro_adb_proxy_server_handle_agent_data(context_, chunk.data(), chunk.size());
        pushed += chunk.size() - 4;
    }
    ASSERT_TRUE(agent_->wait_for(25, id)) << pushed << " bytes pushed";
    EXPECT_TRUE(poll_until([&] {
        for (const std::string &line : logs())
            if (line.find("the local client takes no more") != std::string::npos)
                return true;
        return false;
    }, 10s));

    Bytes hi = {0, 0, 0, 0, 'h', 'i'};
    tavro_cxx_utility::put_le32(hi.data(), other_id);
    tavro_adb_proxy_server_handle_agent_data(context_, hi.data(), hi.size());
    char got[2];
    ASSERT_EQ(recv(other, got, 2, MSG_WAITALL), 2);
    EXPECT_EQ(std::string(got, 2), "hi");
    close(stuck);
    close(other);
}

TEST_F(AdbProxy, CommandNeedsAnAndroidDesktop)
{
    /* No data port in this context: enabling stores the flag only. */
    set_desktop(1, "Windows");
    cJSON_Delete(command("adb-proxy-server", R"({"enabled":true})"));
    EXPECT_FALSE(tavro_adb_proxy_server_is_enabled(context_));
    set_desktop(1, "Android");
    struct Row {
        const char *arg;
        bool enabled;
    } rows[] = {{R"({"enabled":true})", true}, {R"({"enabled":0})", false}, {R"({"enabled":2})", true},
                {R"({})", false}, {R"({"enabled":"yes"})", false}};
    for (const Row &row : rows) {
        cJSON_Delete(command("adb-proxy-server", row.arg));
        EXPECT_EQ(tavro_adb_proxy_server_is_enabled(context_) != 0, row.enabled) << row.arg;
    }
    EXPECT_TRUE(logged("[adbd]set enabled: 1"));
    tavro_adb_proxy_server_reset_enabled(context_);
    EXPECT_FALSE(tavro_adb_proxy_server_is_enabled(context_));
}

} // namespace
