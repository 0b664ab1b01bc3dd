/* Fixture of the printing tests. */
#include "print-fixture.h"

#include "event-capture.h"
#include "tavro-event-sink.h"
#include "tavro-redir-printer-v2.h"
#include "tavro-test-host-print.h"

namespace tavro::test {

bool event_contains(const std::string &fragment)
{
    return !events_with(fragment).empty();
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

Bytes cp_json(uint32_t subtype, const std::string &json)
{
    return testhost::cloud_printer_message(2, subtype, 0, 0, text(json));
}

void PrintServiceTest::SetUp()
{
    tavro_print_transport_install();
    /* The relay and the printing timers live on the default main context,
     * run by "tavro_main". */
    tavro_glib_thread_start();
    DataServiceTest::SetUp();
    event_capture_start();
    context_ = (tavro_new)();
    display_ = tavro_display_new(NULL);
    tavro_display_set_context(display_, context_);
    tavro_display_set_data_channel(display_, data_);
    /* The context's display object (the main channel's glue sets it). */
    g_atomic_pointer_set(&context_->display, g_object_ref(display_));
}

void PrintServiceTest::TearDown()
{
    g_object_unref(display_);
    tavro_context_registry_remove(context_);
    DataServiceTest::TearDown();
    event_capture_stop();
    tavro_glib_thread_stop();
}

std::vector<std::string> PrintServiceTest::cp_sent(uint32_t subtype)
{
    std::vector<std::string> out;
    for (const auto &m : to_guest())
        if ((m.type == 38 || m.type == 39) && m.payload.size() >= 24 && testhost::get_u32(m.payload, 8) == subtype)
            out.emplace_back(m.payload.begin() + 24, m.payload.end());
    return out;
}

} // namespace tavro::test
