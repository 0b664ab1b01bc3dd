// The one guard every entry point of the SRT layer runs its operation in:
// failures become the calling thread's last error, never an escaping
// exception. Worker threads use it too, so nothing escapes a thread.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "udt_error.h"

namespace srt {

// Steps of one connection that throw this many times in a row break it:
// the connection is then closed like any broken one, and the thread goes on
// with the others.
constexpr int kStepFailureLimit = 5;

// Failures in a row of one kind of step of one connection. Each counter
// belongs to the one thread that runs those steps.
class StepFailureCount {
public:
    // True when this failure is the kStepFailureLimit-th in a row.
    bool failed() { return ++m_iCount == kStepFailureLimit; }
    void succeeded() { m_iCount = 0; }
    int count() const { return m_iCount; }

private:
    int m_iCount = 0;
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
enum class StepSite { Connector, Timers, Tsbpd, Detect };
class StepFaultHook {
public:
    // id 0: any connection. times: how many throws; -1: every time.
    static void arm(StepSite site, int32_t id, int times);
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
