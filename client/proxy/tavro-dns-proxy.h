/* The DNS proxy: answers the guest's address queries (agent type 57) with
 * the client's own resolver and sends the responses back (type 58).
 *
 * Threads: handle_vdagent_message, stop, the resolution steps and the
 * timer run on the session loop thread; the entry points in tavro-proxy.h
 * reach them through invoke_in_loop. Names are resolved on the proxies'
 * resolver pool (tavro-proxy-resolver.h), in a lane of the proxy's own.
 * Lifetimes: the teardown's detach cancels the timer and stops the proxy on
 * the loop; the destructor, on whichever thread drops the last reference,
 * only frees memory (its timer is cancelled already, or freed without its
 * handle once the loop has ended). */
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <uv.h>

#include "tavro-proxy-loop.h"
#include "tavro-proxy-resolver.h"
#include "tavro-types.h"

namespace tavro_cxx_utility {

enum : int {
    AGENT_DNS_REQUEST = 57,
    AGENT_DNS_RESPONSE = 58,
};
constexpr uint32_t kDnsMaxResponse = 1500;
constexpr unsigned kDnsMaxAnswers = 10;
constexpr uint32_t kDnsTtl = 60;
constexpr int kDnsMaxDepth = 19;
/* Longest name in its wire form (labels with their length bytes and the
 * closing 0), as RFC 1035 allows. */
constexpr size_t kDnsMaxName = 255;
constexpr int64_t kDnsTimeoutNs = 12LL * 1000 * 1000 * 1000;
/* Address queries a context has pending at most (resolving, or waiting for
 * a resolver thread); a query past them is answered at once with a server
 * failure. */
constexpr size_t kDnsMaxPending = 256;
/* Resolver threads the DNS proxy of a context occupies at most. */
constexpr unsigned kDnsResolveThreads = 32;

class DNSProxy;

struct DNSRequest {
    struct Question {
        std::string name;
        uint16_t qtype = 0;
        uint16_t qclass = 0;
    };
    struct Answer {
        std::string name;
        uint16_t type = 0;
        uint16_t klass = 0;
        uint32_t ttl = 0;
        std::vector<uint8_t> address;
    };

    uint32_t seq = 0;
    DNSProxy *proxy = nullptr;
    std::weak_ptr<DNSProxy> proxy_ref;
    uint16_t id = 0;
    uint8_t flags1 = 0;
    uint8_t flags2 = 0;
    uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
    std::vector<Question> questions;
    std::vector<Answer> answers;
    int64_t started = 0;
    ResolverLane::Ticket ticket = 0;
};

/* Reads a possibly compressed name at c.pos; false when it runs past the
 * end, nests deeper than kDnsMaxDepth or grows longer than kDnsMaxName.
 * Exposed for tests and fuzzing. */
bool dns_read_name(ByteCursor &c, std::string &name, int depth = 0);
/* Parses one query message into request: the header and the first
 * question (the only one answered; the others are not read). */
bool dns_parse_request(const uint8_t *bytes, uint32_t length, DNSRequest &request);
/* Builds seq + response into out; false when it does not fit 1500 bytes. */
bool dns_build_response(const DNSRequest &request, std::vector<uint8_t> &out);
/* The proxy attached to the context's session, or null; any thread. */
std::shared_ptr<DNSProxy> dns_proxy_of(TavroContext *context);

class DNSProxy : public std::enable_shared_from_this<DNSProxy> {
public:
    explicit DNSProxy(TavroContext *context)
        : context_(context), lane_(std::make_unique<ResolverLane>(context, kDnsResolveThreads))
    {
    }
    ~DNSProxy();

    void start();
    void stop();
    void handle_vdagent_message(int type, const uint8_t *payload, size_t length);
    size_t pending_count() const { return pending_.size(); }
    const ResolverLane &lane() const { return *lane_; }
    const std::weak_ptr<Timer> &timer_ref() const { return timer_; }
    TavroContext *context() const { return context_; }

private:
    void answer(DNSRequest &request);
    void on_resolved(uint32_t seq, ResolverLane::Ticket ticket, int status, const struct addrinfo *result);
    bool check_timeouts();

    TavroContext *context_;
    std::map<uint32_t, std::unique_ptr<DNSRequest>> pending_;
    std::unique_ptr<ResolverLane> lane_;
    std::weak_ptr<Timer> timer_;
    RefusalCount refused_;
};

} // namespace tavro_cxx_utility
