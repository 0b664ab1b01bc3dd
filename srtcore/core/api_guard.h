// The one guard every entry point of the SRT layer runs its operation in:
// failures become the calling thread's last error, never an escaping
// exception. Worker threads use it too, so nothing escapes a thread.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "udt_error.h"

namespace srt {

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
