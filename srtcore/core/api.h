// The socket manager: socket records and ids, multiplexers, connect, listen,
// accept, closing and the garbage collector.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "channel.h"
#include "core.h"
#include "epoll.h"
#include "inistore.h"
#include "netaddr.h"
#include "peer_cache.h"
#include "queue.h"
#include "sync.h"

class CSrtSocket {
public:
    CSrtSocket();
    ~CSrtSocket();
    CSrtSocket(const CSrtSocket&) = delete;
    CSrtSocket& operator=(const CSrtSocket&) = delete;

    CUDT& core() { return *m_pUDT; }
    void setClosed();
    void breakSocket_LOCKED();
    bool readReady();
    bool writeReady();

    std::atomic<SRT_SOCKSTATUS> m_Status{SRTS_INIT};
    srt::sync::TimePoint m_tsClosureTimeStamp;
    SocketAddress m_SelfAddr;
    SocketAddress m_PeerAddr;
    SRTSOCKET m_SocketID = 0;
    SRTSOCKET m_ListenSocket = 0;
    SRTSOCKET m_PeerID = 0;
    int32_t m_iISN = 0;
    std::unique_ptr<CUDT> m_pUDT;
    std::set<SRTSOCKET> m_QueuedSockets;
    srt::sync::Mutex m_AcceptLock;
    srt::sync::Condition m_AcceptCond;
    int m_uiBackLog = 0;
    int m_iMuxID = -1;
    srt::sync::Mutex m_ControlLock;
    bool m_bDetectSocket = false;
};

struct CSrtMuxerConfig {
    int iIpTTL = -1;
    int iIpToS = -1;
    int iIpV6Only = -1;
    bool bReuseAddr = true;
    std::string sBindToDevice;
    int iUDPSndBufSize = 65536;
    int iUDPRcvBufSize = 65536;

    void fromSocket(const CSocketConfig& c);
    bool operator==(const CSrtMuxerConfig&) const = default;
};

struct CMultiplexer {
    std::unique_ptr<CSndQueue> m_pSndQueue;
    std::unique_ptr<CRcvQueue> m_pRcvQueue;
    std::unique_ptr<CChannel> m_pChannel;
    std::unique_ptr<srt::sync::Timer> m_pTimer;
    int m_iPort = 0;
    int m_iIPversion = AF_INET;
    int m_iRefCount = 1;
    CSrtMuxerConfig m_mcfg;
    int m_iID = -1;

    void destroy();
};


class CUDTUnited {
public:
    // Largest payload a multiplexer can see: the maximum MSS less the IPv4,
    // UDP and SRT headers. Receive units are sized for it.
    static constexpr int MAX_UNIT_PAYLOAD = CUDT::MAX_MSS - 44;

    static CUDTUnited& instance();

    int startup();
    // The last clean-up stops the collector, which breaks and frees every
    // socket left: lingering closes get up to GC_EXIT_LIMIT, and what a
    // queue worker still holds GC_EXIT_GRACE later is given up (leaked,
    // logged). wait: until the collector has ended; otherwise it finishes
    // on its own and the next startup (or a clean-up that waits) joins it;
    // such a startup ends the lingers at once rather than wait for them.
    static constexpr srt::sync::Duration GC_EXIT_LIMIT = srt::sync::Duration(10 * 1000 * 1000);
    static constexpr srt::sync::Duration GC_EXIT_GRACE = srt::sync::Duration(2 * 1000 * 1000);
    int cleanup(bool wait = true);

    SRTSOCKET newSocket();
    int newConnection(SRTSOCKET listen, const SocketAddress& peer, const CSrtPacket& hspkt, CHandshakeRecord& w_hs,
                      int& w_error, CUDT*& w_acpu);
    void bind(CSrtSocket* s, const SocketAddress& addr);
    // Binds to an existing UDP socket: a new multiplexer takes it over and
    // closes it when it goes.
    void bind(CSrtSocket* s, int udpsock);
    void connect(SRTSOCKET u, const SocketAddress& target, int32_t forced_isn);
    // Binds to the source address, then connects to the target.
    void connect(SRTSOCKET u, const SocketAddress& source, const SocketAddress& target);
    void listen(SRTSOCKET u, int backlog);
    SRTSOCKET accept(SRTSOCKET listen, sockaddr* addr, int* addrlen);
    // Accepts on whichever of the listeners has a connection first (the
    // smallest ready id); (6, 3) when none has within the time-out.
    SRTSOCKET accept_bond(const SRTSOCKET* listeners, int count, int64_t msTimeOut);
    // Polling selects: they test the sockets, then sleep on the process-wide
    // event between passes until something is ready or the time-out passes
    // (none or negative: one pass). Each given set is replaced by its result.
    int select(std::set<SRTSOCKET>* readfds, std::set<SRTSOCKET>* writefds, std::set<SRTSOCKET>* exceptfds,
               const timeval* timeout);
    int selectEx(const std::vector<SRTSOCKET>& fds, std::vector<SRTSOCKET>* readfds,
                 std::vector<SRTSOCKET>* writefds, std::vector<SRTSOCKET>* exceptfds, int64_t msTimeOut);
    // Hook setters: (5, 4) for an unknown id.
    int installAcceptHook(SRTSOCKET lsn, srt_listen_callback_fn* hook, void* opaque);
    int installConnectHook(SRTSOCKET u, srt_connect_callback_fn* hook, void* opaque);
    int installUvConnectCallback(SRTSOCKET u, srt_connect_callback_fn* hook, void* userObject);
    int close(SRTSOCKET u);
    int close(CSrtSocket* s);
    SRT_SOCKSTATUS getStatus(SRTSOCKET u);
    void getpeername(SRTSOCKET u, sockaddr* name, int* namelen);
    void getsockname(SRTSOCKET u, sockaddr* name, int* namelen);

    // Returns the live socket or throws (5, 4) / returns null when asked not to.
    CSrtSocket* locateSocket(SRTSOCKET u, bool throwOnMissing = true);

    CEPoll& epoll() { return m_EPoll; }
    // Started: startup (explicit or by socket creation) ran and the cleanup
    // that balances it has not.
    bool isStarted() const { return m_bGCStatus.load(); }
    CPeerCache& peerCache() { return m_PeerCache; }
    // MSS learnt by link detection (0 when nothing is known); clamped on store.
    int detectedMSS() const { return m_iDetectedMSS.load(); }
    void setDetectedMSS(int mss);
    bool fecV2Available() const { return m_bFecV2Available; }
    // The codec self test decides it; a test that checked the codec itself
    // may set it after start-up (start-up clears it).
    void setFecV2Available(bool v) { m_bFecV2Available = v; }
    // Runs the Cauchy codec self test and sets whether FEC v2 is available.
    // Always 0. Any thread.
    int start_testfecv2();
#ifdef TAVRO_TEST_HOOKS
    // Test seam: the "FEC:RESET" period (120 s); set before startup.
    void setFecResetPeriodForTests(srt::sync::Duration d) { m_tdFecResetPeriod = d; }
#endif
#ifdef TAVRO_TEST_HOOKS
    // Test seam: called by "FEC:RESET" for each connection it is about to
    // sample, after its checks, under m_GlobControlLock (the hook may break
    // the connection, not close the socket).
    using FecSampleHook = void (*)(CUDT&);
    void setFecResetSampleHookForTests(FecSampleHook hook) { m_FecSampleHook = hook; }
#endif

    // Connection-state store ("connectstate.ini"). Every operation holds the
    // store's own lock for its whole run; callable from any thread, also the
    // receive workers (which record failed connects).
    // The file's directory; the path is <dir>/connectstate.ini.
    void setIniDir(const std::string& dir);
    // The link-detection target: IPv4 text and port, and the callback (with
    // its user object) for a switch to UDP. A target that is not an IPv4
    // address is refused with a log and leaves the registration empty.
    void registerDetect(const std::string& target, int port, void* userData, void (*onSwitch)(void*));
    // Forgets every registration made with this user object. On return no
    // switch callback with it runs or will run: the detection thread calls
    // the callback under the same lock. Any thread but the callback's own.
    void releaseDetect(void* userData);
    // Empties the store, takes the path set by setIniDir and reads the file.
    void loadIni();
    std::string getValueFromIni(const std::string& section, const std::string& key, const std::string& def);
    void setValueToIni(const std::string& section, const std::string& key, const std::string& value);
    void setValueToIni(const std::string& section, const std::string& key, int value);
    // "inipath = <path>, key : value = <target:port> : <stored type>".
    std::string dumpIni();
    // Keys of the registered target: "<target>:<port>" and "mtu_<target>:<port>".
    std::string detectTypeKey();
    std::string detectMssKey() { return "mtu_" + detectTypeKey(); }
    // A failed asynchronous connect (of any socket): "0" under the target's
    // type key. Nothing without a registered target.
    void recordDetectFailure();
    // Hands the UDP descriptor of the socket's multiplexer over to the caller
    // and stops the multiplexer's receive worker; writes the peer's id.
    int getSysSocket(SRTSOCKET u, SRTSOCKET* w_peer);
    // Link detection ("LVS:CHECK"): start and stop; both may be called again.
    int detectInit();
    void detectCleanup();
    // Periods of link detection. Production values by default; tests
    // shorten them.
    struct DetectTiming {
        srt::sync::Duration connectRetry = srt::sync::fromMilliseconds(120 * 1000);
        srt::sync::Duration connectPause = srt::sync::fromMilliseconds(1 * 1000);
        srt::sync::Duration firstPeriod = srt::sync::fromMilliseconds(30 * 1000);
        srt::sync::Duration laterPeriod = srt::sync::fromMilliseconds(120 * 1000);
        int64_t epollWaitMs = 2000;
    };
#ifdef TAVRO_TEST_HOOKS
    void setDetectTimingForTests(const DetectTiming& t) { m_DetectTiming = t; }
#endif
    int detectSwitchCalls() const { return m_iDetectSwitchCalls.load(); }
    // The type loaded by the last detectInit (1 UDP); a null target skips the
    // comparison with the store.
    int getConnType(const char* target, int port);
    size_t liveSocketCount();
    size_t closedSocketCount();
    size_t multiplexerCount();
    int multiplexerRefCount(int muxId);
    int muxIdOf(SRTSOCKET u);
#ifdef TAVRO_TEST_HOOKS
    // Test seam: scales the collector's one-second cycle.
    void setGCPeriodForTests(srt::sync::Duration d) { m_tdGCPeriod = d; }
#endif
#ifdef SRT_FUZZ_HOOK
    // Fuzz build only: CRcvQueue::fuzzHold and fuzzDeliver on the
    // multiplexer of socket u, which must stay open meanwhile; false for an
    // unknown socket.
    bool fuzzHold(SRTSOCKET u, bool hold);
    bool fuzzDeliver(SRTSOCKET u, const SocketAddress& from, const char* data, size_t len);
    // Deletes the closed sockets at once rather than a second after they
    // closed (those still sending or still listed by a worker other than
    // that of u's multiplexer stay for the collector); under fuzzHold on u.
    void fuzzCollect(SRTSOCKET u);
#endif

private:
    CUDTUnited();
    ~CUDTUnited();

    SRTSOCKET generateSocketID();
#ifdef SRT_FUZZ_HOOK
    CRcvQueue* fuzzQueueOf(SRTSOCKET u);
#endif
    // With a UDP descriptor (not -1) the new multiplexer's channel takes it
    // over instead of opening a socket; such a bind shares nothing.
    void updateMux(CSrtSocket* s, const SocketAddress& addr, int udpsock = -1);
    bool updateListenerMux(CSrtSocket* s, const CSrtSocket* ls);
    void installMuxer(CSrtSocket* s, CMultiplexer& m);
    CSrtSocket* findPeer(SRTSOCKET peerid, int32_t isn, const SocketAddress& peer);
    // One collection pass; the earliest deadline of a lingering close still
    // pending (zero: none).
    srt::sync::TimePoint checkBrokenSockets();
    // The collector's exit, once GC_EXIT_LIMIT has passed (or a start-up
    // hurried it; waited: since the exit began): every lingering
    // close ended; and once GC_EXIT_GRACE more has passed, what could not
    // be freed logged.
    void endLingersAtExit(srt::sync::Duration waited);
    // The close of a socket's connection for srt_close and a refused
    // connection; one that throws is logged and the socket marked closing.
    static void closeCore(CUDT& c, const char* thread = "srt_close");
    void logGivenUpAtExit();
    void removeSocket(SRTSOCKET u);
    void removeFromListenerQueue(CSrtSocket* s);
    void reconnectRule();
    void writeAllStats();
    static void* garbageCollect(void* p);
    static void* resetFecConfigFun(void* p);

    std::map<SRTSOCKET, CSrtSocket*> m_Sockets;
    std::map<SRTSOCKET, CSrtSocket*> m_ClosedSockets;
    std::map<int64_t, std::set<SRTSOCKET>> m_PeerRec;
    std::map<int, CMultiplexer> m_mMultiplexer;
    srt::sync::Mutex m_GlobControlLock;
    srt::sync::Mutex m_IDLock;
    srt::sync::Mutex m_InitLock;
    SRTSOCKET m_SocketIDGenerator = 0;
    SRTSOCKET m_SocketIDGenerator_init = 0;
    int m_iMuxIdCounter = 0;
    int m_iInstanceCount = 0;
    // Written under m_InitLock; newSocket reads it without the lock.
    std::atomic<bool> m_bGCStatus{false};
    srt::sync::Thread m_GCThread;
    srt::sync::Mutex m_GCStopLock;
    srt::sync::Condition m_GCStopCond;
    std::atomic<bool> m_bClosing{false};
    // Set by a startup that waits for the last collector's exit: that exit
    // ends its lingering closes at once.
    std::atomic<bool> m_bGCExitHurry{false};
    srt::sync::Duration m_tdGCPeriod;
    CEPoll m_EPoll;
    CPeerCache m_PeerCache;
    std::atomic<int> m_iDetectedMSS{0};
    std::atomic<bool> m_bFecV2Available{false};

#ifdef TAVRO_TEST_HOOKS
    std::atomic<FecSampleHook> m_FecSampleHook{nullptr};
#endif
    // "FEC:RESET": started with the collector, stopped by the last cleanup.
    bool m_bFecResetStatus = false; // guarded by m_InitLock
    std::atomic<bool> m_bFecResetRunning{false};
    srt::sync::Thread m_FecResetThread;
    srt::sync::Mutex m_FecResetLock;
    srt::sync::Condition m_FecResetCond;
    srt::sync::Duration m_tdFecResetPeriod;

    // Connection-state store and link-detection registration. The
    // registration is written before detection starts (the binding's order)
    // and read under m_DetectLock.
    IniStore m_Ini;
    srt::sync::Mutex m_DetectLock;
    std::string m_sIniPath;
    std::string m_sDetectTarget;
    int m_iDetectPort = 0;
    void* m_pDetectUserData = nullptr;
    void (*m_cbDetectSwitch)(void*) = nullptr;
    // Every live registration, oldest first: several sessions may share the
    // one detection thread, and a verdict goes to the newest one still
    // registered for the probed target. Guarded by m_DetectLock.
    struct DetectClient {
        std::string target;
        int port;
        void* user;
        void (*onSwitch)(void*);
    };
    std::vector<DetectClient> m_DetectClients;
    // Calls the switch callback of the newest registration for the target
    // under m_DetectLock; false when there is none.
    bool callDetectSwitch(const std::string& target, int port);
    std::atomic<bool> m_bConnTypeUdp{false};
    DetectTiming m_DetectTiming;
    // Link detection's thread and its control, guarded by m_DetectCtlLock
    // (never taken by the thread itself, so joining under it is safe).
    std::mutex m_DetectCtlLock;
    int m_iDetectInstanceCount = 0;
    bool m_bDetectStatus = false;
    std::atomic<bool> m_bDetectRunning{false};
    // Set by a detection run that ended by an exception (before its probe
    // socket is closed, once it has one): the next detectInit joins it and
    // starts detection again.
    std::atomic<bool> m_bDetectFailed{false};
    // The probe socket and its epoll id while the run waits on them (-1:
    // none): the clean-up wakes that wait rather than let it run out.
    std::atomic<SRTSOCKET> m_iDetectProbeSocket{-1};
    std::atomic<int> m_iDetectProbeEid{-1};
    srt::sync::Thread m_DetectThread;
    std::mutex m_DetectStopLock;
    std::condition_variable m_DetectStopCond;
    std::atomic<int> m_iDetectSwitchCalls{0};
    static void* lvsCheckState(void* p);
    void runDetect();
    // Sleeps up to d unless detection is stopped; false once stopped.
    bool detectPause(srt::sync::Duration d);
};
