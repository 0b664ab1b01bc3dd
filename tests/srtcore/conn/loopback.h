// Helpers for connection tests: a listener and a caller on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "srt.h"
#include "test-time.h"
#include "../loopback_addr.h"

namespace srttest {

// Polls cond every 20 ms until it holds; false once the failure bound of
// ms has passed without it.
template <class F>
bool eventually(F&& cond, int ms)
{
    const auto end = std::chrono::steady_clock::now() + tavro::test::failure_bound(std::chrono::milliseconds(ms));
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

inline int localPort(SRTSOCKET s)
{
    sockaddr_in sa{};
    int len = sizeof sa;
    if (srt_getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return -1;
    return ntohs(sa.sin_port);
}

inline void setInt(SRTSOCKET s, int opt, int v)
{
    ASSERT_EQ(srt_setsockflag(s, opt, &v, sizeof v), 0) << "option " << opt << ": " << srt_getlasterror_str();
}

inline void setBool(SRTSOCKET s, int opt, bool v)
{
    ASSERT_EQ(srt_setsockflag(s, opt, &v, sizeof v), 0) << "option " << opt << ": " << srt_getlasterror_str();
}

// Socket options of a preset: "live" (defaults) or "file".
inline void applyPreset(SRTSOCKET s, const std::string& preset)
{
    if (preset == "file")
        setInt(s, SRTO_TRANSMISSIONTYPE, SRTT_FILE);
}

// A caller of the preset connected (blocking) to 127.0.0.1:port;
// SRT_INVALID_SOCK, with a failure reported, when the connect failed.
inline SRTSOCKET connectCaller(const std::string& preset, int port)
{
    SRTSOCKET s = srt_create_socket();
    applyPreset(s, preset);
    sockaddr_in sa = loopback(port);
    if (srt_connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ADD_FAILURE() << "connect: " << srt_getlasterror_str();
        srt_close(s);
        return SRT_INVALID_SOCK;
    }
    return s;
}

// A listener bound to 127.0.0.1 on a system-chosen port.
inline SRTSOCKET makeListener(const std::string& preset, int& w_port)
{
    SRTSOCKET ls = srt_create_socket();
    EXPECT_NE(ls, SRT_INVALID_SOCK);
    applyPreset(ls, preset);
    sockaddr_in sa = loopback(0);
    EXPECT_EQ(srt_bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << srt_getlasterror_str();
    EXPECT_EQ(srt_listen(ls, 5), 0) << srt_getlasterror_str();
    w_port = localPort(ls);
    return ls;
}

struct Pair {
    SRTSOCKET listener = SRT_INVALID_SOCK;
    SRTSOCKET caller = SRT_INVALID_SOCK;
    SRTSOCKET accepted = SRT_INVALID_SOCK;
    int port = 0;

    // isn: the caller's initial sequence number, or -1 for a random one.
    void connect(const std::string& preset, int32_t isn = -1)
    {
        listener = makeListener(preset, port);
        caller = srt_create_socket();
        applyPreset(caller, preset);
        sockaddr_in sa = loopback(port);
        ASSERT_EQ(srt_connect_debug(caller, reinterpret_cast<sockaddr*>(&sa), sizeof sa, isn), 0)
            << srt_getlasterror_str();
        sockaddr_in peer{};
        int len = sizeof peer;
        accepted = srt_accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
        ASSERT_NE(accepted, SRT_INVALID_SOCK) << srt_getlasterror_str();
    }

    void closeAll()
    {
        for (SRTSOCKET s : {caller, accepted, listener})
            if (s != SRT_INVALID_SOCK)
                srt_close(s);
        caller = accepted = listener = SRT_INVALID_SOCK;
    }
};

// Starts the library for a test and closes its sockets afterwards.
template <class Base>
class PairFixture : public Base {
protected:
    void SetUp() override { ASSERT_GE(srt_startup(), 0); }
    void TearDown() override
    {
        pair.closeAll();
        srt_cleanup();
    }
    Pair pair;
};

inline std::vector<char> pattern(size_t n, unsigned seed)
{
    std::vector<char> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : v) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    return v;
}

// Sends the whole buffer through the stream API.
inline bool sendAll(SRTSOCKET s, const std::vector<char>& data)
{
    size_t off = 0;
    while (off < data.size()) {
        const int n = srt_send(s, data.data() + off, int(std::min<size_t>(data.size() - off, 65536)));
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

// Reads through the stream API until want bytes arrived or the stream ends.
inline std::vector<char> recvAll(SRTSOCKET s, size_t want)
{
    std::vector<char> into, buf(65536);
    while (into.size() < want) {
        const int n = srt_recv(s, buf.data(), int(buf.size()));
        if (n <= 0)
            break;
        into.insert(into.end(), buf.data(), buf.data() + n);
    }
    return into;
}

// Moves a generated buffer each way at once over a connected stream pair;
// true when both arrive intact.
inline bool exchangeIntact(SRTSOCKET a, SRTSOCKET b, size_t bytesAtoB, size_t bytesBtoA, unsigned seed)
{
    const auto outA = pattern(bytesAtoB, seed), outB = pattern(bytesBtoA, seed + 1);
    std::vector<char> atA, atB;
    std::thread ta([&] { sendAll(a, outA); });
    std::thread tb([&] { sendAll(b, outB); });
    std::thread ra([&] { atA = recvAll(a, outB.size()); });
    std::thread rb([&] { atB = recvAll(b, outA.size()); });
    ta.join();
    tb.join();
    ra.join();
    rb.join();
    EXPECT_TRUE(atB == outA) << "A to B: " << atB.size() << " of " << outA.size() << " bytes";
    EXPECT_TRUE(atA == outB) << "B to A: " << atA.size() << " of " << outB.size() << " bytes";
    return atB == outA && atA == outB;
}

} // namespace srttest
