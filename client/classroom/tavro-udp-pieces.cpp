/*
 * Cuts a message into numbered datagrams on the sending side and rebuilds messages from datagrams
 * on the receiving side. A sender takes a group id, and udp_pieces_cut joins each prepared header
 * with its slice of the message and hands the datagram to the sink. On the other side receive()
 * checks a datagram, stores its payload in the group of that id and passes a full group to feed(),
 * which delivers and erases it; tick() sends stale groups down the same path. Both entry points
 * share the group list, the current-group iterator, the pending byte count and the expected id.
 */
#include "tavro-udp-pieces.h"

#include "tavro-classroom-refusals.h"

#include <algorithm>
#include <cstring>

#include "tavro-clock.h"
#include "tavro-wire.h"

namespace tavro::classroom {

namespace {

/* A group whose last piece is older than this is delivered by the timer. */
constexpr gint64 kGroupTimeoutUs = 100000;
/* Groups this many ids behind the expected one are no longer "old". */
constexpr uint32_t kOldGroupWindow = 20;

struct PieceHeader {
    uint32_t gid;
    uint32_t total_size;
    uint16_t magic;
    uint16_t total_pieces;
    uint16_t index;
    uint16_t piece_size;
};

// Reads the six fields in wire order, 4+4+2+2+2+2 = 16 bytes. *h is written only after all six
// reads succeed, so a datagram that is too short leaves it untouched.
bool read_header(const uint8_t *data, size_t size, PieceHeader *h)
{
    TavroWireReader r(data, data + size);
    uint64_t v[6];
    static const unsigned widths[6] = {4, 4, 2, 2, 2, 2};
    for (int i = 0; i < 6; i++) {
        if (!r.read(widths[i], &v[i]))
            return false;
    }
    *h = {static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint16_t>(v[2]),
          static_cast<uint16_t>(v[3]), static_cast<uint16_t>(v[4]), static_cast<uint16_t>(v[5])};
    return true;
}

// The offsets mirror the widths in read_header, so the two must change together, along with
// HEAD_SIZE. p needs 16 writable bytes.
void put_header(uint8_t *p, const PieceHeader &h)
{
    tavro_wire_put_le(p, h.gid, 4);
    tavro_wire_put_le(p + 4, h.total_size, 4);
    tavro_wire_put_le(p + 8, h.magic, 2);
    tavro_wire_put_le(p + 10, h.total_pieces, 2);
    tavro_wire_put_le(p + 12, h.index, 2);
    tavro_wire_put_le(p + 14, h.piece_size, 2);
}

// Thins out the debug log: ids 0 to 19 and multiples of 50 pass, so 50 is logged and 51 is not.
bool loggable_gid(uint32_t gid)
{
    return gid < 20 || gid % 50 == 0;
}

} // namespace

UdpPieceCut udp_piece_cut(size_t size)
{
    UdpPieceCut cut{static_cast<uint32_t>(size / MTU_MAX_SIZE), 0};
    // 3000 bytes give 3000 / 1425 = 2 full pieces and a rest of 150, so 3 pieces with a last one
    // of 150. 2850 bytes divide evenly: 2 pieces, and the last is a full 1425, not 0.
    if (size % MTU_MAX_SIZE != 0)
        cut.total_pieces++;
    if (cut.total_pieces > 0)
        cut.last_piece_size = size % MTU_MAX_SIZE ? static_cast<uint32_t>(size % MTU_MAX_SIZE) : MTU_MAX_SIZE;
    return cut;
}

uint32_t udp_piece_take_gid(std::atomic<uint32_t> &next_gid, uint32_t box_id)
{
    uint32_t current = next_gid.load();
    for (;;) {
        uint32_t gid = current;
        if (gid == 0xFFFFFFFFu)
            gid = 0;
        // A failed exchange reloads current, so the id is worked out afresh on the next turn.
        // Success leaves current at the old value, which the log test below relies on. From
        // 0xFFFFFFFF the caller gets 0 and the counter becomes 1.
        if (next_gid.compare_exchange_weak(current, gid + 1)) {
            if (current == 0xFFFFFFFFu)
                g_info("[eclassrooms] tool_box-%d reset piece_gid: %d", box_id, (int)current);
            return gid;
        }
    }
}

int udp_pieces_heads(uint32_t box_id, uint32_t gid, size_t size, std::vector<uint8_t> *heads)
{
    // This limit also keeps the 16-bit casts below exact: 8388608 / 1425 rounds up to 5887 pieces
    // at most.
    if (size > kUdpPieceMaxGroup) {
        g_warning("[eclassrooms] box_id: %d, message of %zu bytes is over %zu, not sent", box_id,
                  size, kUdpPieceMaxGroup);
        return -1;
    }
    UdpPieceCut cut = udp_piece_cut(size);
    heads->resize(static_cast<size_t>(cut.total_pieces) * HEAD_SIZE);
    for (uint32_t i = 0; i < cut.total_pieces; i++) {
        bool last = i + 1 == cut.total_pieces;
        uint32_t piece = last ? cut.last_piece_size : MTU_MAX_SIZE;
        put_header(heads->data() + static_cast<size_t>(i) * HEAD_SIZE,
                   {gid, static_cast<uint32_t>(size), UDP_PIECE_MAGIC, static_cast<uint16_t>(cut.total_pieces),
                    static_cast<uint16_t>(i), static_cast<uint16_t>(piece)});
        if (last && loggable_gid(gid))
            g_debug("[eclassrooms] box_id: %d, gid: %d, cur_pos: %d, totalsize: %d, piecesize: %d, "
                    "index: %d",
                    box_id, gid, (int)(i * MTU_MAX_SIZE), (int)size, (int)piece, (int)i);
    }
    return static_cast<int>(cut.total_pieces);
}

int udp_pieces_cut(uint32_t box_id, uint32_t gid, const uint8_t *data, size_t size,
                   const UdpDatagramSink &sink)
{
    std::vector<uint8_t> heads;
    const int count = udp_pieces_heads(box_id, gid, size, &heads);
    for (int i = 0; i < count; i++) {
        const size_t offset = static_cast<size_t>(i) * MTU_MAX_SIZE;
        // For 3000 bytes, piece 2 starts at 2850 and min(1425, 150) leaves 150 bytes, the same
        // size that its header carries.
        const size_t piece = std::min<size_t>(MTU_MAX_SIZE, size - offset);
        auto *datagram = static_cast<uint8_t *>(g_malloc(HEAD_SIZE + piece));
        memcpy(datagram, heads.data() + static_cast<size_t>(i) * HEAD_SIZE, HEAD_SIZE);
        memcpy(datagram + HEAD_SIZE, data + offset, piece);
        sink(datagram, HEAD_SIZE + piece);
    }
    return count;
}

UdpPieceReassembly::UdpPieceReassembly(uint32_t box_id, bool windowed, UdpReassemblyLimits limits)
    : box_id_(box_id), windowed_(windowed), limits_(limits), current_(groups_.end())
{
}

bool UdpPieceReassembly::in_old_window(uint32_t gid) const
{
    // With 100 expected, ids 81 to 99 are old and 80 is not, as 80 + 20 is no longer above 100. A
    // sender whose ids start again far below the expected one is therefore still heard.
    return windowed_ && received_first_ && gid < want_next_gid_ &&
           want_next_gid_ < static_cast<uint32_t>(gid + kOldGroupWindow);
}

UdpPieceReassembly::GroupIter UdpPieceReassembly::find_or_make(uint32_t gid, uint32_t total_size,
                                                               uint16_t total_pieces)
{
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
        if (it->gid == gid)
            return it;
    }
    // total_size is held against max_bytes first so that the subtraction cannot wrap. With 20 MiB
    // pending and a bound of 24 MiB, a 5 MiB group is refused because 20 is more than 24 - 5.
    if (total_size > limits_.max_group || groups_.size() >= limits_.max_groups ||
        total_size > limits_.max_bytes || pending_bytes_ > limits_.max_bytes - total_size) {
        if (count_refusal(&dropped_groups_))
            g_warning("[eclassrooms] box_id: %d, gid: %u of %u bytes dropped (at most %zu a group): %zu "
                      "groups, %zu bytes waiting; %" G_GUINT64_FORMAT " groups dropped so far",
                      box_id_, gid, total_size, limits_.max_group, groups_.size(), pending_bytes_,
                      dropped_groups_);
        return groups_.end();
    }
    // The buffer takes the full declared size at once and starts as zeros, so pieces that never
    // come show up as zero bytes when tick() delivers the group.
    Group group{gid, total_size, 0, total_pieces, tavro_monotonic_time(), 0,
                std::vector<uint8_t>(total_size), std::vector<uint8_t>(total_pieces)};
    pending_bytes_ += total_size;
    // A std::list keeps its other iterators valid through insertions and erasures, which is what
    // lets current_ stay stored between datagrams.
    groups_.push_back(std::move(group));
    return std::prev(groups_.end());
}

void UdpPieceReassembly::receive(const uint8_t *data, size_t size, const UdpMessageSink &deliver)
{
    if (data == nullptr) {
        g_warning("[eclassrooms] piece_data_NULL error!!!");
        return;
    }
    PieceHeader h;
    // Bytes after the declared payload are ignored; a datagram shorter than its header claims is
    // dropped without a log line.
    if (!read_header(data, size, &h) || size < HEAD_SIZE + static_cast<size_t>(h.piece_size))
        return;
    if (h.magic != UDP_PIECE_MAGIC) {
        g_warning("[eclassrooms] udp_magic %d error!!!", h.magic);
        return;
    }
    if (in_old_window(h.gid)) {
        g_debug("[eclassrooms] %s %d, box_id: %d, piece_data->piece_gid %d < %d "
                "tool_box->recv_want_next_gid error!!! ",
                "_tool_box_handle_recv_udp_data", __LINE__, box_id_, h.gid, want_next_gid_);
        return;
    }
    /* Every check of the piece comes before its group is looked up, so a
     * piece that cannot belong to any message never makes a group. */
    bool has_current = current_ != groups_.end();
    if (h.piece_size == 0 || h.total_size == 0 || h.total_pieces == 0) {
        g_warning("[eclassrooms] error 222 !!!!!!!!, udpgid:datagid = %d:%d, udptotalsize:datasize "
                  "= %d:%d, totalindex: %d, thisindex: %d, thispiece_size: %d",
                  has_current ? current_->gid : 0u, h.gid, has_current ? current_->total_size : 0u,
                  h.total_size, h.total_pieces, h.index, h.piece_size);
        return;
    }
    // These bounds protect seen[] and the copy into the buffer. For 3000 bytes in 3 pieces, index
    // 2 may carry up to 150 bytes (2850 + 150), and 151 is refused.
    if (h.index >= h.total_pieces || h.piece_size > MTU_MAX_SIZE ||
        static_cast<uint64_t>(h.index) * MTU_MAX_SIZE + h.piece_size > h.total_size ||
        h.total_size > static_cast<uint64_t>(h.total_pieces) * MTU_MAX_SIZE) {
        g_warning("[eclassrooms] box_id: %d, gid: %d, piece %d/%d of %d bytes does not fit %d",
                  box_id_, h.gid, h.index, h.total_pieces, h.piece_size, (int)h.total_size);
        return;
    }
    GroupIter group;
    if (has_current && current_->gid == h.gid) {
        group = current_;
    } else {
        group = find_or_make(h.gid, h.total_size, h.total_pieces);
        if (group == groups_.end())
            return;
        current_ = group;
    }
    // The bounds above used this datagram's own header, while the buffer and the flags were sized
    // from the group's first piece. Without this match a piece could be copied past the end of the
    // buffer.
    if (h.total_size != group->total_size || h.total_pieces != group->total_pieces) {
        g_warning("[eclassrooms] error 444 !!!!!!!!, udpgid:datagid = %d:%d, udptotalsize:datasize "
                  "= %d:%d, totalindex: %d, thisindex: %d, thispiece_size: %d",
                  group->gid, h.gid, (int)group->total_size, (int)h.total_size, h.total_pieces,
                  h.index, h.piece_size);
        return;
    }
    gint64 now = tavro_monotonic_time();
    if (group->seen[h.index]) {
        /* A repeated piece changes nothing: counting it again would
         * complete the message before its last piece came. */
        g_debug("[eclassrooms] %s %d gid: %d, index: %d repeated", "tool_box_add_piece_data",
                __LINE__, h.gid, h.index);
        group->last_time = now;
        return;
    }
    group->seen[h.index] = 1;
    memcpy(group->buffer.data() + static_cast<size_t>(h.index) * MTU_MAX_SIZE, data + HEAD_SIZE,
           h.piece_size);
    group->received++;
    group->recv_len += h.piece_size;
    group->last_time = now;
    if (!received_first_) {
        received_first_ = true;
        want_next_gid_ = group->gid;
    }
    // A piece can only fill its own slot and repeats were turned away, so the byte sum reaches
    // total_size only when no byte is missing.
    if (group->recv_len == group->total_size)
        feed(group, deliver);
}

void UdpPieceReassembly::feed(GroupIter group, const UdpMessageSink &deliver)
{
    // A group that falls behind while it waits is erased undelivered: once 7 is delivered and 8 is
    // expected, a windowed box drops 6 even if it is now complete.
    if (!in_old_window(group->gid)) {
        if (loggable_gid(group->gid) || box_id_ == 0)
            g_debug("[eclassrooms] box_id: %d, gid: %d feed callback, size: %d", box_id_,
                    group->gid, (int)group->total_size);
        // The state moves on before the callback runs, but the group is erased after it, so the
        // callback must not destroy this object.
        want_next_gid_ = group->gid + 1;
        current_ = groups_.end();
        deliver(group->buffer.data(), group->total_size);
    }
    if (current_ == group)
        current_ = groups_.end();
    pending_bytes_ -= group->total_size;
    groups_.erase(group);
}

void UdpPieceReassembly::tick(const UdpMessageSink &deliver)
{
    // While the expected id is 0, as before the first stored piece, groups only wait and none
    // times out.
    if (want_next_gid_ == 0) {
        if (!groups_.empty())
            g_debug("[eclassrooms] box_id: %d, recv_want_next_gid 0, %zu groups wait", box_id_,
                    groups_.size());
        return;
    }
    gint64 now = tavro_monotonic_time();
    for (auto it = groups_.begin(); it != groups_.end();) {
        // The successor is taken first because both branches below erase the current group.
        auto next = std::next(it);
        if (in_old_window(it->gid)) {
            g_debug("[eclassrooms] %s %d udp_piece->piece_gid %d < %d tool_box->recv_want_next_gid",
                    "tool_box_recv_timer_func", __LINE__, it->gid, want_next_gid_);
            if (current_ == it)
                current_ = groups_.end();
            pending_bytes_ -= it->total_size;
            groups_.erase(it);
        } else if (now - it->last_time > kGroupTimeoutUs) {
            g_debug("[eclassrooms] box_id: %d, gid: %d timeout force to feedcallbak ", box_id_,
                    it->gid);
            feed(it, deliver);
        }
        it = next;
    }
}

} // namespace tavro::classroom
