/*
 * Brings a data channel up to ready against the loopback host, then gives tests both directions of
 * its traffic. Guest messages are framed and sent down as port data; what the host recorded from
 * the client is decoded afresh on each call.
 */
#include "data-channel-fixture.h"

namespace tavro::test {

void DataServiceTest::SetUp()
{
    ChannelTest::SetUp();
    on_loop([&] {
        data_ = tavro_channel_new(session_, TAVRO_CHANNEL_TYPE_DATA, 0);
        g_object_ref(data_);
        tavro_channel_connect(data_);
    });
    channels_.push_back(data_);
    hc_ = linked(data_, TAVRO_CHANNEL_TYPE_DATA, 0);
    ASSERT_TRUE(hc_);
    ASSERT_TRUE(hc_->send(testhost::kMsgPortInit, testhost::port_init_body("org.tavro-space.data.0", true)));
    ASSERT_TRUE(wait_until([&] { return tavro_channel_is_ready(data_); }, 5000ms));
}

void DataServiceTest::guest(uint32_t type, const Bytes &payload, size_t split)
{
    ASSERT_TRUE(testhost::send_port_stream(*hc_, testhost::data_message(type, payload), split));
}

std::vector<ToGuest> DataServiceTest::to_guest()
{
    std::vector<ToGuest> out;
    // Two readers, because the two message types are separate byte streams: a piece left over in
    // one must not be joined to the other.
    testhost::FrameReader reader(28, 12, 24), written(28, 12, 24);
    auto add = [&](uint32_t type, const Bytes &p) { out.push_back({type, p}); };
    for (const auto &m : hc_->received()) {
        if (m.type == testhost::kMsgcVmcData)
            reader.feed(m.body, add);
        else if (m.type == 106 && m.body.size() >= 16)
            written.feed(Bytes(m.body.begin() + 16, m.body.end()), add);
    }
    return out;
}

} // namespace tavro::test
