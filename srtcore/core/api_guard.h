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

} // namespace srt
