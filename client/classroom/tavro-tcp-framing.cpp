/*
 * Cuts a received byte stream into length-prefixed messages and builds the header for outgoing
 * ones. TcpFrameReader goes from idle through start to header, then alternates between header and
 * body; the error state is final. It holds no payload itself: a part stays in the caller's buffer
 * until it is whole, so run can be called again after each socket read and goes on where it
 * stopped.
 */
#include "tavro-tcp-framing.h"

#include "tavro-clock.h"
#include "tavro-wire.h"

namespace tavro::classroom {

void tcp_frame_put_header(uint8_t *out, uint32_t size)
{
    tavro_wire_put_le(out, TCP_FRAME_MAGIC, 4);
    tavro_wire_put_le(out + 4, size, 4);
}

int tcp_buffer_read_exact(TavroBuffer *buffer, uint8_t *dest, long n, size_t *count)
{
    if (dest == nullptr || n <= 0) {
        g_warning("%s data %p or size %d invalid", "tavro_base_forwarding_connection_read",
                  (void *)dest, (int)n);
        return -1;
    }
    if (!tavro_buffer_peek(buffer, dest, static_cast<size_t>(n)))
        return 0;
    tavro_buffer_discard(buffer, static_cast<size_t>(n));
    // Written only on success: after 0 or -1 count keeps its old value, so callers must go by the
    // return value.
    if (count != nullptr)
        *count = static_cast<size_t>(n);
    return 1;
}

void TcpFrameReader::start()
{
    // Only the idle state moves, so a second call cannot throw a half-read body back to its
    // header.
    if (state_ == TCP_READ_IDLE)
        state_ = TCP_READ_START;
}

size_t TcpFrameReader::part_size() const
{
    switch (state_) {
    case TCP_READ_START:
    case TCP_READ_HEADER:
        return TCP_FRAME_HEAD_SIZE;
    case TCP_READ_BODY:
        return body_length_;
    default:
        return 0;
    }
}

bool TcpFrameReader::run(TavroBuffer *buffer, const std::function<bool()> &ready,
                         const Deliver &deliver)
{
    for (;;) {
        switch (state_) {
        case TCP_READ_IDLE:
            return false;
        case TCP_READ_START:
            state_ = TCP_READ_HEADER;
            break;
        case TCP_READ_HEADER: {
            if (!ready())
                return false;
            uint8_t head[TCP_FRAME_HEAD_SIZE];
            if (tavro_buffer_get_data_size(buffer) < sizeof head)
                return false; /* wait: nothing is taken before the whole header is there */
            if (tcp_buffer_read_exact(buffer, head, sizeof head, nullptr) != 1) {
                g_warning("channel read error %d, channel state: %d", -1, (int)state_);
                state_ = TCP_READ_ERROR;
                break;
            }
            uint32_t magic = static_cast<uint32_t>(tavro_wire_get_le(head, 4));
            uint32_t length = static_cast<uint32_t>(tavro_wire_get_le(head + 4, 4));
            // Both fields are checked before the length is stored, because part_size then reports
            // it as the room the receive buffer must offer.
            if (magic != TCP_FRAME_MAGIC) {
                g_warning("eclassrooms tcp forwarding read bad header magic");
                state_ = TCP_READ_ERROR;
            } else if (length > kTcpFrameMaxBody) {
                g_warning("eclassrooms tcp forwarding frame of %u bytes is over %zu", length, kTcpFrameMaxBody);
                state_ = TCP_READ_ERROR;
            } else {
                body_length_ = length;
                arrival_ = tavro_monotonic_time();
                state_ = TCP_READ_BODY;
            }
            break;
        }
        case TCP_READ_BODY: {
            if (!ready())
                return false;
            if (tavro_buffer_get_data_size(buffer) < body_length_)
                return false;
            static const uint8_t empty[1] = {0};
            // The body lies inside the buffer, so it is discarded only after deliver returns. An
            // empty body is delivered too, with a non-null pointer.
            deliver(body_length_ ? tavro_buffer_get_read_ptr(buffer) : empty, body_length_);
            tavro_buffer_discard(buffer, body_length_);
            state_ = TCP_READ_HEADER;
            break;
        }
        case TCP_READ_ERROR:
            // A failing header only sets the state; the next turn of the loop lands here within
            // the same call and reports the end. Later calls return false.
            if (end_reported_)
                return false;
            end_reported_ = true;
            return true;
        default:
            g_warning("error channel state %d, not supported!", (int)state_);
            return false;
        }
    }
}

} // namespace tavro::classroom
