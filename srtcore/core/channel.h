// The UDP socket of a multiplexer: gathered sends, scattered receives, byte
// order conversion, and a seeded loss hook for tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "netaddr.h"
#include "packet.h"
#include "sync.h"

struct CSocketConfig;

enum ChannelRecvStatus { RECV_OK = 0, RECV_AGAIN = 1, RECV_ERROR = -1 };

#ifdef TAVRO_TEST_HOOKS
// Test seam, only in trees that build the tests: drops outgoing datagrams
// with a given probability, decided by a seeded generator so that a run can
// be repeated. Off unless configured.
// A second mode loses chosen data packets for a while: only the receiver's
// erasure code can repair them in that time, whenever the packets come.
// Applies to every channel of the process; any thread.
class CChannelLossHook {
public:
    // percent in 0..100; seed for the generator.
    static void configure(double percent, uint64_t seed);
    // Every data packet whose sequence number is a multiple of every (FEC
    // parity and filter packets excepted) is dropped, and so is each of
    // its retransmissions until hold has passed since its first drop.
    // every 0 turns the mode off.
    static void configureSequenceLoss(int every, srt::sync::Duration hold);
    // A third mode counts the handshakes of request type reqType this
    // process sends and drops the first `drop` of them (0: counts only).
    static void configureHandshakeLoss(int32_t reqType, int drop);
    static uint64_t handshakesSent() { return s_hsSent.load(); }
    static uint64_t handshakesDropped() { return s_hsDropped.load(); }
    static void disable();
    static bool dropNext(const CSrtPacket& packet);
    static uint64_t dropped() { return s_dropped.load(); }

private:
    static bool dropBySequence(const CSrtPacket& packet);
    static bool dropHandshake(const CSrtPacket& packet);
    static std::atomic<uint32_t> s_threshold; // drop when draw < threshold (of 2^32)
    static std::atomic<uint64_t> s_state;
    static std::atomic<uint64_t> s_dropped;
    static std::atomic<int> s_every;
    static std::atomic<bool> s_hsOn;
    static std::atomic<int32_t> s_hsType;
    static std::atomic<int> s_hsDropLeft;
    static std::atomic<uint64_t> s_hsSent, s_hsDropped;
};
#endif

// Data packets the send worker gathered while their send times had come,
// handed to the kernel together. Each keeps its own copy of header and
// payload: what the packet pointed at may change before the batch leaves.
// Owned and used by one thread (the send worker).
class CSendBatch {
public:
    static constexpr int MAX_PACKETS = 32;
    static constexpr size_t SLOT_PAYLOAD = 1500;

    CSendBatch();
    CSendBatch(const CSendBatch&) = delete;
    CSendBatch& operator=(const CSendBatch&) = delete;

    bool fits(const CSrtPacket& packet) const { return packet.dataLength() <= SLOT_PAYLOAD; }
    bool full() const { return m_iCount == MAX_PACKETS; }
    bool empty() const { return m_iCount == 0; }
    int size() const { return m_iCount; }
    // Copies packet (host order, fits() true, not full()) for addr.
    void add(const SocketAddress& addr, const CSrtPacket& packet);
    void clear() { m_iCount = 0; }

private:
    friend class CChannel;
    struct Slot {
        SocketAddress addr;
        CSrtPacket packet;
    };
    std::unique_ptr<char[]> m_payloads;
    Slot m_slots[MAX_PACKETS];
    int m_iCount = 0;
};

class CChannel {
public:
    CChannel();
    ~CChannel();
    CChannel(const CChannel&) = delete;
    CChannel& operator=(const CChannel&) = delete;

    void setConfig(const CSocketConfig& cfg);
    void open(const SocketAddress& addr);
    void open(int family);
    void attach(int udpsock, const SocketAddress& addr);
    int closeSocket();

    int sendto(const SocketAddress& addr, CSrtPacket& packet, int count = 2) const;
    // Sends every packet of the batch, as many per system call as the
    // kernel takes, and empties it. A datagram the kernel refuses is lost,
    // as with sendto. Returns the number of datagrams handed over.
    int sendBatch(CSendBatch& batch) const;
    ChannelRecvStatus recvfrom(SocketAddress& w_addr, CSrtPacket& w_packet) const;
    // Up to n datagrams in one system call, waiting for the first as long
    // as recvfrom does and not at all for the rest. Each packet's payload
    // length is its room on entry. Returns how many datagrams were taken
    // (0: none came), each with the status recvfrom would have given it
    // (RECV_AGAIN for one that is malformed), or -1 on a socket error.
    int recvBatch(SocketAddress* w_addrs, CSrtPacket* const* w_packets, ChannelRecvStatus* w_status, int n) const;
    void getSockAddr(SocketAddress& w_addr) const;
    int getIpTTL();
    int getIpToS();
    bool boundDevice(char* buf, size_t len) const;
    int querySockopt(int level, int option) const;
    int socket() const { return m_iSocket; }
    // Whether sendBatch hands runs of equal datagrams to the kernel as one
    // segmented buffer; off for good once turned off.
    bool segmentOffload() const { return m_bSegmentOffload.load(); }
    void disableSegmentOffload() { m_bSegmentOffload = false; }
    // Whether the kernel may hand over runs of datagrams from one sender
    // as one buffer (UDP_GRO), which recvBatch splits again; probed when
    // the socket is set up.
    bool receiveOffload() const { return m_bReceiveOffload; }
    void disableReceiveOffload();
    const SocketAddress& bindAddress() const { return m_BindAddr; }

private:
    void createSocket(int family);
    void setUDPSockOpt();
    // Past the system's cap on SO_RCVBUF when the process is privileged;
    // otherwise the capped size stands.
    void forceReceiveBuffer();
    int recvCoalesced(SocketAddress* w_addrs, CSrtPacket* const* w_packets, ChannelRecvStatus* w_status,
                      int n) const;

    // Buffers the kernel fills with coalesced runs of datagrams, and how
    // far recvBatch has handed them out. Used only by the thread that
    // receives; allocated with the first receive.
    struct CoalescedRuns {
        static constexpr int SLOTS = 16;
        static constexpr size_t SLOT_BYTES = 65536;
        std::unique_ptr<char[]> buffer;
        SocketAddress from[SLOTS];
        size_t length[SLOTS] = {};
        size_t segment[SLOTS] = {}; // 0: one datagram
        int flags[SLOTS] = {};
        int filled = 0;     // slots the last receive filled
        int slot = 0;       // the first slot not yet handed out whole
        size_t offset = 0;  // bytes of that slot handed out
    };
    mutable CoalescedRuns m_Runs;
    bool m_bReceiveOffload = false;

    int m_iSocket = -1;
    int m_iIpTTL = -1;
    int m_iIpToS = -1;
    int m_iIpV6Only = -1;
    int m_iReuseAddr = 1;
    std::string m_sBindToDevice;
    int m_iSndBufSize = 65536;
    int m_iRcvBufSize = 65536;
    SocketAddress m_BindAddr;
    // The kernel splits one buffer into equal datagrams (UDP_SEGMENT):
    // probed when the socket is set up, dropped after the first refusal.
    mutable std::atomic<bool> m_bSegmentOffload{false};
};
