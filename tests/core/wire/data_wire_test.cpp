/* Data-channel wire pieces: stream reassembly, big data, rate control with a
 * fake clock, module budgets and the throughput probe. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tavro-data-wire.h"
#include "tavro-wire.h"
#include "test-time.h"

namespace tavro::data {
namespace {

using Bytes = std::vector<uint8_t>;

// Feeds built messages to the data-channel pieces and compares what comes out. The reassembly
// tests join messages into one stream, cut it at chosen points and let a sink record type and
// payload copies. Reader, assembler, rate control and probe keep state between calls, so the order
// of calls in a test is part of what it checks. Rate windows run on a fake microsecond clock that
// moves when a test moves it; the module budget test also uses a second thread and real sleeps.
struct Seen {
    uint32_t type;
    Bytes payload;
    bool operator==(const Seen &o) const { return type == o.type && payload == o.payload; }
};

// Gives the same bytes for the same arguments, so expected payloads can be rebuilt instead of
// stored. Seed 1 gives 1, 8, 15 and so on, wrapping at 256; neighbouring bytes differ, so a
// shifted or repeated byte shows up.
Bytes payload_of(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

Bytes concat(const std::vector<Bytes> &parts)
{
    Bytes all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

/* Feeds the stream in the given cuts and returns what came out. */
std::vector<Seen> feed_cuts(DataStreamReader &reader, const Bytes &stream, const std::vector<size_t> &cuts)
{
    std::vector<Seen> seen;
    size_t pos = 0;
    // Copies the payload during the call, so the later comparison does not depend on the reader's
    // buffer.
    auto sink = [&](uint32_t type, const uint8_t *p, uint32_t size) { seen.push_back({type, Bytes(p, p + size)}); };
    // Cuts are lengths of successive feeds, not positions. Their sum must not exceed the stream
    // size, or the unsigned subtraction after the loop wraps.
    for (size_t cut : cuts) {
        reader.feed(stream.data() + pos, cut, sink);
        pos += cut;
    }
    // Feeds the rest; with no cuts this is the whole stream in one call.
    reader.feed(stream.data() + pos, stream.size() - pos, sink);
    return seen;
}

TEST(DataWire, HeaderLayout)
{
    Bytes m = build_message(41, "abc", 3);
    // A 28-byte header and 3 payload bytes.
    ASSERT_EQ(m.size(), 31u);
    // The second word, 23, equals 31 - 8, the bytes that follow the first two words; the fourth is
    // the message type.
    const uint32_t words[] = {1, 23, 1, 41};
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(tavro_wire_get_le(m.data() + 4 * i, 4), words[i]) << "word " << i;
    EXPECT_EQ(tavro_wire_get_le(m.data() + 16, 8), 0u);
    // The payload length stands alone in the last four header bytes.
    EXPECT_EQ(tavro_wire_get_le(m.data() + 24, 4), 3u);
}

TEST(DataWire, ReassemblesSplitAndBatchedMessages)
{
    Bytes a = build_message(12, payload_of(40, 1).data(), 40);
    Bytes b = build_message(16, payload_of(8, 2).data(), 8);
    // A message without payload must still reach the sink, with size 0.
    Bytes c = build_message(31, nullptr, 0);
    Bytes d = build_message(99, payload_of(300, 3).data(), 300);
    std::vector<Seen> want = {{12, payload_of(40, 1)}, {16, payload_of(8, 2)}, {31, {}}, {99, payload_of(300, 3)}};
    Bytes stream = concat({a, b, c, d});

    struct Case {
        const char *name;
        // In the last case message a takes 28 + 40 = 68 bytes, so the first feed of 30 ends two
        // bytes into its payload. The second feed of 107 reaches byte 137; a, b and c end at 132,
        // which leaves 5 bytes of d's header for the reader to keep.
        std::vector<size_t> cuts;
    } cases[] = {
        {"whole", {}},
        {"header 10/10/8", {10, 10, 8}},
        {"end of one, whole, start of next", {30, 28 + 10 + 28 + 8 + 28 + 5}},
    };
    for (const auto &c : cases) {
        // A new reader for each case, since a partial message left by one case would shift the
        // next.
        DataStreamReader reader;
        EXPECT_EQ(feed_cuts(reader, stream, c.cuts), want) << c.name;
        EXPECT_FALSE(reader.in_message()) << c.name;
    }
    /* Every single-byte cut point, and byte by byte. */
    for (size_t cut = 1; cut < stream.size(); cut++) {
        // The stream is 68 + 36 + 28 + 328 = 460 bytes long, so the cuts run from 1 to 459 and hit
        // headers, payloads and the borders between messages.
        DataStreamReader reader;
        ASSERT_EQ(feed_cuts(reader, stream, {cut}), want) << "cut at " << cut;
    }
    DataStreamReader reader;
    // One entry short of the stream size: feed_cuts sends the last byte in its closing feed.
    std::vector<size_t> ones(stream.size() - 1, 1);
    EXPECT_EQ(feed_cuts(reader, stream, ones), want) << "byte by byte";
}

TEST(DataWire, SplitAcrossServerMessagesYieldsTwoDispatches)
{
    Bytes a = build_message(12, payload_of(20, 1).data(), 20);
    Bytes b = build_message(12, payload_of(5, 2).data(), 5);
    Bytes c = build_message(12, payload_of(9, 3).data(), 9);
    Bytes stream = concat({a, b, c});
    DataStreamReader reader;
    std::vector<Seen> seen;
    auto sink = [&](uint32_t type, const uint8_t *p, uint32_t size) { seen.push_back({type, Bytes(p, p + size)}); };
    // 40 bytes are the header and 12 of 20 payload bytes, so nothing may be dispatched yet.
    reader.feed(stream.data(), 40, sink);
    ASSERT_EQ(seen.size(), 0u);
    /* End of the first payload, the whole second, the start of the third. */
    reader.feed(stream.data() + 40, a.size() - 40 + b.size() + 10, sink);
    EXPECT_EQ(seen.size(), 2u);
    // Ten bytes of the third header already count as being inside a message.
    EXPECT_TRUE(reader.in_message());
}

TEST(DataWire, OversizedPayloadIsSkippedWithoutAllocation)
{
    /* A header announcing 4 GiB - 1, then 64 bytes, then a good message: the
     * reader stays in the skipped payload (nothing allocated). */
    Bytes huge(kHeaderSize);
    // Only the header is written; the announced payload never arrives in full.
    write_header(huge.data(), 12, 0xFFFFFFFFu);
    Bytes junk(64, 0xAA);
    DataStreamReader reader;
    int skipped = 0;
    std::vector<Seen> seen;
    auto sink = [&](uint32_t type, const uint8_t *p, uint32_t size) { seen.push_back({type, Bytes(p, p + size)}); };
    // Must run once per skipped message, even when header and payload come in separate feeds.
    auto skip = [&](uint32_t, uint32_t size) {
        skipped++;
        EXPECT_EQ(size, 0xFFFFFFFFu);
    };
    reader.feed(huge.data(), huge.size(), sink, skip);
    reader.feed(junk.data(), junk.size(), sink, skip);
    EXPECT_EQ(skipped, 1);
    EXPECT_TRUE(seen.empty());

    /* With a small cap, a message past it is read and dropped and the next
     * one comes through. */
    DataStreamReader small(16);
    // 17 bytes is one past the cap of 16. The second message shows that the reader finds the next
    // header after dropping exactly those 17.
    Bytes stream = concat({build_message(12, payload_of(17, 1).data(), 17), build_message(16, "ok", 2)});
    seen.clear();
    skipped = 0;
    small.feed(stream.data(), stream.size(), sink, [&](uint32_t, uint32_t) { skipped++; });
    EXPECT_EQ(skipped, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, 16u);
}

TEST(DataWire, TypeTable)
{
    struct Row {
        uint32_t type;
        Disposition want;
    } rows[] = {
        {0, Disposition::Drop},    {1, Disposition::Own},     {2, Disposition::Drop},    {3, Disposition::Own},
        {4, Disposition::Bypass},  {7, Disposition::Bypass},  {8, Disposition::Drop},    {11, Disposition::Drop},
        {12, Disposition::Bypass}, {13, Disposition::Drop},   {15, Disposition::Drop},   {16, Disposition::Bypass},
        {17, Disposition::Drop},   {18, Disposition::Bypass}, {19, Disposition::Drop},   {25, Disposition::Bypass},
        {26, Disposition::Drop},   {30, Disposition::Drop},   {31, Disposition::Bypass}, {35, Disposition::Bypass},
        {39, Disposition::Bypass}, {40, Disposition::Drop},   {41, Disposition::Own},    {42, Disposition::Drop},
        {48, Disposition::Drop},   {49, Disposition::Own},    {50, Disposition::Drop},   {51, Disposition::Own},
        {52, Disposition::Own},    {53, Disposition::Own},    {54, Disposition::Bypass}, {58, Disposition::Bypass},
        {59, Disposition::Bypass}, {1000, Disposition::Bypass},
    };
    for (const auto &r : rows)
        EXPECT_EQ(classify(r.type), r.want) << "type " << r.type;
}

// Writes five little-endian words (id, total size, piece count, index from 1, piece size) and then
// the text. Passing declared puts a false piece size in the header; the default of -1 uses the
// real one.
Bytes big_piece(uint32_t id, uint32_t total_size, uint32_t count, uint32_t index, const std::string &piece,
                int32_t declared = -1)
{
    Bytes b(20 + piece.size());
    const uint32_t words[] = {id, total_size, count, index,
                              declared < 0 ? static_cast<uint32_t>(piece.size()) : static_cast<uint32_t>(declared)};
    for (size_t i = 0; i < 5; i++)
        tavro_wire_put_le(b.data() + 4 * i, words[i], 4);
    memcpy(b.data() + 20, piece.data(), piece.size());
    return b;
}

TEST(DataWire, BigDataReassembly)
{
    // One assembler serves all cases, so each new id also has to start cleanly after the one
    // before.
    BigDataAssembler a;
    std::string text;
    Bytes one = big_piece(1, 5, 1, 1, "hello");
    EXPECT_EQ(a.add(one.data(), one.size(), &text), BigDataAssembler::Result::Complete);
    EXPECT_EQ(text, "hello");

    // The pieces hold 5 + 2 = 7 bytes while the header says 8. The text completes with the last
    // index, without waiting for the announced total.
    Bytes p1 = big_piece(2, 8, 2, 1, "{\"a\":");
    Bytes p2 = big_piece(2, 8, 2, 2, "1}");
    EXPECT_EQ(a.add(p1.data(), p1.size(), &text), BigDataAssembler::Result::Pending);
    EXPECT_EQ(a.add(p2.data(), p2.size(), &text), BigDataAssembler::Result::Complete);
    EXPECT_EQ(text, "{\"a\":1}");

    /* A first piece with index 2 writes at the running offset (0 here). */
    Bytes late = big_piece(3, 2, 3, 2, "xy");
    EXPECT_EQ(a.add(late.data(), late.size(), &text), BigDataAssembler::Result::Pending);
    EXPECT_EQ(a.offset(), 2u);

    /* A piece size past the payload is refused. */
    Bytes lying = big_piece(4, 10, 1, 1, "abc", 100);
    EXPECT_EQ(a.add(lying.data(), lying.size(), &text), BigDataAssembler::Result::Refused);
    // Shorter than the 20-byte piece header.
    Bytes shortp(12, 0);
    EXPECT_EQ(a.add(shortp.data(), shortp.size(), &text), BigDataAssembler::Result::Refused);
}

TEST(DataWire, BigDataBoundsAndTermination)
{
    // Capacity 10: the first 8 bytes fit, and 8 + 3 = 11 does not. The announced total of 12 alone
    // does not cause a refusal, as the first piece is still taken.
    BigDataAssembler a(10);
    std::string text;
    Bytes p1 = big_piece(1, 12, 2, 1, "abcdefgh");
    Bytes p2 = big_piece(1, 12, 2, 2, "ijk");
    EXPECT_EQ(a.add(p1.data(), p1.size(), &text), BigDataAssembler::Result::Pending);
    EXPECT_EQ(a.add(p2.data(), p2.size(), &text), BigDataAssembler::Result::Refused);
    EXPECT_EQ(a.offset(), 0u) << "the refused text is discarded";

    /* A full buffer without a zero byte still gives a terminated text. */
    Bytes full = big_piece(2, 10, 1, 1, "0123456789");
    EXPECT_EQ(a.add(full.data(), full.size(), &text), BigDataAssembler::Result::Complete);
    EXPECT_EQ(text, "0123456789");

    /* The process buffer holds exactly 3,000,000 bytes. */
    BigDataAssembler big;
    std::string piece(kBigDataCapacity, 'x');
    Bytes exact = big_piece(5, kBigDataCapacity, 1, 1, piece);
    EXPECT_EQ(big.add(exact.data(), exact.size(), &text), BigDataAssembler::Result::Complete);
    EXPECT_EQ(text.size(), kBigDataCapacity);
    Bytes over = big_piece(6, kBigDataCapacity + 1, 1, 1, piece + "y");
    EXPECT_EQ(big.add(over.data(), over.size(), &text), BigDataAssembler::Result::Refused);
}

// Time in microseconds that a test moves by hand. The returned function holds a pointer to this
// object, so the object must outlive whatever uses the clock.
struct FakeClock {
    std::atomic<int64_t> now{1000000};
    Clock clock()
    {
        return [this] { return now.load(); };
    }
};

TEST(DataWire, RateCheckTable)
{
    struct Row {
        const char *name;
        int64_t max;
        int64_t delay;
        int64_t sent;
        int64_t elapsed_ms;
        int64_t want_max;
        // With 1000 ms elapsed, bytes sent equal the rate. First row: 5000 B/s at 200 ms delay
        // sets the maximum to 2500, and 5000 is not below it, so sending stops. Second row: 4000 +
        // 2000 = 6000, and 3500 is below it. Third row: half would be 1500000, but 1000000 is
        // added. The sixth row keeps its maximum in spite of the long delay, because its rate is
        // low.
        bool want_can_send;
    } rows[] = {
        {"5000 B/s, delay 200 ms: half the rate", 500000, 200, 5000, 1000, 2500, false},
        {"3500 B/s, delay 20 ms, max 4000: +half", 4000, 20, 3500, 1000, 6000, true},
        {"max 3000000 grows by 1000000", 3000000, 20, 2500000, 1000, 4000000, true},
        {"delay 500 ms: back to 500000", 9000000, 500, 10000, 1000, 500000, true},
        {"delay 100 ms: unchanged", 4000, 100, 3500, 1000, 4000, true},
        {"rate 2000 or less: can send", 100, 500, 2000, 1000, 100, true},
        {"rate at the maximum: busy", 3000, 100, 3000, 1000, 3000, false},
    };
    for (const auto &r : rows) {
        FakeClock fc;
        DataRateControl rate(fc.clock());
        rate.set_max_rate(r.max);
        // The first delay is taken as it is (see DelayIsSmoothed), so the check sees exactly the
        // row's value.
        rate.update_delay(r.delay);
        rate.add_sent(r.sent);
        fc.now += r.elapsed_ms * 1000;
        // The call does more than ask: it evaluates the window, adjusts the maximum and starts a
        // new window.
        bool busy = rate.busy(0);
        EXPECT_EQ(rate.max_rate(), r.want_max) << r.name;
        EXPECT_EQ(!busy, r.want_can_send) << r.name;
        EXPECT_EQ(rate.bytes_sent(), 0) << r.name << ": a new window starts";
    }
}

TEST(DataWire, RateCheckWithinHalfSecondAndPendingLimit)
{
    FakeClock fc;
    DataRateControl rate(fc.clock());
    rate.set_max_rate(1000);
    rate.add_sent(499);
    // Only 100 ms into the window, so the byte count itself is compared with half the maximum, not
    // a rate.
    fc.now += 100 * 1000;
    EXPECT_FALSE(rate.busy(0)) << "499 < 1000 / 2";
    rate.add_sent(1);
    EXPECT_TRUE(rate.busy(0)) << "500 is not below half the maximum";
    EXPECT_EQ(rate.bytes_sent(), 500) << "the window goes on";
    EXPECT_TRUE(rate.busy(kPendingLimit + 1));
    /* The rate timer evaluates without the pending check and opens again. */
    fc.now += 1000 * 1000;
    rate.rate_tick();
    EXPECT_TRUE(rate.can_send());
}

TEST(DataWire, DelayIsSmoothed)
{
    FakeClock fc;
    DataRateControl rate(fc.clock());
    rate.update_delay(100);
    EXPECT_EQ(rate.delay(), 100);
    rate.update_delay(50);
    // (100 + 50) / 2 = 75. The first value was not averaged with a starting 0, which would have
    // given 50.
    EXPECT_EQ(rate.delay(), 75);
}

TEST(DataWire, ModuleBudgetWaitsForTheClearTimer)
{
    FakeClock fc;
    DataRateControl rate(fc.clock());
    rate.set_module_limit(4, 1000);
    rate.add_module(4, 1500);
    EXPECT_TRUE(rate.module_over(4));
    EXPECT_FALSE(rate.module_over(1)) << "other modules have no budget";
    std::atomic<bool> waiting{false}, done{false};
    std::thread sender([&] {
        // Checks again after each wake-up, since a return from wait does not prove that the budget
        // was cleared.
        while (rate.module_over(4)) {
            waiting = true;
            rate.wait(60000);
        }
        done = true;
    });
    // EXPECT and not ASSERT: leaving the test early would destroy a thread not yet joined, and
    // that ends the process.
    EXPECT_TRUE(tavro::test::wait_until([&] { return waiting.load(); }, std::chrono::seconds(5)));
    // Gives a sender that does not block enough time to set done and be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load()) << "over its budget, the sender waits for the clear timer";
    /* Its wait outlasts the test: only the clear timer's wake-up lets it
     * go. A tick between its budget check and its wait wakes nobody (the
     * next one does, as the timer's next tick would), hence a tick every
     * 10 ms until it is out. */
    EXPECT_TRUE(tavro::test::wait_until(
        [&] {
            rate.clear_tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return done.load();
        },
        std::chrono::seconds(5)));
    // The thread uses locals of this test by reference, so it must end before they go out of
    // scope.
    sender.join();
    EXPECT_FALSE(rate.module_over(4));
    // Exactly 1000 after the tick: the earlier 1500 must be gone, or the module would be over
    // again.
    rate.add_module(4, 1000);
    EXPECT_FALSE(rate.module_over(4)) << "a budget equal to the count is not over";
    rate.set_module_limit(9, 5);
    // A limit for module 9 is not stored; it reads back as 0.
    EXPECT_EQ(rate.module_limit(9), 0u);
}

TEST(DataWire, ThroughputProbeCountsFiveSecondWindows)
{
    // Takes a time in microseconds and a size, and gives -1 while the window is open. Closing it
    // gives the bytes divided by 5000: 200 / 5000 is 0 in whole numbers, and the second window
    // gives 50000 / 5000 = 10, timed from the 5001000 that closed the first.
    ThroughputProbe probe;
    EXPECT_EQ(probe.add(0, 100), -1);
    EXPECT_EQ(probe.add(5000999, 100), -1) << "exactly 5,000,999 us still counts";
    EXPECT_EQ(probe.add(5001000, 777), (200 + 0) / 5000) << "the window ends, its own size not counted";
    EXPECT_EQ(probe.add(5001000 + 1000, 50000), -1);
    EXPECT_EQ(probe.add(5001000 + 5001000, 1), 50000 / 5000);
}

TEST(DataWire, ProxyHeader)
{
    ProxyHeader h;
    h.connection_id = 80003;
    h.operation = 1;
    h.protocol = 2;
    // The IPv4 loopback address as one 32-bit number; its four different-looking bytes would show
    // a swapped byte order.
    h.address = 0x7F000001;
    h.port = 53;
    h.source_port = 5353;
    h.data_length = 4;
    uint8_t raw[kProxyHeaderSize];
    write_proxy_header(raw, h);
    ProxyHeader back;
    ASSERT_TRUE(read_proxy_header(raw, sizeof raw, &back));
    EXPECT_EQ(back.connection_id, 80003u);
    EXPECT_EQ(back.address, 0x7F000001u);
    EXPECT_EQ(back.data_length, 4u);
    // One byte short of a full header is refused.
    EXPECT_FALSE(read_proxy_header(raw, kProxyHeaderSize - 1, &back));
}

} // namespace
} // namespace tavro::data
