// The connection object: one per SRT socket. Handshake, control packets,
// timers, congestion-control binding, sending, receiving and closing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api_guard.h"
#include "buffer_rcv.h"
#include "buffer_snd.h"
#include "channel.h"
#include "congctl.h"
#include "crypto.h"
#include "handshake.h"
#include "loss_list.h"
#include "msgctrl.h"
#include "netaddr.h"
#include "packet.h"
#include "packetfilter_api.h"
#include "rendezvous.h"
#include "peer_cache.h"
#include "socketconfig.h"
#include "stats.h"
#include "sync.h"
#include "udt_error.h"
#include "unit_queue.h"
#include "window.h"

typedef int32_t SRTSOCKET;

class CSrtSocket;
class CSndQueue;
class CRcvQueue;
struct CSNode;
struct CRcvUListNode;

enum EConnProcessing {
    CONN_ACCEPTED = 0,
    CONN_REJECTED = -1,
    CONN_CONCLUDING = 1,
    CONN_RENDEZVOUS = 2,
    CONN_MISSING_HS = 3,
    CONN_RUNNING = 10,
    CONN_AGAIN = -2,
};

enum HandshakeSide { HSD_DRAW = 0, HSD_INITIATOR = 1, HSD_RESPONDER = 2 };

enum SrtHsExtType {
    SRT_CMD_SID = 5,
    SRT_CMD_CONGESTION = 6,
    SRT_CMD_FILTER = 7,
    SRT_CMD_GROUP = 8,
    SRT_CMD_UPSTREAM = 9,
    SRT_CMD_CONGPARAM = 10,
};

enum SrtOptFlags {
    SRT_OPT_TSBPDSND = 0x1,
    SRT_OPT_TSBPDRCV = 0x2,
    SRT_OPT_HAICRYPT = 0x4,
    SRT_OPT_TLPKTDROP = 0x8,
    SRT_OPT_NAKREPORT = 0x10,
    SRT_OPT_REXMITFLG = 0x20,
    SRT_OPT_STREAM = 0x40,
    SRT_OPT_FILTERCAP = 0x80,
    SRT_OPT_FECV2 = 0x100,
};

typedef void srt_connect_callback_fn(void* opaque, SRTSOCKET ns, int errorcode, const sockaddr* peeraddr,
                                     int token);
typedef int srt_listen_callback_fn(void* opaque, SRTSOCKET ns, int hsversion, const sockaddr* peeraddr,
                                   const char* streamid);

// "fec,cols:%d,rows:%d,arq:%s,layout:%s", or empty when 64 bytes or more.
std::string formatfecconfig(int cols, int rows, const std::string& arq, const std::string& layout);

class CUDT : public srt::CongCtlHost {
public:
    static constexpr int MAX_SID_LENGTH = 512;
    static constexpr int HS_DEFAULT_MSS = 1420;
    static constexpr int HS_FALLBACK_MSS = 572;
    // A connecting side repeats its handshake request this often until an
    // answer moves it on.
    static constexpr srt::sync::Duration HS_RETRY_INTERVAL{250 * 1000}; // 250 ms
    static constexpr int MIN_MSS = 76;
    static constexpr int MAX_MSS = 1500;
    static constexpr int SELF_CLOCK_INTERVAL = 64;
    static constexpr int COMM_KEEPALIVE_PERIOD_US = 5000000;
    static constexpr int COMM_SYN_INTERVAL_US = 10000;
    static constexpr int MAX_CONNECT_STORE = 17;

    explicit CUDT(CSrtSocket* parent);
    CUDT(CSrtSocket* parent, const CUDT& ancestor);
    ~CUDT() override;
    CUDT(const CUDT&) = delete;
    CUDT& operator=(const CUDT&) = delete;

    // CongCtlHost
    int32_t peerFlowWindow() const override { return m_iFlowWindowSize.load(); }
    uint64_t payloadCap() const override { return m_config.zPayloadCap; }
    int maxPayloadSize() const override { return m_iMaxSRTPayloadSize; }
    int segmentSize() const override { return m_config.iSegmentSize; }
    int smoothedRtt() const override { return m_iSRTT.load(); }
    int rcvPktRate() const override { return m_iDeliveryRate.load(); }
    int linkCapacity() const override { return m_iBandwidth.load(); }
    int32_t sndLastSentSeq() const override { return m_iSndCurrSeqNo.load(); }
    int sndLossLength() const override { return m_pSndLossList ? m_pSndLossList->length() : 0; }
    int congParam(int index) const override;
    std::atomic<int32_t>& congStepCount() override { return m_iCongStepCount; }
    srt::CCEventSlots& eventSlots() override { return m_EventSlots; }

    // Identity and state
    SRTSOCKET socketID() const { return m_SocketID; }
    void setSocketID(SRTSOCKET id) { m_SocketID = id; }
    SRTSOCKET peerID() const { return m_PeerID; }
    int32_t isn() const { return m_iISN; }
    int mss() const { return m_config.iSegmentSize; }
    int flowWindowOption() const { return std::min(m_config.iRcvBufPkts, m_config.iFlowWindow); }
    const SocketAddress& peerAddr() const { return m_PeerAddr; }
    bool opened() const { return m_bOpened; }
    bool listening() const { return m_bListening; }
    bool connecting() const { return m_bConnecting; }
    bool connected() const { return m_bConnected; }
    bool closing() const { return m_bClosing; }
    bool broken() const { return m_bBroken; }
    bool shutdownSeen() const { return m_bShutdown; }
    void setBroken() { m_bBroken = true; }
    int brokenCounter() const { return m_iBrokenCounter; }
    void decBrokenCounter() { --m_iBrokenCounter; }
    void setBrokenCounter(int n) { m_iBrokenCounter = n; }
    int rejectReason() const { return m_RejectReason; }
    void setRejectReason(int r) { m_RejectReason = r; }
    CSocketConfig& config() { return m_config; }
    const CSocketConfig& config() const { return m_config; }
    CSndQueue* sndQueue() const { return m_pSndQueue; }
    CRcvQueue* rcvQueue() const { return m_pRcvQueue; }
    void setQueues(CSndQueue* sq, CRcvQueue* rq)
    {
        m_pSndQueue = sq;
        m_pRcvQueue = rq;
    }
    CSNode* sndNode() const { return m_pSNode.get(); }
    CRcvUListNode* rcvNode() const { return m_pRNode.get(); }
    CSndBuffer* sndBuffer() const { return m_pSndBuffer.get(); }
    CRcvBufferNew* rcvBuffer() const { return m_pRcvBuffer.get(); }
    bool hasUnreadData();
    srt::sync::TimePoint lingerDeadline() const { return m_tsLingerExpiration; }
    // The collector ends a lingering close (its deadline passed or nothing
    // is left to send): the next closeInternal closes at once.
    void endLinger()
    {
        m_tsLingerExpiration = srt::sync::TimePoint();
        m_bLingerOver = true;
    }
    void setClosingFlag() { m_bClosing = true; }
    std::set<int>& epollIds() { return m_sPollID; }
    void setPeerCache(CPeerCache* cache) { m_pPeerCache = cache; }
    void setDetectSocket(bool on) { m_bDetectSocket = on; }
    bool useCauchyFEC() const { return m_bUseCauchyFEC; }
    int32_t maxPayload() const { return m_iMaxSRTPayloadSize; }
    const CHandshakeRecord& hsReceived() const { return m_ConnRes; }
    bool mssSwitched() const { return m_bMssSwitched; }
    std::string logPrefix() const;
    int64_t connectionStartUs() const { return m_tsStartTime.sinceEpoch(); }

    void setConnectCallback(srt_connect_callback_fn* fn, void* opaque)
    {
        m_cbConnectHook = fn;
        m_cbConnectOpaque = opaque;
    }
    void setNotifyCallback(srt_connect_callback_fn* fn, void* opaque)
    {
        m_cbNotifyHook = fn;
        m_cbNotifyOpaque = opaque;
    }
    void setAcceptHook(srt_listen_callback_fn* fn, void* opaque)
    {
        m_cbAcceptHook = fn;
        m_cbAcceptOpaque = opaque;
    }
    bool hasAcceptHook() const { return m_cbAcceptHook != nullptr; }

    // Lifecycle
    void open();
    void listen();
    bool closeInternal();
    // After a close that threw, before the socket is freed: what could
    // still reach it is let go (its epoll subscriptions, with ERR raised,
    // its threads, its place in the receive queue), each part whatever
    // another throws. Under the manager's table lock, as the close.
    void releaseAfterFailedClose() noexcept;
    void releaseSynch();
    void invokeConnectCallback(int code);
    bool noAckWithin15s(const srt::sync::TimePoint& now) const;
    void setOpt(int optName, const void* optval, int optlen);
    void getOpt(int optName, void* optval, int& optlen);
    int setCongParam(int index, const int32_t* value);
    void collectStats(CBytePerfMon& perf, bool clear, bool instantaneous);
    // As collectStats, for a thread that walks many connections: false (and
    // perf untouched) for a connection that is not connected, broken or
    // closing, where collectStats throws. Never throws for one that breaks
    // while it is sampled.
    bool tryCollectStats(CBytePerfMon& perf, bool clear, bool instantaneous);
    void srtWriteStats(const CBytePerfMon& perf, SRTSOCKET id);
    void replyLinkProbe(const CSrtPacket& ctrlpkt);
    // Most replies one link probe gets (32). A test peer that plays a server
    // answering every requested reply raises it, process-wide; 0 holds every
    // reply back, a negative limit restores 32; any thread.
    static constexpr int LINK_PROBE_MAX_REPLIES = 32;
#ifdef TAVRO_TEST_HOOKS
    static void setLinkProbeReplyLimitForTests(int limit);
#endif
    // Test seam, process-wide, off by default: a stream-API listener's
    // connection whose caller asks for the message API (the datagram
    // connect) takes that API and raw-datagram mode instead of refusing the
    // collision (reason 12), so one test listener serves both kinds of
    // caller as the server does.
#ifdef TAVRO_TEST_HOOKS
    static void setServeDatagramCallersForTests(bool on);
#endif
    static bool serveDatagramCallers();
    bool readReady();
    bool writeReady();
    void addEPoll(int eid);
    void removeEPoll(int eid);

    // Connection set-up
    void startConnect(const SocketAddress& peer, int32_t forced_isn);
    EConnProcessing processConnectResponse(const CSrtPacket& response, CUDTException* eout);
    EConnProcessing processAsyncConnectResponse(const CSrtPacket& response);
    bool processAsyncConnectRequest(ChannelRecvStatus rst, EConnProcessing cst, const CSrtPacket* response,
                                    const SocketAddress& serv_addr);
    EConnProcessing postConnect(const CSrtPacket* response, bool rendezvous, CUDTException* eout);
    int processConnectRequest(const SocketAddress& addr, CSrtPacket& packet);
    void acceptAndRespond(const SocketAddress& agent, const SocketAddress& peer, const CSrtPacket& hspkt,
                          CHandshakeRecord& w_hs);
    bool runAcceptHook(CUDT* acore, const SocketAddress& peer, const CHandshakeRecord& hs,
                       const CSrtPacket& hspkt);
    bool prepareConnectionObjects(const CHandshakeRecord& hs, int hsd, CUDTException* eout);
    void rewriteHandshakeData(const SocketAddress& peer, CHandshakeRecord& w_hs);
    int32_t bake(const SocketAddress& addr, int32_t current_cookie = 0, int correction = 0);
    void setISN(int32_t isn) { m_iISN = isn; }

    // Rendezvous (handshakes of a rendezvous socket not yet connected)
    void cookieContest();
    void rendezvousSwitchState(int32_t& w_rsptype, bool& w_needs_extension, bool& w_needs_hsrsp);
    EConnProcessing processRendezvous(const CSrtPacket* response, const SocketAddress& serv_addr,
                                      ChannelRecvStatus rst, CSrtPacket& w_reqpkt);
    int rendezvousState() const { return m_RdvState; }
    int handshakeSide() const { return m_SrtHsSide; }
    void markOnRcvList();

    // Handshake extensions
    bool createSrtHandshake(int srths_cmd, int srtkm_cmd, const uint32_t* kmdata, size_t kmdata_wordsize,
                            CSrtPacket& w_pkt, CHandshakeRecord& w_hs);
    size_t fillSrtHandshake(uint32_t* srtdata, size_t srtlen, int msgtype, int hs_version);
    bool interpretSrtHandshake(const CHandshakeRecord& hs, const CSrtPacket& hspkt, uint32_t* out_data,
                               size_t* pw_len);
    // The peer's packet-filter configuration against ours: true when they
    // agree, leaving the negotiated text (parameters in key order) in the
    // configuration and the payload cap lowered by the peer's extra header.
    // The initiator takes the peer's values; the responder refuses values
    // that differ from its own. Under m_ConnectionLock.
    bool checkApplyFilterConfig(const std::string& text);
    // Records the key length a peer advertises in its handshake type field
    // (high half: 2, 3 or 4 for 16, 24 or 32 bytes); who names the caller.
    void checkUpdateCryptoKeyLen(const char* who, int32_t typefield);
    int processSrtMsg_HSREQ(const uint32_t* srtdata, size_t bytelen, uint32_t ts, int hsv);
    int processSrtMsg_HSRSP(const uint32_t* srtdata, size_t bytelen, uint32_t ts, int hsv);
    // Legacy (HSv4) SRT messages: user-defined control packets.
    bool processSrtMsg(const CSrtPacket& ctrlpkt);
    void sendSrtMsg(int cmd, const uint32_t* srtdata_in = nullptr, size_t srtlen_in = 0);
    void considerLegacySrtHandshake(const srt::sync::TimePoint& timebase);
    void checkSndTimers();
    int legacyRetriesLeft() const { return m_iSrtHsRetriesLeft.load(); }
    bool applyResponseSettings(bool fec);
    void updateAfterSrtHandshake(int hsv);
    bool createCrypter(int side, bool bidirectional);
    int craftKmResponse(uint32_t* aw_kmdata, size_t& w_kmdatasize);
    bool isHaveFEC(const CHandshakeRecord& hs, const CSrtPacket& pkt) const;
    bool isHaveFECv2(const CHandshakeRecord& hs, const CSrtPacket& pkt) const;
    // Congestion control binding
    int setupCC();
    bool updateCC(srt::ETransmissionEvent evt, srt::TransmissionEventArg arg);

    // Control packets
    void sendCtrl(int pkttype, const int32_t* lparam = nullptr, void* rparam = nullptr, int size = 0);
    int sendCtrlAck(CSrtPacket& ctrlpkt, int size);
    int32_t ackDataUpTo(int32_t ack);
    void processCtrl(const CSrtPacket& ctrlpkt);
    void processCtrlAck(const CSrtPacket& ctrlpkt, const srt::sync::TimePoint& currtime);
    void updateSndLossListOnACK(int32_t ackdata_seqno);
    void processCtrlAckAck(const CSrtPacket& ctrlpkt, const srt::sync::TimePoint& tsArrival);
    void processCtrlLossReport(const CSrtPacket& ctrlpkt);
    void processCtrlDropReq(const CSrtPacket& ctrlpkt);
    void processCtrlShutdown();
    void processCtrlHandshake(const CSrtPacket& ctrlpkt);
    void processCtrlUserDefined(const CSrtPacket& ctrlpkt);

    // Run-time FEC change. sendFecAlterMsg asks the peer for new settings
    // (any thread: it switches our sending half under the filter's lock and
    // sends); the handlers of control types 12 and 13 and the repeat of an
    // unanswered request run on the receive worker.
    void sendFecAlterMsg(int cols, int rows, const std::string& arq, const std::string& layout, int loss);
    int resetfecmetrix_(int cols, int rows, const std::string& arq, const std::string& layout);
    bool applyFecConfigText(const std::string& text);
    void processCtrlFecAlter(const CSrtPacket& ctrlpkt);
    void processCtrlFecAlterAck(const CSrtPacket& ctrlpkt);
    // Single-precision loss percentage of an interval, rounded up but for
    // whole tenths: 2.05 -> 2, 2.1 -> 3, 0.05 -> 1; at least 1. The FEC
    // strength of the periodic adjustment and the peer's alter answer.
    // Losses far beyond the packets received (a peer's figures) give at
    // most FEC_LOSS_PERCENT_MAX; no received packet gives 1.
    static constexpr int FEC_LOSS_PERCENT_MAX = 100000000;
    static int fecLossPercent(float losses, float received);
    // Row/column layout switch between two ends of this system: a request
    // carries in header word 1 (bit 31 set) the sequence number from which
    // the requester's packets use the new layout; the answer echoes it. The
    // requester's control packets wait for the answer, and the request is
    // repeated from the timer check until it comes. A request without the
    // word is a peer's that restarts both halves from the first sequence.
    static constexpr uint32_t FEC_SWITCH_MARK = 0x80000000u;
    static constexpr int FEC_ALTER_TRIES = 20;
    bool hasPendingFecAlter() const;

    void requestFecSenderSwitch(const std::string& text);
    void resendFecAlter(const srt::sync::TimePoint& now);
    void sendFecSwitchMsg(int type, const std::string& text, int32_t start);
    void processFecSwitchRequest(const std::string& text, int32_t start);

    void smoothRtt(int rtt);
    void processClose();
    void updateBrokenConnection();
    // Parts of a close: ERR raised on the epolls, then the subscriptions
    // dropped; the listener or connector entry of the receive queue left.
    void leaveEpolls();
    void leaveRcvQueue();
    // A listener leaves its receive queue (requests find no listener from
    // then on); nothing for other sockets. Never with the manager's table
    // lock held: the receive worker takes that lock while it holds its
    // listener.
    void leaveListening();
    // Breaks a connection whose steps on thread failed too often (see
    // StepFailureCount): closing and broken, its owner told (2001); the
    // collector then closes it as any broken connection. Not with the
    // receive lock held.
    void breakAfterStepFailures(const char* thread);
    // Closing and broken (with brokenCounter collector passes for unread
    // data), readers and epoll woken, the owner told (2001).
    void breakConnection(int brokenCounter);
    void addressAndSend(CSrtPacket& pkt);
    void sendToPeer(CSrtPacket& pkt) { addressAndSend(pkt); }

    // Timers
    void checkTimers();
    int checkACKTimer(const srt::sync::TimePoint& currtime);
    int checkNAKTimer(const srt::sync::TimePoint& currtime);
    bool checkExpTimer(const srt::sync::TimePoint& currtime, int check_reason);
    void checkRexmitTimer(const srt::sync::TimePoint& currtime);
    bool checkNeedDrop();
    void dropFromLossLists(int32_t from, int32_t to);

    // Sending and receiving
    int sendmsg2(const char* data, int len, SRT_MSGCTRL& w_mctrl);
    int recvmsg2(char* data, int len, SRT_MSGCTRL& w_mctrl);
    // File mode: size bytes of the stream from offset (size -1: the rest),
    // in blocks of block bytes; the offset follows what was taken or
    // written. Application threads; they wait for room or data.
    int64_t sendfile(std::istream& ifs, int64_t& w_offset, int64_t size, int block);
    // Senders, under the send lock: the ACK timing starts anew before data
    // goes into an empty send buffer; after a wait for room, a broken or
    // closing connection is (2, 1), an unconnected one (2, 2), a peer's
    // error report (7, 0).
    void restartAckTimingIfIdle();
    void checkSenderAfterWait();
    int64_t recvfile(std::ostream& ofs, int64_t& w_offset, int64_t size, int block);
    std::pair<int, srt::sync::TimePoint> packData(CSrtPacket& w_packet);
    int packLostData(CSrtPacket& w_packet, srt::sync::TimePoint& w_origintime);
    int processData(CPoolUnit* unit);
    void processDataUdp(CPoolUnit* unit);
    void sendLossReport(const std::vector<std::pair<int32_t, int32_t>>& loss_seqs);
    int rcvDropTooLateUpTo(int32_t seqno);
    bool isRcvBufferReady();
    int getAvailRcvBufferSizeNoLock() const;

private:
    friend class CRcvQueue;
    friend class CUDTUnited;
    friend class CConnectorQueue;

    void construct();
    void clearData();
    void sampleStats(CBytePerfMon& perf, bool clear, bool instantaneous);
    void initSynch();
    void destroySynch();
    void updateSrtRcvSettings();
    int receiveMessage(char* data, int len, SRT_MSGCTRL& w_mctrl);
    int receiveBuffer(char* data, int len);
    int sendBlocking(const char* data, int len, SRT_MSGCTRL& w_mctrl);
    int appendToSendBuffer(const char* data, int len, SRT_MSGCTRL& w_mctrl, int minlen, bool congested);
    void unlose(const CSrtPacket& packet);
    void setRcvReadReady(bool ready);
    void raiseWriteReady();
    void startTsbpd();
    static void* tsbpd(void* param);
    // One turn of the TSBPD thread, with m_RecvLock held through recv.
    void tsbpdTurn(srt::sync::UniqueLock& recv);
    // True on the TSBPD thread of u.
    static bool runsTsbpdOf(const CUDT* u);
    void adoptPeerCache(const SocketAddress& peer);
    bool setupSendBuffers();
    int32_t walkHsBlocks(const CSrtPacket& pkt, int wantedType, const uint32_t** w_block) const;
    int32_t bakeOnce(const SocketAddress& addr, int correction) const;
    // Sends the refusal type in m_ConnReq; refused names the block ("HSREQ"/"HSRSP") for the log.
    void sendRendezvousRefusal(CSrtPacket& w_reqpkt, const SocketAddress& serv_addr, const char* refused);
    EConnProcessing processRendezvousResponse(const CSrtPacket& response);

    CSrtSocket* m_parent;
    SRTSOCKET m_SocketID = 0;
    SRTSOCKET m_PeerID = 0;
    CSocketConfig m_config;
    int m_iMaxSRTPayloadSize = 1376;
    int32_t m_iISN = 0;
    int32_t m_iPeerISN = 0;
    bool m_bDetectSocket = false;

    // Handshake
    CHandshakeRecord m_ConnReq;
    CHandshakeRecord m_ConnRes;
    std::atomic<int64_t> m_tsLastReqTime{0};
    int m_SrtHsSide = HSD_DRAW;
    int m_RdvState = 0; // RendezvousState
    // Last request a non-blocking rendezvous wrote; repeated until connected.
    std::vector<char> m_RdvLastRequest;
    std::atomic<bool> m_bMssSwitched{false};
    // Shared by the send worker (packing) and the receive worker (timers).
    std::atomic<int> m_iSrtHsRetriesLeft{11};
    std::atomic<int64_t> m_tsLastSrtHsReq{0};
    // Set by the receive worker from the peer's handshake, cleared by
    // closeInternal on the application thread.
    std::atomic<uint32_t> m_uPeerSrtVersion{0};
    uint32_t m_uPeerSrtFlags = 0;
    srt::sync::AtomicTimePoint m_tsRcvPeerStartTime;
    // Set by the receive worker when the peer's handshake response comes
    // (a rendezvous peer's may come after connect returned); read by the
    // application when it receives.
    std::atomic<bool> m_bTsbPd{false};
    bool m_bPeerTsbPd = false;
    int m_iTsbPdDelay_ms = 0;
    // Likewise; read by the application's sender (late-drop check).
    std::atomic<int> m_iPeerTsbPdDelay_ms{0};
    bool m_bTLPktDrop = true;
    std::atomic<bool> m_bPeerTLPktDrop{false};
    bool m_bPeerNakReport = false;
    bool m_bPeerRexmitFlag = false;
    bool m_bUseCauchyFEC = false;
    bool m_bTsbPdAckWakeup = false;
    std::unique_ptr<CCryptoControl> m_pCryptoControl;
    CPeerCache* m_pPeerCache = nullptr;

    // State flags
    std::atomic<bool> m_bListening{false};
    std::atomic<bool> m_bConnecting{false};
    std::atomic<bool> m_bConnected{false};
    std::atomic<bool> m_bClosing{false};
    std::atomic<bool> m_bShutdown{false};
    std::atomic<bool> m_bBroken{false};
    std::atomic<bool> m_bPeerHealth{true};
    std::atomic<int> m_RejectReason{0};
    std::atomic<bool> m_bOpened{false};
    std::atomic<int> m_iBrokenCounter{0};

    // Sender sequence state
    std::atomic<int32_t> m_iFlowWindowSize{0};
    std::atomic<int32_t> m_iSndLastFullAck{0};
    std::atomic<int32_t> m_iSndLastAck{0};
    std::atomic<int32_t> m_iSndLastDataAck{0};
    std::atomic<int32_t> m_iSndCurrSeqNo{0};
    std::atomic<int32_t> m_iSndNextSeqNo{0};
    int32_t m_iSndLastAck2 = 0;
    srt::sync::TimePoint m_SndLastAck2Time;

    // Receiver sequence state
    int32_t m_iRcvLastAck = 0;
    int32_t m_iRcvLastSkipAck = 0;
    int32_t m_iRcvLastAckAck = 0;
    // A data packet we had already acknowledged came again: the peer missed
    // our last ACK, so the next ACK pass repeats it without waiting.
    std::atomic<bool> m_bPeerMissedAck{false};
    int32_t m_iAckSeqNo = 0;
    std::atomic<int32_t> m_iRcvCurrSeqNo{0};
    int32_t m_iRcvCurrPhySeqNo = 0;
    // Set by the application (setOpt), adapted by the receive worker.
    std::atomic<int> m_iReorderTolerance{0};
    int m_iConsecEarlyDelivery = 0;
    int m_iConsecOrderedDelivery = 0;
    std::deque<CFreshLossEntry> m_FreshLoss;
    bool m_bDataReceived = false;

    // RTT and rates
    std::atomic<int> m_iSRTT{100000};
    std::atomic<int> m_iRTTVar{50000};
    bool m_bIsFirstRTTReceived = false;
    std::atomic<int> m_iBandwidth{1};
    std::atomic<int> m_iDeliveryRate{16};
    std::atomic<int> m_iByteDeliveryRate{16 * 1376};

    // Timing. The send worker (packing), the receive worker (timers,
    // control packets), the application (sending, closing, statistics) and
    // socket set-up all touch these fields: each is one atomic (a TimePoint
    // or Duration through its tick count), so a read never sees a torn or
    // stale-cached value. None of them is kept consistent with another; each
    // is read and written on its own, as the timers expect.
    std::atomic<int64_t> m_tdSendInterval{0};
    std::atomic<double> m_dCongestionWindow{16};
    // Send worker only (packData), reset by set-up before the worker runs.
    srt::sync::TimePoint m_tsNextSendTime;
    srt::sync::Duration m_tdSendTimeDiff;
    srt::sync::AtomicTimePoint m_tsLastRspTime;
    srt::sync::AtomicTimePoint m_tsLastRspAckTime;
    std::atomic<int64_t> m_tsLastAckRecvUs{0};
    srt::sync::AtomicTimePoint m_tsLastSndTime;
    srt::sync::AtomicTimePoint m_tsLastSendDataTime;
    srt::sync::AtomicTimePoint m_tsLastRecvDataTime;
    srt::sync::AtomicTimePoint m_tsNextACKTime;
    srt::sync::AtomicTimePoint m_tsNextNAKTime;
    srt::sync::AtomicTimePoint m_tsLastAckTime;
    srt::sync::AtomicDuration m_tdACKInterval;
    srt::sync::AtomicDuration m_tdNAKInterval;
    srt::sync::AtomicDuration m_tdMinNakInterval;
    srt::sync::AtomicDuration m_tdMinExpInterval;
    std::atomic<int> m_iEXPCount{1};
    std::atomic<int> m_iReXmitCount{1};
    // Receive worker only (ACK timer and light ACKs).
    int m_iPktCount = 0;
    int m_iLightACKCount = 1;
    uint32_t m_iAckHoleBaseline = 0;
    srt::sync::TimePoint m_tsLingerExpiration;
    std::atomic<bool> m_bLingerOver{false};
    // Steps that threw: the receive worker's packet and connect
    // steps, its timer steps, and the TSBPD thread's turns (each counter
    // only on its thread).
    srt::StepFailureCount m_PacketStepFailures;
    srt::StepFailureCount m_TimerStepFailures;
    srt::StepFailureCount m_TsbpdStepFailures;
    srt::sync::TimePoint m_tsStartTime; // connection start: timestamps count from here

    // Owned objects
    std::unique_ptr<CSndBuffer> m_pSndBuffer;
    std::unique_ptr<CRcvBufferNew> m_pRcvBuffer;
    std::unique_ptr<CSndLossRanges> m_pSndLossList;
    std::unique_ptr<CRcvLossRanges> m_pRcvLossList;
    CAckRing m_ACKWindow;
    CPktArrivalWindow m_RcvTimeWindow;
    srt::CCEventSlots m_EventSlots;
    srt::CongCtl m_CongCtl;
    std::atomic<int32_t> m_iCongStepCount{0};
    int m_iFilterArqLevel = 2;
    // The packet filter: configured in setupCC; control packets and feeding
    // on the send worker, receive and reconfiguration on the receive worker.
    srt::PacketFilter m_PacketFilter;
    // Layout switch state, under m_FecAlterLock (taken before the filter's
    // own lock, never around a send): the text our sending half runs, the
    // request waiting for its answer, and the last switch our receiving
    // half took from the peer.
    mutable srt::sync::Mutex m_FecAlterLock;
    std::string m_sFecSndText;
    bool m_bFecAlterPending = false;
    std::string m_sFecAlterText;
    int32_t m_iFecAlterStart = 0;
    int m_iFecAlterTries = 0;
    srt::sync::TimePoint m_tsFecAlterNext;
    bool m_bFecRcvSwitched = false;
    std::string m_sFecRcvText;
    int32_t m_iFecRcvStart = 0;

    // Links
    CSndQueue* m_pSndQueue = nullptr;
    CRcvQueue* m_pRcvQueue = nullptr;
    SocketAddress m_PeerAddr;
    uint32_t m_piSelfIP[4] = {0, 0, 0, 0};
    std::unique_ptr<CSNode> m_pSNode;
    std::unique_ptr<CRcvUListNode> m_pRNode;
    std::set<int> m_sPollID;

    // Callbacks
    srt_connect_callback_fn* m_cbConnectHook = nullptr;
    void* m_cbConnectOpaque = nullptr;
    srt_connect_callback_fn* m_cbNotifyHook = nullptr;
    void* m_cbNotifyOpaque = nullptr;
    srt_listen_callback_fn* m_cbAcceptHook = nullptr;
    void* m_cbAcceptOpaque = nullptr;

    // Statistics
    srt::CConnStats m_stats;
    int m_iStatsDumps = 0;

    // Locks and conditions, in nesting order
    srt::sync::Mutex m_ConnectionLock;
    srt::sync::Mutex m_SendLock;
    srt::sync::Mutex m_RecvLock;
    srt::sync::Mutex m_RcvBufferLock;
    srt::sync::Mutex m_RcvLossLock;
    srt::sync::Mutex m_RecvAckLock;
    srt::sync::Mutex m_StatsLock;
    srt::sync::Mutex m_SendBlockLock;
    srt::sync::Mutex m_RcvTsbPdStartupLock;
    srt::sync::Condition m_SendBlockCond;
    srt::sync::Condition m_RecvDataCond;
    srt::sync::Condition m_RcvTsbPdCond;
    srt::sync::Thread m_RcvTsbPdThread;
};
