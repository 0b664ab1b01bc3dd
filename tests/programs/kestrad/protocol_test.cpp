/*
 * Feeds message texts to kestrad_handle_message and checks both the reply and the watch table.
 * Type 1 registers a pid and type 2 is a heartbeat, which gets a type 3 reply if the pid is
 * registered. A registration is silent even when it succeeds, so only a lookup in the table tells
 * it from a rejected message.
 */
#include "fake_guard.h"
#include "kestrad-protocol.h"

#include <gtest/gtest.h>

namespace {

// The cases repeat this text inside their JSON, so both must change together.
constexpr const char *magic = "01234567-89ab-cdef-0123-456789abcdef";

struct Case {
    const char *name;
    const char *text;
    bool registers_42;
};

TEST(KestradProtocol, RegistrationNeedsEveryFieldAndTheMagic)
{
    const Case cases[] = {
        {"valid", R"({"type":1,"magic":"01234567-89ab-cdef-0123-456789abcdef","pid":42,"timeout":1000})", true},
        {"magic not a text", R"({"type":1,"magic":5,"pid":42,"timeout":1000})", false},
        {"wrong magic", R"({"type":1,"magic":"x","pid":42,"timeout":1000})", false},
        {"no magic", R"({"type":1,"pid":42,"timeout":1000})", false},
        {"no pid", R"({"type":1,"magic":"01234567-89ab-cdef-0123-456789abcdef","timeout":1000})", false},
        {"no timeout", R"({"type":1,"magic":"01234567-89ab-cdef-0123-456789abcdef","pid":42})", false},
        {"pid not a number", R"({"type":1,"magic":"01234567-89ab-cdef-0123-456789abcdef","pid":"42","timeout":1})", false},
        {"type as text", R"({"type":"1","magic":"01234567-89ab-cdef-0123-456789abcdef","pid":42,"timeout":1})", false},
        {"unknown type", R"({"type":9,"magic":"01234567-89ab-cdef-0123-456789abcdef","pid":42,"timeout":1})", false},
        {"not JSON", R"({"type":1,"magic":)", false},
        {"array", R"([1,2])", false},
        {"empty", "", false},
    };
    for (const Case &c : cases) {
        // Fresh objects for each case, so a pid 42 registered by the valid one cannot show up in
        // the next.
        FakeGuard guard;
        FakeClock clock;
        WatchTable table(guard, clock.fn());
        EXPECT_EQ(kestrad_handle_message(table, c.text, magic), "") << c.name;
        EXPECT_EQ(table.lookup(42) != nullptr, c.registers_42) << c.name;
    }
}

TEST(KestradProtocol, HeartbeatOfARegisteredPidGetsTheExactReply)
{
    FakeGuard guard;
    FakeClock clock;
    WatchTable table(guard, clock.fn());
    EXPECT_EQ(kestrad_handle_message(table, R"({"type":2,"pid":42})", magic), "");
    table.insert(42, 1000);
    clock.now += 700;
    // Spaces and the order of the keys do not matter on the way in, but the reply is compared byte
    // for byte.
    EXPECT_EQ(kestrad_handle_message(table, R"({ "pid": 42, "type": 2 })", magic), R"({"type":3,"pid":42})");
    // The heartbeat stores the clock's current value: 1'000'000 + 700 = 1'000'700.
    EXPECT_EQ(table.lookup(42)->tv_mil, clock.now);
    EXPECT_EQ(kestrad_handle_message(table, R"({"type":2,"pid":43})", magic), "");
    EXPECT_EQ(kestrad_handle_message(table, R"({"type":2})", magic), "");
}

} // namespace
