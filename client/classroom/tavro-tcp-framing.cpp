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
    if (count != nullptr)
        *count = static_cast<size_t>(n);
    return 1;
}

void TcpFrameReader::start()
{
    if (state_ == TCP_READ_IDLE)
        state_ = TCP_READ_START;
}

void TcpFrameReader::set_max_body(size_t max_body)
{
    max_body_ = max_body < kTcpFrameMaxBody ? max_body : kTcpFrameMaxBody;
}

bool TcpFrameReader::read_exact(TavroBuffer *buffer, size_t n, bool *error)
{
    *error = false;
    if (n == 0)
        return true; /* an empty body is complete at once */
    if (tavro_buffer_get_data_size(buffer) < n)
        return false; /* wait: nothing is taken before the whole part is there */
    partial_.resize(n);
    size_t count = 0;
    int r = tcp_buffer_read_exact(buffer, partial_.data(), static_cast<long>(n), &count);
    if (r < 0) {
        *error = true;
        return false;
    }
    return r == 1;
}

bool TcpFrameReader::run(TavroBuffer *buffer, const std::function<bool()> &ready,
                         const Deliver &deliver)
{
    for (;;) {
        switch (state_) {
        case TCP_READ_IDLE:
            return false;
        case TCP_READ_START:
            wanted_ = TCP_FRAME_HEAD_SIZE;
            state_ = TCP_READ_HEADER;
            break;
        case TCP_READ_HEADER:
        case TCP_READ_BODY: {
            if (!ready())
                return false;
            size_t n = state_ == TCP_READ_HEADER ? wanted_ : body_length_;
            bool error = false;
            if (!read_exact(buffer, n, &error)) {
                if (!error)
                    return false;
                g_warning("channel read error %d, channel state: %d", -1, (int)state_);
                state_ = TCP_READ_ERROR;
                break;
            }
            if (state_ == TCP_READ_HEADER) {
                uint32_t magic = static_cast<uint32_t>(tavro_wire_get_le(partial_.data(), 4));
                uint32_t length = static_cast<uint32_t>(tavro_wire_get_le(partial_.data() + 4, 4));
                if (magic != TCP_FRAME_MAGIC) {
                    g_warning("eclassrooms tcp forwarding read bad header magic");
                    state_ = TCP_READ_ERROR;
                } else if (length > max_body_) {
                    g_warning("eclassrooms tcp forwarding frame of %u bytes is over %zu", length,
                              max_body_);
                    state_ = TCP_READ_ERROR;
                } else {
                    body_length_ = length;
                    arrival_ = tavro_monotonic_time();
                    state_ = TCP_READ_BODY;
                }
            } else {
                static const uint8_t empty[1] = {0};
                deliver(body_length_ ? partial_.data() : empty, body_length_);
                partial_.clear();
                if (partial_.capacity() > (1u << 20))
                    partial_.shrink_to_fit();
                state_ = TCP_READ_HEADER;
            }
            break;
        }
        case TCP_READ_ERROR:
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
