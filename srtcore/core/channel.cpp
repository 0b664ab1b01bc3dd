/*
 * Runs one UDP socket: an open call or attach sets it up with the values setConfig stored
 * beforehand. Packets leave singly through sendto or gathered in a CSendBatch through sendBatch,
 * which merges runs of equal-sized datagrams to one address into kernel-segmented buffers. They
 * arrive through recvBatch, either one datagram per packet or, with receive offload on, through
 * recvCoalesced, which splits merged buffers and keeps the rest in m_Runs for the next call.
 * Headers are in network order on the wire and in host order for the caller. In test builds both
 * send paths first ask CChannelLossHook whether to drop a packet.
 */
#include "channel.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "logging.h"
#include "socketconfig.h"
#include "udt_error.h"

using namespace srt_logging;

#ifdef TAVRO_TEST_HOOKS
// Compared with the upper 32 bits of each random draw; 0 turns random loss off.
std::atomic<uint32_t> CChannelLossHook::s_threshold{0};
std::atomic<uint64_t> CChannelLossHook::s_state{0};
// Shared by the random and sequence modes, and zeroed when either is configured.
std::atomic<uint64_t> CChannelLossHook::s_dropped{0};
std::atomic<int> CChannelLossHook::s_every{0};
std::atomic<bool> CChannelLossHook::s_hsOn{false};
std::atomic<int32_t> CChannelLossHook::s_hsType{0};
std::atomic<int> CChannelLossHook::s_hsDropLeft{0};
// Counts every handshake of the chosen type that is offered, including those then dropped;
// s_hsDropped counts the dropped ones.
std::atomic<uint64_t> CChannelLossHook::s_hsSent{0};
std::atomic<uint64_t> CChannelLossHook::s_hsDropped{0};

namespace {
// The sequence-loss mode's hold time and the time of each sequence's first
// drop, guarded by the mutex.
struct SequenceLoss {
    std::mutex lock;
    srt::sync::Duration hold;
    // Entries stay until configureSequenceLoss clears the map, so it grows by one for each
    // distinct sequence number hit.
    std::map<int32_t, srt::sync::TimePoint> firstDrop;
};
SequenceLoss& sequenceLoss()
{
    static SequenceLoss s;
    return s;
}
} // namespace

// A zero or negative interval turns the mode off. Old first-drop times are cleared so that they do
// not shorten the new hold.
void CChannelLossHook::configureSequenceLoss(int every, srt::sync::Duration hold)
{
    SequenceLoss& s = sequenceLoss();
    std::lock_guard<std::mutex> lk(s.lock);
    s.hold = hold;
    s.firstDrop.clear();
    s_dropped = 0;
    s_every = every > 0 ? every : 0;
}

void CChannelLossHook::configureHandshakeLoss(int32_t reqType, int drop)
{
    // The mode is off while its fields change and goes back on last, so a check that finds it off
    // in between lets the packet through. With a drop count of 0 it still counts matching
    // handshakes.
    s_hsOn = false;
    s_hsType = reqType;
    s_hsDropLeft = drop > 0 ? drop : 0;
    s_hsSent = 0;
    s_hsDropped = 0;
    s_hsOn = true;
}

// Also zeroes s_dropped through the two configure calls, while the handshake counters keep their
// values.
void CChannelLossHook::disable()
{
    configure(0, 0);
    configureSequenceLoss(0, srt::sync::Duration());
    s_hsOn = false;
}

bool CChannelLossHook::dropHandshake(const CSrtPacket& packet)
{
    // The request type is the sixth word of the record, still in host
    // order here.
    constexpr size_t kReqTypeOffset = 5 * sizeof(int32_t);
    if (!s_hsOn.load(std::memory_order_relaxed) || !packet.isControl() || packet.ctrlType() != UMSG_HANDSHAKE ||
        packet.dataLength() < kReqTypeOffset + sizeof(int32_t))
        return false;
    int32_t reqType;
    // Copied rather than read through a cast, as the payload need not be aligned for an int32_t.
    memcpy(&reqType, packet.payload() + kReqTypeOffset, sizeof reqType);
    if (reqType != s_hsType.load())
        return false;
    ++s_hsSent;
    int left = s_hsDropLeft.load();
    // A failed exchange reloads left, so concurrent senders cannot drop more than was asked. With
    // one drop left, one thread swaps 1 for 0 and the other reads 0 and lets its packet go.
    while (left > 0 && !s_hsDropLeft.compare_exchange_weak(left, left - 1)) {
    }
    if (left <= 0)
        return false;
    ++s_hsDropped;
    return true;
}

bool CChannelLossHook::dropBySequence(const CSrtPacket& packet)
{
    const int every = s_every.load(std::memory_order_relaxed);
    // Packets whose message number bits are zero are exempt, which includes the parity packets
    // built by readCauchyPacket. With an interval of 100, sequence 300 is a candidate and 301 is
    // not.
    if (every == 0 || packet.isControl() || (packet.m_nHeader[1] & 0x3FFFFFFu) == 0 ||
        packet.m_iSeqNo % every != 0)
        return false;
    SequenceLoss& s = sequenceLoss();
    const srt::sync::TimePoint now = srt::sync::SteadyClock::now();
    std::lock_guard<std::mutex> lk(s.lock);
    const auto [it, first] = s.firstDrop.emplace(packet.m_iSeqNo, now);
    // The first copy is dropped, and so are later copies until the hold has passed since that
    // first drop. With a hold of 200 ms, a copy after 150 ms is lost and one after 200 ms gets
    // through.
    if (!first && now - it->second >= s.hold)
        return false;
    ++s_dropped;
    return true;
}

void CChannelLossHook::configure(double percent, uint64_t seed)
{
    if (percent < 0)
        percent = 0;
    if (percent > 100)
        percent = 100;
    s_state = seed * 0x9E3779B97F4A7C15ull + 1;
    s_dropped = 0;
    // Scales the percentage to the 32-bit range: 25 gives 1073741823. Stored last, so the seed is
    // in place before draws begin.
    s_threshold = uint32_t(percent / 100.0 * 4294967295.0);
}

// The handshake and sequence modes are asked first, and a packet they take uses up no random draw.
// The random sequence therefore depends on the seed and on how many packets reach this step.
bool CChannelLossHook::dropNext(const CSrtPacket& packet)
{
    if (dropHandshake(packet) || dropBySequence(packet))
        return true;
    const uint32_t threshold = s_threshold.load(std::memory_order_relaxed);
    if (threshold == 0)
        return false;
    // splitmix64 step; atomic so that several send threads draw distinct values
    uint64_t z = s_state.fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    if (uint32_t(z >> 32) < threshold) {
        ++s_dropped;
        return true;
    }
    return false;
}
#endif

namespace {
// Families other than IPv4 and IPv6 give 0, which leaves a message without a usable address
// length.
socklen_t addrLen(int family)
{
    return family == AF_INET ? socklen_t(sizeof(sockaddr_in))
                             : family == AF_INET6 ? socklen_t(sizeof(sockaddr_in6)) : socklen_t(0);
}

std::string sysError(int err)
{
    char buf[256];
    return formatSysError(err, buf, sizeof buf);
}
} // namespace

CChannel::CChannel() = default;
CChannel::~CChannel() = default;

// Only stores the values; createSocket and setUDPSockOpt apply them, so a call after opening does
// not change the socket. A TTL, ToS or IPv6-only value of -1 leaves the system default.
void CChannel::setConfig(const CSocketConfig& cfg)
{
    m_iIpTTL = cfg.iTtl;
    m_iIpToS = cfg.iTos;
    m_iIpV6Only = cfg.iV6OnlyMode;
    m_iReuseAddr = cfg.bAddrReuse ? 1 : 0;
    m_sBindToDevice = cfg.sDeviceName;
    m_iSndBufSize = cfg.iSockSndBytes;
    m_iRcvBufSize = cfg.iSockRcvBytes;
}

void CChannel::createSocket(int family)
{
    m_iSocket = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (m_iSocket == -1) {
        // Second attempt for systems that refuse SOCK_CLOEXEC in the type; the flag is then set by
        // ioctl, so that the descriptor does not leak into programs started by exec.
        m_iSocket = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
        if (m_iSocket == -1)
            throw CUDTException(MJ_SETUP, MN_NONE, errno);
        int rc;
        do {
            rc = ioctl(m_iSocket, FIOCLEX);
        } while (rc == -1 && errno == EINTR);
        if (rc == -1) {
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(m_iSocket);
            m_iSocket = -1;
            throw CUDTException(MJ_SETUP, MN_NONE, err);
        }
    }
    if (m_iIpV6Only != -1 && family == AF_INET6) {
        // A failure here is only logged, and the socket is used with the system's setting.
        if (setsockopt(m_iSocket, IPPROTO_IPV6, IPV6_V6ONLY, &m_iIpV6Only, sizeof m_iIpV6Only) != 0)
            LOGC(kmlog.Error, "::setsockopt: failed to set IPPROTO_IPV6/IPV6_V6ONLY = " << m_iIpV6Only << ": "
                                                                                     << sysError(errno));
    }
}

// If bind fails, the descriptor stays in m_iSocket until closeSocket releases it. m_BindAddr must
// be set before setUDPSockOpt, which chooses the options by its family.
void CChannel::open(const SocketAddress& addr)
{
    createSocket(addr.family());
    if (::bind(m_iSocket, &addr.sa, addrLen(addr.family())) == -1)
        throw CUDTException(MJ_SETUP, MN_NORES, errno);
    m_BindAddr = addr;
    LOGC(kmlog.Debug, "CHANNEL: Bound to local address: " << m_BindAddr.toString());
    setUDPSockOpt();
}

void CChannel::open(int family)
{
    createSocket(family);
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    // A null host with AI_PASSIVE gives the wildcard address, and port 0 lets the kernel choose
    // one. m_BindAddr keeps port 0; getSockAddr reports the port actually bound.
    const int eai = getaddrinfo(nullptr, "0", &hints, &res);
    if (eai != 0)
        throw CUDTException(MJ_SETUP, MN_NORES, eai);
    if (::bind(m_iSocket, res->ai_addr, res->ai_addrlen) == -1) {
        const int err = errno;
        freeaddrinfo(res);
        throw CUDTException(MJ_SETUP, MN_NORES, err);
    }
    // The length is checked against the family first, so no address is built from a record too
    // short for it.
    if ((res->ai_family == AF_INET && res->ai_addrlen >= sizeof(sockaddr_in)) ||
        (res->ai_family == AF_INET6 && res->ai_addrlen >= sizeof(sockaddr_in6)))
        m_BindAddr = SocketAddress(res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    LOGC(kmlog.Debug, "CHANNEL: Bound to local address: " << m_BindAddr.toString());
    setUDPSockOpt();
}

// Adopts an existing socket without creating or binding it, so the IPv6-only setting is not
// applied. The address must be of the socket's own family, as it decides which options are set.
void CChannel::attach(int udpsock, const SocketAddress& addr)
{
    m_iSocket = udpsock;
    m_BindAddr = addr;
    setUDPSockOpt();
}

// Buffer sizes, TTL, ToS, the device and the receive timeout throw on failure. The two offloads
// are optional: a kernel without them just leaves their flags false.
void CChannel::setUDPSockOpt()
{
    auto set = [this](int level, int opt, const void* val, socklen_t len) {
        if (setsockopt(m_iSocket, level, opt, val, len) != 0)
            throw CUDTException(MJ_SETUP, MN_NORES, errno);
    };
    set(SOL_SOCKET, SO_RCVBUF, &m_iRcvBufSize, sizeof(int));
    // Must follow SO_RCVBUF, since it reads back what that call was granted.
    forceReceiveBuffer();
    set(SOL_SOCKET, SO_SNDBUF, &m_iSndBufSize, sizeof(int));

    const bool v6 = m_BindAddr.family() == AF_INET6;
    const auto* b6 = reinterpret_cast<const unsigned char*>(&m_BindAddr.sin6.sin6_addr);
    static const unsigned char zero[16] = {0};
    const bool unspec = v6 && memcmp(b6, zero, 16) == 0;
    const bool mapped = v6 && hasMappedIPv4Prefix(b6);
    // An IPv6 socket bound to the wildcard address may carry both protocols and gets both options.
    // One bound to an IPv4-mapped address carries IPv4 and gets the IPv4 option alone; other IPv6
    // addresses get the IPv6 one.
    auto apply = [&](int value, int v4opt, int v6opt) {
        if (value == -1)
            return;
        if (!v6) {
            set(IPPROTO_IP, v4opt, &value, sizeof value);
            return;
        }
        if (unspec || !mapped)
            set(IPPROTO_IPV6, v6opt, &value, sizeof value);
        if (unspec || mapped)
            set(IPPROTO_IP, v4opt, &value, sizeof value);
    };
    apply(m_iIpTTL, IP_TTL, IPV6_UNICAST_HOPS);
    apply(m_iIpToS, IP_TOS, IPV6_TCLASS);

    if (!m_sBindToDevice.empty()) {
        if (m_BindAddr.family() != AF_INET) {
            LOGC(kmlog.Error, "SRTO_BINDTODEVICE can only be set with AF_INET connections");
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
        }
        if (setsockopt(m_iSocket, SOL_SOCKET, SO_BINDTODEVICE, m_sBindToDevice.c_str(),
                       socklen_t(m_sBindToDevice.size())) != 0) {
            const int err = errno;
            LOGC(kmlog.Error, "setsockopt(SRTO_BINDTODEVICE): " << sysError(err));
            throw CUDTException(MJ_SETUP, MN_NORES, err);
        }
    }
    // A wait of 100 microseconds: a receive on a quiet socket ends with EAGAIN, which
    // failedReceive turns into 0, so the caller regains control quickly.
    timeval tv{0, 100};
    set(SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int gso = 0;
    socklen_t gsoLen = sizeof gso;
    // Reading the option succeeds only where the kernel knows it. The route may still refuse
    // segmented sends, in which case sendBatch clears the flag.
    m_bSegmentOffload = getsockopt(m_iSocket, SOL_UDP, UDP_SEGMENT, &gso, &gsoLen) == 0;
    // A sender's segmented buffer then stays one buffer up to this socket
    // instead of one queued datagram each: fewer buffers to queue and
    // drain, and more data before the socket's buffer is full.
    const int on = 1;
    m_bReceiveOffload = setsockopt(m_iSocket, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

void CChannel::forceReceiveBuffer()
{
    // The kernel reports twice what it grants (its bookkeeping share).
    int granted = 0;
    socklen_t len = sizeof granted;
    // If 1000000 bytes were asked for and 425984 are reported, 212992 were granted and the forced
    // option is tried. Without the halving, a buffer at half the wanted size would pass as large
    // enough.
    if (getsockopt(m_iSocket, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0 || granted / 2 >= m_iRcvBufSize)
        return;
    // Capped by the system's limit for unprivileged sockets. A live stream
    // that fills the receive worker's pauses (a scheduling delay, fresh
    // memory) with more than that loses whole runs of datagrams here, and
    // their retransmissions queue up behind the rest, often past their
    // play time. A privileged process may have what it asked for.
    if (setsockopt(m_iSocket, SOL_SOCKET, SO_RCVBUFFORCE, &m_iRcvBufSize, sizeof(int)) != 0)
        LOGC(kmlog.Debug, "CHANNEL: receive buffer capped at " << granted / 2 << " of " << m_iRcvBufSize
                                                              << " bytes: " << sysError(errno));
}

// A second call finds -1 and returns 0, so a descriptor number the system has since given to
// another file is not closed by mistake.
int CChannel::closeSocket()
{
    if (m_iSocket == -1)
        return 0;
    const int rc = ::close(m_iSocket);
    m_iSocket = -1;
    return rc;
}

namespace {
void logSend(const SocketAddress& addr, const CSrtPacket& packet)
{
    // Checked up front so that the address and packet texts are not built for every send when
    // debug logging is off.
    if (kslog.Debug.CheckEnabled())
        LOGC(kslog.Debug, "CChannel::sendto: SENDING NOW DST=" << addr.toString() << " target=@" << packet.m_iID
                                                               << " size=" << packet.dataLength()
                                                               << " pkt.ts=" << packet.m_iTimeStamp << " "
                                                               << packet.describe());
}

// What recvfrom makes of one datagram of res bytes with these flags.
ChannelRecvStatus takeDatagram(ssize_t res, int flags, CSrtPacket& w_packet)
{
    if (res < ssize_t(CSrtPacket::HDR_SIZE)) {
        LOGC(krlog.Debug, "POSSIBLE ATTACK: received too short packet with " << res << " bytes");
        // The length of size_t(-1) marks the packet as holding no datagram.
        w_packet.setDataLength(size_t(-1));
        return RECV_AGAIN;
    }
    // Truncation is the usual cause: the tail of the datagram is gone, so the packet is refused
    // rather than passed on short.
    if (flags != 0) {
        LOGC(krlog.Debug, "NET ERROR: packet size=" << res << " msg_flags=0x" << std::hex << flags
                                                    << ", possibly MSG_TRUNC (0x" << MSG_TRUNC << ")");
        w_packet.setDataLength(size_t(-1));
        return RECV_AGAIN;
    }
    w_packet.setDataLength(size_t(res) - CSrtPacket::HDR_SIZE);
    w_packet.toHostOrder();
    return RECV_OK;
}

// What a receive that failed with errno returns: 0 when nothing came (the
// wait ran out, an interrupt, an earlier send refused by the peer's host),
// -1 on a socket error.
int failedReceive()
{
    // Copied at once, since logging may change errno.
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNREFUSED)
        return 0;
    LOGC(krlog.Debug, "(sys)recvmsg: " << sysError(err) << " [" << err << "]");
    return -1;
}
} // namespace

// One block serves all slots, with a fixed stretch of SLOT_PAYLOAD bytes for each.
CSendBatch::CSendBatch() : m_payloads(new char[size_t(MAX_PACKETS) * SLOT_PAYLOAD]) {}

// Copies header and payload, so the caller may reuse its packet at once. Nothing is checked here:
// the batch must hold fewer than MAX_PACKETS and the payload must fit in SLOT_PAYLOAD.
void CSendBatch::add(const SocketAddress& addr, const CSrtPacket& packet)
{
    Slot& s = m_slots[m_iCount++];
    s.addr = addr;
    memcpy(s.packet.m_nHeader, packet.m_nHeader, sizeof packet.m_nHeader);
    // The slot's index is recovered from its address and picks the matching stretch of the payload
    // block.
    char* room = m_payloads.get() + size_t(&s - m_slots) * SLOT_PAYLOAD;
    if (packet.dataLength() > 0)
        memcpy(room, packet.payload(), packet.dataLength());
    s.packet.setPayload(room, packet.dataLength());
}

// With a count of 2 the header and payload are sent, otherwise the payload alone. Returns what
// sendmsg returns: the bytes sent, or -1.
int CChannel::sendto(const SocketAddress& addr, CSrtPacket& packet, int count) const
{
    logSend(addr, packet);
#ifdef TAVRO_TEST_HOOKS
    if (CChannelLossHook::dropNext(packet)) {
        // Pretend the datagram left: the receiver never sees it.
        return count == 2 ? int(CSrtPacket::HDR_SIZE + packet.dataLength()) : int(packet.dataLength());
    }
#endif
    packet.toNetworkOrder();
    msghdr mh{};
    mh.msg_name = const_cast<sockaddr*>(&addr.sa);
    mh.msg_namelen = addrLen(addr.family());
    iovec* vec = packet.ioVectors();
    mh.msg_iov = count == 2 ? vec : vec + 1;
    mh.msg_iovlen = size_t(count == 2 ? 2 : 1);
    const int res = int(::sendmsg(m_iSocket, &mh, 0));
    // The header was converted in place, so it is turned back even after a failed send; the caller
    // may keep the packet and send it again.
    packet.toHostOrder();
    return res;
}

// Returns how many datagrams the kernel accepted and empties the batch either way. Packets dropped
// by the test hook are not counted.
int CChannel::sendBatch(CSendBatch& batch) const
{
    constexpr int kMax = CSendBatch::MAX_PACKETS;
    constexpr size_t kMaxSegmented = 60000; // below the 64 KiB of one UDP send
    struct Message {
        int first = 0; // slot index
        int count = 0; // datagrams; more than one: segmented by the kernel
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
    };
    Message message[kMax];
    mmsghdr msgs[kMax];
    // Two entries per datagram, header and payload, shared out among the messages in order.
    iovec iov[2 * kMax];
    int kept[kMax];
    int nkept = 0;
    for (int i = 0; i < batch.m_iCount; ++i) {
        CSendBatch::Slot& s = batch.m_slots[i];
        logSend(s.addr, s.packet);
#ifdef TAVRO_TEST_HOOKS
        if (CChannelLossHook::dropNext(s.packet))
            continue; // as if it had left
#endif
        // Not converted back afterwards, as the batch is cleared at the end and the slots are
        // copies.
        s.packet.toNetworkOrder();
        kept[nkept++] = i;
    }
    const bool segment = m_bSegmentOffload.load(std::memory_order_relaxed);
    auto datagramSize = [&](int slot) { return CSrtPacket::HDR_SIZE + batch.m_slots[slot].packet.dataLength(); };
    // Consecutive datagrams to one address, all as long as the first but
    // the last, which may be shorter, go as one segmented buffer.
    int n = 0, niov = 0;
    for (int k = 0; k < nkept;) {
        const int first = kept[k];
        const size_t size = datagramSize(first);
        int count = 1;
        // With datagrams of 1332 bytes the size limit allows 45 in one buffer, 59940 bytes in all.
        while (segment && k + count < nkept && (count + 1) * size <= kMaxSegmented) {
            const int next = kept[k + count];
            const size_t nextSize = datagramSize(next);
            if (!sameAddress(batch.m_slots[next].addr, batch.m_slots[first].addr) || nextSize > size)
                break;
            ++count;
            // A shorter datagram has to end the buffer, because the kernel cuts at fixed steps.
            // Sizes 1332, 1332, 700, 1332 give one message of three datagrams and one of a single
            // datagram.
            if (nextSize < size)
                break;
        }
        Message& m = message[n];
        // An index into kept, not a slot number; the resend below looks the slot up through kept.
        m.first = k;
        m.count = count;
        msgs[n] = mmsghdr{};
        msghdr& h = msgs[n].msg_hdr;
        const SocketAddress& to = batch.m_slots[first].addr;
        h.msg_name = const_cast<sockaddr*>(&to.sa);
        h.msg_namelen = addrLen(to.family());
        h.msg_iov = iov + niov;
        h.msg_iovlen = size_t(2 * count);
        for (int j = 0; j < count; ++j) {
            const iovec* v = batch.m_slots[kept[k + j]].packet.ioVectors();
            iov[niov++] = v[0];
            iov[niov++] = v[1];
        }
        // A single datagram needs no segment size and goes out without control data.
        if (count > 1) {
            h.msg_control = m.control;
            h.msg_controllen = sizeof m.control;
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            // Fits in 16 bits: two datagrams of this size already had to stay within 60000 bytes,
            // so it is at most 30000.
            const uint16_t seg = uint16_t(size);
            memcpy(CMSG_DATA(c), &seg, sizeof seg);
        }
        ++n;
        k += count;
    }
    int done = 0, sent = 0;
    while (done < n) {
        const int res = ::sendmmsg(m_iSocket, msgs + done, unsigned(n - done), 0);
        if (res > 0) {
            // The result counts messages, not datagrams. If messages of 3, 1 and 4 datagrams are
            // waiting and 2 are accepted, sent grows by 4 and the next call starts at the third.
            for (int j = 0; j < res; ++j)
                sent += message[done + j].count;
            done += res;
            continue;
        }
        if (res < 0 && errno == EINTR)
            continue;
        // sendmmsg reports an error only when the first message it was given fails, so the refused
        // one is message[done].
        const Message& m = message[done];
        if (m.count > 1) {
            // The kernel or the route cannot segment: one datagram each,
            // from now on.
            m_bSegmentOffload = false;
            LOGC(kmlog.Note, "CChannel: segmented send refused (" << sysError(errno) << "), sending datagrams one by one");
            for (int j = 0; j < m.count; ++j) {
                CSendBatch::Slot& s = batch.m_slots[kept[m.first + j]];
                msghdr h{};
                h.msg_name = &s.addr.sa;
                h.msg_namelen = addrLen(s.addr.family());
                h.msg_iov = s.packet.ioVectors();
                h.msg_iovlen = 2;
                if (::sendmsg(m_iSocket, &h, 0) >= 0)
                    ++sent;
            }
        }
        ++done; // a refused datagram is lost; the rest still go
    }
    batch.clear();
    return sent;
}

// A batch of one. When nothing arrived or the socket failed, the length is set to size_t(-1) so
// that old contents are not taken for a new datagram.
ChannelRecvStatus CChannel::recvfrom(SocketAddress& w_addr, CSrtPacket& w_packet) const
{
    CSrtPacket* const packets[1] = {&w_packet};
    ChannelRecvStatus st = RECV_AGAIN;
    const int n = recvBatch(&w_addr, packets, &st, 1);
    if (n <= 0)
        w_packet.setDataLength(size_t(-1));
    return n < 0 ? RECV_ERROR : n == 0 ? RECV_AGAIN : st;
}

// Returns the number of entries filled, 0 when nothing came, or -1 on a socket error. An entry can
// still hold a refused datagram, so each status has to be checked. The family of the addresses
// must be set beforehand, because it gives the length of the name buffer.
int CChannel::recvBatch(SocketAddress* w_addrs, CSrtPacket* const* w_packets, ChannelRecvStatus* w_status,
                        int n) const
{
    if (m_bReceiveOffload)
        return recvCoalesced(w_addrs, w_packets, w_status, n);
    constexpr int kMax = CSendBatch::MAX_PACKETS;
    n = std::min(n, kMax);
    mmsghdr msgs[kMax];
    for (int i = 0; i < n; ++i) {
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &w_addrs[i].sa;
        msgs[i].msg_hdr.msg_namelen = addrLen(w_addrs[i].family());
        msgs[i].msg_hdr.msg_iov = w_packets[i]->ioVectors();
        msgs[i].msg_hdr.msg_iovlen = 2;
    }
    // Waits for the first datagram only, up to the socket's receive timeout, then takes whatever
    // else is already queued.
    const int res = ::recvmmsg(m_iSocket, msgs, unsigned(n), MSG_WAITFORONE, nullptr);
    if (res == -1)
        return failedReceive();
    for (int i = 0; i < res; ++i)
        w_status[i] = takeDatagram(ssize_t(msgs[i].msg_len), msgs[i].msg_hdr.msg_flags, *w_packets[i]);
    return res;
}

// The flag is cleared only when no split datagrams are left in m_Runs, because recvBatch would
// otherwise pass them over. Until then recvCoalesced stays in use, and it takes a buffer without a
// segment size as one datagram.
void CChannel::disableReceiveOffload()
{
    const int off = 0;
    if (m_bReceiveOffload && setsockopt(m_iSocket, SOL_UDP, UDP_GRO, &off, sizeof off) == 0 &&
        m_Runs.slot >= m_Runs.filled)
        m_bReceiveOffload = false;
}

// Refills m_Runs only when everything in it has been handed out, then copies up to n datagrams to
// the caller. No lock guards m_Runs here, so only one thread at a time may receive.
int CChannel::recvCoalesced(SocketAddress* w_addrs, CSrtPacket* const* w_packets, ChannelRecvStatus* w_status,
                            int n) const
{
    CoalescedRuns& r = m_Runs;
    if (r.slot >= r.filled) {
        // All handed out: wait for more, as for single datagrams.
        constexpr int kSlots = CoalescedRuns::SLOTS;
        if (!r.buffer)
            r.buffer.reset(new char[size_t(kSlots) * CoalescedRuns::SLOT_BYTES]);
        mmsghdr msgs[kSlots];
        iovec iov[kSlots];
        // The union gives the byte array the alignment that the control message header needs.
        union Control {
            cmsghdr align;
            char bytes[CMSG_SPACE(sizeof(int))];
        } control[kSlots];
        for (int i = 0; i < kSlots; ++i) {
            iov[i] = {r.buffer.get() + size_t(i) * CoalescedRuns::SLOT_BYTES, CoalescedRuns::SLOT_BYTES};
            msgs[i] = mmsghdr{};
            // Copied for its family, which sets the length of the name; the kernel then writes the
            // sender's address over it.
            r.from[i] = w_addrs[0];
            msghdr& h = msgs[i].msg_hdr;
            h.msg_name = &r.from[i].sa;
            h.msg_namelen = addrLen(w_addrs[0].family());
            h.msg_iov = &iov[i];
            h.msg_iovlen = 1;
            h.msg_control = control[i].bytes;
            h.msg_controllen = sizeof control[i].bytes;
        }
        const int res = ::recvmmsg(m_iSocket, msgs, unsigned(kSlots), MSG_WAITFORONE, nullptr);
        if (res == -1)
            return failedReceive();
        for (int i = 0; i < res; ++i) {
            msghdr& h = msgs[i].msg_hdr;
            r.length[i] = msgs[i].msg_len;
            r.flags[i] = h.msg_flags;
            // Stays 0 when the kernel attaches no segment size, meaning the buffer holds a single
            // datagram.
            r.segment[i] = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                    int seg = 0;
                    memcpy(&seg, CMSG_DATA(c), sizeof seg);
                    r.segment[i] = seg > 0 ? size_t(seg) : 0;
                }
            }
        }
        r.filled = res;
        r.slot = 0;
        r.offset = 0;
    }
    // Each datagram of a run is the segment size long but the last, which
    // may be shorter; one that does not fit its packet is refused on its own.
    int out = 0;
    for (; out < n && r.slot < r.filled; ++out) {
        const int i = r.slot;
        const char* data = r.buffer.get() + size_t(i) * CoalescedRuns::SLOT_BYTES + r.offset;
        const size_t left = r.length[i] - r.offset;
        // A buffer of 3364 bytes with a segment size of 1332 yields pieces of 1332, 1332 and 700
        // bytes.
        const size_t piece = r.segment[i] > 0 ? std::min(r.segment[i], left) : left;
        // An empty or truncated buffer (or one flagged otherwise) cannot be
        // split reliably: refused as a whole.
        const bool whole = piece == 0 || r.flags[i] != 0;
        CSrtPacket& p = *w_packets[out];
        iovec* v = p.ioVectors();
        int flags = r.flags[i];
        if (!whole && piece <= v[0].iov_len + v[1].iov_len) {
            // The header part is filled first. A piece shorter than the header stays within it,
            // and takeDatagram then refuses it.
            const size_t head = std::min(piece, v[0].iov_len);
            memcpy(v[0].iov_base, data, head);
            memcpy(v[1].iov_base, data + head, piece - head);
        } else if (!whole) {
            flags = MSG_TRUNC; // longer than the packet takes
        }
        w_addrs[out] = r.from[i];
        w_status[out] = takeDatagram(ssize_t(whole ? left : piece), flags, p);
        r.offset += whole ? left : piece;
        // An empty buffer adds nothing to the offset but still passes this test as 0 >= 0, so the
        // loop cannot get stuck on it. If n is reached first, slot and offset mark where the next
        // call goes on.
        if (r.offset >= r.length[i]) {
            ++r.slot;
            r.offset = 0;
        }
    }
    return out;
}

void CChannel::getSockAddr(SocketAddress& w_addr) const
{
    // The size of the larger IPv6 form, so either family fits. On failure the caller gets a
    // default address instead of a partly written one.
    socklen_t len = sizeof(sockaddr_in6);
    if (::getsockname(m_iSocket, &w_addr.sa, &len) != 0)
        w_addr = SocketAddress();
}

// Asks the kernel and stores the answer in m_iIpTTL, replacing the configured value. If the query
// fails, the value already held is returned. Throws without a socket or a known address family.
int CChannel::getIpTTL()
{
    if (m_iSocket == -1)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    socklen_t len = sizeof m_iIpTTL;
    if (m_BindAddr.family() == AF_INET)
        getsockopt(m_iSocket, IPPROTO_IP, IP_TTL, &m_iIpTTL, &len);
    else if (m_BindAddr.family() == AF_INET6)
        getsockopt(m_iSocket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &m_iIpTTL, &len);
    else {
        LOGC(kmlog.Error, "IPE: CChannel::getIpTTL called with unset family");
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    }
    return m_iIpTTL;
}

// Works like getIpTTL, with the IPv6 traffic class standing in for ToS on IPv6 sockets.
int CChannel::getIpToS()
{
    if (m_iSocket == -1)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    socklen_t len = sizeof m_iIpToS;
    if (m_BindAddr.family() == AF_INET)
        getsockopt(m_iSocket, IPPROTO_IP, IP_TOS, &m_iIpToS, &len);
    else if (m_BindAddr.family() == AF_INET6)
        getsockopt(m_iSocket, IPPROTO_IPV6, IPV6_TCLASS, &m_iIpToS, &len);
    else {
        LOGC(kmlog.Error, "IPE: CChannel::getIpToS called with unset family");
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    }
    return m_iIpToS;
}

bool CChannel::boundDevice(char* buf, size_t len) const
{
    if (m_iSocket == -1 || len == 0)
        return false;
    socklen_t l = socklen_t(len);
    if (getsockopt(m_iSocket, SOL_SOCKET, SO_BINDTODEVICE, buf, &l) != 0)
        return false;
    // Ends the name within the buffer even if it fills it: with len 16 and a returned length of 16
    // the zero goes to index 15. A length of 0 gives an empty string.
    buf[std::min<size_t>(l, len - 1)] = 0;
    return true;
}

// For options that hold an int. A result of -1 means failure, and cannot be told apart from an
// option whose value is -1.
int CChannel::querySockopt(int level, int option) const
{
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(m_iSocket, level, option, &value, &len) != 0)
        return -1;
    return value;
}
