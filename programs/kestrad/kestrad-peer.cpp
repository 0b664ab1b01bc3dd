/*
 * Finds the uid behind the other end of a TCP connection by asking the kernel, over netlink, about
 * the peer's own socket. The two addresses of the descriptor are reduced to IPv4 where they are
 * mapped, then placed in the request with the ends swapped, so that the lookup names the peer's
 * socket and not ours. Only a reply that matches the request's addresses and ports yields a uid.
 * Failures return false and leave the caller's uid untouched.
 */
#include "kestrad-peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

/* Closes a descriptor when it goes out of scope. */
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

/* The address and port of a socket address, in the diagnostics' form. */
bool diag_address(const sockaddr_storage &a, __be32 out[4], __be16 *port)
{
    // IPv4 fills only the first of the four words. The rest must be zero because the reply is
    // later compared over all 16 bytes. The size is spelled out since out is a pointer here and
    // its sizeof would be too small.
    memset(out, 0, 4 * sizeof(__be32));
    if (a.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(a);
        memcpy(out, &in.sin_addr, sizeof in.sin_addr);
        *port = in.sin_port;
        return true;
    }
    if (a.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(a);
        memcpy(out, &in6.sin6_addr, sizeof in6.sin6_addr);
        *port = in6.sin6_port;
        return true;
    }
    return false;
}

/* An IPv4 address an IPv6 socket shows as ::ffff:a.b.c.d, as IPv4: the
 * peer's socket may well be a plain IPv4 one. */
void unmap_v4(sockaddr_storage *a)
{
    if (a->ss_family != AF_INET6)
        return;
    const auto in6 = reinterpret_cast<const sockaddr_in6 &>(*a);
    if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
        return;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = in6.sin6_port;
    memcpy(&in.sin_addr, in6.sin6_addr.s6_addr + 12, sizeof in.sin_addr);
    memset(a, 0, sizeof *a);
    memcpy(a, &in, sizeof in);
}

} // namespace

bool kestrad_peer_uid(int fd, uid_t *uid)
{
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0)
        return false;
    unmap_v4(&local);
    unmap_v4(&peer);
    // A request carries a single family, so a mixed pair cannot be looked up.
    if (local.ss_family != peer.ss_family)
        return false;

    // Header and body are sent as one block; the zeroed fields ask for no extensions.
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } request{};
    request.head.nlmsg_len = sizeof request;
    request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // No dump flag: this asks for one exact socket, not for a list.
    request.head.nlmsg_flags = NLM_F_REQUEST;
    request.req.sdiag_family = static_cast<__u8>(peer.ss_family);
    request.req.sdiag_protocol = IPPROTO_TCP;
    request.req.idiag_states = ~0u;
    /* The peer's socket: its source is the peer's address, its
     * destination ours. */
    if (!diag_address(peer, request.req.id.idiag_src, &request.req.id.idiag_sport) ||
        !diag_address(local, request.req.id.idiag_dst, &request.req.id.idiag_dport))
        return false;
    // The peer socket's cookie is not known, so both halves say to match without it.
    request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    Fd nl{socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (nl.fd < 0)
        return false;
    // The wait is limited to one second, as the caller may be running on a main loop. A timeout
    // makes recv() fail, and the answer is then false.
    timeval wait{1, 0};
    setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof request))
        return false;
    alignas(nlmsghdr) char reply[8192];
    ssize_t got = recv(nl.fd, reply, sizeof reply, 0);
    if (got <= 0)
        return false;
    auto size = static_cast<unsigned int>(got);
    // The first message decides, since each path through the body returns. NLMSG_OK makes sure
    // that a whole message was received before its header is read.
    for (auto *h = reinterpret_cast<nlmsghdr *>(reply); NLMSG_OK(h, size); h = NLMSG_NEXT(h, size)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
            return false; /* NLMSG_ERROR: no such socket */
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return false;
        const auto *msg = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
        // The kernel's lookup can also land on a listening socket for the port, whose owner need
        // not be the peer. Comparing both ends rules that out.
        if (msg->id.idiag_sport != request.req.id.idiag_sport || msg->id.idiag_dport != request.req.id.idiag_dport ||
            memcmp(msg->id.idiag_src, request.req.id.idiag_src, sizeof msg->id.idiag_src) != 0 ||
            memcmp(msg->id.idiag_dst, request.req.id.idiag_dst, sizeof msg->id.idiag_dst) != 0)
            return false;
        *uid = msg->idiag_uid;
        return true;
    }
    return false;
}
