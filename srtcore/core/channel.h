// The UDP socket of a multiplexer: gathered sends, scattered receives, byte
// order conversion, and a seeded loss hook for tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "netaddr.h"
#include "packet.h"
#include "sync.h"

struct CSocketConfig;

enum ChannelRecvStatus { RECV_OK = 0, RECV_AGAIN = 1, RECV_ERROR = -1 };

// Test seam: drops outgoing datagrams with a given probability, decided by a
// seeded generator so that a run can be repeated. Off unless configured.
class CChannelLossHook {
public:
    // percent in 0..100; seed for the generator. Applies to every channel.
    static void configure(double percent, uint64_t seed);
    static void disable() { configure(0, 0); }
    static bool dropNext();
    static uint64_t dropped() { return s_dropped.load(); }

private:
    static std::atomic<uint32_t> s_threshold; // drop when draw < threshold (of 2^32)
    static std::atomic<uint64_t> s_state;
    static std::atomic<uint64_t> s_dropped;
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
    ChannelRecvStatus recvfrom(SocketAddress& w_addr, CSrtPacket& w_packet) const;
    void getSockAddr(SocketAddress& w_addr) const;
    int getIpTTL();
    int getIpToS();
    bool boundDevice(char* buf, size_t len) const;
    int querySockopt(int level, int option) const;
    int socket() const { return m_iSocket; }
    const SocketAddress& bindAddress() const { return m_BindAddr; }

private:
    void createSocket(int family);
    void setUDPSockOpt();

    int m_iSocket = -1;
    int m_iIpTTL = -1;
    int m_iIpToS = -1;
    int m_iIpV6Only = -1;
    int m_iReuseAddr = 1;
    std::string m_sBindToDevice;
    int m_iSndBufSize = 65536;
    int m_iRcvBufSize = 65536;
    SocketAddress m_BindAddr;
};
