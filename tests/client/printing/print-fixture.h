/* Fixture of the printing tests: a client context whose display glue holds
 * a data channel connected to the loopback host playing the guest, the
 * GLib main loop running ("tavro_main") and the events the context sent. */
#pragma once

/* First: the context header declares tavro_new, a macro of the memory helpers. */
#include "tavro-context.h"

#include <string>
#include <vector>

#include "data-channel-fixture.h"
#include "tavro-display.h"

namespace tavro::test {

Bytes text(const std::string &s);
/* A cloud-printer message of the guest with a JSON payload. */
Bytes cp_json(uint32_t subtype, const std::string &json);
/* True when an event text sent so far holds fragment. */
bool event_contains(const std::string &fragment);

class PrintServiceTest : public DataServiceTest {
protected:
    void SetUp() override;
    void TearDown() override;
    /* JSON payloads of the cloud-printer messages of a subtype sent to the
     * guest (types 38 and 39). */
    std::vector<std::string> cp_sent(uint32_t subtype);

    TavroContext *context_ = nullptr;
    TavroDisplay *display_ = nullptr;
};

} // namespace tavro::test
