/* Fixture of the input tests: inputs channel 0 of a session linked to the
 * loopback host, with the host's capability word chosen by the test. */
#pragma once

#include <functional>

#include "channel-fixture.h"
#include "tavro-inputs-channel.h"
#include "tavro-test-host-input.h"

namespace tavro::test {

using testhost::InputMessage;

class InputsChannelTest : public ChannelTest {
protected:
    /* Opens inputs channel 0 with the host announcing the capability word;
     * before_link runs on the new channel before it connects. */
    void open_inputs(uint32_t caps, const std::function<void(TavroChannel *)> &before_link = {})
    {
        host_.set_reply([caps](const testhost::LinkRequest &) {
            testhost::LinkReply r;
            r.channel_caps = {caps};
            return r;
        });
        on_loop([&] {
            inputs_ = tavro_channel_new(session_, TAVRO_CHANNEL_TYPE_INPUTS, 0);
            ASSERT_NE(inputs_, nullptr);
            g_object_ref(inputs_);
            if (before_link)
                before_link(inputs_);
            tavro_channel_connect(inputs_);
        });
        channels_.push_back(inputs_);
        hc_ = linked(inputs_, TAVRO_CHANNEL_TYPE_INPUTS, 0);
        ASSERT_NE(hc_, nullptr);
        /* The link-up lock state comes first. */
        ASSERT_TRUE(testhost::wait_input_messages(*hc_, 1, 5000ms));
    }
    /* Input messages after the link-up lock state. */
    std::vector<InputMessage> sent(size_t count)
    {
        EXPECT_TRUE(testhost::wait_input_messages(*hc_, count + 1, 5000ms)) << "wanted " << count;
        auto all = testhost::input_messages(*hc_);
        return std::vector<InputMessage>(all.begin() + 1, all.end());
    }
    void ack()
    {
        ASSERT_TRUE(hc_->send(testhost::kMsgInputsMotionAck, {}));
        ASSERT_TRUE(testhost::round_trip(*hc_, 5000ms));
    }

    TavroChannel *inputs_ = nullptr;
    std::shared_ptr<testhost::Channel> hc_;
};

} // namespace tavro::test
