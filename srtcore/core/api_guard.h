// The one guard every entry point of the SRT layer runs its operation in:
// failures become the calling thread's last error, never an escaping
// exception. Worker threads use it too, so nothing escapes a thread.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "sync.h"
#include "udt_error.h"

namespace srt {

// Steps of one connection that throw this many times in a row break it:
// the connection is then closed like any broken one, and the thread goes on
// with the others.
constexpr int kStepFailureLimit = 5;
// So do steps that throw this many times within kStepFailureWindow, however
// many succeed in between: a step that fails every other turn is as broken
// as one that always fails.
constexpr int kStepFailureWindowLimit = 20;
constexpr sync::Duration kStepFailureWindow = sync::Duration(10 * 1000 * 1000);
// The same failure of the same thread is logged at most once in this time;
// the next line tells how many went unlogged.
constexpr sync::Duration kStepFailureLogInterval = sync::Duration(1000 * 1000);
// Distinct failures whose repeats are counted (the oldest is forgotten).
constexpr size_t kStepFailureLogKinds = 32;

// Failures of one kind of step of one connection: in a row, and the times of
// the latest ones. Each counter belongs to the one thread that runs those
// steps.
class StepFailureCount {
public:
    // True when this failure is the kStepFailureLimit-th in a row, or the
    // kStepFailureWindowLimit-th within kStepFailureWindow.
    bool failed(sync::TimePoint now = sync::SteadyClock::now());
    void succeeded() { m_iInRow = 0; }
    int count() const { return m_iInRow; }

private:
    int m_iInRow = 0;
    // Ring of the latest failure times; m_iNext is the oldest once full.
    sync::TimePoint m_aTimes[kStepFailureWindowLimit];
    int m_iNext = 0;
    int m_iStored = 0;
};

#ifdef SRT_FUZZ_HOOK
// Fuzz build only: when on, a swallowed step failure or an unexpected
// exception aborts the process, so that the fuzzer reports it with its
// input. Off unless a fuzz target turns it on; any thread.
void setAbortOnStepFailure(bool on);
#endif

#ifdef TAVRO_TEST_HOOKS
// Test seam, only in trees that build the tests: makes one step of one
// connection throw std::runtime_error("injected step failure"). Off unless
// armed; each site calls SRT_STEP_FAULT where its step begins. Any thread
// (one mutex guards the armed state).
// Sites: a connector's step, the connector pass's collection (once a socket
// is pinned), a failed connector's completion, a handshake a packet brings,
// timers, TSBPD turns, link detection, a connection's close, and the
// collector's release of a socket at its exit.
enum class StepSite { Connector, Qualify, Completion, Handshake, Timers, Tsbpd, Detect, Close, GcExit };
class StepFaultHook {
public:
    // id 0: any connection. times: how many throws; -1: without end. every:
    // only every every-th call of the site throws (the first one does).
    static void arm(StepSite site, int32_t id, int times, int every = 1);
    static void disarm();
    // Throws made at site since it was last armed.
    static int thrown(StepSite site);
    static void maybeThrow(StepSite site, int32_t id);
};
#define SRT_STEP_FAULT(site, id) ::srt::StepFaultHook::maybeThrow(::srt::StepSite::site, (id))
#else
#define SRT_STEP_FAULT(site, id) ((void)0)
#endif

// Run-time type name of an exception, demangled, without a leading "*".
std::string exceptionTypeName(const std::exception& e);

// Logs "<name>: UNEXPECTED EXCEPTION: <type>: <what>" at fatal level.
void reportUnexpected(const char* name, const std::exception& e);

// Logs "<thread>: step failed: <what>" (Error).
void reportStepFailure(const char* thread, const char* what) noexcept;

template <class R, class F>
R guardedCall(const char* name, R errorValue, F&& op)
{
    try {
        return std::forward<F>(op)();
    } catch (const CUDTException& e) {
        setThreadError(e);
    } catch (const std::bad_alloc&) {
        setThreadError(CUDTException(MJ_SYSTEMRES, MN_MEMORY, 0));
    } catch (const std::exception& e) {
        reportUnexpected(name, e);
        setThreadError(CUDTException(MJ_UNKNOWN, MN_NONE, 0));
    } catch (...) {
        setThreadError(CUDTException(MJ_UNKNOWN, MN_NONE, 0));
    }
    return errorValue;
}

// One step of a thread the transport runs (collector, FEC reset, link
// detection, queue workers, TSBPD): whatever the step throws is logged as
// "<thread>: step failed: ..." and swallowed, so that the thread goes on
// with its other sockets and never ends the process. False when it threw.
template <class F>
bool guardedStep(const char* thread, F&& step) noexcept
{
    try {
        std::forward<F>(step)();
        return true;
    } catch (const CUDTException& e) {
        reportStepFailure(thread, e.what());
    } catch (const std::exception& e) {
        try {
            reportUnexpected(thread, e);
        } catch (...) {
        }
    } catch (...) {
        reportStepFailure(thread, "unknown exception");
    }
    return false;
}

} // namespace srt
