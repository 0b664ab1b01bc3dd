/* Cursor channel against the loopback host: shapes of every type converted
 * (or refused when their data is short), the cache, move, hide and reset. */
#include <cstring>

#include "channel-fixture.h"
#include "tavro-cursor-channel.h"
#include "tavro-cursor-shape.h"
#include "tavro-test-host-input.h"

namespace tavro::test {
namespace {

using testhost::CursorShape;

/* One signal emission as a listener saw it. */
struct Emission {
    Emission(std::string s = {}, int a_ = 0, int b_ = 0) : signal(std::move(s)), a(a_), b(b_) {}
    std::string signal;
    int a = 0, b = 0, c = 0, d = 0;
    bool has_pixels = false;
    std::vector<uint32_t> pixels;
};

// Shared by the signal handlers, which add, and the test thread, which takes. take() empties the
// list, so each exchange sees just the emissions since the one before.
struct Recorder {
    std::mutex mu;
    std::vector<Emission> seen;
    void add(Emission e)
    {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(std::move(e));
    }
    std::vector<Emission> take()
    {
        std::lock_guard<std::mutex> lock(mu);
        return std::exchange(seen, {});
    }
};

// Copies the pixels, w * h words of 4 bytes, because the pointer is the emitter's and the
// comparison comes later. A null pointer means the default cursor and is recorded as has_pixels
// false with an empty vector.
void on_set(TavroChannel *, int w, int h, int hx, int hy, gpointer pixels, gpointer data)
{
    Emission e("set", w, h);
    e.c = hx;
    e.d = hy;
    e.has_pixels = pixels != nullptr;
    if (pixels) {
        e.pixels.resize(static_cast<size_t>(w) * h);
        memcpy(e.pixels.data(), pixels, e.pixels.size() * 4);
    }
    static_cast<Recorder *>(data)->add(std::move(e));
}
void on_move(TavroChannel *, int x, int y, gpointer data)
{
    static_cast<Recorder *>(data)->add(Emission{"move", x, y});
}
void on_hide(TavroChannel *, gpointer data)
{
    static_cast<Recorder *>(data)->add(Emission{"hide"});
}
void on_reset(TavroChannel *, gpointer data)
{
    static_cast<Recorder *>(data)->add(Emission{"reset"});
}

class CursorChannelTest : public ChannelTest {
protected:
    // The handlers are connected before tavro_channel_connect, in the same loop callback, so the
    // first emissions are not missed. The reference taken before connecting is the one the fixture
    // holds through channels_.
    void SetUp() override
    {
        ChannelTest::SetUp();
        on_loop([&] {
            cursor_ = tavro_channel_new(session_, TAVRO_CHANNEL_TYPE_CURSOR, 0);
            ASSERT_NE(cursor_, nullptr);
            g_object_ref(cursor_);
            g_signal_connect(cursor_, "cursor-set", G_CALLBACK(on_set), &rec_);
            g_signal_connect(cursor_, "cursor-move", G_CALLBACK(on_move), &rec_);
            g_signal_connect(cursor_, "cursor-hide", G_CALLBACK(on_hide), &rec_);
            g_signal_connect(cursor_, "cursor-reset", G_CALLBACK(on_reset), &rec_);
            tavro_channel_connect(cursor_);
        });
        channels_.push_back(cursor_);
        hc_ = linked(cursor_, TAVRO_CHANNEL_TYPE_CURSOR, 0);
        ASSERT_NE(hc_, nullptr);
    }
    void TearDown() override
    {
        // Matches on the data pointer, which removes all four handlers in one call. It comes
        // before the base teardown, because rec_ goes away with this object and a later emission
        // would write into it.
        g_signal_handlers_disconnect_matched(cursor_, G_SIGNAL_MATCH_DATA, 0, 0, NULL, NULL, &rec_);
        ChannelTest::TearDown();
    }
    /* Sends the messages and returns what the listeners saw. */
    std::vector<Emission> exchange(const std::vector<std::pair<uint16_t, Bytes>> &msgs)
    {
        for (const auto &[type, body] : msgs)
            EXPECT_TRUE(hc_->send(type, body));
        // The round trip follows the messages on the same channel, so once it is answered the
        // client has handled them and take() has their emissions.
        EXPECT_TRUE(testhost::round_trip(*hc_, 5000ms));
        return rec_.take();
    }
    void init(const CursorShape &shape = testhost::no_cursor())
    {
        exchange({{testhost::kMsgCursorInit, testhost::cursor_init_body(shape)}});
    }

    TavroChannel *cursor_ = nullptr;
    std::shared_ptr<testhost::Channel> hc_;
    Recorder rec_;
};

Bytes le32(std::initializer_list<uint32_t> values)
{
    testhost::BodyWriter w;
    for (uint32_t v : values)
        w.u32(v);
    return w.take();
}

TEST_F(CursorChannelTest, MessagesBeforeInitAreRefused)
{
    auto seen = exchange({{testhost::kMsgCursorMove, testhost::cursor_move_body(3, 4)},
                          {testhost::kMsgCursorHide, {}}});
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(LogCapture::contains("c->init_done == TRUE"));
}

// The shape needs 2 * 2 * 4 = 16 pixel bytes and one mask byte, whose top four bits, 0xF0, cover
// the four pixels. White under a set mask bit becomes a checker that alternates along rows and
// columns. The last move comes after the reset and gives no emission, so five messages make four.
TEST_F(CursorChannelTest, InitShapeMoveHideAndReset)
{
    /* color32 2 x 2, every mask bit set, every pixel white: the checker. */
    CursorShape s{0, 7, 6, 2, 2, 0, 0, le32({0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF})};
    s.data.push_back(0xF0);
    auto seen = exchange({{testhost::kMsgCursorInit, testhost::cursor_init_body(s)},
                          {testhost::kMsgCursorMove, testhost::cursor_move_body(-5, 300)},
                          {testhost::kMsgCursorHide, {}},
                          {testhost::kMsgCursorReset, {}},
                          {testhost::kMsgCursorMove, testhost::cursor_move_body(1, 1)}});
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].signal, "set");
    EXPECT_EQ(seen[0].pixels, (std::vector<uint32_t>{0x30505050, 0xC0303030, 0xC0303030, 0x30505050}));
    EXPECT_EQ(seen[1].signal, "move");
    EXPECT_EQ(seen[1].a, -5);
    EXPECT_EQ(seen[1].b, 300);
    EXPECT_EQ(seen[2].signal, "hide");
    EXPECT_EQ(seen[3].signal, "reset");
    /* A second init after the reset is taken. */
    init();
    EXPECT_FALSE(LogCapture::contains("c->init_done == FALSE"));
    init();
    EXPECT_TRUE(LogCapture::contains("c->init_done == FALSE"));
}

struct ShapeCase {
    const char *name;
    CursorShape shape;
    std::vector<uint32_t> pixels; /* empty: the default cursor */
    int hot_x, hot_y;
};

class CursorShapeTest : public CursorChannelTest, public ::testing::WithParamInterface<ShapeCase> {};

/* Every shape converts as given; the same shape one byte short becomes the
 * default cursor (no pixels) instead of being read past its message. */
TEST_P(CursorShapeTest, ConvertsOrFallsBackToTheDefaultCursor)
{
    const ShapeCase &k = GetParam();
    init();
    CursorShape shape = k.shape;
    auto seen = exchange({{testhost::kMsgCursorSet, testhost::cursor_set_body(shape)}});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].signal, "set");
    EXPECT_EQ(seen[0].a, shape.width);
    EXPECT_EQ(seen[0].b, shape.height);
    EXPECT_EQ(seen[0].c, k.hot_x);
    EXPECT_EQ(seen[0].d, k.hot_y);
    EXPECT_EQ(seen[0].has_pixels, !k.pixels.empty());
    if (!k.pixels.empty()) {
        EXPECT_EQ(seen[0].pixels, k.pixels);
    }
    if (k.pixels.empty())
        return;

    // The data of each converting case is exactly as long as needed, so dropping one byte is
    // enough. Mono 2 x 1, for example, needs one byte for each of its two masks and falls back
    // when it has one.
    shape.data.pop_back();
    seen = exchange({{testhost::kMsgCursorSet, testhost::cursor_set_body(shape)}});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].signal, "set");
    EXPECT_FALSE(seen[0].has_pixels) << "short data must give the default cursor";
}

// Pixel 0 is the high nibble of the first byte, so 01 23 45 gives indexes 0 to 5. With 16 palette
// words of 4 bytes the total is 4 + 64 + 1 = 69. The mask byte 0x40 hits pixel 1, which keeps its
// colour but loses its alpha: 0x00000011 beside 0xFF000010.
Bytes color4_data()
{
    /* 3 x 2: six nibbles 0..5 run on across rows, palette from byte 4,
     * mask from byte 68 (bits 0b010000..: pixel 1 masked). */
    Bytes d{0x01, 0x23, 0x45, 0x00};
    Bytes pal = le32({0x000010, 0x000011, 0x000012, 0x000013, 0x000014, 0x000015, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    d.insert(d.end(), pal.begin(), pal.end());
    d.push_back(0x40);
    return d;
}

Bytes with(Bytes a, std::initializer_list<uint8_t> tail)
{
    a.insert(a.end(), tail);
    return a;
}

Bytes big_alpha()
{
    return Bytes(32 * 32 * 4, 0x11);
}

// Shape fields run flags, id, type, width, height, hot x, hot y, data. In Color16 the word 0x7C00
// has five red bits set, and 31 << 3 = 0xF8 gives 0xFFF80000; the second word, 0x7FFF, is white
// and masked by 0x40, so it turns into a checker pixel. Color32 has a zero mask, so both pixels
// come out opaque. HotSpotCapped brings hot x 40 down to the width, 32. UnknownType keeps its 2 x
// 2 size but has no pixels.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CursorShapeTest,
    ::testing::Values(
        ShapeCase{"Alpha", {0, 1, 0, 2, 1, 1, 0, le32({0x80112233, 0x00000000})}, {0x80112233, 0}, 1, 0},
        /* AND 0b01, XOR 0b00: opaque black, then transparent. */
        ShapeCase{"Mono", {0, 2, 1, 2, 1, 0, 0, {0x40, 0x00}}, {0xFF000000, 0x00000000}, 0, 0},
        ShapeCase{"Color4",
                  {0, 3, 2, 3, 2, 0, 0, color4_data()},
                  {0xFF000010, 0x00000011, 0xFF000012, 0xFF000013, 0xFF000014, 0xFF000015},
                  0,
                  0},
        ShapeCase{"Color16", {0, 4, 4, 2, 1, 0, 0, {0x00, 0x7C, 0xFF, 0x7F, 0x40}}, {0xFFF80000, 0xC0303030}, 0, 0},
        ShapeCase{"Color32",
                  {0, 5, 6, 1, 2, 0, 0, with(le32({0x123456, 0x00FFFFFF}), {0x00})},
                  {0xFF123456, 0xFFFFFFFF},
                  0,
                  0},
        ShapeCase{"HotSpotCapped", {0, 6, 0, 32, 32, 40, 10, big_alpha()}, std::vector<uint32_t>(1024, 0x11111111), 32, 10},
        ShapeCase{"UnknownType", {0, 8, 3, 2, 2, 0, 0, Bytes(64, 0xAA)}, {}, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The second shape carries a single zero byte, so the pixel 0xFF00FF00 can come from the cache
// alone. The id is wider than 32 bits and has to survive whole in the set and invalidate messages.
// After the invalidation the same request finds nothing and ends as "hide"; the invalidation
// itself emits nothing, hence one emission for two messages.
TEST_F(CursorChannelTest, CacheServesShapesUntilInvalidated)
{
    init();
    CursorShape keep{testhost::kCursorCacheMe, 0x1234567890ULL, 0, 1, 1, 0, 0, le32({0xFF00FF00})};
    CursorShape from{testhost::kCursorFromCache, 0x1234567890ULL, 0, 1, 1, 0, 0, {0}};
    auto seen = exchange({{testhost::kMsgCursorSet, testhost::cursor_set_body(keep)},
                          {testhost::kMsgCursorSet, testhost::cursor_set_body(from)},
                          {testhost::kMsgCursorSet, testhost::cursor_set_body(testhost::no_cursor())}});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].signal, "set");
    EXPECT_EQ(seen[1].pixels, (std::vector<uint32_t>{0xFF00FF00}));
    EXPECT_EQ(seen[2].signal, "hide");

    seen = exchange({{testhost::kMsgCursorInvalOne, testhost::BodyWriter().u64(0x1234567890ULL).take()},
                     {testhost::kMsgCursorSet, testhost::cursor_set_body(from)}});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].signal, "hide");
    EXPECT_TRUE(LogCapture::contains("cursor != NULL"));
}

/* The cache keeps 64 shapes and 16 MiB at most, dropping the oldest
 * first; a shape larger than 512 in either direction is a bad shape. */
TEST_F(CursorChannelTest, CacheIsBoundedInCountAndBytesOldestFirst)
{
    init();
    auto cached = [](uint64_t id, uint16_t side, uint32_t pixel) {
        return CursorShape{testhost::kCursorCacheMe, id, 0, side, side, 0, 0,
                           Bytes(static_cast<size_t>(side) * side * 4, static_cast<uint8_t>(pixel))};
    };
    auto from = [](uint64_t id) { return CursorShape{testhost::kCursorFromCache, id, 0, 1, 1, 0, 0, {0}}; };
    // Asks for each id from the cache and reports one flag for each: a hit emits "set", a miss
    // "hide".
    auto served = [&](std::initializer_list<uint64_t> ids) {
        std::vector<std::pair<uint16_t, Bytes>> msgs;
        for (uint64_t id : ids)
            msgs.emplace_back(testhost::kMsgCursorSet, testhost::cursor_set_body(from(id)));
        std::vector<bool> out;
        for (const auto &e : exchange(msgs))
            out.push_back(e.signal == "set");
        return out;
    };

    std::vector<std::pair<uint16_t, Bytes>> msgs;
    for (uint64_t id = 1; id <= 65; id++)
        msgs.emplace_back(testhost::kMsgCursorSet, testhost::cursor_set_body(cached(id, 1, 1)));
    exchange(msgs);
    EXPECT_EQ(served({1, 2, 65}), (std::vector<bool>{false, true, true})) << "65 shapes: the first went";

    /* A shape cached again is the newest. */
    exchange({{testhost::kMsgCursorInvalAll, {}}});
    msgs.clear();
    // After 110 there are eleven 1 MiB shapes; caching 100 again as 1 x 1 leaves ten and 4 bytes.
    // Shapes 111 to 115 bring that to 15 MiB and 4 bytes, and 116 would pass 16 MiB, so the
    // oldest, 101, goes.
    for (uint64_t id = 100; id <= 116; id++) {
        msgs.emplace_back(testhost::kMsgCursorSet, testhost::cursor_set_body(cached(id, 512, 2)));
        if (id == 110)
            msgs.emplace_back(testhost::kMsgCursorSet, testhost::cursor_set_body(cached(100, 1, 3)));
    }
    exchange(msgs);
    /* 1 MiB shapes: 15 fit in 16 MiB beside the small one; 101 was the
     * oldest once 100 had been cached again */
    EXPECT_EQ(served({100, 101, 102, 116}), (std::vector<bool>{true, false, true, true}));

    // The data is complete for 513 x 513, so it is the size limit that refuses the shape and not
    // short data.
    auto seen = exchange({{testhost::kMsgCursorSet, testhost::cursor_set_body(cached(200, 513, 4))}});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].signal, "set");
    EXPECT_FALSE(seen[0].has_pixels) << "513 x 513 is the default cursor";
    EXPECT_TRUE(LogCapture::contains("is larger than 512x512"));
}

// Arguments are type, width, height. Mask rows of type 1 are padded to whole bytes: 9 pixels take
// 2, times 2 rows and 2 masks is 8. The mask of types 4 and 6 runs on across rows: 3 x 3 pixels
// need (9 + 7) / 8 = 2 bytes. The 65535 case comes to more than 17 * 10^9 bytes, so the sum must
// be done in 64 bits. Type 3 is not a known type and gives 0.
TEST(CursorShapeSizes, EveryTypeNeedsItsWholeData)
{
    EXPECT_EQ(tavro_cursor_shape_needed_bytes(0, 3, 2), 24u);
    EXPECT_EQ(tavro_cursor_shape_needed_bytes(1, 9, 2), 8u);
    EXPECT_EQ(tavro_cursor_shape_needed_bytes(2, 3, 2), 4u + 64u + 1u);
    EXPECT_EQ(tavro_cursor_shape_needed_bytes(4, 3, 3), 18u + 2u);
    EXPECT_EQ(tavro_cursor_shape_needed_bytes(6, 65535, 65535), 4ull * 65535 * 65535 + (65535ull * 65535 + 7) / 8);
    EXPECT_EQ(tavro_cursor_shape_needed_bytes(3, 2, 2), 0u);
}

} // namespace
} // namespace tavro::test
