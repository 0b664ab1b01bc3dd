/* Fixture of the tests of the data channel's services: a connected data
 * channel on the loopback host, the guest's messages to it and what the
 * client sent the guest. */
#pragma once

#include "channel-fixture.h"
#include "tavro-test-host-agent.h"

namespace tavro::test {

struct ToGuest {
    uint32_t type;
    Bytes payload;
    uint32_t word(size_t i) const { return testhost::get_u32(payload, 4 * i); }
};

class DataServiceTest : public ChannelTest {
protected:
    /* Opens the data channel; its port is opened by the host. */
    void SetUp() override;
    /* One data message of the guest, cut in pieces of split bytes (0: whole). */
    void guest(uint32_t type, const Bytes &payload, size_t split = 0);
    /* Data messages the client sent (client messages 101, and 106 whose
     * 16-byte record carries a message as it stands), in order. */
    std::vector<ToGuest> to_guest();

    TavroChannel *data_ = nullptr;
    std::shared_ptr<testhost::Channel> hc_;
};

} // namespace tavro::test
