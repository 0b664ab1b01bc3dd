// Congestion control: transmission events and their slots, the controller
// holder, the controller base and the live and file controllers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Connects the transmission events of a connection to the controller that sets its sending pace.
// An event number picks a slot list in CCEventSlots, TransmissionEventArg carries the value, and
// ObjectEventSlot turns the call into a member function of the controller. Controllers read the
// connection through CongCtlHost and keep period and window in atomics, which updateCC copies out.
// They attach their handlers on construction, so CongCtl needs select and then configure before
// updateCC has any effect.
struct CSocketConfig;
class CSndBuffer;
class CSrtPacket;

namespace srt {

// The values index the slot table, so they must run from 0 without gaps, with TEV_E_SIZE after the
// last.
enum ETransmissionEvent {
    TEV_INIT = 0,
    TEV_ACK = 1,
    TEV_ACKACK = 2,
    TEV_LOSSREPORT = 3,
    TEV_CHECKTIMER = 4,
    TEV_SEND = 5,
    TEV_RECEIVE = 6,
    TEV_CUSTOM = 7,
    TEV_E_SIZE = 8,
};

enum EInitEvent { TEV_INIT_RESET = 0, TEV_INIT_INPUTBW = 1, TEV_INIT_OHEADBW = 2 };

enum TransferApi { TRANSAPI_MESSAGE = 1, TRANSAPI_BUFFER = 2, TRANSAPI_FILE = 3 };
enum TransferDirection { TRANSDIR_RECV = 0, TRANSDIR_SEND = 1 };

struct TransmissionEventArg {
    enum Kind { PACKET = 1, ARRAY = 2, ACKNO = 3, STAGE = 4, INIT = 5 };
    int kind = STAGE;
    // One member is valid at a time. STAGE and INIT both use stage; which kind goes with which
    // event is agreed between the raiser and the handler, not checked.
    union {
        const CSrtPacket* packet;
        struct {
            const int32_t* ptr;
            uint64_t len;
        } array;
        int32_t ack;
        int32_t stage;
    };

    // A default argument has kind STAGE yet initialises the packet pointer, to null.
    // LiveCC::updatePayloadSize counts a null packet as zero bytes.
    TransmissionEventArg() : packet(nullptr) {}
    static TransmissionEventArg ofPacket(const CSrtPacket& p);
    static TransmissionEventArg ofArray(const int32_t* words, uint64_t n);
    static TransmissionEventArg ofAck(int32_t seq);
    static TransmissionEventArg ofStage(int32_t stage);
    static TransmissionEventArg ofInit(int32_t stage);
};

class EventSlotBase {
public:
    virtual void fire(ETransmissionEvent ev, TransmissionEventArg arg) = 0;
    virtual ~EventSlotBase() = default;
};

// Binds a member function to one object. The object is not owned, so it must stay alive for as
// long as the slot can be fired.
template <class Controller>
class ObjectEventSlot : public EventSlotBase {
public:
    using Handler = void (Controller::*)(ETransmissionEvent, TransmissionEventArg);
    ObjectEventSlot(Handler h, Controller* obj) : m_handler(h), m_object(obj) {}
    void fire(ETransmissionEvent ev, TransmissionEventArg arg) override { (m_object->*m_handler)(ev, arg); }

private:
    Handler m_handler;
    Controller* m_object;
};

// The connection's event slot lists, one per event number, in attach order.
class CCEventSlots {
public:
    // Takes the slot when the event number is valid; otherwise leaves it.
    void connectEventSlot(int ev, std::unique_ptr<EventSlotBase>& slot);
    void fire(ETransmissionEvent ev, TransmissionEventArg arg);
    size_t count(int ev) const { return (ev >= 0 && ev < TEV_E_SIZE) ? m_aEventSlots[ev].size() : 0; }

private:
    std::vector<std::unique_ptr<EventSlotBase>> m_aEventSlots[TEV_E_SIZE];
};

// What a controller reads from its connection and the event table it uses.
class CongCtlHost {
public:
    virtual ~CongCtlHost() = default;
    virtual int32_t peerFlowWindow() const = 0;
    // Zero means no cap of its own: LiveCC then takes maxPayloadSize as its limit.
    virtual uint64_t payloadCap() const = 0;
    virtual int maxPayloadSize() const = 0;
    // In bytes. FileCC divides by it when computing its increase, so it must not be zero.
    virtual int segmentSize() const = 0;
    // In microseconds, as FileCC adds it to its rate control interval.
    virtual int smoothedRtt() const = 0;
    // In packets per second. Zero or less makes FileCC end slow start from the window instead.
    virtual int rcvPktRate() const = 0;
    virtual int linkCapacity() const = 0;
    virtual int32_t sndLastSentSeq() const = 0;
    virtual int sndLossLength() const = 0;
    // FileCC asks for indexes 0 to 11 and reads them afresh at each use, so a changed parameter
    // counts from the next event.
    virtual int congParam(int index) const = 0;
    // Returned by reference because FileCC both reads and writes it: onACK counts rate steps in
    // it, while loss reports and timeouts set it to zero.
    virtual std::atomic<int32_t>& congStepCount() = 0;
    virtual CCEventSlots& eventSlots() = 0;
};

// Supplies defaults for the answers a controller may give; retransmitMode is the one each
// controller has to define. Derived classes change the period and window from their handlers.
class SrtCongestionControlBase {
public:
    explicit SrtCongestionControlBase(CongCtlHost& parent);
    virtual ~SrtCongestionControlBase() = default;

    virtual double sendPeriodUs() const { return m_dPktSndPeriod; }
    virtual double windowSize() const { return m_dCongWindow; }
    virtual double windowLimit() const { return m_dCongWindowMax; }
    virtual int64_t statsBandwidth() const { return 0; }
    virtual int32_t rtoOverrideUs() const { return 0; }
    virtual int32_t ackEveryPackets() const { return 0; }
    virtual int32_t ackIntervalUs() const { return 0; }
    virtual void updateBandwidth(int64_t, int64_t) {}
    virtual bool wantsImmediateAck(const CSrtPacket&) const { return false; }
    virtual bool checkTransArgs(int api, int dir, const char* buf, uint64_t size, int ttl, bool inorder);
    virtual int32_t retransmitMode() const = 0;
    virtual int64_t adjustNakPeriod(int64_t periodUs, int rcvSpeed, uint64_t lossLength) const;
    virtual int64_t minNakPeriodUs() const { return 0; }

protected:
    template <class C>
    void attach(ETransmissionEvent ev, void (C::*handler)(ETransmissionEvent, TransmissionEventArg))
    {
        // The cast is valid only when C is the class being constructed or one of its bases. If the
        // event number is refused, the slot is freed on return.
        std::unique_ptr<EventSlotBase> slot(new ObjectEventSlot<C>(handler, static_cast<C*>(this)));
        m_parent.eventSlots().connectEventSlot(ev, slot);
    }

    CongCtlHost& m_parent;
    // Period in microseconds per packet and window in packets. Both are atomic, so a thread
    // reading one gets a whole value, but the pair may come from different steps.
    std::atomic<double> m_dPktSndPeriod;
    std::atomic<double> m_dCongWindow;
    double m_dIncFactor = 0;
    int32_t m_iCWFactor = 0;
    double m_dCongWindowMax;
};

// Paces by a configured or estimated bandwidth and does not react to loss. Its handlers keep the
// average payload current on sends and recompute the period on ACKs and timer events.
class LiveCC : public SrtCongestionControlBase {
public:
    explicit LiveCC(CongCtlHost& parent);

    void updatePktSndPeriod();
    void updatePayloadSize(ETransmissionEvent, TransmissionEventArg arg);
    void periodOnAck(ETransmissionEvent, TransmissionEventArg);
    void periodOnTimer(ETransmissionEvent, TransmissionEventArg arg);
    void updateBandwidth(int64_t maxbw, int64_t bw) override;
    bool checkTransArgs(int api, int dir, const char* buf, uint64_t size, int ttl, bool inorder) override;
    int64_t statsBandwidth() const override { return m_llBandwidth; }
    int32_t retransmitMode() const override { return 1; }
    int64_t adjustNakPeriod(int64_t periodUs, int, uint64_t) const override { return periodUs / m_iNakAccel; }
    int64_t minNakPeriodUs() const override { return m_iMinNakPeriodUs; }
    uint64_t avgPayloadSize() const { return m_zAvgPayloadSize; }

private:
    // Set through updateBandwidth by whichever thread raises the event
    // (the application when it changes a rate option).
    std::atomic<int64_t> m_llBandwidth{125000000};
    // Has no initial value here; the constructor sets it before computing the first period.
    std::atomic<uint64_t> m_zAvgPayloadSize;
    uint64_t m_zPayloadLimit;
    int32_t m_iMinNakPeriodUs = 20000;
    int32_t m_iNakAccel = 2;
};

// Starts by growing its window with each rate step until the window passes its maximum, a loss is
// reported or a timer event has a nonzero stage. After that it adjusts the period on ACKs and
// losses.
class FileCC : public SrtCongestionControlBase {
public:
    explicit FileCC(CongCtlHost& parent);

    void onACK(ETransmissionEvent, TransmissionEventArg arg);
    void onLossReport(ETransmissionEvent, TransmissionEventArg arg);
    void onRTO(ETransmissionEvent, TransmissionEventArg arg);
    void updateBandwidth(int64_t maxbw, int64_t bw) override;
    bool wantsImmediateAck(const CSrtPacket& pkt) const override;
    bool checkTransArgs(int, int, const char*, uint64_t, int, bool) override { return true; }
    int32_t retransmitMode() const override { return 0; }

    // Read by the tests and the statistics.
    bool inSlowStart() const { return m_bStartPhase; }
    double incFactor() const { return m_dIncFactor; }
    int32_t cwFactor() const { return m_iCWFactor; }
    double lastDecPeriod() const { return m_dLastDecPeriod; }
    int32_t avgLossReports() const { return m_iAvgLossReports; }
    int32_t decDivisor() const { return m_iDecDivisor; }
    int64_t rateLimit() const { return m_llRateLimit; }
#ifdef TAVRO_TEST_HOOKS
    // Test seam for the controller's own state.
    void setStateForTests(double period, double lastDecPeriod, bool slowStart, double incFactor = 1.5e-6,
                          int32_t avgLossReports = 0, int32_t lossReportCount = 0);
#endif

private:
    // Ends slow start; true when the period came from the delivery rate.
    bool endSlowStart();
    void logSlowStartEnd(const char* what, bool byRate, bool showWindow);
    void shrinkFactors();
    int param(int i) const { return m_parent.congParam(i); }

    int32_t m_iRateCtlIntervalUs = 10000;
    int64_t m_tsLastRateCtlUs;
    bool m_bStartPhase = true;
    // Last acknowledged number taken into the slow start window; onACK moves it only during that
    // phase.
    int32_t m_iLastAckedSeq;
    // Last sent number at the latest slowdown. Losses up to it belong to the same round.
    int32_t m_iDecSeq;
    // Period at the last recorded loss. The initial 1.0 allows 2000000 packets per second, which
    // leaves the link capacity as the limit below that.
    double m_dLastDecPeriod = 1.0;
    // Reports in the current round. When the next round opens, the count goes into
    // m_iAvgLossReports, from which the divisor is drawn.
    int32_t m_iLossReportCount = 0;
    int32_t m_iDecDivisor = 1;
    int32_t m_iAvgLossReports = 0;
    // Reports seen in the round, counted even when they no longer slow the sender; param(11)
    // bounds how many may.
    int32_t m_iDecSteps = 0;
    std::atomic<int64_t> m_llRateLimit{0}; // as LiveCC::m_llBandwidth
};

// Holder of a connection's controller.
class CongCtl {
public:
    // One past the last table index, so it serves as both the not found result and the bound in
    // configure.
    static constexpr int64_t NONE = 2;
    struct TypeRow {
        const char* name;
        SrtCongestionControlBase* (*create)(CongCtlHost&);
    };
    static const TypeRow types[2];

    // Index of a controller name; NONE when it is not in the table.
    static int64_t find(const std::string& name);
    static SrtCongestionControlBase* createLive(CongCtlHost& host);
    static SrtCongestionControlBase* createFile(CongCtlHost& host);

    // Only stores the index; a controller already in place stays until configure replaces it.
    void select(int64_t index) { m_iTypeIndex = index; }
    bool configure(CongCtlHost& host);
    void requireController() const;
    void dispose() { m_pController.reset(); }
    bool ready() const { return m_pController != nullptr; }
    SrtCongestionControlBase* operator->() const
    {
        // Throws a connection error without a controller, so callers never get a null pointer from
        // here.
        requireController();
        return m_pController.get();
    }

    // Raises an event as the connection does: bandwidth feed, slots in
    // attach order, then the period and window read back (except after
    // send, receive and ACKACK). False without controller or send buffer.
    bool updateCC(CongCtlHost& host, const CSocketConfig& cfg, const CSndBuffer* sndBuffer, ETransmissionEvent ev,
                  TransmissionEventArg arg, int64_t* w_periodUs = nullptr, double* w_window = nullptr);

private:
    std::unique_ptr<SrtCongestionControlBase> m_pController;
    int64_t m_iTypeIndex = NONE;
};

} // namespace srt
