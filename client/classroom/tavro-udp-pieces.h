/* Classroom messages cut into numbered UDP pieces and put back together.
 *
 * Wire form of one piece (every field little-endian):
 *   u32 group id | u32 total size | u16 magic 11001 | u16 total pieces |
 *   u16 piece index | u16 piece size | payload (piece size bytes)
 * Every piece but the last carries MTU_MAX_SIZE bytes.
 *
 * Threads: cutting runs on the sender's thread and touches nothing but the
 * message and its group id (taken atomically by the caller). A
 * UdpPieceReassembly is used from one thread only (the session loop) and
 * needs no lock. */
#pragma once

#include <glib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <vector>

#define HEAD_SIZE 16
#define MTU_MAX_SIZE 1425
#define UDP_PIECE_MAGIC 11001

namespace tavro::classroom {

/* The largest message the 16-bit piece count can describe. */
constexpr size_t kUdpPieceMaxMessage = 65535u * MTU_MAX_SIZE;

/* The largest message the classroom sends in pieces: a video frame of the
 * broadcast (the teacher refuses to send a longer one). A receiving box
 * takes no group that declares more. */
constexpr size_t kUdpPieceMaxGroup = 8u * 1024 * 1024;

struct UdpPieceCut {
    uint32_t total_pieces;
    uint32_t last_piece_size;
};

/* Number of pieces of a message of the given size and the payload size of
 * its last piece; a size of 0 gives no pieces. */
UdpPieceCut udp_piece_cut(size_t size);

/* Takes the next group id of a box: ids run 0 .. 0xFFFFFFFE and wrap to 0,
 * so 0xFFFFFFFF is never used. Safe from any number of threads. */
uint32_t udp_piece_take_gid(std::atomic<uint32_t> &next_gid, uint32_t box_id);

/* Receives one finished datagram allocated with g_malloc; takes it. */
using UdpDatagramSink = std::function<void(uint8_t *datagram, size_t size)>;

/* Writes the header of every piece of a message of the given size into
 * heads, HEAD_SIZE bytes each in index order (piece i carries the message's
 * bytes from i * MTU_MAX_SIZE on). Returns the number of pieces, or -1
 * (logged) for a message larger than kUdpPieceMaxGroup. */
int udp_pieces_heads(uint32_t box_id, uint32_t gid, size_t size, std::vector<uint8_t> *heads);

/* Cuts a message into pieces of group gid and hands each datagram to the
 * sink in index order. Returns the number of datagrams, or -1 (logged, and
 * nothing is sent) for a message larger than kUdpPieceMaxGroup. */
int udp_pieces_cut(uint32_t box_id, uint32_t gid, const uint8_t *data, size_t size,
                   const UdpDatagramSink &sink);

/* A whole message: valid only during the call. */
using UdpMessageSink = std::function<void(const uint8_t *data, size_t size)>;

/* Bounds of what one receiver keeps in reassembly: a new group that
 * declares more than max_group bytes or would pass either total is dropped
 * (logged; one line for the first drop and for every power of two drops
 * after it) instead of allocated. */
struct UdpReassemblyLimits {
    size_t max_group = kUdpPieceMaxGroup;
    size_t max_bytes = 24u * 1024 * 1024;
    size_t max_groups = 256;
};

/* The receive side of one box: groups being reassembled, the group id
 * expected next and the old-group window. */
class UdpPieceReassembly {
public:
    /* windowed: whether the old-group window applies (every box but the
     * unicast UDP ones). */
    UdpPieceReassembly(uint32_t box_id, bool windowed, UdpReassemblyLimits limits = {});

    /* One datagram as it came off the socket. */
    void receive(const uint8_t *data, size_t size, const UdpMessageSink &deliver);
    /* The receive timer: drops old groups and delivers groups whose last
     * piece is more than 100 ms old, complete or not. */
    void tick(const UdpMessageSink &deliver);

    uint32_t want_next_gid() const { return want_next_gid_; }
    bool received_first() const { return received_first_; }
    size_t group_count() const { return groups_.size(); }
    size_t pending_bytes() const { return pending_bytes_; }
    guint64 dropped_groups() const { return dropped_groups_; }

private:
    struct Group {
        uint32_t gid;
        uint32_t total_size;
        uint16_t received;
        uint16_t total_pieces;
        gint64 last_time;
        uint32_t recv_len;
        std::vector<uint8_t> buffer;
        std::vector<uint8_t> seen; /* one flag per piece index */
    };
    using GroupIter = std::list<Group>::iterator;

    bool in_old_window(uint32_t gid) const;
    GroupIter find_or_make(uint32_t gid, uint32_t total_size, uint16_t total_pieces);
    void feed(GroupIter group, const UdpMessageSink &deliver);

    uint32_t box_id_;
    bool windowed_;
    UdpReassemblyLimits limits_;
    std::list<Group> groups_; /* oldest first */
    GroupIter current_; /* groups_.end() when none */
    uint32_t want_next_gid_ = 0;
    bool received_first_ = false;
    size_t pending_bytes_ = 0;
    guint64 dropped_groups_ = 0;
};

} // namespace tavro::classroom
