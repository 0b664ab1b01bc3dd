/* Message framing of classroom TCP connections: every message travels as
 *   u32 magic 0x51444552 ("REDQ") | u32 payload length | payload
 * (little-endian). TcpFrameReader cuts whole messages out of a connection's
 * receive buffer.
 *
 * Threads: a reader belongs to one connection and runs on that
 * connection's loop thread only. */
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "tavro-buffer.h"

#define TCP_FRAME_MAGIC 0x51444552u
#define TCP_FRAME_HEAD_SIZE 8

namespace tavro::classroom {

/* The longest payload a connection accepts, and the longest one we send:
 * the whole body must fit the receive buffer, which grows to
 * TAVRO_BUFFER_MAX_SIZE, beside room for one more socket read. A longer
 * frame ends the read. */
constexpr size_t kTcpFrameMaxBody = TAVRO_BUFFER_MAX_SIZE - 65536 - TCP_FRAME_HEAD_SIZE;

typedef enum {
    TCP_READ_IDLE = 0,
    TCP_READ_START = 1,
    TCP_READ_HEADER = 2,
    TCP_READ_BODY = 3,
    TCP_READ_ERROR = 4,
} TcpReadState;

/* Writes the 8-byte frame header of a payload of size bytes. */
void tcp_frame_put_header(uint8_t *out, uint32_t size);

/* Copies exactly n bytes out of the buffer and drops them there: 1 when
 * copied, 0 when fewer than n bytes are buffered (nothing taken), -1 for a
 * missing destination or n of 0 or less. */
int tcp_buffer_read_exact(TavroBuffer *buffer, uint8_t *dest, long n, size_t *count);

class TcpFrameReader {
public:
    using Deliver = std::function<void(const uint8_t *body, size_t size)>;

    /* The connection is established: reading may begin. */
    void start();
    /* Delivers every whole frame in the buffer while ready (socket state
     * ready) holds; a body is handed over in place, valid during the call
     * only (the buffer must stay while deliver runs). Returns TRUE exactly
     * once: on the call in which the read ended (bad magic, oversized
     * frame, read error); the caller then raises its read-ended callback
     * and stops reading. */
    bool run(TavroBuffer *buffer, const std::function<bool()> &ready, const Deliver &deliver);
    TcpReadState state() const { return state_; }
    /* Bytes the part being read (header or body) needs in the buffer
     * before it can be taken; 0 when nothing is being read. */
    size_t part_size() const;

private:
    TcpReadState state_ = TCP_READ_IDLE;
    uint32_t body_length_ = 0;
    gint64 arrival_ = 0;
    bool end_reported_ = false;
};

} // namespace tavro::classroom
