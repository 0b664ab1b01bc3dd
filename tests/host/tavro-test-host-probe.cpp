/*
 * Turns text commands into bursts of protocol messages for the client and counts the pongs that
 * come back. A command waits for its channel, then either sends directly or hands a sending
 * function to a thread that reports how much went out. Small messages are framed here and joined
 * into large raw writes, while cursor shapes go through the channel's own send. The ping flood
 * also stops the main channel's reading, and the script keeps that channel so that a later command
 * or the shutdown can resume it. One lock guards the kept channel, the thread list and the pong
 * figures.
 */
#include "tavro-test-host-probe.h"

#include <cstdio>
#include <sstream>

#include "tavro-protocol.h"
#include "tavro-test-host-input.h"
#include "tavro-test-host-startup.h"

namespace tavro::testhost {

namespace {

/* The channel once it is linked (it may still be linking when the command
 * comes); null when it does not link within a while. */
std::shared_ptr<Channel> linked_channel(Host &host, uint8_t type, uint8_t id)
{
    auto ch = host.wait_linked(type, id, Millis(10000));
    if (!ch || ch->closed()) {
        std::fprintf(stderr, "probe: channel %u:%u not linked\n", type, id);
        return nullptr;
    }
    return ch;
}

/* Messages framed the way the channel frames them, back to back. */
class Stream {
public:
    explicit Stream(const Channel &channel) : mini_(channel.mini_header()) {}
    // The header is 6 bytes in the mini form and 18 in the full one, where the serial comes first
    // and a zero word last. The length field counts the body alone.
    void add(uint16_t type, const Bytes &body)
    {
        BodyWriter w;
        if (mini_)
            w.u16(type).u32(static_cast<uint32_t>(body.size()));
        else
            w.u64(serial_++).u16(type).u32(static_cast<uint32_t>(body.size())).u32(0);
        w.bytes(body);
        bytes_.insert(bytes_.end(), w.data().begin(), w.data().end());
    }
    size_t size() const { return bytes_.size(); }
    /* Sends what was added and starts again; false when the link is gone. */
    bool flush(Channel &channel)
    {
        // An empty stream counts as sent. The buffer is cleared even when the send fails.
        bool ok = bytes_.empty() || channel.send_raw(bytes_);
        bytes_.clear();
        return ok;
    }

private:
    bool mini_;
    uint64_t serial_ = 1u << 30;
    Bytes bytes_;
};

} // namespace

// The thread holds its own reference to the channel, so the channel outlives the command. It is
// added under the lock, where stop collects it, and the line is printed also when the sending
// broke off early.
void ProbeScript::flood(const std::string &name, std::shared_ptr<Channel> channel,
                        std::function<uint64_t(Channel &)> send)
{
    std::lock_guard<std::mutex> lock(mu_);
    floods_.emplace_back([name, channel, send] {
        uint64_t sent = send(*channel);
        std::printf("probe %s sent %llu\n", name.c_str(), static_cast<unsigned long long>(sent));
        std::fflush(stdout);
    });
}

// A known name gives true even if its channel did not link; the failure then shows on stderr.
bool ProbeScript::command(Host &host, const std::string &name, std::istream &args)
{
    if (name == "list-channels") {
        std::string types;
        unsigned last = 0;
        args >> types >> last;
        std::vector<std::pair<uint8_t, uint8_t>> list;
        std::istringstream in(types);
        // "1,4" with a last id of 2 gives six pairs: 1:0 to 1:2, then 4:0 to 4:2. Ids stop at 255
        // because they are sent as one byte.
        for (std::string type; std::getline(in, type, ',');)
            for (unsigned id = 0; id <= last && id < 256; id++)
                list.emplace_back(static_cast<uint8_t>(std::stoul(type)), static_cast<uint8_t>(id));
        if (auto ch = linked_channel(host, 1, 0))
            ch->send(kMsgMainChannelsList, channels_list_body(list));
        std::printf("probe list-channels %zu\n", list.size());
        std::fflush(stdout);
        return true;
    }
    if (name == "empty-lists") {
        uint64_t count = 0;
        args >> count;
        if (auto ch = linked_channel(host, 1, 0))
            flood(name, ch, [count](Channel &c) {
                Stream stream(c);
                uint64_t sent = 0;
                for (; sent < count; sent++) {
                    stream.add(kMsgMainChannelsList, channels_list_body({}));
                    /* Sent as it is made: a host silent for long is ended. */
                    if ((stream.size() > (64u << 10) || sent + 1 == count) && !stream.flush(c))
                        break;
                }
                return sent;
            });
        return true;
    }
    if (name == "cache-cursors") {
        uint64_t count = 0;
        unsigned side = 0;
        args >> count >> side;
        // Keeps one shape to at most 4096 x 4096 x 4 bytes, which is 64 MiB.
        side = std::min(side, 4096u);
        if (auto ch = linked_channel(host, 4, 0))
            flood(name, ch, [count, side](Channel &c) {
                uint64_t sent = 0;
                for (; sent < count; sent++) {
                    // The id is the running number plus one, so no two shapes of a flood share it.
                    // The fill byte is the low 8 bits of the number and repeats after 256 shapes.
                    CursorShape shape{kCursorCacheMe, sent + 1, 0, static_cast<uint16_t>(side),
                                      static_cast<uint16_t>(side), 0, 0,
                                      Bytes(static_cast<size_t>(side) * side * 4, static_cast<uint8_t>(sent))};
                    if (!c.send(kMsgCursorSet, cursor_set_body(shape)))
                        break;
                }
                return sent;
            });
        return true;
    }
    if (name == "ping-flood") {
        uint64_t count = 0;
        args >> count;
        auto ch = linked_channel(host, 1, 0);
        if (ch) {
            // Reading stops before the flood thread exists, so pongs to this flood stay unread
            // from the first one on.
            ch->hold_reading(true);
            {
                std::lock_guard<std::mutex> lock(mu_);
                held_ = ch;
            }
            flood(name, ch, [count](Channel &c) {
                Stream stream(c);
                uint64_t sent = 0;
                for (; sent < count; sent++) {
                    // Ids count from 1: a flood of 5 sends ids 1 to 5. The last message forces a
                    // flush, or a tail below 256 KiB would stay behind.
                    stream.add(TAVRO_MSG_PING, BodyWriter().u32(static_cast<uint32_t>(sent + 1)).u64(sent).take());
                    if ((stream.size() > (256u << 10) || sent + 1 == count) && !stream.flush(c))
                        break;
                }
                return sent;
            });
        }
        return true;
    }
    if (name == "read-main") {
        std::shared_ptr<Channel> ch;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Moving it out leaves held_ empty, so a second read-main does nothing.
            ch = std::move(held_);
        }
        if (ch)
            ch->hold_reading(false);
        return true;
    }
    if (name == "last-pong") {
        std::lock_guard<std::mutex> lock(mu_);
        std::printf("probe last-pong %u %llu\n", last_pong_, static_cast<unsigned long long>(pongs_));
        std::fflush(stdout);
        return true;
    }
    return false;
}

void ProbeScript::on_message(Channel &channel, const Message &message)
{
    if (channel.type() != 1 || message.type != TAVRO_MSGC_PONG || message.body.size() < 4)
        return;
    std::lock_guard<std::mutex> lock(mu_);
    last_pong_ = get_u32(message.body, 0);
    pongs_++;
}

// Reading resumes first, since a ping flood may be stuck until the client's pongs are read. The
// threads are joined without the lock, which on_message needs meanwhile. A second call finds
// nothing left to do, so the destructor may follow an explicit stop.
void ProbeScript::stop()
{
    std::vector<std::thread> floods;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (held_)
            held_->hold_reading(false);
        held_.reset();
        floods.swap(floods_);
    }
    for (auto &t : floods)
        t.join();
}

} // namespace tavro::testhost
