/* What callers of the SRT loop binding rely on, whichever binding is built. */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <string.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "uv-srt.h"

namespace {

// Each entry is one text and its kind as passed to the hook, in call order. The vector outlives a
// test, so a test that counts entries clears it first.
std::vector<std::pair<std::string, int>> g_lines;

void record(const char *text, int kind)
{
    g_lines.emplace_back(text, kind);
}

TEST(UvSrt, LoopTypeAndLogHook)
{
    g_lines.clear();
    uv_loop_t loop;
    ASSERT_EQ(uv_loop_init(&loop), 0);
    uv_log_set_callback(record);
    // Both refused calls, unknown type 3 and a null loop, must also log nothing: the size check
    // below expects two lines, one from each accepted call.
    EXPECT_EQ(uv_loop_set_type(&loop, 3), -1);
    EXPECT_EQ(uv_loop_set_type(nullptr, 1), -1);
    EXPECT_EQ(uv_loop_set_type(&loop, 1), 0);
    EXPECT_EQ(uv_loop_set_type(&loop, 2), 0);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], std::make_pair(std::string("set loop type 1"), 0));
    EXPECT_EQ(g_lines[1].first, "set loop type 2");

    /* A new hook replaces the old one; without a hook texts are dropped. */
    uv_log_set_callback(nullptr);
    uv_log_write("dropped", 0);
    EXPECT_EQ(g_lines.size(), 2u);
    // libuv returns UV_EBUSY while a handle is still open, so 0 also shows that setting the type
    // left none on the loop.
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

TEST(UvSrt, ConnectRefusesOtherAddressFamilies)
{
    uv_loop_t loop;
    ASSERT_EQ(uv_loop_init(&loop), 0);
    uv_srt_t handle;
    memset(&handle, 0, sizeof(handle));
    uv_connect_t req;
    struct sockaddr_un unix_addr = {};
    unix_addr.sun_family = AF_UNIX;
    EXPECT_EQ(uv_srt_connect(&req, &handle, reinterpret_cast<sockaddr *>(&unix_addr), nullptr,
                             "host"),
              UV_EINVAL);
    EXPECT_EQ(uv_srt_get_conn_type("127.0.0.1", 18011), 0);
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

} // namespace
