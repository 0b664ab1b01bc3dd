#include "proxy-agent-fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxy-fixture.h"
#include "tavro-js-api.h"
#include "tavro-proxy-loop.h"
#include "test-time.h"

namespace tavro::proxytest {

void AgentProxyTest::SetUp()
{
    CaptureSinkTest::SetUp();
    loop_ = std::make_unique<LoopContext>();
    context_ = loop_->context();
    ASSERT_TRUE(loop_->running());
    // The agent is built on the context, so the loop must exist and be running before it.
    agent_ = std::make_unique<ReverseAgent>(context_);
    char tmpl[] = "/tmp/tavro-proxy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
}

void AgentProxyTest::TearDown()
{
    /* The agent's thread calls into the context: it ends first. */
    agent_.reset();
    loop_.reset();
    // dir_ is still empty when SetUp stopped at an earlier assertion, and then there is nothing to
    // remove.
    if (!dir_.empty())
        run_argv({"rm", "-rf", dir_}, nullptr);
    CaptureSinkTest::TearDown();
}

void AgentProxyTest::on_loop(const std::function<void()> &fn)
{
    tavro_cxx_utility::invoke_in_loop(context_, fn);
}

// arg is pasted in as it is, so it must be valid JSON. The serial number makes the id unique
// within the process, which separates this reply from earlier ones in the captured texts. They are
// searched once without waiting, so a reply that comes later gives null.
cJSON *AgentProxyTest::command(const std::string &name, const std::string &arg)
{
    static int serial = 0;
    std::string id = "cmd" + std::to_string(++serial);
    std::string text = R"({"type":100,"name":")" + name + R"(","id":")" + id + R"(","context":")" +
                       context_text(context_) + R"(","arg":)" + arg + "}";
    tavro_js_api_call(text.c_str());
    for (const std::string &sent : texts()) {
        cJSON *reply = cJSON_Parse(sent.c_str());
        const cJSON *rid = cJSON_GetObjectItemCaseSensitive(reply, "id");
        if (cJSON_IsString(rid) && id == rid->valuestring) {
            // Detached before the reply is deleted, otherwise the data would be freed along with
            // it.
            cJSON *data = cJSON_DetachItemFromObjectCaseSensitive(reply, "data");
            cJSON_Delete(reply);
            return data;
        }
        cJSON_Delete(reply);
    }
    return nullptr;
}

int AgentProxyTest::connect_local(uint16_t port, int type)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string AgentProxyTest::read_until_closed(int fd, bool *closed, int timeout_ms)
{
    std::string out;
    *closed = false;
    // The end is fixed once, so a peer that keeps sending small pieces cannot stretch the total
    // time.
    auto end = std::chrono::steady_clock::now() + tavro::test::failure_bound(std::chrono::milliseconds(timeout_ms));
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        struct pollfd p = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return out;
        char buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        // An error such as a reset counts as closed, just like an orderly end.
        if (n <= 0) {
            *closed = true;
            return out;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

bool AgentProxyTest::port_free(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets bind succeed while old connections on the port are in TIME_WAIT; a socket listening
    // there still makes it fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

} // namespace tavro::proxytest
