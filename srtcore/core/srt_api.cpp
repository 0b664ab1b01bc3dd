/*
 * Turns flat C-style calls on socket ids into operations on the single CUDTUnited manager, or on
 * the CUDT core that the manager finds for an id. The body of a call usually runs inside
 * guardedCall, so code in it reports a failure by throwing CUDTException, and the caller sees the
 * failure value passed as the second argument. Addresses, null pointers and lengths are checked
 * here before the manager or core is asked to act. Several entry points are thin forms of another:
 * send and receive variants end in the msg2 calls, flags in the option calls, and file transfers
 * in one shared template.
 */
#include "srt.h"

#include <cstring>
#include <fstream>
#include <type_traits>

#include "api.h"
#include "api_guard.h"
#include "logging.h"

using srt::guardedCall;

namespace {
CUDTUnited& manager()
{
    return CUDTUnited::instance();
}

// The result is dereferenced untested, so this relies on locateSocket with its default second
// argument never returning null. Code that has its own answer for an unknown id passes false
// instead and tests the pointer.
CUDT& coreOf(SRTSOCKET u)
{
    return manager().locateSocket(u)->core();
}

// Accepts IPv4 and IPv6 only, and only when namelen covers the whole structure of that family. A
// longer namelen is fine: the address is built with the family's own size, so on Linux an AF_INET
// name passed with 28 bytes is taken as 16.
SocketAddress checkedAddress(const sockaddr* name, int namelen)
{
    // Must come first, as the tests below read the family through the pointer.
    if (!name)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    if (name->sa_family == AF_INET && namelen >= int(sizeof(sockaddr_in)))
        return SocketAddress(name, sizeof(sockaddr_in));
    if (name->sa_family == AF_INET6 && namelen >= int(sizeof(sockaddr_in6)))
        return SocketAddress(name, sizeof(sockaddr_in6));
    // Reached for another family and also for a known family with too short a length, such as
    // AF_INET6 with the 16 bytes of an IPv4 address.
    throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
}
} // namespace

int srt_startup()
{
    return guardedCall("startup", -1, [] { return manager().startup(); });
}

int srt_cleanup()
{
    return guardedCall("cleanup", -1, [] { return manager().cleanup(); });
}

int srt_cleanup_async()
{
    return guardedCall("cleanup", -1, [] { return manager().cleanup(false); });
}

SRTSOCKET srt_create_socket()
{
    return guardedCall("socket", SRT_INVALID_SOCK, [] { return manager().newSocket(); });
}

// The three arguments are ignored; address family and the like are settled later by the address
// given to bind or connect.
SRTSOCKET srt_socket(int, int, int)
{
    return srt_create_socket();
}

// The address is checked before the socket is looked up. An unknown id is refused with MN_INVAL
// here, whereas srt_close uses MN_SIDINVAL for one.
int srt_bind(SRTSOCKET u, const sockaddr* name, int namelen)
{
    return guardedCall("bind", -1, [&] {
        const SocketAddress addr = checkedAddress(name, namelen);
        CSrtSocket* s = manager().locateSocket(u, false);
        if (!s)
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
        manager().bind(s, addr);
        return 0;
    });
}

int srt_bind_acquire(SRTSOCKET u, int udpsock)
{
    return guardedCall("bind/udp", -1, [&] {
        CSrtSocket* s = manager().locateSocket(u, false);
        if (!s)
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
        manager().bind(s, udpsock);
        return 0;
    });
}

int srt_listen(SRTSOCKET u, int backlog)
{
    return guardedCall("listen", -1, [&] {
        manager().listen(u, backlog);
        return 0;
    });
}

SRTSOCKET srt_accept(SRTSOCKET u, sockaddr* addr, int* addrlen)
{
    return guardedCall("accept", SRT_INVALID_SOCK, [&] { return manager().accept(u, addr, addrlen); });
}

int srt_connect_debug(SRTSOCKET u, const sockaddr* name, int namelen, int forced_isn)
{
    return guardedCall("connect", -1, [&] {
        manager().connect(u, checkedAddress(name, namelen), forced_isn);
        return 0;
    });
}

int srt_connect_bind(SRTSOCKET u, const sockaddr* source, const sockaddr* target, int len)
{
    return guardedCall("connect", -1, [&] {
        // One length serves both addresses. This test only guarantees room for IPv4; an IPv6
        // address with a length of 16 passes it and is then refused by checkedAddress, without
        // this log line.
        if (!source || !target || len < int(sizeof(sockaddr_in))) {
            LOGC(srt_logging::aclog.Error, "connect(with source): invalid call: srcname=" << static_cast<const void*>(source)
                                                                             << " tarname="
                                                                             << static_cast<const void*>(target)
                                                                             << " namelen=" << len);
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
        }
        // Both addresses are converted before connect is entered, so a malformed target is refused
        // before the source is used for binding.
        manager().connect(u, checkedAddress(source, len), checkedAddress(target, len));
        return 0;
    });
}

int srt_connect(SRTSOCKET u, const sockaddr* name, int namelen)
{
    return srt_connect_debug(u, name, namelen, -1);
}

int srt_close(SRTSOCKET u)
{
    return guardedCall("close", -1, [&] {
        const SRT_SOCKSTATUS st = manager().getStatus(u);
        if (st == SRTS_NONEXIST)
            throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
        // Closing a socket that is already closed but still known to the manager succeeds without
        // calling close again. Only an id the manager does not know is an error.
        if (st == SRTS_CLOSED)
            return 0;
        return manager().close(u);
    });
}

SRT_SOCKSTATUS srt_getsockstate(SRTSOCKET u)
{
    // The return type is a status, so failure is expressed as SRTS_NONEXIST rather than -1.
    return guardedCall("getsockstate", SRTS_NONEXIST, [&] { return manager().getStatus(u); });
}

int srt_getpeername(SRTSOCKET u, sockaddr* name, int* namelen)
{
    return guardedCall("getpeername", -1, [&] {
        manager().getpeername(u, name, namelen);
        return 0;
    });
}

int srt_getsockname(SRTSOCKET u, sockaddr* name, int* namelen)
{
    return guardedCall("getsockname", -1, [&] {
        manager().getsockname(u, name, namelen);
        return 0;
    });
}

int srt_getsockopt(SRTSOCKET u, int, int optname, void* optval, int* optlen)
{
    return guardedCall("getsockopt", -1, [&] {
        // The length is both read here and part of the caller's contract, so neither pointer may
        // be null.
        if (!optval || !optlen)
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
        coreOf(u).getOpt(optname, optval, *optlen);
        return 0;
    });
}

int srt_setsockopt(SRTSOCKET u, int, int optname, const void* optval, int optlen)
{
    return guardedCall("setsockopt", -1, [&] {
        coreOf(u).setOpt(optname, optval, optlen);
        return 0;
    });
}

int srt_getsockflag(SRTSOCKET u, int opt, void* optval, int* optlen)
{
    return srt_getsockopt(u, 0, opt, optval, optlen);
}

int srt_setsockflag(SRTSOCKET u, int opt, const void* optval, int optlen)
{
    return srt_setsockopt(u, 0, opt, optval, optlen);
}

// The length argument is ignored; value is handed on as a pointer, and the core's own result is
// returned instead of a fixed 0.
int srt_setcongparam(SRTSOCKET u, int index, const int32_t* value, int)
{
    return guardedCall("setcongparam", -1, [&] { return coreOf(u).setCongParam(index, value); });
}

int srt_sendmsg2(SRTSOCKET u, const char* buf, int len, SRT_MSGCTRL* mctrl)
{
    return guardedCall("sendmsg", -1, [&] {
        // Stands in for a null mctrl. It lives only for this call, so a caller who wants to see
        // anything left in the record must pass one.
        SRT_MSGCTRL defaults;
        return coreOf(u).sendmsg2(buf, len, mctrl ? *mctrl : defaults);
    });
}

int srt_send(SRTSOCKET u, const char* buf, int len)
{
    return srt_sendmsg2(u, buf, len, nullptr);
}

int srt_sendmsg(SRTSOCKET u, const char* buf, int len, int ttl, int inorder)
{
    // Only the time to live and the order flag come from the caller; the other fields keep their
    // defaults.
    SRT_MSGCTRL mctrl;
    mctrl.msgttl = ttl;
    mctrl.inorder = inorder;
    return srt_sendmsg2(u, buf, len, &mctrl);
}

int srt_recvmsg2(SRTSOCKET u, char* buf, int len, SRT_MSGCTRL* mctrl)
{
    return guardedCall("recvmsg", -1, [&] {
        SRT_MSGCTRL defaults;
        return coreOf(u).recvmsg2(buf, len, mctrl ? *mctrl : defaults);
    });
}

int srt_recv(SRTSOCKET u, char* buf, int len)
{
    return srt_recvmsg2(u, buf, len, nullptr);
}

int srt_recvmsg(SRTSOCKET u, char* buf, int len)
{
    return srt_recvmsg2(u, buf, len, nullptr);
}

int srt_bistats(SRTSOCKET u, SRT_TRACEBSTATS* perf, int clear, int instantaneous)
{
    return guardedCall("bstats", -1, [&] {
        if (!perf)
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
        *perf = SRT_TRACEBSTATS();
        // The record has been reset by now, so when the socket lookup fails the caller is left
        // with a default record, not with old figures. Any nonzero clear or instantaneous counts
        // as true.
        coreOf(u).collectStats(*perf, clear != 0, instantaneous != 0);
        return 0;
    });
}

namespace {
// A file transfer entry point: the file opened as Stream (failure: the
// file-system error minor), then the connection's transfer.
template <class Stream, class Op>
int64_t fileTransfer(const char* name, SRTSOCKET u, const char* path, int64_t* offset, int openFailure, Op op)
{
    return guardedCall(name, int64_t(-1), [&] {
        if (!path || !offset)
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
        // Local to the guarded body, so the file is closed on return and also when the transfer
        // throws.
        Stream file;
        if constexpr (std::is_same_v<Stream, std::ofstream>) {
            // Written from an offset above 0, the file keeps what lies
            // before it (a resumed transfer); from 0 it is written anew.
            if (*offset > 0)
                file.open(path, std::ios::binary | std::ios::in | std::ios::out);
            // Opening with the in flag needs an existing file. With *offset at 1000 and no file
            // there, the first open fails and this one creates it; with a file there, this is
            // skipped and its first 1000 bytes survive.
            if (!file.is_open())
                file.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
        } else {
            file.open(path, std::ios::binary);
        }
        // A successful second open clears the failure state left by the first, so this judges the
        // last attempt.
        if (!file)
            throw CUDTException(MJ_FILESYSTEM, openFailure, 0);
        // The offset is passed by reference, which lets the transfer advance the caller's own
        // variable. The socket is looked up only now, so a path that cannot be opened is reported
        // before an unknown id.
        return op(coreOf(u), file, *offset);
    });
}
} // namespace

int64_t srt_sendfile(SRTSOCKET u, const char* path, int64_t* offset, int64_t size, int block)
{
    return fileTransfer<std::ifstream>("sendfile", u, path, offset, MN_READFAIL,
                                       [&](CUDT& c, std::ifstream& f, int64_t& off) {
                                           return c.sendfile(f, off, size, block);
                                       });
}

int64_t srt_recvfile(SRTSOCKET u, const char* path, int64_t* offset, int64_t size, int block)
{
    return fileTransfer<std::ofstream>("recvfile", u, path, offset, MN_SEEKGFAIL,
                                       [&](CUDT& c, std::ofstream& f, int64_t& off) {
                                           return c.recvfile(f, off, size, block);
                                       });
}

int srt_bstats(SRTSOCKET u, SRT_TRACEBSTATS* perf, int clear)
{
    return srt_bistats(u, perf, clear, 0);
}

int srt_getrejectreason(SRTSOCKET u)
{
    CSrtSocket* s = manager().locateSocket(u, false);
    // An unknown socket gives 0, not -1.
    return s ? s->core().rejectReason() : 0;
}

int srt_setrejectreason(SRTSOCKET u, int value)
{
    return guardedCall("setrejectreason", -1, [&] {
        CUDT& c = coreOf(u);
        // Codes under 1000 are refused: 999 throws, 1000 is stored. The lookup above comes first,
        // so an unknown socket is reported ahead of a bad value.
        if (value < 1000)
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
        c.setRejectReason(value);
        return 0;
    });
}

int srt_getsndbuffer(SRTSOCKET u, size_t* blocks, size_t* bytes)
{
    CSrtSocket* s = manager().locateSocket(u, false);
    // Both outputs stay untouched when the socket is unknown or has no send buffer.
    if (!s || !s->core().sndBuffer())
        return -1;
    int b = 0, span = 0;
    const int n = s->core().sndBuffer()->getBufferState(b, span);
    if (blocks)
        *blocks = size_t(n);
    if (bytes)
        *bytes = size_t(b);
    // Taking the magnitude keeps a negative span from being mistaken for the -1 failure: -40 is
    // returned as 40.
    return std::abs(span);
}

int64_t srt_connection_time(SRTSOCKET u)
{
    return guardedCall("connection_time", int64_t(-1), [&] { return coreOf(u).connectionStartUs(); });
}

int srt_connect_callback(SRTSOCKET u, srt_connect_callback_fn* hook, void* opaque)
{
    return guardedCall("connect_callback", -1, [&] {
        // Null is refused, so it cannot be used to take a hook away again.
        if (!hook)
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
        return manager().installUvConnectCallback(u, hook, opaque);
    });
}

int srt_install_connect_hook(SRTSOCKET u, srt_connect_callback_fn* hook, void* opaque)
{
    return guardedCall("install_connect_hook", -1, [&] {
        if (!hook)
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
        return manager().installConnectHook(u, hook, opaque);
    });
}

int srt_listen_callback(SRTSOCKET u, srt_listen_callback_fn* hook, void* opaque)
{
    return guardedCall("listen_callback", -1, [&] {
        if (!hook)
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
        return manager().installAcceptHook(u, hook, opaque);
    });
}

int srt_clock_type()
{
    return 1;
}

int64_t srt_time_now()
{
    return srt::sync::SteadyClock::now().sinceEpoch();
}

int srt_epoll_create()
{
    return guardedCall("epoll_create", -1, [] { return manager().epoll().create(); });
}

int srt_epoll_update_usock(int eid, SRTSOCKET u, const int* events)
{
    return guardedCall("epoll_update_usock", -1, [&] {
        // The lookup comes before the subscription so that an unknown id throws with the epoll
        // unchanged. The core records the epoll id last, after update_usock has accepted it.
        CUDT& c = coreOf(u);
        const int all = SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR;
        manager().epoll().update_usock(eid, u, events ? events : &all);
        c.addEPoll(eid);
        return 0;
    });
}

int srt_epoll_add_usock(int eid, SRTSOCKET u, const int* events)
{
    return srt_epoll_update_usock(eid, u, events);
}

int srt_epoll_remove_usock(int eid, SRTSOCKET u)
{
    return guardedCall("epoll_remove_usock", -1, [&] {
        // An empty mask is how update_usock is told to drop the subscription; a null events
        // pointer could not say this, as srt_epoll_update_usock turns it into all three events.
        const int none = 0;
        manager().epoll().update_usock(eid, u, &none);
        // Looked up without insisting on a result, so a socket that is already gone can still be
        // removed from the epoll.
        if (CSrtSocket* s = manager().locateSocket(u, false))
            s->core().removeEPoll(eid);
        return 0;
    });
}

int srt_epoll_clear_usocks(int eid)
{
    return guardedCall("epoll_clear_usocks", -1, [&] { return manager().epoll().clear_usocks(eid); });
}

int srt_epoll_add_ssock(int eid, SYSSOCKET s, const int* events)
{
    return guardedCall("epoll_add_ssock", -1, [&] {
        const int all = SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR;
        return manager().epoll().add_ssock(eid, s, events ? events : &all);
    });
}

int srt_epoll_update_ssock(int eid, SYSSOCKET s, const int* events)
{
    return guardedCall("epoll_update_ssock", -1, [&] {
        const int all = SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR;
        return manager().epoll().update_ssock(eid, s, events ? events : &all);
    });
}

int srt_epoll_remove_ssock(int eid, SYSSOCKET s)
{
    return guardedCall("epoll_remove_ssock", -1, [&] { return manager().epoll().remove_ssock(eid, s); });
}

int srt_epoll_set(int eid, int32_t flags)
{
    return guardedCall("epoll_set", -1, [&] { return manager().epoll().setflags(eid, flags); });
}

int srt_epoll_uwait(int eid, SRT_EPOLL_EVENT* fdsSet, int fdsSize, int64_t msTimeOut)
{
    return guardedCall("epoll_uwait", -1, [&] { return manager().epoll().uwait(eid, fdsSet, fdsSize, msTimeOut); });
}

namespace {
// Copies up to *count ids of a result set into the caller's array, in
// ascending order, and sets *count to what was copied.
template <class T>
void copyOut(const std::set<T>& from, T* to, int* count)
{
    // With ids 3, 7 and 9 and *count at 2, the array gets 3 and 7 and *count stays 2; with *count
    // at 5 all three are copied and it becomes 3. A count of 0 copies nothing.
    int n = 0;
    for (T id : from) {
        if (n >= *count)
            break;
        to[n++] = id;
    }
    *count = n;
}
} // namespace

int srt_epoll_wait(int eid, SRTSOCKET* readfds, int* rnum, SRTSOCKET* writefds, int* wnum, int64_t msTimeOut,
                   SYSSOCKET* lrfds, int* lrnum, SYSSOCKET* lwfds, int* lwnum)
{
    // An output is wanted only when both its array and its count are given.
    const bool wantR = readfds && rnum, wantW = writefds && wnum;
    const bool wantLR = lrfds && lrnum, wantLW = lwfds && lwnum;
    // Results are gathered in local sets first, and the caller's arrays are written only after the
    // wait has succeeded.
    std::set<SRTSOCKET> rs, ws;
    std::set<SYSSOCKET> lrs, lws;
    const int n = guardedCall("epoll_wait", -1, [&] {
        if (!manager().isStarted()) {
            LOGC(srt_logging::aclog.Error, "epoll_wait: UNEXPECTED EXCEPTION: uglobal is wrong.");
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
        }
        return manager().epoll().wait(eid, wantR ? &rs : nullptr, wantW ? &ws : nullptr, msTimeOut,
                                      wantLR ? &lrs : nullptr, wantLW ? &lws : nullptr);
    });
    // On failure or time-out nothing is copied. On success each wanted count is rewritten, so a
    // list with nothing ready gets 0.
    if (n > 0) {
        if (wantR)
            copyOut(rs, readfds, rnum);
        if (wantW)
            copyOut(ws, writefds, wnum);
        if (wantLR)
            copyOut(lrs, lrfds, lrnum);
        if (wantLW)
            copyOut(lws, lwfds, lwnum);
    }
    // This is the wait's own total, which can exceed the number copied when an array was too
    // small.
    return n;
}

int srt_epoll_release(int eid)
{
    return guardedCall("epoll_release", -1, [&] { return manager().epoll().release(eid); });
}

SRTSOCKET srt_accept_bond(const SRTSOCKET* listeners, int count, int64_t msTimeOut)
{
    return guardedCall("accept_bond", SRT_INVALID_SOCK, [&] {
        if (!listeners || count <= 0)
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
        return manager().accept_bond(listeners, count, msTimeOut);
    });
}

int srt_rendezvous(SRTSOCKET u, const sockaddr* local_name, int local_namelen, const sockaddr* remote_name,
                   int remote_namelen)
{
    const bool yes = true;
    srt_setsockopt(u, 0, SRTO_RENDEZVOUSMODE, &yes, sizeof yes);
    // A null local address becomes family 0, which the next test refuses without reading through
    // the pointer.
    const int family = local_name ? local_name->sa_family : 0;
    // Both ends must share one family, so an IPv4 local address with an IPv6 remote is refused
    // before anything is bound. The null test on the remote precedes the read of its family.
    if ((family != AF_INET && family != AF_INET6) || !remote_name || remote_name->sa_family != family) {
        // Throwing inside guardedCall reports this refusal the same way as the other calls. The
        // explicit int return type is needed because a body that only throws would be deduced as
        // void.
        return guardedCall("rendezvous", -1, [&]() -> int { throw CUDTException(MJ_NOTSUP, MN_INVAL, 0); });
    }
    const int r = srt_bind(u, local_name, local_namelen);
    // A failed bind ends the call with its own error still in place, and no connect is tried.
    if (r != 0)
        return r;
    return srt_connect(u, remote_name, remote_namelen);
}
