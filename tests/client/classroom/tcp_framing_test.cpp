/* The "REDQ" frame and the reader that cuts frames out of a byte stream. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro-tcp-framing.h"
#include "tavro-wire.h"

using namespace tavro::classroom;

namespace {

using Bytes = std::vector<uint8_t>;

// The regular header is written first and its first four bytes are then overwritten, so a frame
// with another magic still has a correct length and payload.
Bytes frame(const std::string &payload, uint32_t magic = TCP_FRAME_MAGIC)
{
    Bytes f(TCP_FRAME_HEAD_SIZE);
    tcp_frame_put_header(f.data(), static_cast<uint32_t>(payload.size()));
    tavro_wire_put_le(f.data(), magic, 4);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Feeds a started reader from a buffer and collects its messages in got. Setting ready to false
// holds the reader back, and run() tries again without adding bytes.
struct Stream {
    Stream() : buffer(tavro_buffer_new(64)) { reader.start(); }
    ~Stream() { tavro_buffer_free(buffer); }
    /* Appends bytes as one socket read and runs the reader. */
    bool read(const Bytes &bytes)
    {
        // Room is reserved before the write pointer is fetched, so that the pointer belongs to a
        // buffer large enough for the whole read.
        tavro_buffer_reserve(buffer, bytes.size());
        memcpy(tavro_buffer_get_write_ptr(buffer), bytes.data(), bytes.size());
        tavro_buffer_commit(buffer, bytes.size());
        return run();
    }
    bool run()
    {
        bool ended = reader.run(buffer, [this] { return ready; }, [this](const uint8_t *p, size_t n) {
            got.emplace_back(reinterpret_cast<const char *>(p), n);
        });
        // Counts how often a run reports the end, which lets a test tell one report from a
        // repeated one.
        ends += ended;
        return ended;
    }
    TavroBuffer *buffer;
    TcpFrameReader reader;
    std::vector<std::string> got;
    bool ready = true;
    int ends = 0;
};

} // namespace

TEST(TcpFraming, HeaderIsMagicAndLength)
{
    Bytes f = frame(std::string(100, 'x'));
    ASSERT_EQ(f.size(), 108u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "REDQ");
    EXPECT_EQ(tavro_wire_get_le(f.data() + 4, 4), 100u);
}

TEST(TcpFraming, TwoAndAHalfFramesInOneRead)
{
    Stream s;
    Bytes bytes = frame("first");
    Bytes second = frame("second message");
    Bytes third = frame(std::string(300, 'c'));
    bytes.insert(bytes.end(), second.begin(), second.end());
    // The third frame is 8 + 300 = 308 bytes, so the first read ends after 154 of them: the whole
    // header and 146 payload bytes. The reader has to keep that part until the rest comes.
    size_t half = third.size() / 2;
    bytes.insert(bytes.end(), third.begin(), third.begin() + half);
    EXPECT_FALSE(s.read(bytes));
    EXPECT_EQ(s.got, (std::vector<std::string>{"first", "second message"}));
    EXPECT_FALSE(s.read(Bytes(third.begin() + half, third.end())));
    ASSERT_EQ(s.got.size(), 3u);
    EXPECT_EQ(s.got[2], std::string(300, 'c'));
}

TEST(TcpFraming, ByteByByte)
{
    Stream s;
    Bytes f = frame("slow");
    // Twelve reads of one byte each: the header is split over the first eight, the payload over
    // the last four.
    for (uint8_t b : f)
        s.read(Bytes{b});
    EXPECT_EQ(s.got, (std::vector<std::string>{"slow"}));
}

TEST(TcpFraming, BadMagicEndsTheReadOnce)
{
    Stream s;
    Bytes bytes = frame("good");
    // Differs from the right magic only in the lowest byte, which is the first one on the wire.
    Bytes bad = frame("bad", 0x51444553);
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    EXPECT_TRUE(s.read(bytes));
    EXPECT_EQ(s.got, (std::vector<std::string>{"good"}));
    // A valid frame after the error returns false, not true: the end is reported once and the
    // reader stays stopped.
    EXPECT_FALSE(s.read(frame("after")));
    EXPECT_EQ(s.ends, 1);
    EXPECT_EQ(s.got.size(), 1u) << "nothing is read after the end";
    EXPECT_EQ(s.reader.state(), TCP_READ_ERROR);
}

TEST(TcpFraming, EmptyFrameIsAnEmptyMessage)
{
    // A length of 0 still makes a callback, with n = 0, and the reader goes on to the frame behind
    // it.
    Stream s;
    Bytes bytes = frame("");
    Bytes next = frame("next");
    bytes.insert(bytes.end(), next.begin(), next.end());
    s.read(bytes);
    EXPECT_EQ(s.got, (std::vector<std::string>{"", "next"}));
}

TEST(TcpFraming, OversizedFrameEndsTheRead)
{
    // One byte past the limit, then lengths that would turn negative as signed 32-bit values. Only
    // the header is sent, so the read must end on the length alone, without waiting for a payload.
    for (uint32_t length : {static_cast<uint32_t>(kTcpFrameMaxBody + 1), 0x80000000u, 0xFFFFFFFFu}) {
        Stream s;
        Bytes f(TCP_FRAME_HEAD_SIZE);
        tcp_frame_put_header(f.data(), length);
        EXPECT_TRUE(s.read(f)) << length;
    }
}

TEST(TcpFraming, NothingIsReadBeforeTheConnectionIsReady)
{
    Stream s;
    s.ready = false;
    s.read(frame("held"));
    EXPECT_TRUE(s.got.empty());
    s.ready = true;
    // No new bytes are added here, so the message can only come from what the buffer kept while
    // ready was false.
    s.run();
    EXPECT_EQ(s.got, (std::vector<std::string>{"held"}));

    TcpFrameReader idle; /* never started: connect not complete */
    TavroBuffer *b = tavro_buffer_new(16);
    EXPECT_FALSE(idle.run(b, [] { return true; }, [](const uint8_t *, size_t) { FAIL(); }));
    tavro_buffer_free(b);
}

TEST(TcpFraming, ReadExact)
{
    TavroBuffer *b = tavro_buffer_new(16);
    memcpy(tavro_buffer_get_write_ptr(b), "abcdef", 6);
    tavro_buffer_commit(b, 6);
    uint8_t out[8] = {};
    size_t count = 0;
    // The read is all or nothing: 8 bytes wanted with 6 present gives 0 and leaves the 6 in place.
    EXPECT_EQ(tcp_buffer_read_exact(b, out, 8, &count), 0);
    EXPECT_EQ(tavro_buffer_get_data_size(b), 6u) << "nothing taken";
    EXPECT_EQ(tcp_buffer_read_exact(b, out, 4, &count), 1);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 4), "abcd");
    // Two bytes are still left, so -1 marks the null target, and below it the zero count, as bad
    // arguments and not as a lack of data.
    EXPECT_EQ(tcp_buffer_read_exact(b, nullptr, 1, &count), -1);
    EXPECT_EQ(tcp_buffer_read_exact(b, out, 0, &count), -1);
    tavro_buffer_free(b);
}
