/* The test host's guest side: port channels, data-channel messages and the
 * reader of what the client sends. */
#include "tavro-test-host-agent.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

#include "tavro-test-host-clipboard.h"
#include "tavro-test-host-print.h"
#include "tavro-test-host-startup.h"

namespace tavro::testhost {

// The name follows the fixed fields directly: two 32-bit words and the flag byte take 4 + 4 + 1 =
// 9 bytes, which is the second word's value. Change that word together with the fields before the
// name. The first word counts the name alone, with no terminating zero.
Bytes port_init_body(const std::string &name, bool opened)
{
    BodyWriter w;
    w.u32(static_cast<uint32_t>(name.size())).u32(9).u8(opened ? 1 : 0).bytes(name.data(), name.size());
    return w.take();
}

// Wraps an agent message in two more words, so the agent header's type and size fields move from
// offsets 4 and 16 to 12 and 24, where data_ reads them. The second word counts the 20-byte agent
// header too: a 5-byte payload gives 25 there and 33 bytes in all.
Bytes data_message(uint32_t type, const Bytes &payload)
{
    BodyWriter w;
    w.u32(1).u32(static_cast<uint32_t>(payload.size() + 20)).bytes(agent_message(type, payload));
    return w.take();
}

// Cuts by byte count without regard to message borders, so a frame may span two port messages.
// With a piece of 65536, a stream of 150000 bytes goes out as 65536, 65536 and 18928. Stops at the
// first failed send; an empty stream sends nothing and still answers true.
bool send_port_stream(Channel &channel, const Bytes &stream, size_t piece)
{
    // The lower bound of 1 keeps the loop's step above zero even for an empty stream.
    if (piece == 0)
        piece = std::max<size_t>(stream.size(), 1);
    for (size_t off = 0; off < stream.size(); off += piece) {
        size_t n = std::min(piece, stream.size() - off);
        if (!channel.send(kMsgVmcData, Bytes(stream.begin() + off, stream.begin() + off + n)))
            return false;
    }
    return true;
}

// Frames may arrive split or several at once, so bytes collect in pending_ until a whole frame is
// there. With a 20-byte header, 30 buffered bytes and a size field of 5, one frame of 25 bytes is
// handed out and 5 bytes wait for the next call. on_frame must not feed the same reader, as that
// would change pending_ during the loop.
void FrameReader::feed(const Bytes &bytes, const FrameFunc &on_frame)
{
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    size_t pos = 0;
    while (pending_.size() - pos >= header_) {
        uint32_t size = get_u32(pending_, pos + size_at_);
        // The loop condition has made sure of a full header, so this subtraction cannot wrap below
        // zero. An incomplete payload leaves pos at the frame's header, which is then read again
        // on the next feed.
        if (pending_.size() - pos - header_ < size)
            break;
        auto start = pending_.begin() + static_cast<std::ptrdiff_t>(pos + header_);
        on_frame(get_u32(pending_, pos + type_at_), Bytes(start, start + size));
        pos += header_ + size;
    }
    // Erasing once after the loop, not per frame, moves the remaining bytes a single time and
    // keeps pos valid while frames are cut.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
}

// An empty payload becomes "-" so that the output line keeps its last field for whoever splits it
// at spaces.
static std::string hex(const Bytes &payload)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : payload) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text.empty() ? "-" : text;
}

// Replacing bytes outside 0x20 to 0x7e also removes line breaks, so one payload stays on one
// output line.
static std::string printable(const Bytes &payload)
{
    std::string text(payload.begin(), payload.end());
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '.';
    return text;
}

void AgentScript::add_channels(std::vector<std::pair<uint8_t, uint8_t>> *channels) const
{
    channels->emplace_back(kChannelData, 0);
    if (options_.offer_port)
        channels->emplace_back(kChannelPort, 0);
    if (options_.offer_unreliable)
        channels->emplace_back(kChannelUnreliable, 0);
}

void AgentScript::on_linked(Channel &channel)
{
    if (channel.type() == kChannelData) {
        // The init is sent before the flag is set: command() waits for the flag, so the data it
        // sends comes after the init. Setting the flag under mu_ keeps the waiter from missing the
        // wake-up between its test and its sleep.
        channel.send(kMsgPortInit, port_init_body(options_.data_port_name, true));
        std::lock_guard<std::mutex> lock(mu_);
        data_init_sent_ = true;
        cv_.notify_all();
    } else if (channel.type() == kChannelPort)
        channel.send(kMsgPortInit, port_init_body("com.test.port", true));
    else if (channel.type() == kChannelUnreliable)
        channel.send(kMsgPortInit, port_init_body("com.test.unreliable", true));
}

void AgentScript::on_message(Channel &channel, const Message &message)
{
    // Stays ahead of the lock: time spent waiting here then does not hold mu_, which command() and
    // on_linked() also need.
    if (channel.type() == kChannelData)
        print_data_gate_wait(); /* a guest that has stopped reading */
    // Held through feed() and its callbacks, so it guards both readers' buffers. A data_sink
    // therefore must not call back into a method that takes mu_, which is not recursive.
    std::lock_guard<std::mutex> lock(mu_);
    if (channel.type() == 1 && message.type == kMsgcMainAgentData) {
        agent_.feed(message.body, [](uint32_t type, const Bytes &payload) {
            std::printf("agent-msg %u %s\n", type, printable(payload).c_str());
            std::fflush(stdout);
        });
    } else if (channel.type() == kChannelData && message.type == kMsgcVmcData) {
        data_.feed(message.body, [this](uint32_t type, const Bytes &payload) {
            // The test's own sink has the first choice, then the print side; a message that either
            // takes is not printed.
            if (options_.data_sink && options_.data_sink(type, payload))
                return;
            if (print_data_sink(type, payload))
                return;
            std::printf("data-msg %u %zu %s\n", type, payload.size(), hex(payload).c_str());
            std::fflush(stdout);
        });
    }
}

// Takes two digits at a time, so "abc" gives the single byte 0xab. The text must hold hex digits:
// std::stoul throws when a pair does not begin with a number.
Bytes from_hex_text(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

/* Pattern bytes of a file from offset `from`. */
static Bytes pattern(uint64_t from, uint32_t length)
{
    Bytes out(length);
    for (uint32_t k = 0; k < length; k++)
        out[k] = pattern_byte(from + k);
    return out;
}

/* The guest's file-transfer messages, built from their fields so that a
 * test may give any of them, consistent or not. Empty when name is not
 * one of them. */
static std::optional<std::pair<uint32_t, Bytes>> guest_message(const std::string &name, std::istream &args)
{
    // Data bytes per piece, used to turn an index into a file offset. It must equal the constant
    // in guest_file(), or the same index would stand for different data in the two commands.
    constexpr uint32_t kPiece = 1924;
    BodyWriter w;
    uint64_t a = 0, b = 0;
    uint32_t count = 0, index = 0, length = 0, mtime = 0;
    std::string hex;
    // Writes the low word first: 0x100000002 goes out as 2, then 1. It appends to w at once, so
    // the order of the calls below is the order on the wire.
    auto u64 = [&w](uint64_t v) { w.u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); };
    if (name == "guest-notice") {
        args >> a >> count;
        w.u8(0);
        u64(a);
        w.u32(count).u32(0);
        return std::make_pair(31u, w.take());
    }
    if (name == "guest-answer" || name == "guest-end") {
        unsigned code = 0;
        args >> code;
        return std::make_pair(name == "guest-answer" ? 32u : 36u, w.u8(static_cast<uint8_t>(code)).take());
    }
    if (name == "guest-start") {
        args >> a >> hex;
        Bytes file = from_hex_text(hex);
        u64(a);
        // The length word counts the added zero byte: a two-byte name gives 3, the two bytes and a
        // zero.
        w.u32(static_cast<uint32_t>(file.size() + 1)).bytes(file.data(), file.size()).u8(0);
        return std::make_pair(33u, w.take());
    }
    if (name == "guest-piece") {
        args >> count >> index >> length >> mtime;
        // The offset depends on the index alone, and length is not held to kPiece: index 2 with
        // length 10 gives pattern bytes 3848 to 3857, whatever count says.
        Bytes data = pattern(static_cast<uint64_t>(index) * kPiece, length);
        w.u32(count).u32(index).u32(mtime).u32(length).bytes(data.data(), data.size());
        return std::make_pair(34u, w.take());
    }
    if (name == "guest-prepare") {
        args >> a >> b;
        w.u8(0);
        u64(a);
        u64(b);
        return std::make_pair(37u, w.take());
    }
    if (name == "file-out-request") {
        unsigned code = 0;
        args >> code >> hex;
        Bytes file = from_hex_text(hex);
        // Unlike guest-start, no length word goes before the name here; the zero byte marks its
        // end.
        w.u8(static_cast<uint8_t>(code)).bytes(file.data(), file.size()).u8(0);
        return std::make_pair(7u, w.take());
    }
    if (name == "file-out-piece") {
        uint32_t size = 0;
        args >> size >> count >> index >> length;
        Bytes data = pattern(static_cast<uint64_t>(index) * kPiece, length);
        w.u32(size).u32(count).u32(index).u32(0).u32(length).u32(0).u32(0).bytes(data.data(), data.size());
        return std::make_pair(9u, w.take());
    }
    if (name == "file-out-finish")
        return std::make_pair(10u, w.u8(0).take());
    // Reached without reading from args, so command() can still parse the arguments of its other
    // names.
    return std::nullopt;
}

/* "guest-file SIZE SHIFT NAMEHEX": a start and every piece of a file, as
 * one stream of data messages. */
static Bytes guest_file(std::istream &args)
{
    constexpr uint32_t kPiece = 1924;
    uint64_t size = 0, shift = 0;
    std::string hex;
    args >> size >> shift >> hex;
    Bytes name = from_hex_text(hex);
    BodyWriter start;
    start.u32(static_cast<uint32_t>(size)).u32(static_cast<uint32_t>(size >> 32));
    start.u32(static_cast<uint32_t>(name.size() + 1)).bytes(name.data(), name.size()).u8(0);
    Bytes stream = data_message(33, start.take());
    // Rounds up: a size of 4000 gives 5923 / 1924 = 3 pieces, of 1924, 1924 and 152 bytes. Size 0
    // gives no piece, and the stream is the start message alone.
    const uint32_t count = static_cast<uint32_t>((size + kPiece - 1) / kPiece);
    for (uint32_t index = 0; index < count; index++) {
        const uint64_t at = static_cast<uint64_t>(index) * kPiece;
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kPiece, size - at));
        // The shift changes the contents only; sizes and indexes stay the same, so two files of
        // equal shape can differ in their bytes.
        Bytes data = pattern(shift + at, length);
        BodyWriter piece;
        piece.u32(count).u32(index).u32(0).u32(length).bytes(data.data(), data.size());
        Bytes m = data_message(34, piece.take());
        stream.insert(stream.end(), m.begin(), m.end());
    }
    return stream;
}

// False means the name belongs to neither the print commands nor this script. True means it was
// recognised, not that something was sent: without a usable data channel the sends are skipped.
bool AgentScript::command(Host &host, const std::string &name, std::istream &args)
{
    if (print_command(host, name, args))
        return true;
    std::optional<std::pair<uint32_t, Bytes>> guest = guest_message(name, args);
    if (!guest && name != "data" && name != "data-hex" && name != "data-batch" && name != "data-repeat" &&
        name != "bigdata" && name != "port-event" && name != "flood" && name != "guest-file")
        return false;
    /* Commands may come before the client has linked its data channel. */
    std::shared_ptr<Channel> data = host.wait_linked(kChannelData, 0, Millis(10000));
    {
        /* ...and before the port init has gone out. */
        std::unique_lock<std::mutex> lock(mu_);
        // The result is not checked, so after ten seconds the command goes on without the init.
        // The lock ends with this block, which leaves on_message() free to run during the sends
        // below.
        cv_.wait_for(lock, Millis(10000), [this] { return data_init_sent_; });
    }
    if (data && data->closed())
        data = nullptr;
    // Skips leading blanks and takes the remainder of the line, so TEXT may contain spaces.
    auto rest = [&args] {
        std::string text;
        std::getline(args >> std::ws, text);
        return text;
    };
    if (guest) {
        if (data)
            send_port_stream(*data, data_message(guest->first, guest->second), 0);
    } else if (name == "guest-file") {
        if (data)
            send_port_stream(*data, guest_file(args), 65536);
    } else if (name == "data-repeat") {
        uint32_t count = 0, type = 0;
        std::string hex;
        args >> count >> type >> hex;
        Bytes one = data_message(type, from_hex_text(hex));
        Bytes stream;
        stream.reserve(one.size() * std::min<uint32_t>(count, 100000));
        for (uint32_t i = 0; i < count && i < 100000; i++)
            stream.insert(stream.end(), one.begin(), one.end());
        /* In port messages of at most 64 KiB, as a guest would cut them. */
        if (data)
            send_port_stream(*data, stream, 65536);
    } else if (name == "data" || name == "data-hex") {
        uint32_t type = 0;
        size_t split = 0;
        args >> type >> split;
        std::string text = rest();
        Bytes payload = name == "data" ? Bytes(text.begin(), text.end()) : from_hex_text(text);
        if (data)
            send_port_stream(*data, data_message(type, payload), split);
    } else if (name == "data-batch") {
        uint32_t type = 0, count = 0;
        args >> type >> count;
        std::string text = rest();
        Bytes stream;
        for (uint32_t i = 0; i < count; i++) {
            Bytes m = data_message(type, Bytes(text.begin(), text.end()));
            stream.insert(stream.end(), m.begin(), m.end());
        }
        if (data)
            send_port_stream(*data, stream, 0);
    } else if (name == "bigdata") {
        size_t piece = 0;
        args >> piece;
        std::string text = rest();
        // A piece of 0 would divide by zero in the next line. Ten characters in pieces of 4 give a
        // count of 3 and parts of 4, 4 and 2; empty text sends nothing.
        piece = std::max<size_t>(piece, 1);
        uint32_t count = static_cast<uint32_t>((text.size() + piece - 1) / piece);
        for (uint32_t i = 0; i < count && data; i++) {
            std::string part = text.substr(i * piece, piece);
            BodyWriter w;
            // Part numbers start at 1, hence i + 1, while the total size and count repeat in all
            // parts.
            w.u32(7).u32(static_cast<uint32_t>(text.size())).u32(count).u32(i + 1).u32(
                static_cast<uint32_t>(part.size()));
            w.bytes(part.data(), part.size());
            send_port_stream(*data, data_message(41, w.take()), 0);
        }
    } else if (name == "flood") {
        uint32_t agents = 0, grabs = 0, datas = 0, notices = 0;
        args >> agents >> grabs >> datas;
        // NOTICES is optional: when it is missing, the failed read leaves 0.
        args >> notices;
        flood(host, data, agents, grabs, datas, notices);
    } else if (name == "port-event") {
        unsigned event = 0;
        args >> event;
        if (data)
            data->send(kMsgPortEvent, BodyWriter().u8(static_cast<uint8_t>(event)).take());
    }
    return true;
}

/* The agent stream (custom messages and grabs taking turns) goes out on
 * the main channel while the data stream goes out on the data channel from
 * a second thread, so both reach the client at once. */
void AgentScript::flood(Host &host, const std::shared_ptr<Channel> &data, uint32_t agents, uint32_t grabs,
                        uint32_t datas, uint32_t notices)
{
    // The limits bound the streams, which are built whole in memory before sending, and are
    // applied before the thread copies the counts.
    agents = std::min<uint32_t>(agents, kFloodMax);
    grabs = std::min<uint32_t>(grabs, kFloodMax);
    datas = std::min<uint32_t>(datas, kFloodMax);
    notices = std::min<uint32_t>(notices, kFloodMax);
    std::thread data_thread([&data, datas, notices] {
        const std::string text = R"({"type":99,"data":{"flood":"data"}})";
        BodyWriter w;
        w.u32(7).u32(static_cast<uint32_t>(text.size())).u32(1).u32(1).u32(static_cast<uint32_t>(text.size()));
        w.bytes(text.data(), text.size());
        Bytes one = data_message(41, w.take());
        Bytes answer = data_message(32, Bytes{1});
        Bytes stream;
        stream.reserve(one.size() * datas + answer.size() * notices);
        // Takes one of each kind per turn until both counts are used up: 3 datas and 1 notice give
        // data, answer, data, data.
        for (uint32_t i = 0; i < datas || i < notices; i++) {
            if (i < datas)
                stream.insert(stream.end(), one.begin(), one.end());
            if (i < notices)
                stream.insert(stream.end(), answer.begin(), answer.end());
        }
        if (data)
            send_port_stream(*data, stream, 65536);
    });
    const std::string text = R"({"type":23,"data":{"flood":"agent"}})";
    Bytes custom = agent_message(27, Bytes(text.begin(), text.end()));
    Bytes grab = agent_message(7, BodyWriter().u32(1).take());
    Bytes stream;
    stream.reserve(custom.size() * agents + grab.size() * grabs);
    for (uint32_t i = 0; i < agents || i < grabs; i++) {
        if (i < agents)
            stream.insert(stream.end(), custom.begin(), custom.end());
        if (i < grabs)
            stream.insert(stream.end(), grab.begin(), grab.end());
    }
    std::shared_ptr<Channel> main = host.wait_linked(1, 0, Millis(10000));
    if (main && !main->closed())
        send_agent_stream(*main, stream, 2048);
    // The thread holds a reference to data, so it must end before this method returns.
    data_thread.join();
}

} // namespace tavro::testhost
