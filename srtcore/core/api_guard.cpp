#include "api_guard.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "logging.h"

namespace srt {

std::string exceptionTypeName(const std::exception& e)
{
    const char* raw = typeid(e).name();
    if (*raw == '*')
        ++raw;
    int status = 0;
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : raw;
    free(demangled);
    return name;
}

void reportUnexpected(const char* name, const std::exception& e)
{
    LOGC(srt_logging::aclog.Fatal, name << ": UNEXPECTED EXCEPTION: " << exceptionTypeName(e) << ": " << e.what());
}

void reportStepFailure(const char* thread, const char* what) noexcept
{
    try {
        LOGC(srt_logging::aclog.Error, thread << ": step failed: " << what);
    } catch (...) {
        // Nothing is left to tell it with.
    }
}

} // namespace srt
