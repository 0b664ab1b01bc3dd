/* Reverse proxy: payload of relaying sessions both ways, and the byte-count
 * reports and acknowledgements that pace it. */
#include <string.h>

#include <glib.h>

#include "tavro-reverse-proxy.h"

namespace tavro_cxx_utility {

using ProxyPtr = std::shared_ptr<TavroNetReverseProxy>;

// Sends data read from the local program to the agent and charges it to the up window. A failed
// send closes the session.
void TavroNetReverseProxy::relay_up(const SessionPtr &s, const PacketBufferPtr &buffer)
{
    s->up += buffer->length;
    if (!send_session_data(s, buffer)) {
        close_session(s);
        return;
    }
    // Reading stops once a full window is unacknowledged: with up_acked 0 and a window of 524288,
    // it stops when up reaches 524288. on_agent_control starts it again.
    if (s->up >= s->up_acked + kReverseUpWindow && s->connection)
        s->connection->stop_read_data();
}

// Takes the agent's running total of consumed bytes, not an increment. Control codes other than
// kSocks5CodeConsumed are ignored.
void TavroNetReverseProxy::on_agent_control(const SessionPtr &s, const uint8_t *data, int length)
{
    if (length < 8 || get_le32(data + 4) != kSocks5CodeConsumed)
        return;
    if (length < static_cast<int>(kSocks5ControlSize)) {
        g_warning("[net_reverse_proxy][connection=%u]short proxy control of %d bytes", s->id, length);
        return;
    }
    uint64_t old = s->up_acked;
    s->up_acked = get_le64(data + 8);
    // Reading restarts only if the old total had it blocked and the new one opens the window. With
    // up at 524288 and old 0, a report of 262144 moves the limit to 786432 and restarts it.
    if (s->up >= old + kReverseUpWindow && s->up < s->up_acked + kReverseUpWindow)
        start_session_read(s);
}

// Carries one UDP datagram up. When the window or the pending queue is full the datagram is
// dropped and the session stays open.
void TavroNetReverseProxy::send_session_datagram(const SessionPtr &s, const PacketBufferPtr &buffer)
{
    uint32_t n = buffer->length;
    if (s->up >= s->up_acked + kReverseUpWindow || s->pending.size() >= kReversePendingLimit)
        return;
    // Here the program wrote the SOCKS5 UDP header itself, so the buffer goes on unchanged and
    // only its payload is counted: 110 bytes with a 10-byte IPv4 header add 100.
    if (s->kind != direct) {
        Socks5UdpHeader header;
        int h = socks5_decode_udp_header(buffer->data, static_cast<int>(n), &header);
        if (h <= 0) {
            g_warning("[net_reverse_proxy][connection=%u]received invalid socks5 UDP packet", s->id);
            return;
        }
        s->up += n - static_cast<uint32_t>(h);
        send_session_data(s, buffer);
        return;
    }
    // Before relaying starts, the datagram waits in pending without its header and is not yet
    // counted in up.
    if (s->state != relaying) {
        s->pending.push_back(buffer);
        return;
    }
    s->up += n;
    Socks5UdpHeader header;
    memset(&header, 0, sizeof(header));
    header.address = s->target;
    // Three bytes for RSV and FRAG plus the address: 10 for an IPv4 target. The header goes in
    // front of the payload, in the same buffer.
    auto room = static_cast<uint32_t>(socks5_address_size(&s->target) + 3);
    if (!buffer->rewind(room)) {
        g_warning("[net_reverse_proxy][connection=%u]no head room for the UDP header", s->id);
        return;
    }
    socks5_encode_udp_header(buffer->data, static_cast<int>(room), &header);
    send_session_data(s, buffer);
}

void TavroNetReverseProxy::on_relay_datagram(const SessionWeak &weak, const struct sockaddr *from,
                                             const PacketBufferPtr &buffer)
{
    SessionPtr s = weak.lock();
    if (!s || s->state == closed || from == nullptr)
        return;
    size_t size = from->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    if (from->sa_family != AF_INET && from->sa_family != AF_INET6)
        return;
    // The first sender becomes the session's peer; datagrams from any other address or port are
    // dropped afterwards.
    if (s->peer.ss_family == 0) {
        memset(&s->peer, 0, sizeof(s->peer));
        memcpy(&s->peer, from, size);
    } else if (memcmp(&s->peer, from, size) != 0) {
        return;
    }
    send_session_datagram(s, buffer);
}

void TavroNetReverseProxy::relay_down(const SessionPtr &s, const uint8_t *payload, uint32_t length)
{
    if (s->protocol == tcp) {
        if (!s->connection || length == 0)
            return;
        // Both bounds are checked before the copy is made, so a program that stops reading cannot
        // make the session hold memory without limit.
        if (s->down_held + length > kReverseDownHeldBytes || s->down_writes >= kReverseDownHeldMessages) {
            g_warning("[net_reverse_proxy][connection=%u]the local program has not taken %" G_GUINT64_FORMAT
                      " bytes in %u messages, more than a session may hold: the session ends",
                      s->id, s->down_held, s->down_writes);
            close_session(s);
            return;
        }
        auto copy = std::make_shared<PacketBuffer>(length);
        memcpy(copy->data, payload, length);
        std::weak_ptr<TavroNetReverseProxy> proxy = weak_from_this();
        SessionWeak weak = s;
        bool queued = s->connection->write_data(copy, [proxy, weak, length](bool ok) {
            // The held amounts are released even if the proxy is gone; only the report needs it.
            if (SessionPtr session = weak.lock()) {
                session->down_held -= length;
                session->down_writes--;
            }
            if (ProxyPtr p = proxy.lock())
                p->on_local_write_done(weak, length, ok);
        });
        if (queued) {
            s->down_held += length;
            s->down_writes++;
        }
        return;
    }
    Socks5UdpHeader header;
    int h = socks5_decode_udp_header(payload, static_cast<int>(length), &header);
    // Only payload counts towards the reports, as in the up direction; a message whose header
    // cannot be decoded counts in full.
    uint32_t counted = h > 0 ? length - static_cast<uint32_t>(h) : length;
    const auto *to = reinterpret_cast<const struct sockaddr *>(&s->peer);
    if (s->udp_server && s->peer.ss_family != 0) {
        // A SOCKS5 program expects the header and gets the message whole. A direct peer gets bare
        // payload, and only from the bound target; a domain target cannot be compared with the
        // sender's address, so that check is skipped.
        if (s->kind != direct) {
            s->udp_server->send_data(to, payload, length);
        } else if (h > 0 && h < static_cast<int>(length) &&
                   (s->target.atyp == SOCKS5_ATYP_DOMAIN || socks5_address_compare(&header.address, &s->target) == 0)) {
            s->udp_server->send_data(to, payload + h, length - static_cast<uint32_t>(h));
        }
    }
    // Counted even when nothing was delivered, so that dropped datagrams do not use up the agent's
    // window for good.
    on_local_write_done(s, counted, true);
}

void TavroNetReverseProxy::on_local_write_done(const SessionWeak &weak, uint64_t counted, bool ok)
{
    SessionPtr s = weak.lock();
    if (!s || s->state == closed)
        return;
    if (!ok) {
        close_session(s);
        return;
    }
    // Reports go out every 262144 bytes or more: after one at 262144, the next is due when down
    // reaches 524288.
    s->down += counted;
    if (s->down >= s->down_reported + kReverseReportStep && !send_report(s))
        close_session(s);
}

bool TavroNetReverseProxy::send_report(const SessionPtr &s)
{
    uint8_t report[kSocks5ControlSize];
    put_le32(report, s->id);
    put_le32(report + 4, kSocks5CodeConsumed);
    put_le64(report + 8, s->down);
    if (send_to_vm(context_, report, sizeof(report), AGENT_REVERSE_PROXY_CONTROL) <= 0)
        return false;
    s->last_exchange = monotonic_ns();
    // Moved only after a successful send, so down_reported is the last total handed to the agent.
    s->down_reported = s->down;
    return true;
}

} // namespace tavro_cxx_utility
