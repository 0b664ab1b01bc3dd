// Plain-function interface of the SRT layer: sockets, connections, data,
// options, statistics and the event poll. Failures return -1 (or the invalid
// socket id) and leave the error as the calling thread's last error.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "core.h"
#include "epoll.h"
#include "msgctrl.h"
#include "netaddr.h"
#include "socketconfig.h"
#include "srt_basic_api.h"

const SRTSOCKET SRT_INVALID_SOCK = -1;
const int SRT_ERROR = -1;

typedef CBytePerfMon SRT_TRACEBSTATS;

int srt_startup();
int srt_cleanup();
// As srt_cleanup, but the last one does not wait while the collector closes
// and frees what is left (lingering closes get their linger): the collector
// does it on its own, and the next srt_startup waits for it.
int srt_cleanup_async();
SRTSOCKET srt_create_socket();
SRTSOCKET srt_socket(int, int, int);
int srt_bind(SRTSOCKET u, const sockaddr* name, int namelen);
// Binds to an existing, bound UDP socket; the SRT layer takes it over and
// closes it with the socket's multiplexer.
int srt_bind_acquire(SRTSOCKET u, int udpsock);
int srt_listen(SRTSOCKET u, int backlog);
SRTSOCKET srt_accept(SRTSOCKET u, sockaddr* addr, int* addrlen);
int srt_connect(SRTSOCKET u, const sockaddr* name, int namelen);
int srt_connect_debug(SRTSOCKET u, const sockaddr* name, int namelen, int forced_isn);
// Binds to the source address, then connects to the target (both of the
// given length).
int srt_connect_bind(SRTSOCKET u, const sockaddr* source, const sockaddr* target, int len);
int srt_close(SRTSOCKET u);
SRT_SOCKSTATUS srt_getsockstate(SRTSOCKET u);
int srt_getpeername(SRTSOCKET u, sockaddr* name, int* namelen);
int srt_getsockname(SRTSOCKET u, sockaddr* name, int* namelen);
int srt_getsockopt(SRTSOCKET u, int level, int optname, void* optval, int* optlen);
int srt_setsockopt(SRTSOCKET u, int level, int optname, const void* optval, int optlen);
int srt_getsockflag(SRTSOCKET u, int opt, void* optval, int* optlen);
int srt_setsockflag(SRTSOCKET u, int opt, const void* optval, int optlen);
int srt_setcongparam(SRTSOCKET u, int index, const int32_t* value, int len);
int srt_send(SRTSOCKET u, const char* buf, int len);
int srt_sendmsg(SRTSOCKET u, const char* buf, int len, int ttl, int inorder);
int srt_sendmsg2(SRTSOCKET u, const char* buf, int len, SRT_MSGCTRL* mctrl);
int srt_recv(SRTSOCKET u, char* buf, int len);
int srt_recvmsg(SRTSOCKET u, char* buf, int len);
int srt_recvmsg2(SRTSOCKET u, char* buf, int len, SRT_MSGCTRL* mctrl);
// File mode: sends size bytes of the file from *offset (size -1: to its
// end) in blocks of block bytes, or writes size received bytes into the
// file at *offset; *offset follows the bytes taken. Bytes moved, or -1.
int64_t srt_sendfile(SRTSOCKET u, const char* path, int64_t* offset, int64_t size, int block);
int64_t srt_recvfile(SRTSOCKET u, const char* path, int64_t* offset, int64_t size, int block);
int srt_bstats(SRTSOCKET u, SRT_TRACEBSTATS* perf, int clear);
int srt_bistats(SRTSOCKET u, SRT_TRACEBSTATS* perf, int clear, int instantaneous);
int srt_getrejectreason(SRTSOCKET u);
int srt_setrejectreason(SRTSOCKET u, int value);
int srt_getsndbuffer(SRTSOCKET u, size_t* blocks, size_t* bytes);
int64_t srt_connection_time(SRTSOCKET u);
int srt_connect_callback(SRTSOCKET u, srt_connect_callback_fn* hook, void* opaque);
int srt_install_connect_hook(SRTSOCKET u, srt_connect_callback_fn* hook, void* opaque);
int srt_listen_callback(SRTSOCKET u, srt_listen_callback_fn* hook, void* opaque);
int srt_clock_type();
int64_t srt_time_now();

int srt_epoll_create();
int srt_epoll_add_usock(int eid, SRTSOCKET u, const int* events);
int srt_epoll_update_usock(int eid, SRTSOCKET u, const int* events);
int srt_epoll_remove_usock(int eid, SRTSOCKET u);
// Removes every SRT socket from the epoll id (system descriptors stay).
int srt_epoll_clear_usocks(int eid);
typedef int SYSSOCKET;
// System descriptors beside the SRT sockets: a null event mask subscribes
// read, write and error.
int srt_epoll_add_ssock(int eid, SYSSOCKET s, const int* events);
int srt_epoll_update_ssock(int eid, SYSSOCKET s, const int* events);
int srt_epoll_remove_ssock(int eid, SYSSOCKET s);
// The epoll id's flags: -1 only reads them, 0 clears them, other values are
// added. The flags before the call, or -1.
int srt_epoll_set(int eid, int32_t flags);
// Waits for readiness on the epoll id: the ready SRT sockets (and system
// descriptors) go to the arrays whose array and count are both given, in
// ascending order, each count becoming what was copied. Returns the number
// of ready entries, or -1: (5, 3) while the library is not started, (6, 3)
// when the time-out (0 included) passes with nothing ready; the arrays and
// counts are left as they were then.
int srt_epoll_wait(int eid, SRTSOCKET* readfds, int* rnum, SRTSOCKET* writefds, int* wnum, int64_t msTimeOut,
                   SYSSOCKET* lrfds, int* lrnum, SYSSOCKET* lwfds, int* lwnum);
int srt_epoll_uwait(int eid, SRT_EPOLL_EVENT* fdsSet, int fdsSize, int64_t msTimeOut);
int srt_epoll_release(int eid);

// Runs the Cauchy codec self test; FEC v2 (option 64) is usable when it
// passes.
void srt_start_testfecv2();
// Directory of the connection-state file "connectstate.ini".
void srt_set_state_dir(const char* dir);
// The link-detection target (IPv4 text and port) and its switch callback.
void srt_register_detect(const char* target, int port, void* userData, void (*onSwitch)(void*));
// Forgets the registrations made with this user object; afterwards link
// detection never calls their switch callback.
void srt_detect_release(void* userData);
// UDP descriptor of the socket's multiplexer, handed over to a side channel
// (the SRT stack stops reading it); writes the peer's socket id. -1 on failure.
int srt_getsyssock(SRTSOCKET u, SRTSOCKET* peer);
// Stored connection type of a target: 1 UDP, 0 TCP or nothing stored.
int srt_get_conn_type(const char* target, int port);
// Starts and stops link detection of the registered target.
int srt_detectinit();
void srt_detect_cleanup();
// "inipath = ..., key : value = ..."; the caller frees the text.
char* srt_dump_ini();
// Accept on any of several listeners (time-out in ms).
SRTSOCKET srt_accept_bond(const SRTSOCKET* listeners, int count, int64_t msTimeOut);
// Rendezvous: set the mode, bind to the local address, connect to the remote.
int srt_rendezvous(SRTSOCKET u, const sockaddr* local_name, int local_namelen, const sockaddr* remote_name,
                   int remote_namelen);
