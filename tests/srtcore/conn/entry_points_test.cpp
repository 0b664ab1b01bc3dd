// Entry points beside the ones the session uses: file transfer, a bind to
// an existing UDP socket, a connect from a chosen source address and the
// system descriptors of an epoll id.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "loopback.h"

using namespace srttest;

namespace {

using SrtEntryPoints = PairFixture<::testing::Test>;

std::string tempPath(const char* name)
{
    return std::string(::testing::TempDir()) + "srt-entry-" + std::to_string(getpid()) + "-" + name;
}

std::vector<char> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::vector<char> v(size_t(in.tellg()));
    in.seekg(0);
    in.read(v.data(), std::streamsize(v.size()));
    return v;
}

TEST_F(SrtEntryPoints, FileSentAndReceived)
{
    // The library shuts its connections down once none of them has been
    // acknowledged for 15 s, and an idle connection is acknowledged nothing:
    // the file is made before the connection, and the whole file received
    // is compared after the connection's last use (under a sanitizer on a
    // loaded core, making and comparing 3 MB takes seconds).
    const std::string in = tempPath("in"), out = tempPath("out"), part = tempPath("part");
    const auto data = pattern(3 * 1024 * 1024 + 517, 31);
    std::ofstream(in, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    pair.connect("file");

    // The whole file (size -1: to its end), in blocks of 100000 bytes.
    int64_t sendOffset = 0, recvOffset = 0, received = -2;
    std::thread reader(
        [&] { received = srt_recvfile(pair.accepted, out.c_str(), &recvOffset, int64_t(data.size()), 100000); });
    EXPECT_EQ(srt_sendfile(pair.caller, in.c_str(), &sendOffset, -1, 100000), int64_t(data.size()))
        << srt_getlasterror_str();
    reader.join();
    EXPECT_EQ(received, int64_t(data.size())) << srt_getlasterror_str();
    EXPECT_EQ(sendOffset, int64_t(data.size()));
    EXPECT_EQ(recvOffset, int64_t(data.size()));

    // A span from an offset.
    sendOffset = 1000;
    recvOffset = 0;
    reader = std::thread([&] { received = srt_recvfile(pair.accepted, part.c_str(), &recvOffset, 5000, 4096); });
    EXPECT_EQ(srt_sendfile(pair.caller, in.c_str(), &sendOffset, 5000, 4096), 5000);
    reader.join();
    EXPECT_EQ(received, 5000);
    EXPECT_EQ(sendOffset, 6000);
    EXPECT_TRUE(readFile(part) == std::vector<char>(data.begin() + 1000, data.begin() + 6000));

    // A resumed download: the next span written at its offset into the
    // file that holds the first, which stays as it was.
    recvOffset = 5000;
    reader = std::thread([&] { received = srt_recvfile(pair.accepted, part.c_str(), &recvOffset, 3000, 4096); });
    EXPECT_EQ(srt_sendfile(pair.caller, in.c_str(), &sendOffset, 3000, 4096), 3000);
    reader.join();
    EXPECT_EQ(received, 3000);
    EXPECT_EQ(recvOffset, 8000);
    EXPECT_TRUE(readFile(part) == std::vector<char>(data.begin() + 1000, data.begin() + 9000));

    // Refusals: no path or offset, a file that cannot be opened, an offset
    // beyond the file.
    int64_t offset = 0;
    EXPECT_EQ(srt_sendfile(pair.caller, nullptr, &offset, 10, 10), -1);
    EXPECT_EQ(srt_getlasterror(nullptr), 5003);
    EXPECT_EQ(srt_sendfile(pair.caller, in.c_str(), nullptr, 10, 10), -1);
    EXPECT_EQ(srt_getlasterror(nullptr), 5003);
    EXPECT_EQ(srt_sendfile(pair.caller, (in + ".missing").c_str(), &offset, 10, 10), -1);
    EXPECT_EQ(srt_getlasterror(nullptr), 4002);
    EXPECT_EQ(srt_recvfile(pair.accepted, "/nonexistent-dir/file", &offset, 10, 10), -1);
    EXPECT_EQ(srt_getlasterror(nullptr), 4001);
    offset = int64_t(data.size()) + 1;
    EXPECT_EQ(srt_sendfile(pair.caller, in.c_str(), &offset, -1, 10), -1);
    EXPECT_EQ(srt_getlasterror(nullptr), 4001);

    EXPECT_TRUE(readFile(out) == data);
    for (const std::string& p : {in, out, part})
        std::remove(p.c_str());
}

TEST_F(SrtEntryPoints, BindToAnExistingUdpSocket)
{
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    sockaddr_in sa = loopback(0);
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(udp, reinterpret_cast<sockaddr*>(&sa), &len), 0);

    pair.listener = srt_create_socket();
    applyPreset(pair.listener, "file");
    ASSERT_EQ(srt_bind_acquire(pair.listener, udp), 0) << srt_getlasterror_str();
    EXPECT_EQ(localPort(pair.listener), ntohs(sa.sin_port)) << "the descriptor's own address";
    EXPECT_EQ(srt_bind_acquire(pair.listener, udp), -1) << "bound already";
    EXPECT_EQ(srt_getlasterror(nullptr), 5000);
    ASSERT_EQ(srt_listen(pair.listener, 1), 0);

    pair.caller = srt_create_socket();
    applyPreset(pair.caller, "file");
    sockaddr_in to = loopback(ntohs(sa.sin_port));
    ASSERT_EQ(srt_connect(pair.caller, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << srt_getlasterror_str();
    pair.accepted = srt_accept(pair.listener, nullptr, nullptr);
    ASSERT_NE(pair.accepted, SRT_INVALID_SOCK);
    EXPECT_TRUE(exchangeIntact(pair.caller, pair.accepted, 200000, 100000, 5));

    // Only a bound datagram socket is taken.
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = loopback(0);
    ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    const SRTSOCKET other = srt_create_socket();
    EXPECT_EQ(srt_bind_acquire(other, tcp), -1);
    EXPECT_EQ(srt_getlasterror(nullptr), 5003);
    EXPECT_EQ(srt_bind_acquire(other, -1), -1);
    EXPECT_EQ(srt_getlasterror(nullptr), 5003);
    srt_close(other);
    ::close(tcp);
}

TEST_F(SrtEntryPoints, ConnectFromASourceAddress)
{
    pair.listener = makeListener("file", pair.port);
    pair.caller = srt_create_socket();
    applyPreset(pair.caller, "file");
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7F000002); // 127.0.0.2, port chosen by the system
    sockaddr_in target = loopback(pair.port);
    ASSERT_EQ(srt_connect_bind(pair.caller, reinterpret_cast<sockaddr*>(&source),
                               reinterpret_cast<sockaddr*>(&target), sizeof target),
              0)
        << srt_getlasterror_str();
    sockaddr_in peer{};
    int len = sizeof peer;
    pair.accepted = srt_accept(pair.listener, reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_NE(pair.accepted, SRT_INVALID_SOCK);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), 0x7F000002u) << "the listener sees the chosen source";
    EXPECT_EQ(ntohs(peer.sin_port), localPort(pair.caller));
    EXPECT_TRUE(exchangeIntact(pair.caller, pair.accepted, 100000, 100000, 6));

    const SRTSOCKET other = srt_create_socket();
    EXPECT_EQ(srt_connect_bind(other, nullptr, reinterpret_cast<sockaddr*>(&target), sizeof target), -1);
    EXPECT_EQ(srt_getlasterror(nullptr), 5003);
    EXPECT_EQ(srt_connect_bind(other, reinterpret_cast<sockaddr*>(&source), reinterpret_cast<sockaddr*>(&target), 8),
              -1);
    EXPECT_EQ(srt_getlasterror(nullptr), 5003);
    srt_close(other);
}

TEST_F(SrtEntryPoints, SystemDescriptorsBesideSrtSockets)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    const int eid = srt_epoll_create();
    ASSERT_GE(eid, 0);
    SYSSOCKET rd[2], wr[2];
    int rn = 2, wn = 2;
    auto wait = [&](int64_t ms) {
        rn = wn = 2;
        return srt_epoll_wait(eid, nullptr, nullptr, nullptr, nullptr, ms, rd, &rn, wr, &wn);
    };

    // A null mask watches read, write and error.
    ASSERT_EQ(srt_epoll_add_ssock(eid, fds[0], nullptr), 0);
    ASSERT_GE(wait(1000), 1);
    EXPECT_EQ(rn, 0);
    ASSERT_EQ(wn, 1);
    EXPECT_EQ(wr[0], fds[0]);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    ASSERT_GE(wait(1000), 2);
    ASSERT_EQ(rn, 1);
    EXPECT_EQ(rd[0], fds[0]);

    // Read only, then gone.
    const int in = SRT_EPOLL_IN;
    ASSERT_EQ(srt_epoll_update_ssock(eid, fds[0], &in), 0);
    ASSERT_EQ(wait(1000), 1);
    EXPECT_EQ(rn, 1);
    EXPECT_EQ(wn, 0);
    ASSERT_EQ(srt_epoll_remove_ssock(eid, fds[0]), 0);
    EXPECT_EQ(wait(50), -1);
    EXPECT_EQ(srt_getlasterror(nullptr), 5014) << "nothing left to wait for";
    EXPECT_EQ(srt_epoll_remove_ssock(eid, fds[0]), -1) << "not subscribed";

    // Clearing the SRT sockets leaves the system descriptors.
    pair.connect("file");
    ASSERT_EQ(srt_epoll_add_usock(eid, pair.caller, nullptr), 0);
    ASSERT_EQ(srt_epoll_add_ssock(eid, fds[0], &in), 0);
    ASSERT_EQ(srt_epoll_clear_usocks(eid), 0);
    SRTSOCKET srd[2], swr[2];
    int srn = 2, swn = 2;
    rn = wn = 2;
    ASSERT_EQ(srt_epoll_wait(eid, srd, &srn, swr, &swn, 1000, rd, &rn, wr, &wn), 1);
    EXPECT_EQ(srn + swn, 0) << "the writable SRT socket is no longer watched";
    EXPECT_EQ(rn, 1);

    // Flags: -1 reads them, other values are added, 0 clears them.
    EXPECT_EQ(srt_epoll_set(eid, -1), 0);
    EXPECT_EQ(srt_epoll_set(eid, 1), 0);
    EXPECT_EQ(srt_epoll_set(eid, 2), 1);
    EXPECT_EQ(srt_epoll_set(eid, 0), 3);
    EXPECT_EQ(srt_epoll_set(eid, -1), 0);
    EXPECT_EQ(srt_epoll_add_ssock(eid + 1000, fds[0], nullptr), -1) << "unknown epoll id";

    srt_epoll_release(eid);
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace
