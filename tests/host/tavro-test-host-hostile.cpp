/*
 * Fuzzes a client from the host side: it builds message bodies from a seeded random source and
 * sends them on linked channels. HostileScript::on_linked() starts a thread for a channel, and
 * run() draws messages from a HostileStream of its own, pinging now and then to learn whether the
 * client still answers. The bodies follow a real layout, are plain random bytes or form message
 * lists, and mutate() damages many of them afterwards. The draws of a stream share one generator
 * state, so adding, removing or reordering a draw changes what a given seed sends from there on.
 */
#include "tavro-test-host-hostile.h"

#include <algorithm>
#include <cstdio>

#include "tavro-protocol.h"
#include "tavro-test-host-desktop.h"
#include "tavro-test-host-input.h"
#include "tavro-test-host-startup.h"
#include "test-time.h"

namespace tavro::testhost {

namespace {

/* Server message numbers of each channel type: [first, end). */
struct TypeRange {
    uint8_t channel; /* 0: every channel */
    uint16_t first, end;
};

// The end is exclusive, so rows that stop at a real message add 1, while the END values are used
// as they stand. A display stream, for example, collects the common row and its own three.
constexpr TypeRange kTypeRanges[] = {
    {0, TAVRO_MSG_MIGRATE, TAVRO_MSG_HEARTBEAT_RESPONSE + 1},
    {TAVRO_CHANNEL_MAIN, TAVRO_MSG_MAIN_MIGRATE_BEGIN, TAVRO_MSG_END_MAIN},
    {TAVRO_CHANNEL_DISPLAY, TAVRO_MSG_DISPLAY_MODE, TAVRO_MSG_DISPLAY_INVAL_ALL_PALETTES + 1},
    {TAVRO_CHANNEL_DISPLAY, TAVRO_MSG_DISPLAY_STREAM_CREATE, TAVRO_MSG_DISPLAY_STREAM_DESTROY_ALL + 1},
    {TAVRO_CHANNEL_DISPLAY, TAVRO_MSG_DISPLAY_DRAW_FILL, TAVRO_MSG_END_DISPLAY},
    {TAVRO_CHANNEL_INPUTS, TAVRO_MSG_INPUTS_INIT, TAVRO_MSG_INPUTS_KEY_MODIFIERS + 1},
    {TAVRO_CHANNEL_INPUTS, TAVRO_MSG_INPUTS_MOUSE_MOTION_ACK, TAVRO_MSG_END_INPUTS},
    {TAVRO_CHANNEL_CURSOR, TAVRO_MSG_CURSOR_INIT, TAVRO_MSG_END_CURSOR},
    {TAVRO_CHANNEL_PLAYBACK, TAVRO_MSG_PLAYBACK_DATA, TAVRO_MSG_END_PLAYBACK},
    {TAVRO_CHANNEL_RECORD, TAVRO_MSG_RECORD_START, TAVRO_MSG_END_RECORD},
    {TAVRO_CHANNEL_TUNNEL, TAVRO_MSG_TUNNEL_INIT, TAVRO_MSG_END_TUNNEL},
    {TAVRO_CHANNEL_PORT, TAVRO_MSG_PORT_INIT, TAVRO_MSG_END_PORT},
};

/* Messages whose whole purpose is to end the session: kept for the end of
 * the main channel's stream so that the rest of it reaches a live client. */
constexpr uint16_t kEndsSession[] = {TAVRO_MSG_MAIN_CLIENT_OFFLINE};
/* A channel list re-offers every channel, and so do the messages after
 * which the client attaches (the host answers that with a list); a channel
 * that is down at that moment is linked anew and its stream restarts. They
 * stay out of the main channel's stream so that each stream keeps its
 * channel. */
constexpr uint16_t kRelinks[] = {TAVRO_MSG_MAIN_INIT, TAVRO_MSG_MAIN_CHANNELS_LIST, TAVRO_MSG_MAIN_VERSION_NEGOTIATE,
                                 TAVRO_MSG_MAIN_CLIENT_LOGIN_INFO_RES};

bool in(const uint16_t *first, const uint16_t *last, uint16_t type)
{
    return std::find(first, last, type) != last;
}

constexpr uint32_t kMaxBody = 0xFFFFFF; /* largest body a client takes */
// Kept apart because unknown_type() must not return it: a list with a random body would otherwise
// be counted among the unknown types.
constexpr uint16_t kMsgList = TAVRO_MSG_LIST;

/* Image types of the display channel's image descriptors. */
constexpr uint8_t kImageTypes[] = {0, 1, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 255};

} // namespace

// Type and id fill separate bytes of the value mixed into the seed (type 2, id 1 gives 0x201), so
// channels sharing one seed still start from different generator states. The multiplication wraps
// at 64 bits, which is well defined for unsigned values.
HostileStream::HostileStream(uint64_t seed, uint8_t channel_type, uint8_t channel_id, bool full_header)
    : rng_(seed * 0x9E3779B97F4A7C15ull ^ (uint64_t{channel_type} << 8 | channel_id)), channel_type_(channel_type),
      full_header_(full_header)
{
    // types_ is the pool known_type() draws from by index, without a check for an empty pool; the
    // common row is what fills it for a channel type that has no row of its own. The two exclusion
    // lists apply to main channel rows only.
    for (const TypeRange &r : kTypeRanges)
        if (r.channel == 0 || r.channel == channel_type)
            for (uint16_t t = r.first; t < r.end; t++)
                if (r.channel != TAVRO_CHANNEL_MAIN || (!in(std::begin(kEndsSession), std::end(kEndsSession), t) &&
                                                        !in(std::begin(kRelinks), std::end(kRelinks), t)))
                    types_.push_back(t);
}

uint16_t HostileStream::known_type()
{
    return types_[pick(static_cast<uint32_t>(types_.size()))];
}

uint16_t HostileStream::unknown_type()
{
    for (;;) {
        // Half the draws stay below 400, close to the numbers the protocol uses, and half cover
        // the full 16 bits. A draw that hits types_ or the list type is thrown away and repeated.
        uint16_t t = chance(50) ? static_cast<uint16_t>(pick(400)) : static_cast<uint16_t>(rng_());
        if (t != kMsgList && std::find(types_.begin(), types_.end(), t) == types_.end())
            return t;
    }
}

/* Values that find the edges of counts, sizes and offsets in a body of
 * the given size. */
uint32_t HostileStream::interesting(uint32_t size)
{
    // Mostly small counts and the values on either side of the signed and unsigned 8, 16 and
    // 32-bit limits. 0x00FFFFFF equals kMaxBody and 0x01000000 is one past it.
    static constexpr uint32_t kFixed[] = {0,          1,          2,          3,          4,         7,
                                          8,          16,         255,        256,        0x7FFF,    0x8000,
                                          0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE,
                                          0x00FFFFFF, 0x01000000, 8193,       16384,      65536 * 4, 0xFFFF0000};
    switch (pick(4)) {
    case 0: return kFixed[pick(std::size(kFixed))];
    // The upper end counts, so size 64 gives 0 to 64. If size + 1 wraps to 0, pick() treats it as
    // 1 and returns 0.
    case 1: return pick(size + 1); /* an offset inside the body */
    // Gives size - 1, size or size + 1, so 63, 64 or 65 for 64. For size 0 the first of these
    // wraps to 0xFFFFFFFF, which is one more edge value.
    case 2: return size + pick(3) - 1u; /* at the end */
    default: return static_cast<uint32_t>(rng_());
    }
}

/* Words of random, small and edge values, cut to size. */
Bytes HostileStream::random_body(size_t size)
{
    BodyWriter w;
    // Each round adds one, two or four bytes, so the loop ends but can overshoot by up to three. A
    // size of 5 may be written as two 32-bit words, 8 bytes, which the resize below cuts back to
    // 5. Size 0 skips the loop and returns an empty body.
    while (w.data().size() < size) {
        switch (pick(4)) {
        case 0: w.u32(interesting(static_cast<uint32_t>(size))); break;
        case 1: w.u8(static_cast<uint8_t>(pick(4))); break;
        case 2: w.u16(static_cast<uint16_t>(interesting(static_cast<uint32_t>(size)))); break;
        default: w.u32(static_cast<uint32_t>(rng_())); break;
        }
    }
    Bytes b = w.take();
    b.resize(size);
    return b;
}

/* A well-formed body of the type where the host has a writer for it, with
 * random field values. */
Bytes HostileStream::template_body(uint16_t type, bool *has)
{
    *has = true;
    // The 64 is only a nominal size to centre the edge values on; it isn't tied to the length of
    // the body being built.
    auto edge = [this]() { return interesting(64); };
    auto small = [this](uint32_t n) { return pick(n); };
    auto shape = [&]() {
        CursorShape s;
        s.flags = static_cast<uint16_t>(chance(70) ? small(2) * kCursorCacheMe : small(8));
        // Only four ids are possible, so shapes in one stream soon reuse an id that an earlier
        // shape carried.
        s.unique = small(4);
        s.type = static_cast<uint8_t>(small(10));
        s.width = static_cast<uint16_t>(chance(50) ? small(40) : edge());
        s.height = static_cast<uint16_t>(chance(50) ? small(40) : edge());
        s.hot_x = static_cast<uint16_t>(edge());
        s.hot_y = static_cast<uint16_t>(edge());
        // Half the shapes get up to 63 bytes whatever their size says. The others get the length
        // that four bytes a pixel needs, which is exact for small shapes (39 by 39 needs 6084) and
        // cut by the modulo for large ones. size_t keeps the product from being computed as int,
        // which 65535 by 65535 would overflow.
        s.data = random_body(small(2) ? small(64) : size_t{s.width} * s.height * 4 % 20000);
        return s;
    };
    if (type == TAVRO_MSG_SET_ACK)
        return BodyWriter().u32(edge()).u32(edge()).take();
    // The id is random, and answered() compares ids, so a pong to this ping doesn't pass for the
    // reply it waits for unless the two ids happen to be equal.
    if (type == TAVRO_MSG_PING)
        return BodyWriter().u32(static_cast<uint32_t>(rng_())).u64(rng_()).bytes(random_body(small(64))).take();
    if (type == TAVRO_MSG_WAIT_FOR_CHANNELS) {
        BodyWriter w;
        uint8_t n = static_cast<uint8_t>(small(4));
        w.u8(n);
        // The entries written match the count n, each one a type, an id and a 64-bit number, so
        // this body is consistent until mutate() touches it.
        for (uint8_t i = 0; i < n; i++)
            w.u8(static_cast<uint8_t>(small(6))).u8(static_cast<uint8_t>(small(2))).u64(small(3));
        return w.take();
    }
    if (type == TAVRO_MSG_NOTIFY) {
        Bytes text = random_body(small(40));
        // The length field leaves out the closing zero byte, so 10 bytes of text announce 10 and
        // are followed by one more.
        return BodyWriter().u64(rng_()).u32(small(4)).u32(small(4)).u32(edge()).u32(
            static_cast<uint32_t>(text.size())).bytes(text).u8(0).take();
    }
    switch (channel_type_) {
    case TAVRO_CHANNEL_MAIN:
        switch (type) {
        case TAVRO_MSG_MAIN_MOUSE_MODE:
            return BodyWriter().u16(static_cast<uint16_t>(small(8))).u16(static_cast<uint16_t>(small(8))).take();
        case TAVRO_MSG_MAIN_AGENT_DATA: {
            Bytes stream = agent_message(small(40), random_body(small(96)));
            // Half the time the four bytes at offset 16 are overwritten with an edge value, in the
            // machine's own byte order. agent_message() must return at least 20 bytes for this to
            // stay inside the buffer.
            if (chance(50)) {
                uint32_t size = edge();
                std::copy_n(reinterpret_cast<const uint8_t *>(&size), 4, stream.begin() + 16);
            }
            return stream;
        }
        case TAVRO_MSG_MAIN_AGENT_TOKEN:
        case TAVRO_MSG_MAIN_MULTI_MEDIA_TIME:
        case TAVRO_MSG_MAIN_AGENT_DISCONNECTED:
            return BodyWriter().u32(edge()).take();
        }
        break;
    case TAVRO_CHANNEL_DISPLAY:
        switch (type) {
        case TAVRO_MSG_DISPLAY_SURFACE_CREATE:
            // Ids 0 to 2 overlap with those that destroy and draw copy use, so draws can meet
            // surfaces that exist, were destroyed or were never created.
            return surface_create_body(small(3), chance(50) ? small(64) + 1 : edge(), chance(50) ? small(64) + 1 : edge(),
                                       small(3), chance(70) ? 32 : edge());
        case TAVRO_MSG_DISPLAY_SURFACE_DESTROY:
            return BodyWriter().u32(small(3)).take();
        case TAVRO_MSG_DISPLAY_DRAW_COPY: {
            // Four independent edge values give boxes that may be inverted, negative or huge. Half
            // of them are then replaced by a plain box at the origin, 1 to 64 on a side.
            Box box{static_cast<int32_t>(edge()), static_cast<int32_t>(edge()), static_cast<int32_t>(edge()),
                    static_cast<int32_t>(edge())};
            if (chance(50))
                box = Box{0, 0, static_cast<int32_t>(small(64) + 1), static_cast<int32_t>(small(64) + 1)};
            uint8_t image = kImageTypes[small(std::size(kImageTypes))];
            // Raises the share of the block codec well above the one in 17 that the table alone
            // would give.
            if (chance(40))
                image = kImageTypeBbenc;
            uint32_t w = chance(50) ? small(64) + 1 : edge();
            uint32_t h = chance(50) ? small(64) + 1 : edge();
            Bytes data = random_body(small(2) ? small(256) : small(8192));
            if (image == kImageTypeBbenc && chance(60)) {
                // Encodes a real picture, 16, 24, 32 or 40 pixels on a side, and takes its width
                // and height so that the descriptor agrees with the data. Random bytes alone would
                // seldom look enough like a picture to get far into a decoder.
                Desktop desktop(16 + 8 * small(4), 16 + 8 * small(4));
                data = desktop.encode(small(4));
                w = desktop.width();
                h = desktop.height();
                // The damage is done before draw_copy_body() wraps the data, so it lands inside
                // the picture and leaves the draw fields around it intact. next() may still mutate
                // the whole body later.
                if (chance(80))
                    mutate(&data);
            }
            return draw_copy_body(small(2), box, image, w, h, data, small(4));
        }
        }
        break;
    case TAVRO_CHANNEL_INPUTS:
        if (type == TAVRO_MSG_INPUTS_INIT || type == TAVRO_MSG_INPUTS_KEY_MODIFIERS)
            return BodyWriter().u16(static_cast<uint16_t>(edge())).take();
        break;
    case TAVRO_CHANNEL_CURSOR:
        switch (type) {
        case TAVRO_MSG_CURSOR_INIT:
            return cursor_init_body(shape(), static_cast<int16_t>(edge()), static_cast<int16_t>(edge()));
        case TAVRO_MSG_CURSOR_SET:
            return cursor_set_body(shape(), static_cast<int16_t>(edge()), static_cast<int16_t>(edge()));
        case TAVRO_MSG_CURSOR_MOVE:
            return cursor_move_body(static_cast<int16_t>(edge()), static_cast<int16_t>(edge()));
        case TAVRO_MSG_CURSOR_TRAIL:
            return BodyWriter().u16(static_cast<uint16_t>(edge())).u16(static_cast<uint16_t>(edge())).take();
        case TAVRO_MSG_CURSOR_INVAL_ONE:
            return BodyWriter().u64(small(4)).take();
        }
        break;
    }
    *has = false;
    // Callers must check has and supply a random body of their own, as next() and list_message()
    // do.
    return {};
}

/* Truncates, extends, overwrites fields with edge values or flips bytes. */
void HostileStream::mutate(Bytes *body)
{
    // Applies one to three changes. The size is read again in each round because an earlier change
    // may have shortened or extended the body.
    for (uint32_t n = 1 + pick(3); n > 0; n--) {
        uint32_t size = static_cast<uint32_t>(body->size());
        switch (pick(5)) {
        case 0:
            body->resize(pick(size + 1));
            break;
        case 1: {
            Bytes more = random_body(pick(64));
            body->insert(body->end(), more.begin(), more.end());
            break;
        }
        // Two labels share this step, so a field overwrite comes up in two of five rounds.
        case 2:
        case 3:
            if (size >= 4) {
                uint32_t v = interesting(size);
                // The last start is size - 4, so four bytes always fit: with size 10, at is 0 to 6
                // and the write ends at byte 9 at the latest. The value goes in low byte first.
                uint32_t at = pick(size - 3);
                for (int i = 0; i < 4; i++)
                    (*body)[at + i] = static_cast<uint8_t>(v >> (8 * i));
            }
            break;
        default:
            // Flips a single bit; an empty body has none and is left as it is.
            if (size > 0)
                (*body)[pick(size)] ^= static_cast<uint8_t>(1u << pick(8));
            break;
        }
    }
}

/* A message list: a count, offsets and mini-header sub-messages, some of
 * whose offsets and sizes point outside the list. With the full header
 * the list may instead follow a message body through the sub_list
 * offset. */
HostileMessage HostileStream::list_message()
{
    std::vector<Bytes> subs;
    for (uint32_t n = pick(4); n > 0; n--) {
        bool has = false;
        uint16_t type = chance(80) ? known_type() : unknown_type();
        Bytes body = template_body(type, &has);
        if (!has || chance(50))
            body = random_body(pick(48));
        if (chance(30))
            mutate(&body);
        // The sub-message header is six bytes, a 16-bit type and a 32-bit size. The size is taken
        // after the mutation above, so it is right at this point; wrong sizes are put in further
        // down.
        subs.push_back(BodyWriter().u16(type).u32(static_cast<uint32_t>(body.size())).bytes(body).take());
    }
    HostileMessage m;
    Bytes prefix;
    if (full_header_ && chance(40)) {
        m.type = known_type();
        prefix = random_body(pick(32));
        // The list starts right behind the prefix, so the prefix length is the correct offset. One
        // time in five it is replaced by an edge value.
        m.sub_list = static_cast<uint32_t>(prefix.size());
        if (chance(20))
            m.sub_list = interesting(m.sub_list);
    } else {
        m.type = kMsgList;
    }
    // Offsets count from the start of the whole body, prefix included. With a 10-byte prefix and
    // two sub-messages of 9 and 6 bytes, head is 10 + 2 + 8 = 20 and the offsets are 20 and 29.
    uint32_t head = static_cast<uint32_t>(prefix.size() + 2 + 4 * subs.size());
    BodyWriter w;
    w.bytes(prefix);
    w.u16(static_cast<uint16_t>(chance(80) ? subs.size() : interesting(8)));
    uint32_t off = head;
    for (const Bytes &s : subs) {
        w.u32(chance(80) ? off : interesting(head));
        // Advances by the real size even when a false offset was written, so one bad entry doesn't
        // shift those after it.
        off += static_cast<uint32_t>(s.size());
    }
    for (Bytes &s : subs) {
        if (chance(15) && s.size() >= 6) {
            uint32_t size = interesting(static_cast<uint32_t>(s.size()));
            // Bytes 2 to 5 of a sub-message are its size field, behind the 16-bit type. Only the
            // field changes, so the offsets worked out above still fit the data.
            std::copy_n(reinterpret_cast<const uint8_t *>(&size), 4, s.begin() + 2);
        }
        w.bytes(s);
    }
    m.body = w.take();
    if (chance(15))
        mutate(&m.body);
    return m;
}

HostileMessage HostileStream::next()
{
    HostileMessage m;
    // Out of 100 draws about 35 use a template, 35 a known type with random bytes, 8 a known type
    // with no body, 8 an unknown type and 14 a list. size_field stays unset in all of them, so
    // run() sends them with their real size.
    uint32_t kind = pick(100);
    if (kind < 35) {
        bool has = false;
        m.type = known_type();
        m.body = template_body(m.type, &has);
        if (!has)
            m.body = random_body(pick(64));
        if (!has || chance(75)) /* the rest go out well-formed */
            mutate(&m.body);
    } else if (kind < 70) {
        m.type = known_type();
        m.body = random_body(chance(85) ? pick(96) : pick(4096));
    } else if (kind < 78) {
        m.type = known_type(); /* no body at all */
    } else if (kind < 86) {
        m.type = unknown_type();
        m.body = random_body(pick(64));
    } else {
        m = list_message();
    }
    return m;
}

std::optional<HostileMessage> HostileStream::last()
{
    HostileMessage m;
    if (channel_type_ == TAVRO_CHANNEL_MAIN && chance(30)) {
        m.type = kEndsSession[pick(std::size(kEndsSession))];
        m.body = random_body(pick(16));
        // run() dereferences size_field without testing it, so every message returned from here
        // must set it, even when it is simply the true size.
        m.size_field = static_cast<uint32_t>(m.body.size());
        return m;
    }
    m.type = chance(50) ? known_type() : unknown_type();
    // At most 31 bytes, so the sizes announced below are far larger than what follows the header.
    m.body = random_body(pick(32));
    switch (pick(4)) {
    case 0: /* one over the limit: refused from the header */
        m.size_field = kMaxBody + 1;
        return m;
    case 1:
        m.size_field = 0xFFFFFFFFu;
        return m;
    case 2: /* at the limit, then the host hangs up mid-body */
        m.size_field = kMaxBody;
        m.close_after = true;
        return m;
    default:
        return std::nullopt;
    }
}

/* ---- HostileScript ------------------------------------------------------ */

void HostileScript::stop()
{
    // Set before the lock is taken: on_linked() tests it under the same lock, so a thread is
    // either in the list swapped out here or never started. The joins happen outside the lock so
    // that on_linked() isn't held up meanwhile. A second call, such as the destructor's, finds an
    // empty list.
    stopping_ = true;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        threads.swap(threads_);
    }
    for (auto &t : threads)
        t.join();
}

void HostileScript::on_linked(Channel &channel, const std::vector<std::pair<uint8_t, uint8_t>> &main_channels)
{
    std::shared_ptr<Channel> self;
    // The thread needs shared ownership to keep the channel alive, but only a reference is passed
    // in, so the owning pointer is looked up by address. A channel the host no longer lists gets
    // no stream.
    for (auto &ch : host_.channels())
        if (ch.get() == &channel)
            self = ch;
    if (!self)
        return;
    std::vector<std::pair<uint8_t, uint8_t>> wait_for;
    if (channel.type() == TAVRO_CHANNEL_MAIN)
        wait_for = main_channels;
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_)
        threads_.emplace_back(&HostileScript::run, this, std::move(self), std::move(wait_for));
}

/* Sends a ping and waits for its pong; false when the channel closed, the
 * host stops or no pong came in time. */
bool HostileScript::answered(Channel &channel)
{
    // The counter is atomic because the streams of several channels draw ids from it at once.
    uint32_t id = ping_id_++;
    if (!channel.send(TAVRO_MSG_PING, BodyWriter().u32(id).u64(0).take()))
        return false;
    constexpr uint16_t kMsgcPong = 3;
    auto deadline = std::chrono::steady_clock::now() + tavro::test::failure_bound(Millis(10000));
    // Counts the messages already looked at, so each poll scans only newer ones. This relies on
    // received() keeping earlier messages in place.
    size_t seen = 0;
    while (!stopping_ && !channel.closed() && std::chrono::steady_clock::now() < deadline) {
        std::vector<Message> got = channel.received();
        for (; seen < got.size(); seen++)
            if (got[seen].type == kMsgcPong && got[seen].body.size() >= 4 && get_u32(got[seen].body, 0) == id)
                return true;
        std::this_thread::sleep_for(Millis(2));
    }
    return false;
}

void HostileScript::run(std::shared_ptr<Channel> channel, std::vector<std::pair<uint8_t, uint8_t>> wait_for)
{
    for (const auto &[type, id] : wait_for)
        for (int i = 0; i < 100 && !stopping_ && !channel->closed(); i++)
            if (host_.wait_linked(type, id, Millis(100)))
                break;
    HostileStream stream(options_.seed, channel->type(), channel->id(), !channel->mini_header());
    uint32_t sent = 0;
    const char *outcome = "done";
    bool up = answered(*channel);
    for (; up && sent < options_.count; sent++) {
        HostileMessage m = stream.next();
        // Pings after every 16th message. sent isn't raised for a message whose send or ping
        // failed, so a failed check after the first 16 reports 15.
        if (!channel->send(m.type, m.body, m.sub_list) || ((sent + 1) % 16 == 0 && !answered(*channel))) {
            up = false;
            break;
        }
    }
    // Covers the messages since the last check: with 200 messages the loop last pings after 192,
    // which leaves 8.
    if (up && !answered(*channel))
        up = false;
    if (up) {
        // Goes out after the final ping because it may end the connection; its effect isn't
        // checked and the outcome stays "done".
        if (auto last = stream.last()) {
            channel->send_with_size(last->type, *last->size_field, last->body);
            if (last->close_after)
                channel->close();
        }
    }
    /* A send can fail on a connection the client has just closed before the
     * reading side has seen the end: give it a moment to. */
    if (!up)
        outcome = stopping_ || channel->wait_closed(tavro::test::failure_bound(Millis(2000))) ? "closed" : "stalled";
    std::printf("hostile %u:%u %s %u\n", channel->type(), channel->id(), outcome, sent);
    std::fflush(stdout);
}

} // namespace tavro::testhost
