#include "api_guard.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

#include "logging.h"

namespace srt {

#ifdef SRT_FUZZ_HOOK
namespace {
std::atomic<bool> s_abortOnStepFailure{false};
} // namespace

void setAbortOnStepFailure(bool on)
{
    s_abortOnStepFailure = on;
}

namespace {
// What the log would have said goes to stderr: fuzz targets drop the log.
void abortIfFuzzing(const char* thread, const char* what) noexcept
{
    if (!s_abortOnStepFailure.load())
        return;
    fprintf(stderr, "%s: exception swallowed by a step (fuzz builds abort): %s\n", thread, what);
    abort();
}
} // namespace
#else
namespace {
void abortIfFuzzing(const char*, const char*) noexcept {}
} // namespace
#endif

#ifdef TAVRO_TEST_HOOKS
namespace {
struct StepFaults {
    std::mutex lock;
    static constexpr int kSites = 4;
    bool armed[kSites] = {};
    int32_t id[kSites] = {};
    int left[kSites] = {};
    int thrown[kSites] = {};
};
StepFaults& stepFaults()
{
    static StepFaults f;
    return f;
}
std::atomic<bool> s_anyArmed{false};
} // namespace

void StepFaultHook::arm(StepSite site, int32_t id, int times)
{
    StepFaults& f = stepFaults();
    std::lock_guard<std::mutex> lk(f.lock);
    const int i = int(site);
    f.armed[i] = times != 0;
    f.id[i] = id;
    f.left[i] = times;
    f.thrown[i] = 0;
    s_anyArmed = true;
}

void StepFaultHook::disarm()
{
    StepFaults& f = stepFaults();
    std::lock_guard<std::mutex> lk(f.lock);
    for (bool& a : f.armed)
        a = false;
    s_anyArmed = false;
}

int StepFaultHook::thrown(StepSite site)
{
    StepFaults& f = stepFaults();
    std::lock_guard<std::mutex> lk(f.lock);
    return f.thrown[int(site)];
}

void StepFaultHook::maybeThrow(StepSite site, int32_t id)
{
    if (!s_anyArmed.load(std::memory_order_relaxed))
        return;
    StepFaults& f = stepFaults();
    {
        std::lock_guard<std::mutex> lk(f.lock);
        const int i = int(site);
        if (!f.armed[i] || (f.id[i] != 0 && f.id[i] != id))
            return;
        if (f.left[i] > 0 && --f.left[i] == 0)
            f.armed[i] = false;
        ++f.thrown[i];
    }
    throw std::runtime_error("injected step failure");
}
#endif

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
    abortIfFuzzing(name, e.what());
}

void reportStepFailure(const char* thread, const char* what) noexcept
{
    try {
        LOGC(srt_logging::aclog.Error, thread << ": step failed: " << what);
    } catch (...) {
        // Nothing is left to tell it with.
    }
    abortIfFuzzing(thread, what);
}

} // namespace srt
