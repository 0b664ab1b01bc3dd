/*
 * Feeds JSON command texts to `tavro_js_api_call` and compares what comes out: replies (type 201)
 * and events (type 101) recorded by the capture sink, and log lines. The fixture gives each test a
 * context of its own, whose text form is put into the commands it builds. Most checks run right
 * after the call on the same thread and rely on the reply being there by then. The two "run" tests
 * open real loopback connections, so they wait for the connection's final state before they
 * finish.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "capture_sink.h"
#include "tavro-connect.h"
#include "tavro-js-api.h"

// The capture sink of the base class is set up before the context exists and torn down after the
// context has left the registry.
class DispatcherTest : public CaptureSinkTest {
protected:
    void SetUp() override
    {
        CaptureSinkTest::SetUp();
        context = tavro_new();
        ctx = context_text(context);
    }
    void TearDown() override
    {
        tavro_context_registry_remove(context);
        CaptureSinkTest::TearDown();
    }
    /* A command of type 100 for the live context; arg is JSON text. */
    std::string command(const std::string &name, const std::string &arg,
                        const std::string &id = "c1")
    {
        // `arg` is pasted in without quotes, so a test can pass any JSON value, such as `5` or
        // `null`, as well as an object. Nothing is escaped, so the name and id must not contain
        // quotes or backslashes.
        return R"({"type":100,"name":")" + name + R"(","id":")" + id + R"(","context":")" + ctx +
               R"(","arg":)" + arg + "}";
    }
    void call(const std::string &text) { tavro_js_api_call(text.c_str()); }

    TavroContext *context = nullptr;
    // Text form of `context`, fixed in SetUp, as commands name their context by text and not by
    // pointer.
    std::string ctx;
};

TEST_F(DispatcherTest, IgnoredTextsGetNoReplyAndNoContextLog)
{
    // "echo-heart" is used because it answers even without a context: if one of these types were
    // accepted by mistake, a reply would show it. 1e400 is beyond the range of a double, and "100"
    // has the right digits but is a string.
    const char *cases[] = {
        "", "not json", "[]", "5", "null", R"({"name":"echo-heart"})",
        R"({"type":102,"name":"echo-heart"})", R"({"type":"100","name":"echo-heart"})",
        R"({"type":1e400,"name":"echo-heart"})", R"({"type":-1e400,"name":"echo-heart"})",
        R"({"type":null,"name":"echo-heart"})",
    };
    for (const char *text : cases) {
        EXPECT_EQ(tavro_js_api_call(text), nullptr);
        EXPECT_TRUE(texts().empty()) << text;
    }
    // Checked once after the loop, as the log lines of all the cases are still there.
    for (const std::string &line : logs())
        EXPECT_EQ(line.find("context == NULL"), std::string::npos) << line;
    EXPECT_EQ(tavro_js_api_call(nullptr), nullptr);
}

TEST_F(DispatcherTest, CommandsWithoutLiveContextAreDroppedAndLogged)
{
    // The two log texts tell the cases apart. A context that is absent or not a string, like 5,
    // gives "without context"; a string that leads to no live context gives "context == NULL". A
    // missing name is logged as an empty one.
    struct Case {
        const char *text;
        const char *log;
    } cases[] = {
        {R"({"type":100,"name":"stop","id":"1"})",
         "[tavro] internal_tavro_js_api_call without context, name = stop"},
        {R"({"type":101,"name":"stop","id":"2","context":"0xdeadbeef"})",
         "[tavro] context == NULL, tavro_js_api_call, name = stop"},
        {R"({"type":100,"name":"mouse-input","context":"garbage"})",
         "[tavro] context == NULL, tavro_js_api_call, name = mouse-input"},
        {R"({"type":100,"name":"bogus","context":5})",
         "[tavro] internal_tavro_js_api_call without context, name = bogus"},
        {R"({"type":100,"context":"0x1"})", "[tavro] context == NULL, tavro_js_api_call, name = "},
    };
    for (const Case &row : cases) {
        call(row.text);
        EXPECT_TRUE(texts().empty()) << row.text;
        EXPECT_TRUE(logged(row.log)) << row.text;
    }
}

TEST_F(DispatcherTest, WithoutContextOnlyEchoHeartKeyHookAndRunAnswer)
{
    // With no id in the command, the reply has no id member either, as the second call shows. The
    // third call names a context that is not live and is still answered. "run" has its own tests
    // below.
    call(R"({"type":100,"name":"echo-heart","id":"e"})");
    call(R"({"type":100,"name":"echo-heart"})");
    call(R"({"type":100,"name":"key-hook","id":"k","arg":{"enabled":1},"context":"0x2"})");
    std::vector<std::string> sent = texts();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], R"({"type":201,"id":"e","data":{"value":0}})");
    EXPECT_EQ(sent[1], R"({"type":201,"data":{"value":0}})");
    EXPECT_EQ(sent[2], R"({"type":201,"id":"k","data":{}})");
}

/* Binds fd to a free loopback port; the port, or -1. */
static int bind_loopback(int fd)
{
    // The port stays zero, which makes the kernel choose a free one; `getsockname` then reads back
    // which it was.
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Testing `fd` here lets callers pass the result of `socket` unchecked and look just at the
    // returned port.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return -1;
    return ntohs(addr.sin_port);
}

TEST_F(DispatcherTest, RunAnswersWithNewContextBeforeAnythingElse)
{
    /* "run" connects at once: give it a listener that accepts and never
     * answers, so that the new context stays in its link handshake while
     * the test looks at it instead of racing its own failure teardown. */
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int port = bind_loopback(listener);
    ASSERT_GT(port, 0);
    // No `accept` call is needed: the kernel completes incoming connections into the backlog, so
    // the client sees an open connection with a silent peer.
    ASSERT_EQ(listen(listener, 4), 0);
    std::string arg = R"({"host":"127.0.0.1","port":")" + std::to_string(port) + R"("})";
    call(command("run", arg, "r1"));
    // Copied before the listener is closed, so events caused by closing it are not in this list.
    std::vector<std::string> sent = texts();
    close(listener);
    /* The connection's own events follow the reply. */
    ASSERT_GE(sent.size(), 1u);
    const std::string prefix = R"({"type":201,"id":"r1","data":{"context":")";
    ASSERT_EQ(sent[0].rfind(prefix, 0), 0u) << sent[0];
    // Cuts the context text out of the reply. The 3 characters dropped at the end are the closing
    // quote and two braces that follow it.
    std::string text = sent[0].substr(prefix.size(), sent[0].size() - prefix.size() - 3);
    // The text must lead to a live context at this point, and a different one from the fixture's.
    TavroContext *created = tavro_context_from_string(text.c_str());
    ASSERT_NE(created, nullptr);
    EXPECT_NE(created, context);
    /* End the connection as the front end does, and let its teardown finish
     * before the next test (or the process exit) comes. */
    call(R"({"type":100,"name":"stop","id":"s1","context":")" + text + R"("})");
    // State 5 is the last state of a connection. The 20 seconds are an upper limit; the wait ends
    // as soon as the event is recorded.
    EXPECT_TRUE(wait_until([&] { return was_sent(R"("name":"connect-state","arg":{"state":5},"context":")" + text); },
                           std::chrono::seconds(20)));
}

/* Holds "run" right after its connect job is posted (see the test below). */
static std::function<void(TavroContext *)> run_posted_wait;
// A plain function that can be installed as the hook. It forwards to the std::function above,
// which can hold a lambda with captures.
static void call_run_posted_wait(TavroContext *created)
{
    if (run_posted_wait)
        run_posted_wait(created);
}

TEST_F(DispatcherTest, RunOutlivesAConnectionThatEndsBeforeItReturns)
{
    /* A port where nothing listens refuses at once; "run" is held until
     * that failure has ended the connection (registry reference dropped,
     * workers stopped, state 5 sent), then finishes. */
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    const int port = bind_loopback(probe);
    // Closing the socket frees the port again with nobody listening on it, so a connection attempt
    // to it is refused.
    close(probe);
    ASSERT_GT(port, 0);
    std::string text;
    bool ended_inside = false;
    // Captures the test's local variables by reference, so it must not stay installed after the
    // test returns.
    run_posted_wait = [&](TavroContext *created) {
        text = context_text(created);
        // Records whether the end was seen while "run" was still held. Without this a timeout
        // would go unnoticed, and the test would no longer cover the order it is meant for.
        ended_inside = wait_until(
            [&] { return was_sent(R"("name":"connect-state","arg":{"state":5},"context":")" + text); },
            std::chrono::seconds(20));
    };
    tavro_connect_set_posted_hook_for_testing(call_run_posted_wait);
    call(command("run", R"({"host":"127.0.0.1","port":")" + std::to_string(port) + R"("})", "r2"));
    // Hook and lambda are both removed before the first assertion that follows, because a failing
    // ASSERT leaves the test at once and would otherwise leave dangling references behind.
    tavro_connect_set_posted_hook_for_testing(nullptr);
    run_posted_wait = nullptr;
    ASSERT_TRUE(ended_inside) << "the refused connection did not end while run was held";

    /* The front end saw "connecting" first and the failure last. */
    std::vector<int> states;
    // A state event ends in `{"state":5},"context":"..."}`. With this tail matched at the end of
    // the text, the character just before it is the state digit, and subtracting '0' turns '5'
    // into 5. Events of other contexts have another tail and are skipped.
    const std::string tail = R"(},"context":")" + text + "\"}";
    for (const std::string &sent : texts()) {
        size_t at = sent.find(R"("name":"connect-state","arg":{"state":)");
        if (at != std::string::npos && sent.size() > tail.size() &&
            sent.compare(sent.size() - tail.size(), tail.size(), tail) == 0)
            states.push_back(sent[sent.size() - tail.size() - 1] - '0');
    }
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), 1);
    EXPECT_EQ(states.back(), 5);
    // "Connecting" must be reported exactly once, even though the failure arrived while "run" was
    // still in progress.
    EXPECT_EQ(std::count(states.begin(), states.end(), 1), 1);
}

TEST_F(DispatcherTest, BadArgumentsStillGetOneEmptyReply)
{
    // Command name and argument text. The rows cover members that are missing or of the wrong
    // type, numbers too large for an integer, arguments that are not objects, and a command name
    // that does not exist.
    const char *args[][2] = {
        {"mouse-input", R"({"type":1,"x":"5","y":2,"button":1})"},
        {"mouse-input", R"({"type":1e300,"x":-1e300,"y":2,"button":1,"display_id":1e30})"},
        {"mouse-raw-input", R"({"btn_flag":1})"},
        {"key-input", R"({"type":1})"},
        {"key-input", "5"},
        {"key-input", "[1,2]"},
        {"clipboard-change", R"({"type":1,"data":7})"},
        {"touch-input", R"({"items":"x"})"},
        {"dragdrop-file", R"({"items":[1,null,{}]})"},
        {"cancel-file-transfer", R"({"task_id":1e300,"type":1})"},
        {"cancel-file-transfer", R"({"task_id":-1e300,"type":1})"},
        {"vdagent-send", R"({"data":{}})"},
        {"sensor-data", "null"},
        {"redir-device", R"({"vid":1234,"pid":"5678","bus":1,"addr":2})"},
        {"create-tree", R"({"id":"abc","tree_name":"t","tree_name_size":1,"base_dir_path":"/","base_dir_path_size":1,"is_read_only":0})"},
        {"create-tree", R"({"id":"99999999999999999999999","tree_name":"t","tree_name_size":1,"base_dir_path":"/","base_dir_path_size":1,"is_read_only":0})"},
        {"create-tree", R"({"id":"12","tree_name":"t","tree_name_size":2000000000,"base_dir_path":"/","base_dir_path_size":-5,"is_read_only":0})"},
        {"free-tree", R"({"id":12})"},
        {"set-log-level", R"({"level":"4"})"},
        {"tavro-debug-interact", R"({"type":7})"},
        {"screen-sharing", R"({"type":2,"canRecord":"yes"})"},
        {"duration-dump", R"({"enabled":1})"},
        {"net-reverse-direct-proxy", R"({"opType":"stop","protocol":"udp","localPort":70000})"},
        {"net-reverse-direct-proxy", R"({"opType":"bogus","protocol":"tcp"})"},
        {"mjpeg-data", R"({"data":"AAAA"})"},
        {"http-response", R"({"id":"1"})"},
        {"bogus-name", "{}"},
    };
    for (const auto &row : args) {
        // The recorded texts add up over the loop, so each row is judged by how many it adds.
        size_t before = texts().size();
        call(command(row[0], row[1]));
        std::vector<std::string> sent = texts();
        /* A clipboard cancel (task id 10000 and above) also shows its notice. */
        size_t notices = std::string(row[1]).find("\"task_id\":1e300") != std::string::npos ? 1 : 0;
        // With 10 texts before, a row must end at 11, or at 12 for the task id 1e300. The row with
        // -1e300 does not contain the searched text and so expects no notice. The reply is
        // compared as the last text, so a notice has to come before it.
        ASSERT_EQ(sent.size(), before + 1 + notices) << row[0] << " " << row[1];
        EXPECT_EQ(sent.back(), R"({"type":201,"id":"c1","data":{}})") << row[0] << " " << row[1];
    }
    // Samples two rows of the loop: a bad argument must leave a trace in the log although its
    // reply looks like a success.
    EXPECT_TRUE(logged("[tavro] mouse-input: \"x\" missing or of the wrong type, command ignored"));
    EXPECT_TRUE(logged("DebugOpts tavro-debug-interact invaild proto_type 7"));
}

TEST_F(DispatcherTest, RepliesWithResults)
{
    // Command name, argument text and the whole expected reply. A proxy start with an unknown
    // protocol, or with a remote port that is not purely digits, is answered with local port 0.
    const char *cases[][3] = {
        {"network-packet-loss", "{}", R"({"type":201,"id":"c1","data":{"value":-2}})"},
        {"network-speed", "{}", R"({"type":201,"id":"c1","data":{"upload":0,"download":0}})"},
        {"adb-proxy-server-addr", "{}", R"({"type":201,"id":"c1","data":{"value":""}})"},
        {"get-can-all-peripherals", "{}", R"({"type":201,"id":"c1","data":{}})"},
        {"net-reverse-direct-proxy",
         R"({"opType":"start","protocol":"udpx","remoteHost":"h","remotePort":"80"})",
         R"({"type":201,"id":"c1","data":{"localPort":0}})"},
        {"net-reverse-direct-proxy",
         R"({"opType":"start","protocol":"udp","remoteHost":"h","remotePort":"80x"})",
         R"({"type":201,"id":"c1","data":{"localPort":0}})"},
        /* Without a session (no USB controller) the list is left out. */
        {"get-devices", "{}", R"({"type":201,"id":"c1","data":{}})"},
    };
    for (const auto &row : cases) {
        size_t before = texts().size();
        call(command(row[0], row[1]));
        std::vector<std::string> sent = texts();
        ASSERT_EQ(sent.size(), before + 1) << row[0];
        EXPECT_EQ(sent.back(), row[2]) << row[0];
    }
}

TEST_F(DispatcherTest, EventsOfACommandComeBeforeItsReply)
{
    // Each of the three commands causes one event and one reply, six texts in all: events at the
    // even positions, each directly followed by the reply with its command's id.
    call(command("stop", "{}", "s"));
    call(command("get-real-conn-type", "{}", "g"));
    call(command("tavro-debug-interact", R"({"type":0})", "d"));
    std::vector<std::string> sent = texts();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0], with_context(R"({"type":101,"channelName":"tavro","name":"system-state","arg":{"state":2},"context":"CTX"})", context));
    EXPECT_EQ(sent[1], R"({"type":201,"id":"s","data":{}})");
    EXPECT_EQ(sent[2], with_context(R"({"type":101,"channelName":"tavro","name":"real-conn-type","arg":{"realConnType":0},"context":"CTX"})", context));
    EXPECT_EQ(sent[3], R"({"type":201,"id":"g","data":{}})");
    EXPECT_EQ(sent[4], with_context(R"({"type":101,"channelName":"tavro","name":"tavro-debug-interact","arg":{"type":0,"debugOptions":[]},"context":"CTX"})", context));
    EXPECT_EQ(sent[5], R"({"type":201,"id":"d","data":{}})");
}

TEST_F(DispatcherTest, RequestsThatAnswerLaterOrNever)
{
    call(command("get-device-rules", "{}", "g"));
    call(command("test-async", "{}", "t"));
    // Looks right after the calls, so it shows that neither command is answered before
    // `tavro_js_api_call` returns.
    EXPECT_TRUE(texts().empty());
}
