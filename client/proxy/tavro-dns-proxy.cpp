/* DNS proxy for the guest: A and AAAA through the system resolver, every
 * other query type refused with a name error. */
#include "tavro-dns-proxy.h"

#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

#include <glib-object.h>

#include "tavro-context.h"
#include "tavro-log.h"
#include "tavro-proxy.h"
#include "tavro-session.h"

namespace tavro_cxx_utility {

namespace {

// Answers the guest's DNS queries with lookups made on the client. An agent message moves to the
// session loop, is parsed, and is either answered at once or parked in pending_ under its seq
// while the resolver lane looks the name up. The lane's callback and a one-second timer compete
// for a parked request: whichever takes it out of pending_ sends the answer, and the other then
// finds nothing. The session data owns the proxy through a heap-allocated shared pointer, and
// clearing that key is what stops it.
constexpr const char *kProxyKey = "dns-proxy-object";
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeSRV = 33;
constexpr uint8_t kRcodeServerFailure = 2;

using ProxyPtr = std::shared_ptr<DNSProxy>;

// Writes the name uncompressed, so "a.bc" becomes 1 a 2 b c 0 and an empty name just the closing
// 0. Writes are not checked one by one; dns_build_response looks at c.ok once at the end.
bool write_name(ByteCursor &c, const std::string &name)
{
    if (!name.empty()) {
        for (const std::string &label : split_string(name, ".", UINT32_MAX)) {
            c.write_u8(static_cast<uint8_t>(label.size() % 256));
            c.write(label.data(), static_cast<uint32_t>(label.size()));
        }
    }
    return c.write_u8(0);
}

} // namespace

bool dns_read_name(ByteCursor &c, std::string &name, int depth)
{
    // Only the outermost call clears the name; a call that follows a pointer appends to the labels
    // gathered before it.
    if (depth == 0)
        name.clear();
    // This is what ends a pointer loop: a pointer to itself recurses until depth 20 and then
    // fails.
    if (depth > kDnsMaxDepth)
        return false;
    for (;;) {
        uint8_t len = c.read_u8();
        if (!c.ok)
            return false;
        if (len == 0)
            return true;
        // A byte of 192 or more has both top bits set and starts a two-byte compression pointer
        // rather than a label.
        if (len > 191) {
            uint8_t low = c.read_u8();
            if (!c.ok)
                return false;
            // The low 14 bits are the offset from the start of the message: 0xC0 0x0C gives 12,
            // the first byte after the header.
            uint32_t target = ((static_cast<uint32_t>(len) << 8) | low) & 0x3FFF;
            // The jump uses a second cursor, so c stays just behind the pointer and the caller can
            // go on with the query type.
            ByteCursor at(c.base, c.size, true);
            if (!at.skip(static_cast<int32_t>(target)))
                return false;
            // A pointer is the last element of a name, so nothing is read at the old position
            // afterwards.
            return dns_read_name(at, name, depth + 1);
        }
        /* The text so far plus this label, in wire form: a length byte per
         * label (the dots and the first) and the closing 0. */
        const size_t text = name.size() + (name.empty() ? 0 : 1) + len;
        // With "www" read and a label of 7, text is 3 + 1 + 7 = 11 and the wire form 13 bytes. The
        // second test must come before the append below, which copies straight from the buffer
        // without the cursor's own check.
        if (text + 2 > kDnsMaxName || len > c.remaining())
            return false;
        if (!name.empty())
            name += ".";
        name.append(reinterpret_cast<const char *>(c.base) + c.pos, len);
        c.skip(len);
    }
}

bool dns_parse_request(const uint8_t *bytes, uint32_t length, DNSRequest &request)
{
    ByteCursor c(bytes, length, true);
    request.id = c.read_u16();
    request.flags1 = c.read_u8();
    request.flags2 = c.read_u8();
    request.qdcount = c.read_u16();
    request.ancount = c.read_u16();
    request.nscount = c.read_u16();
    request.arcount = c.read_u16();
    // One check covers all the header reads above.
    if (!c.ok)
        return false;
    // A message without questions parses successfully with an empty list; the caller has to test
    // for that before using front().
    if (request.qdcount == 0)
        return true;
    DNSRequest::Question q;
    if (!dns_read_name(c, q.name))
        return false;
    q.qtype = c.read_u16();
    q.qclass = c.read_u16();
    if (!c.ok)
        return false;
    request.questions.push_back(std::move(q));
    return true;
}

bool dns_build_response(const DNSRequest &request, std::vector<uint8_t> &out)
{
    // The first 4 bytes carry the agent's seq, and the size limit applies to the DNS message
    // behind them.
    out.assign(4 + kDnsMaxResponse, 0);
    put_le32(out.data(), request.seq);
    ByteCursor c(out.data() + 4, kDnsMaxResponse, true);
    c.write_u16(request.id);
    c.write_u8(request.flags1);
    c.write_u8(request.flags2);
    // One question is echoed whatever the guest's count was, so request.questions must not be
    // empty here.
    c.write_u16(1);
    c.write_u16(static_cast<uint16_t>(request.answers.size()));
    c.write_u16(0);
    c.write_u16(0);
    const DNSRequest::Question &q = request.questions.front();
    write_name(c, q.name);
    c.write_u16(q.qtype);
    c.write_u16(q.qclass);
    for (const DNSRequest::Answer &a : request.answers) {
        write_name(c, a.name);
        c.write_u16(a.type);
        c.write_u16(a.klass);
        c.write_u32(a.ttl);
        c.write_u16(static_cast<uint16_t>(a.address.size()));
        c.write(a.address.data(), static_cast<uint32_t>(a.address.size()));
    }
    // Names are repeated in full in each answer, so long ones fill the limit quickly. An overrun
    // leaves out empty instead of holding a cut message.
    if (!c.ok) {
        out.clear();
        return false;
    }
    // c.pos does not count the seq. One A answer for "example.com" takes 12 + 17 + 27 = 56 bytes,
    // so out ends at 60.
    out.resize(4 + c.pos);
    return true;
}

DNSProxy::~DNSProxy()
{
    // The timer's callback holds a plain this, so it must not outlive the object.
    Timer::cancel(timer_);
    /* Closing the lane first: no resolution reaches the proxy any more. */
    lane_.reset();
    pending_.clear();
}

void DNSProxy::start()
{
    /* The proxy cancels the timer before it goes. */
    timer_ = Timer::create(
        context_,
        [this] {
            check_timeouts();
            return true;
        },
        0, 1000);
}

// Gives up the pending lookups without answering them; the tickets must reach the lane before the
// entries that hold them are cleared.
void DNSProxy::stop()
{
    for (auto &entry : pending_) {
        g_warning("[dns_proxy][seq=%u]DNS resolver cancelled", entry.first);
        lane_->abandon(entry.second->ticket);
    }
    pending_.clear();
}

void DNSProxy::handle_vdagent_message(int type, const uint8_t *payload, size_t length)
{
    // The payload starts with a 4-byte little-endian seq, followed by the DNS message.
    if (type != AGENT_DNS_REQUEST || length < 4)
        return;
    uint32_t seq = get_le32(payload);
    // A seq still pending is dropped without a reply; replacing the entry would lose the ticket of
    // the lookup already running.
    if (pending_.count(seq) != 0) {
        g_warning("[dns_proxy]DNS request of seq %u exists", seq);
        return;
    }
    auto request = std::make_unique<DNSRequest>();
    request->seq = seq;
    request->proxy = this;
    request->proxy_ref = weak_from_this();
    request->started = monotonic_ns();
    uint32_t body = length - 4 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length - 4);
    if (!dns_parse_request(payload + 4, body, *request)) {
        g_warning("[dns_proxy][seq=%u]failed to parse DNS request packet", seq);
        return;
    }
    if (request->questions.empty()) {
        g_warning("[dns_proxy][seq=%u]no DNS question", seq);
        return;
    }
    // Turns the query's header into a response's: the top bit of the first byte marks a response
    // (0x01 becomes 0x81), that of the second says recursion is available.
    request->flags1 |= 0x80;
    request->flags2 |= 0x80;
    request->answers.clear();
    request->questions.resize(1);
    const DNSRequest::Question &q = request->questions.front();
    if (q.qtype == kTypeA || q.qtype == kTypeAAAA) {
        // Refusing here bounds the memory and queue a guest can build up, and the guest gets a
        // reply at once instead of a timeout.
        if (pending_.size() >= kDnsMaxPending) {
            if (refused_.should_log())
                g_warning("[dns_proxy][seq=%u]%zu DNS requests are pending, the most a context may have: refused "
                          "with a server failure (%" G_GUINT64_FORMAT " refused so far)",
                          seq, pending_.size(), refused_.count);
            // Replaces the low four bits, the response code, and keeps the rest: 0x80 becomes
            // 0x82.
            request->flags2 = static_cast<uint8_t>((request->flags2 & 0xF0) | kRcodeServerFailure);
            answer(*request);
            return;
        }
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = q.qtype == kTypeA ? AF_INET : AF_INET6;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        // A weak reference, so a lookup that is still running does not keep a detached proxy
        // alive.
        std::weak_ptr<DNSProxy> weak = weak_from_this();
        // The callback needs the ticket that resolve has yet to return, so both share this cell,
        // filled right after the call.
        auto ticket = std::make_shared<ResolverLane::Ticket>(0);
        request->ticket = lane_->resolve(q.name, hints, [weak, seq, ticket](int status, const struct addrinfo *result) {
            if (ProxyPtr proxy = weak.lock())
                proxy->on_resolved(seq, *ticket, status, result);
        });
        *ticket = request->ticket;
        // The move gives the request to the map; from here on only the loop's callback, the timer
        // or stop may finish it.
        pending_[seq] = std::move(request);
        return;
    }
    // SRV queries get the same refusal, only without the warning.
    if (q.qtype != kTypeSRV)
        g_warning("[dns_proxy][seq=%u]unsupported DNS query type %u", seq, q.qtype);
    // Response code 3 is the name error.
    request->flags2 |= 3;
    answer(*request);
}

// Sends whatever answers the request holds, none included. It does not touch pending_, so callers
// take a parked request out themselves.
void DNSProxy::answer(DNSRequest &request)
{
    std::vector<uint8_t> response;
    if (dns_build_response(request, response))
        send_to_vm(context_, response.data(), static_cast<int>(response.size()), AGENT_DNS_RESPONSE);
}

void DNSProxy::on_resolved(uint32_t seq, ResolverLane::Ticket ticket, int status, const struct addrinfo *result)
{
    auto it = pending_.find(seq);
    // The seq alone is not enough, as the guest may reuse it after a timeout: if seq 7 timed out
    // with ticket 1 and is pending again with ticket 2, the late result of ticket 1 must not
    // answer it.
    if (it == pending_.end() || it->second->ticket != ticket)
        return;
    std::unique_ptr<DNSRequest> request = std::move(it->second);
    pending_.erase(it);
    // A failed lookup skips the loop and is still answered, with no addresses.
    if (status == 0) {
        const DNSRequest::Question &q = request->questions.front();
        // The limit counts answers kept, so entries of other families skipped below do not use it
        // up.
        for (const struct addrinfo *ai = result; ai && request->answers.size() < kDnsMaxAnswers; ai = ai->ai_next) {
            DNSRequest::Answer a;
            a.name = q.name;
            a.klass = 1;
            a.ttl = kDnsTtl;
            if (ai->ai_family == AF_INET) {
                auto *in = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
                a.type = kTypeA;
                // sin_addr is already in network byte order, so its 4 bytes are copied as they
                // are.
                a.address.assign(reinterpret_cast<const uint8_t *>(&in->sin_addr),
                                 reinterpret_cast<const uint8_t *>(&in->sin_addr) + 4);
            } else if (ai->ai_family == AF_INET6) {
                auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(ai->ai_addr);
                a.type = kTypeAAAA;
                a.address.assign(in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16);
            } else {
                continue;
            }
            request->answers.push_back(std::move(a));
        }
    }
    answer(*request);
}

bool DNSProxy::check_timeouts()
{
    /* A request that waited its time is answered without addresses and
     * given up; the resolver thread it may hold stays counted in the lane
     * until the system resolver returns. */
    int64_t now = monotonic_ns();
    for (auto it = pending_.begin(); it != pending_.end();) {
        DNSRequest &r = *it->second;
        if (now - r.started < kDnsTimeoutNs) {
            ++it;
            continue;
        }
        g_warning("[dns_proxy][seq=%u]DNS request timeout, domain: %s", it->first, r.questions.front().name.c_str());
        lane_->abandon(r.ticket);
        std::unique_ptr<DNSRequest> request = std::move(it->second);
        // The request is moved out first because erase destroys the entry; erase also returns the
        // next valid iterator.
        it = pending_.erase(it);
        answer(*request);
    }
    return true;
}

ProxyPtr dns_proxy_of(TavroContext *context)
{
    return proxy_from_session<DNSProxy>(context, kProxyKey);
}

namespace {

/* The detach step: runs on the thread that clears or replaces the key. */
void detach_holder(gpointer data)
{
    // Taking the reference out of the holder keeps the proxy alive until stop has run on the loop.
    ProxyPtr proxy = std::move(*static_cast<ProxyPtr *>(data));
    delete static_cast<ProxyPtr *>(data);
    TavroContext *context = proxy->context();
    Timer::cancel(proxy->timer_ref());
    /* A context already gone has no loop left to stop on. */
    if (tavro_context_valid(context))
        invoke_in_loop(context, [proxy] { proxy->stop(); });
    g_info("[dns_proxy]detached context %p", static_cast<void *>(context));
}

} // namespace

} // namespace tavro_cxx_utility

using tavro_cxx_utility::DNSProxy;

void tavro_dns_proxy_attach(TavroContext *context)
{
    if (context == nullptr || tavro_cxx_utility::attach_refused(context, "dns proxy") || tavro_cxx_utility::dns_proxy_of(context))
        return;
    auto proxy = std::make_shared<DNSProxy>(context);
    proxy->start();
    auto *holder = new tavro_cxx_utility::ProxyPtr(proxy);
    // The session owns the holder only when this succeeds; otherwise it is freed here and the
    // running timer cancelled.
    if (!tavro_cxx_utility::set_session_data(context, tavro_cxx_utility::kProxyKey, holder,
                                             tavro_cxx_utility::detach_holder)) {
        delete holder;
        tavro_cxx_utility::Timer::cancel(proxy->timer_ref());
        return;
    }
    g_info("[dns_proxy]attached context %p", static_cast<void *>(context));
    // Teardown may have begun after the check at the top, and would then miss this proxy; in that
    // case it is detached again here.
    tavro_cxx_utility::undo_attach_if_ending(context, tavro_dns_proxy_detach);
}

void tavro_dns_proxy_detach(TavroContext *context)
{
    // Storing null makes the session run detach_holder on the previous value.
    tavro_cxx_utility::set_session_data(context, tavro_cxx_utility::kProxyKey, nullptr, nullptr);
}

void tavro_dns_proxy_handle_agent_message(int type, const void *data, size_t length, TavroContext *context)
{
    auto proxy = tavro_cxx_utility::dns_proxy_of(context);
    if (!proxy || data == nullptr || length == 0)
        return;
    const auto *payload = static_cast<const uint8_t *>(data);
    // The payload is captured as a bare pointer, which works because invoke_in_loop waits for the
    // job to end.
    tavro_cxx_utility::invoke_in_loop(context, [proxy, type, payload, length] {
        proxy->handle_vdagent_message(type, payload, length);
    });
}
