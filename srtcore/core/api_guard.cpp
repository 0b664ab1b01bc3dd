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

} // namespace srt
