/* SOCKS5 proxy: the byte relay of established sessions and its flow
 * control (down window, consumed-byte reports). */
#include <string.h>

#include <glib.h>

#include "tavro-log.h"
#include "tavro-net-reach.h"
#include "tavro-socks5-codec.h"
#include "tavro-socks5-proxy.h"

namespace tavro_cxx_utility {

namespace {

// Holds what one uv_write needs until its completion. buf points into message, so the shared
// pointer must stay here for as long as libuv may read the bytes. The session is kept as an id and
// the proxy as a weak pointer, because both may be gone when the completion runs.
struct TcpWrite {
    uv_write_t req{};
    AgentMessage message;
    uv_buf_t buf{};
    std::weak_ptr<TavroSocks5Proxy> proxy;
    uint32_t id = 0;
    size_t length = 0;
};

Socks5Session *session_of(void *handle)
{
    return static_cast<Socks5Session *>(static_cast<uv_handle_t *>(handle)->data);
}

// Datagrams land 62 bytes into the area: 12 for the record header and 50 for the SOCKS5 UDP
// header. An IPv6 source needs 22 of those 50, so both headers can be written in front of the
// payload without moving it.
uint8_t *udp_space(Socks5Session *s)
{
    return s->area + kSocks5DataHeader + kSocks5UdpHeaderRoom;
}

} // namespace

// Each read lands in the same session area, so on_tcp_read has to be finished with the bytes
// before it returns. Also called from on_bytes_consumed to resume a paused relay.
int TavroSocks5Proxy::start_tcp_read(Socks5Session *s)
{
    return uv_read_start(
        reinterpret_cast<uv_stream_t *>(&s->tcp),
        [](uv_handle_t *h, size_t, uv_buf_t *buf) {
            Socks5Session *session = session_of(h);
            buf->base = reinterpret_cast<char *>(session->area + kSocks5DataHeader);
            buf->len = kSocks5TcpReadSpace;
        },
        [](uv_stream_t *stream, ssize_t n, const uv_buf_t *) {
            Socks5Session *session = session_of(stream);
            // Without a proxy, incoming bytes are dropped, but an error or end of stream still has
            // to close the session, since nobody else handles it here.
            if (auto proxy = session->proxy.lock())
                proxy->on_tcp_read(session, n);
            else if (n < 0)
                close_session(session);
        });
}

int TavroSocks5Proxy::start_udp_receive(Socks5Session *s)
{
    return uv_udp_recv_start(
        &s->udp,
        [](uv_handle_t *h, size_t, uv_buf_t *buf) {
            buf->base = reinterpret_cast<char *>(udp_space(session_of(h)));
            buf->len = kSocks5UdpReadSpace;
        },
        [](uv_udp_t *udp, ssize_t n, const uv_buf_t *, const struct sockaddr *from, unsigned) {
            Socks5Session *session = session_of(udp);
            if (auto proxy = session->proxy.lock())
                proxy->on_udp_receive(session, n, from);
        });
}

void TavroSocks5Proxy::on_tcp_read(Socks5Session *s, ssize_t n)
{
    if (s->state != Socks5State::established)
        return;
    if (n < 0) {
        close_session(s);
        return;
    }
    // libuv reports 0 when there is nothing to read at the moment; the end of the stream comes as
    // UV_EOF, which is negative and handled above.
    if (n == 0)
        return;
    // Tested before anything is counted, so a refused read leaves s->down and the total in step. A
    // TCP stream cannot lose bytes in the middle and go on, hence the session ends, where
    // on_udp_receive just drops.
    if (down_held_total_ + static_cast<uint64_t>(n) > kSocks5DownHeldBytesTotal) {
        g_warning("[socks5][connection=%u]the agent has not taken %" G_GUINT64_FORMAT
                  " bytes of this context's sessions, more than a context may hold: the session ends",
                  s->id, down_held_total_);
        close_session(s);
        return;
    }
    s->down += static_cast<uint64_t>(n);
    down_held_total_ += static_cast<uint64_t>(n);
    touch_session(s);
    uint8_t *bytes = s->area + kSocks5DataHeader;
    // Cuts the read into records in place. With n = 4000 the pieces are 1800, 1800 and 400 bytes,
    // and their records start at area offsets 0, 1800 and 3600. Sending must go in ascending
    // order, as each later header destroys the last 12 bytes of the piece before it.
    for (size_t done = 0; done < static_cast<size_t>(n);) {
        size_t piece = std::min<size_t>(kSocks5PayloadLimit, static_cast<size_t>(n) - done);
        /* The header goes over the tail of the piece before, already sent. */
        uint8_t *record = bytes + done - kSocks5DataHeader;
        put_le32(record + 8, 1);
        send_proxy_data(s, record, piece);
        done += piece;
    }
    // The test comes after the whole read was forwarded, so the outstanding amount can pass the
    // window of 524287 by up to one read of 32818 bytes. Reading resumes in on_bytes_consumed.
    if (s->down - s->down_acked > kSocks5DownWindow) {
        TAVRO_DEBUG("[socks5][connection=%u]pause TCP down relay", s->id);
        uv_read_stop(reinterpret_cast<uv_stream_t *>(&s->tcp));
    }
}

// bytes_consumed is the running total for the session, not an increment, and so it may not exceed
// what was sent. The difference to s->down is what the agent still has outstanding.
void TavroSocks5Proxy::on_bytes_consumed(Socks5Session *s, uint64_t bytes_consumed)
{
    if (bytes_consumed > s->down) {
        g_warning("[socks5][connection=%u]the agent acknowledged %" G_GUINT64_FORMAT " bytes, only %" G_GUINT64_FORMAT
                  " were sent",
                  s->id, bytes_consumed, s->down);
        close_session(s);
        return;
    }
    touch_session(s);
    uint64_t before = s->down - s->down_acked;
    s->down_acked = bytes_consumed;
    uint64_t after = s->down - s->down_acked;
    // The session's old share is taken out of the total and its new share put in. The same
    // difference is what the two receive paths added, which keeps the total equal to the sum over
    // the sessions.
    down_held_total_ = down_held_total_ - before + after;
    // Reading restarts only when this report crosses the window: with 600000 bytes outstanding, a
    // report of 100000 leaves 500000, which is below 524287, and the read starts again. A report
    // that stays on one side of the limit changes nothing. UDP reception is not paused, so it
    // needs no restart.
    if (s->protocol == 1 && s->state == Socks5State::established && before > kSocks5DownWindow &&
        after <= kSocks5DownWindow)
        start_tcp_read(s);
}

void TavroSocks5Proxy::on_udp_receive(Socks5Session *s, ssize_t n, const struct sockaddr *from)
{
    // libuv calls with a null address when the socket has no more to read. A real datagram of zero
    // length has an address and is relayed.
    if (s->state != Socks5State::established || n < 0 || from == nullptr)
        return;
    // Over the window the datagram is dropped rather than reception stopped, since UDP allows
    // loss. Nothing has been counted at this point.
    if (s->down - s->down_acked > kSocks5DownWindow)
        return;
    if (down_held_total_ + static_cast<uint64_t>(n) > kSocks5DownHeldBytesTotal) {
        if (s->down_refusals.should_log())
            g_warning("[socks5][connection=%u]the agent has not taken %" G_GUINT64_FORMAT
                      " bytes of this context's sessions, more than a context may hold: datagram dropped (%"
                      G_GUINT64_FORMAT " dropped so far)",
                      s->id, down_held_total_, s->down_refusals.count);
        return;
    }
    s->down += static_cast<uint64_t>(n);
    down_held_total_ += static_cast<uint64_t>(n);
    touch_session(s);
    Socks5UdpHeader header;
    memset(&header, 0, sizeof(header));
    socks5_address_from_sockaddr(from, &header.address);
    // The 3 bytes are the reserved field and the fragment number that precede the address. The
    // size must be known first, because the header is written backwards from the payload.
    int header_length = socks5_address_size(&header.address) + 3;
    uint8_t *datagram = udp_space(s);
    int written = socks5_encode_udp_header(datagram - header_length, header_length, &header);
    if (written != header_length)
        return;
    // For an IPv4 source the SOCKS5 header takes 10 bytes: with the datagram at area offset 62 it
    // starts at 52, and the record at 40.
    uint8_t *record = datagram - header_length - kSocks5DataHeader;
    put_le32(record + 8, 2);
    send_proxy_data(s, record, static_cast<size_t>(header_length) + static_cast<size_t>(n));
}

// Expects a record of at least kSocks5DataHeader bytes; a shorter one would make length wrap
// around. TCP payload is queued on the socket and counted when the write completes, while UDP
// payload is sent at once or after its name is resolved.
void TavroSocks5Proxy::relay_up(const AgentMessage &message, Socks5Session *s)
{
    uint8_t *payload = message->data() + kSocks5DataHeader;
    size_t length = message->size() - kSocks5DataHeader;
    if (s->protocol == 1) {
        // The whole record is charged, header included, because the whole record stays in memory.
        // The completion releases message->size() as well, so the two amounts match; the agent is
        // credited with the payload only.
        const uint64_t held = message->size();
        if (s->up_held + held > kSocks5UpHeldBytes || s->up_writes >= kSocks5UpHeldRecords) {
            g_warning("[socks5][connection=%u]the remote peer has not taken %" G_GUINT64_FORMAT
                      " bytes in %u records, more than a session may hold: the session ends",
                      s->id, s->up_held, s->up_writes);
            close_session(s);
            return;
        }
        if (up_held_total_ + held > kSocks5UpHeldBytesTotal) {
            g_warning("[socks5][connection=%u]the remote peers of this context have not taken %" G_GUINT64_FORMAT
                      " bytes, more than a context may hold: the session ends",
                      s->id, up_held_total_);
            close_session(s);
            return;
        }
        auto *w = new TcpWrite();
        w->message = message;
        w->buf = uv_buf_init(reinterpret_cast<char *>(payload), static_cast<unsigned>(length));
        w->proxy = weak_from_this();
        w->id = s->id;
        w->length = length;
        w->req.data = w;
        // The completion runs later from the loop, not inside uv_write, so the counters raised
        // below are in place before it lowers them. It also runs for failed and cancelled writes,
        // and the held amounts are given back then too.
        int err = uv_write(&w->req, reinterpret_cast<uv_stream_t *>(&s->tcp), &w->buf, 1, [](uv_write_t *req, int) {
            std::unique_ptr<TcpWrite> done(static_cast<TcpWrite *>(req->data));
            auto proxy = done->proxy.lock();
            if (!proxy)
                return;
            const uint64_t released = done->message->size();
            // The context total is lowered before the session is looked up: a session that has
            // ended no longer needs its own counters, but its bytes still weigh on the total.
            proxy->up_held_total_ -= released;
            Socks5Session *session = proxy->find_session(done->id, false);
            if (session == nullptr)
                return;
            session->up_held -= released;
            session->up_writes--;
            TAVRO_DEBUG("[socks5][connection=%u]relay %u bytes TCP data", done->id,
                        static_cast<unsigned>(done->length));
            proxy->account_up(session, done->length);
        });
        if (err != 0) {
            g_warning("[socks5][connection=%u]failed to relay TCP data: %s", s->id, uv_strerror(err));
            // When uv_write returns an error its callback is not called, so the request is freed
            // here. No counter has been raised yet, and none needs undoing.
            delete w;
            close_session(s);
            return;
        }
        s->up_held += held;
        s->up_writes++;
        up_held_total_ += held;
        return;
    }
    Socks5UdpHeader header;
    int n = socks5_decode_udp_header(payload, static_cast<int>(length), &header);
    if (n <= 0) {
        g_warning("[socks5][connection=%u]failed to decode socks5 UDP req header", s->id);
        return;
    }
    if (header.frag != 0) {
        g_warning("[socks5][connection=%u]received wrong fragment number %u in UDP req header", s->id, header.frag);
        return;
    }
    const uint8_t *datagram = payload + n;
    size_t datagram_length = length - static_cast<size_t>(n);
    if (header.address.atyp == SOCKS5_ATYP_DOMAIN) {
        if (!resolve_queue_has_room(s, message->size()))
            return;
        auto task = std::make_unique<Socks5Session::AsyncDNSTask>();
        task->hold(resolve_held_, message->size());
        task->domain = reinterpret_cast<const char *>(header.address.addr);
        task->port = header.address.port;
        uint32_t id = s->id;
        std::weak_ptr<TavroSocks5Proxy> weak = weak_from_this();
        // Capturing message keeps the record alive, and with it the bytes datagram points to. The
        // session is found again by id because it may end during the resolution; a failed
        // resolution arrives with no addresses and the datagram is dropped.
        task->callback = [weak, id, message, datagram, datagram_length](Socks5Session::AsyncDNSTask &t) {
            auto proxy = weak.lock();
            if (!proxy)
                return;
            auto it = proxy->sessions_.find(id);
            if (it == proxy->sessions_.end() || it->second->state != Socks5State::established ||
                t.addresses.empty())
                return;
            Socks5Session *session = it->second;
            struct sockaddr_storage to = t.addresses.front();
            /* The handle is bound to "::": IPv4 goes as a mapped address. */
            if (to.ss_family == AF_INET) {
                Socks5Address a;
                memset(&a, 0, sizeof(a));
                socks5_address_from_sockaddr(reinterpret_cast<const struct sockaddr *>(&to), &a);
                socks5_address_to_sockaddr(&a, &to, true);
            }
            proxy->relay_udp_datagram(session, reinterpret_cast<const struct sockaddr *>(&to), datagram,
                                      datagram_length);
        };
        do_async_dns_resolve(s, std::move(task));
        return;
    }
    struct sockaddr_storage to;
    socks5_address_to_sockaddr(&header.address, &to, true);
    relay_udp_datagram(s, reinterpret_cast<const struct sockaddr *>(&to), datagram, datagram_length);
}

void TavroSocks5Proxy::relay_udp_datagram(Socks5Session *s, const struct sockaddr *to, const uint8_t *bytes,
                                          size_t n)
{
    // Both the direct and the resolved path come through here, so a name that resolves to a
    // loopback address is caught as well as a literal one.
    if (tavro_destination_is_loopback(to)) {
        if (!s->loopback_logged) {
            s->loopback_logged = true;
            std::string where = address_to_string(to);
            g_warning("[socks5][connection=%u]datagram to %s dropped: the address is on this machine (so is every "
                      "such datagram of this session)",
                      s->id, where.c_str());
        }
        // A dropped datagram still counts as consumed. Otherwise its bytes would stay outstanding
        // for the agent and take up its window for good.
        account_up(s, n);
        return;
    }
    touch_session(s);
    uv_buf_t buf = uv_buf_init(const_cast<char *>(reinterpret_cast<const char *>(bytes)), static_cast<unsigned>(n));
    // Sends immediately or fails, for instance with UV_EAGAIN; nothing is queued, so the bytes
    // need not outlive the call. A failure loses the datagram but is counted below like a success.
    int result = uv_udp_try_send(&s->udp, &buf, 1, to);
    std::string where = address_to_string(to);
    if (result < 0)
        g_warning("[socks5][connection=%u]failed to relay UDP data to %s: %s", s->id, where.c_str(),
                  uv_strerror(result));
    else
        TAVRO_DEBUG("[socks5][connection=%u]relay %d bytes UDP data to %s", s->id, result, where.c_str());
    account_up(s, n);
}

// Batches the consumed-byte reports. With payloads of 1800 bytes the 146th brings the unreported
// amount to 262800, past the step of 262143, and a report goes out; smaller remainders wait in
// report_set_ for flush_reports.
void TavroSocks5Proxy::account_up(Socks5Session *s, uint64_t n)
{
    if (s->up == s->up_reported)
        report_set_.insert(s->id);
    s->up += n;
    if (s->up - s->up_reported > kSocks5ReportStep) {
        s->up_reported = s->up;
        send_report(s);
        report_set_.erase(s->id);
    }
}

// Sends the running total s->up rather than the growth since the last report, so a later report
// replaces an earlier one.
void TavroSocks5Proxy::send_report(Socks5Session *s)
{
    uint8_t report[kSocks5ControlSize];
    put_le32(report, s->id);
    put_le32(report + 4, kSocks5CodeConsumed);
    put_le64(report + 8, s->up);
    send_to_vm(context_, report, sizeof(report), AGENT_SOCKS5_PROXY_CONTROL);
}

void TavroSocks5Proxy::flush_reports()
{
    // The set holds ids, so a session that ended meanwhile is simply not found. send_report does
    // not touch the set, which must stay unchanged while the loop walks it.
    for (uint32_t id : report_set_) {
        auto it = sessions_.find(id);
        if (it == sessions_.end())
            continue;
        it->second->up_reported = it->second->up;
        send_report(it->second);
    }
    report_set_.clear();
}

} // namespace tavro_cxx_utility
