/* Drive redirection of a context over the real data channel: type-12
 * requests from the loopback host reach the server thread, replies come
 * back as type-13 pieces of the agent's size, and the end of the
 * connection stops the server. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>

/* First: the context header declares tavro_new, a macro of the memory helpers. */
#include "tavro-context.h"

#include "channel-fixture.h"
#include "smb-requests.h"
#include "tavro-data-channel.h"
#include "tavro-display.h"
#include "tavro-guest.h"
#include "tavro-samba.h"
#include "tavro-test-host-agent.h"

namespace tavro::test {
namespace {

using namespace tavro::smb;
using smb::test::frame;

void to_dispatcher(TavroChannel *, gpointer record, gpointer display)
{
    tavro_data_bypass_process(record, static_cast<TavroDisplay *>(display));
}

class SmbChannelTest : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        gchar *dir = g_dir_make_tmp("tavro-smb-channel-XXXXXX", nullptr);
        dir_ = dir;
        g_free(dir);
        context_ = (tavro_new)();
        display_ = tavro_display_new(NULL);
        tavro_display_set_context(display_, context_);
        g_atomic_pointer_set(&context_->display, g_object_ref(display_));
        on_loop([&] {
            data_ = tavro_channel_new(session_, TAVRO_CHANNEL_TYPE_DATA, 0);
            g_object_ref(data_);
            g_signal_connect(data_, "tavro-data-bypass", G_CALLBACK(to_dispatcher), display_);
            tavro_channel_connect(data_);
        });
        channels_.push_back(data_);
        tavro_display_set_data_channel(display_, data_);
        hc_ = linked(data_, TAVRO_CHANNEL_TYPE_DATA, 0);
        ASSERT_TRUE(hc_);
        ASSERT_TRUE(hc_->send(testhost::kMsgPortInit, testhost::port_init_body("org.tavro-space.data.0", true)));
        tavro_samba_global_tree_init(context_);
        tavro_samba_create_tree(context_, 7, "docs", 4, dir_.c_str(), static_cast<int>(dir_.size()), 0);
    }

    void TearDown() override
    {
        samba_state_set_exiting(context_);
        tavro_samba_free_all_treelist(context_);
        samba_parameter_free(context_);
        tavro_samba_set_large_read_buffer(0);
        tavro_context_registry_remove(context_);
        g_object_unref(display_);
        ChannelTest::TearDown();
        smb::test::remove_tree(dir_);
    }

    void request(uint32_t connection, const smb::test::Bytes &netbios)
    {
        smb::test::Bytes payload(4);
        tavro_wire_put_le(payload.data(), connection, 4);
        payload.insert(payload.end(), netbios.begin(), netbios.end());
        ASSERT_TRUE(testhost::send_port_stream(*hc_, testhost::data_message(12, payload), 0));
    }

    /* The type-13 messages the host got: {connection id, piece}. */
    std::vector<smb::test::Bytes> replies()
    {
        std::vector<smb::test::Bytes> out;
        testhost::FrameReader reader(28, 12, 24);
        for (const auto &m : hc_->received())
            if (m.type == testhost::kMsgcVmcData)
                reader.feed(m.body, [&](uint32_t type, const smb::test::Bytes &p) {
                    if (type == 13)
                        out.push_back(p);
                });
        return out;
    }

    /* The SMB2 replies in the type-13 message at index i. */
    std::vector<smb::test::Reply> reply_at(size_t i)
    {
        const smb::test::Bytes piece = replies().at(i);
        return smb::test::parse_replies(smb::test::Bytes(piece.begin() + 4, piece.end()));
    }

    /* Waits for at least count type-13 messages; the sizes of their pieces. */
    std::vector<size_t> wait_pieces(size_t count)
    {
        EXPECT_TRUE(wait_until([&] { return replies().size() >= count; }, std::chrono::milliseconds(10000)));
        std::vector<size_t> sizes;
        for (const auto &p : replies())
            sizes.push_back(p.size() - 4);
        return sizes;
    }

    std::string dir_;
    TavroContext *context_ = nullptr;
    TavroDisplay *display_ = nullptr;
    TavroChannel *data_ = nullptr;
    std::shared_ptr<testhost::Channel> hc_;
};

TEST_F(SmbChannelTest, RepliesTravelAsPiecesOfTheAgentsSize)
{
    std::string file(45000, 'r');
    ASSERT_TRUE(g_file_set_contents((dir_ + "/f").c_str(), file.data(), static_cast<gssize>(file.size()), nullptr));
    request(9, frame({{CMD_NEGOTIATE, smb::test::negotiate_body()}}));
    std::vector<size_t> sizes = wait_pieces(1);
    ASSERT_EQ(sizes, std::vector<size_t>{kNegotiateResponseSize});
    EXPECT_EQ(tavro_wire_get_le(replies()[0].data(), 4), 9u);

    /* Session, tree "docs" (made by the front end's command), then a
     * CREATE+READ+CLOSE compound of the whole file: 2,000-byte pieces. */
    request(9, frame({{CMD_SESSION_SETUP, smb::test::session_setup_body(smb::test::spnego(smb::test::ntlm_negotiate()))}}));
    ASSERT_EQ(wait_pieces(2).size(), 2u);
    const uint64_t session = reply_at(1)[0].session_id;
    request(9, frame({{CMD_SESSION_SETUP, smb::test::session_setup_body(smb::test::spnego(smb::test::ntlm_authenticate())), 0, session}}));
    request(9, frame({{CMD_TREE_CONNECT, smb::test::tree_connect_body("docs"), 0, session}}));
    ASSERT_EQ(wait_pieces(4).size(), 4u);
    auto tree = reply_at(3);
    ASSERT_EQ(tree.size(), 1u);
    ASSERT_EQ(tree[0].status, STATUS_SUCCESS);
    EXPECT_EQ(tree[0].tree_id, 7u);

    auto read_all = [&] {
        request(9, frame({{CMD_CREATE, smb::test::create_body("f", FILE_OPEN), 7, session},
                          {CMD_READ, smb::test::read_body(smb::test::last_file_id(), 0, 65536), 7, session},
                          {CMD_CLOSE, smb::test::close_body(smb::test::last_file_id()), 7, session}}));
    };
    const size_t compound = 4 + (64 + 89 + 7) / 8 * 8 + (64 + 16 + 45000 + 7) / 8 * 8 + 64 + 60;
    read_all();
    sizes = wait_pieces(4 + (compound + 1999) / 2000);
    sizes.erase(sizes.begin(), sizes.begin() + 4);
    ASSERT_EQ(sizes.size(), (compound + 1999) / 2000);
    for (size_t i = 0; i + 1 < sizes.size(); i++)
        EXPECT_EQ(sizes[i], 2000u) << i;
    EXPECT_EQ(sizes.back(), compound % 2000);

    /* The agent announced "readBufferSize": 30,000-byte pieces. */
    tavro_samba_set_large_read_buffer(1);
    const size_t before = replies().size();
    read_all();
    sizes = wait_pieces(before + 2);
    EXPECT_EQ(std::vector<size_t>(sizes.begin() + static_cast<long>(before), sizes.end()),
              (std::vector<size_t>{30000, compound - 30000}));
    /* The pieces put together are the compound reply with the file. */
    smb::test::Bytes whole;
    const auto pieces = replies();
    for (size_t i = before; i < pieces.size(); i++)
        whole.insert(whole.end(), pieces[i].begin() + 4, pieces[i].end());
    auto parts = smb::test::parse_replies(whole);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1].status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(parts[1].body.begin() + 16, parts[1].body.begin() + 16 + 45000), file);
}

TEST_F(SmbChannelTest, AfterTheStopRequestsAreDropped)
{
    request(1, frame({{CMD_NEGOTIATE, smb::test::negotiate_body()}}));
    ASSERT_EQ(wait_pieces(1).size(), 1u);
    samba_state_set_exiting(context_);
    request(1, frame({{CMD_NEGOTIATE, smb::test::negotiate_body()}}));
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("server stopped"); }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(replies().size(), 1u);
}

/* A reply piece the data channel does not take is logged, and the next
 * piece is tried all the same (here: a sender called on the session loop,
 * which the rate-controlled sender refuses). */
TEST_F(SmbChannelTest, RefusedReplyPiecesAreLogged)
{
    const std::string reply(4500, 'r');
    on_loop([&] {
        tavro_samba_send_to_vm(3, reinterpret_cast<const guint8 *>(reply.data()), reply.size(), context_);
    });
    EXPECT_EQ(LogCapture::count("send samba data failed"), 3u) << "three pieces of 2,000 bytes at most";
    EXPECT_TRUE(replies().empty());
}

} // namespace
} // namespace tavro::test
