#include "api_guard.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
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
    static constexpr int kSites = int(StepSite::GcExit) + 1;
    bool armed[kSites] = {};
    int32_t id[kSites] = {};
    int left[kSites] = {};
    int every[kSites] = {};
    int calls[kSites] = {};
    int thrown[kSites] = {};
};
StepFaults& stepFaults()
{
    static StepFaults f;
    return f;
}
std::atomic<bool> s_anyArmed{false};
} // namespace

void StepFaultHook::arm(StepSite site, int32_t id, int times, int every)
{
    StepFaults& f = stepFaults();
    std::lock_guard<std::mutex> lk(f.lock);
    const int i = int(site);
    f.armed[i] = times != 0;
    f.id[i] = id;
    f.left[i] = times;
    f.every[i] = every < 1 ? 1 : every;
    f.calls[i] = 0;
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
        if (f.calls[i]++ % f.every[i] != 0)
            return;
        if (f.left[i] > 0 && --f.left[i] == 0)
            f.armed[i] = false;
        ++f.thrown[i];
    }
    throw std::runtime_error("injected step failure");
}
#endif

bool StepFailureCount::failed(sync::TimePoint now)
{
    const bool inRow = ++m_iInRow == kStepFailureLimit;
    m_aTimes[m_iNext] = now;
    m_iNext = (m_iNext + 1) % kStepFailureWindowLimit;
    if (m_iStored < kStepFailureWindowLimit)
        ++m_iStored;
    // Full: m_iNext is the oldest of the latest kStepFailureWindowLimit.
    if (m_iStored == kStepFailureWindowLimit && now - m_aTimes[m_iNext] <= kStepFailureWindow) {
        m_iStored = 0;
        return true;
    }
    return inRow;
}

namespace {
// The failures logged lately, by thread and text: a repeat within
// kStepFailureLogInterval is counted instead of logged. Any thread.
class RepeatedFailures {
public:
    // True when this failure is to be logged; w_unlogged is then how many
    // of its kind were not since the last line.
    bool admit(const char* thread, const char* what, uint64_t& w_unlogged)
    {
        const sync::TimePoint now = sync::SteadyClock::now();
        std::string key = std::string(thread) + '\n' + what;
        std::lock_guard<std::mutex> lk(m_Lock);
        for (Kind& k : m_Kinds) {
            if (k.key != key)
                continue;
            if (now - k.logged < kStepFailureLogInterval) {
                ++k.unlogged;
                return false;
            }
            w_unlogged = k.unlogged;
            k.unlogged = 0;
            k.logged = now;
            return true;
        }
        if (m_Kinds.size() >= kStepFailureLogKinds)
            m_Kinds.pop_front();
        m_Kinds.push_back(Kind{std::move(key), now, 0});
        w_unlogged = 0;
        return true;
    }

private:
    struct Kind {
        std::string key;
        sync::TimePoint logged;
        uint64_t unlogged;
    };
    std::mutex m_Lock;
    std::deque<Kind> m_Kinds; // under m_Lock, oldest first
};

RepeatedFailures& repeatedFailures()
{
    static RepeatedFailures* r = new RepeatedFailures; // used by threads that outlive statics
    return *r;
}

// Whether to log a failure, and the tail of its line (the count of
// repeats not logged). Logs when the bookkeeping itself fails.
bool admitFailureLine(const char* thread, const char* what, std::string& w_tail) noexcept
{
    try {
        uint64_t unlogged = 0;
        if (!repeatedFailures().admit(thread, what, unlogged))
            return false;
        if (unlogged > 0)
            w_tail = " (" + std::to_string(unlogged) + " more since the last report)";
    } catch (...) {
    }
    return true;
}
} // namespace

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
    std::string tail;
    if (admitFailureLine(name, e.what(), tail))
        LOGC(srt_logging::aclog.Fatal, name << ": UNEXPECTED EXCEPTION: " << exceptionTypeName(e) << ": " << e.what()
                                            << tail);
    abortIfFuzzing(name, e.what());
}

void reportStepFailure(const char* thread, const char* what) noexcept
{
    try {
        std::string tail;
        if (admitFailureLine(thread, what, tail))
            LOGC(srt_logging::aclog.Error, thread << ": step failed: " << what << tail);
    } catch (...) {
        // Nothing is left to tell it with.
    }
    abortIfFuzzing(thread, what);
}

} // namespace srt
