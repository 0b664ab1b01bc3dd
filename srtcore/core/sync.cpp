/*
 * Builds the time, locking, waiting and thread helpers on pthreads and the monotonic clock. Points
 * in time come from SteadyClock, whose source can be replaced, while condition waits always run on
 * the real monotonic clock. Timer and the global event are layered on Event, which pairs one mutex
 * with one condition and keeps no signalled flag, so a notification sent while nobody waits is
 * lost. Conditions need init() before their first use.
 */
#include "sync.h"

#include <sys/prctl.h>
#include <sys/time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>

#include "logging.h"
#include "udt_error.h"

using namespace srt_logging;

namespace srt::sync {

namespace {
// Ticks per microsecond.
const int64_t kTicksPerUs = 1;
// Null selects the monotonic clock. Atomic, since a switch may happen while other threads read the
// time.
std::atomic<SteadyClock::Source> g_clockSource{nullptr};

int64_t monotonicUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

Event& globalEvent()
{
    // Allocated once and never destroyed, so threads still running while the process exits can go
    // on using it.
    static Event* ev = [] {
        auto* e = new Event;
        e->init();
        return e;
    }();
    return *ev;
}
} // namespace

TimePoint SteadyClock::now()
{
    if (Source src = g_clockSource.load())
        return TimePoint(src() * kTicksPerUs);
    return TimePoint(monotonicUs() * kTicksPerUs);
}

void SteadyClock::setSource(Source src)
{
    g_clockSource.store(src);
}

int64_t countMicroseconds(Duration d) { return d.count() / kTicksPerUs; }
int64_t countMilliseconds(Duration d) { return d.count() / kTicksPerUs / 1000; }
int64_t countSeconds(Duration d) { return d.count() / kTicksPerUs / 1000000; }
Duration fromMicroseconds(int64_t us) { return Duration(us * kTicksPerUs); }
Duration fromMilliseconds(int64_t ms) { return Duration(ms * 1000 * kTicksPerUs); }
Duration fromSeconds(int64_t s) { return Duration(s * 1000000 * kTicksPerUs); }

Mutex::Mutex()
{
    if (pthread_mutex_init(&m_mutex, nullptr) != 0)
        throw CUDTException(MJ_SYSTEMRES, MN_MEMORY, 0);
}

Mutex::~Mutex() { pthread_mutex_destroy(&m_mutex); }
void Mutex::lock() { pthread_mutex_lock(&m_mutex); }
void Mutex::unlock() { pthread_mutex_unlock(&m_mutex); }
bool Mutex::tryLock() { return pthread_mutex_trylock(&m_mutex) == 0; }

// m_iLocked holds the result of the lock call: 0 means held, -1 means released through unlock(),
// and another value is the error of a failed lock. The destructor unlocks only on 0.
UniqueLock::UniqueLock(Mutex& m) : m_mutex(m)
{
    m_iLocked = pthread_mutex_lock(&m_mutex.ref());
}

UniqueLock::~UniqueLock()
{
    if (m_iLocked == 0)
        m_mutex.unlock();
}

void UniqueLock::lock()
{
    // Locking again while the mutex is held would deadlock on a plain mutex, so this throws
    // instead.
    if (m_iLocked != -1)
        throw CUDTException(MJ_SYSTEMRES, MN_THREAD, 0);
    m_iLocked = pthread_mutex_lock(&m_mutex.ref());
}

void UniqueLock::unlock()
{
    if (m_iLocked != 0)
        throw CUDTException(MJ_SYSTEMRES, MN_THREAD, 0);
    m_mutex.unlock();
    m_iLocked = -1;
}

void Condition::init()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must match the clock waitFor() builds its deadline from. Against the default wall clock, a
    // monotonic deadline would normally lie far in the past and each wait would end at once.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    const int rc = pthread_cond_init(&m_cv, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0)
        throw std::runtime_error("pthread_cond_init monotonic failed");
}

void Condition::destroy() { pthread_cond_destroy(&m_cv); }

void Condition::wait(UniqueLock& lk)
{
    pthread_cond_wait(&m_cv, &lk.mutex()->ref());
}

// Returns false on timeout. True does not prove a notification, since wakeups can be spurious, so
// callers must check their own condition again. A deadline of 12345678 us becomes 12 s and
// 345678000 ns.
bool Condition::waitFor(UniqueLock& lk, Duration rel)
{
    // The deadline is on the real monotonic clock, whatever the time source.
    const int64_t sum = monotonicUs() + countMicroseconds(rel);
    timespec ts;
    ts.tv_sec = time_t(sum / 1000000);
    ts.tv_nsec = long((sum % 1000000) * 1000);
    return pthread_cond_timedwait(&m_cv, &lk.mutex()->ref(), &ts) != ETIMEDOUT;
}

// Measures the remaining time with SteadyClock, then waits that long in real time. A point already
// reached returns false without releasing the mutex.
bool Condition::waitUntil(UniqueLock& lk, TimePoint tp)
{
    const Duration rest = tp - SteadyClock::now();
    if (rest <= Duration(0))
        return false;
    return waitFor(lk, rest);
}

void Condition::notifyOne() { pthread_cond_signal(&m_cv); }
void Condition::notifyAll() { pthread_cond_broadcast(&m_cv); }

void Event::init()
{
    m_cond.init();
}

void Event::destroy() { m_cond.destroy(); }

bool Event::lockWaitUntil(const TimePoint& tp)
{
    UniqueLock lk(m_lock);
    return m_cond.waitUntil(lk, tp);
}

bool Event::lockWaitFor(Duration rel)
{
    UniqueLock lk(m_lock);
    return m_cond.waitFor(lk, rel);
}

void Event::lockWait()
{
    UniqueLock lk(m_lock);
    m_cond.wait(lk);
}

Timer::Timer() { m_event.init(); }
Timer::~Timer() { m_event.destroy(); }

// The target is a member so that interrupt() can move it during the sleep. The loop reads the
// clock after each wakeup, so spurious ones and tick() do not end the sleep early.
bool Timer::sleepUntil(TimePoint tp)
{
    UniqueLock lk(m_event.mutex());
    m_tsSchedTime = tp;
    TimePoint cur = SteadyClock::now();
    while (cur < m_tsSchedTime) {
        m_event.waitUntil(lk, m_tsSchedTime);
        cur = SteadyClock::now();
    }
    return true;
}

void Timer::interrupt()
{
    UniqueLock lk(m_event.mutex());
    // Pulling the target back to now makes the sleeper's loop condition false. Without this it
    // would wake and go back to sleep. An interrupt before sleepUntil() has no effect, because
    // that call sets a new target.
    m_tsSchedTime = SteadyClock::now();
    m_event.notifyAll();
}

void Timer::tick() { m_event.notifyOne(); }

void triggerGlobalEvent() { globalEvent().notifyOne(); }

// The 10 ms limit bounds the delay when a trigger comes just before the wait and is lost.
bool waitForGlobalEvent() { return globalEvent().lockWaitFor(fromMilliseconds(10)); }

void Thread::create(Func f, void* arg)
{
    const int rc = pthread_create(&m_thread, nullptr, f, arg);
    if (rc != 0) {
        // A failed pthread_create leaves the handle undefined; 0 keeps joinable() false.
        m_thread = 0;
        LOGC(inlog.Error, "pthread_create failed with " << rc);
        throw CUDTException(MJ_SYSTEMRES, MN_THREAD, 0);
    }
}

void Thread::join()
{
    const int rc = pthread_join(m_thread, nullptr);
    if (rc != 0)
        LOGC(inlog.Error, "pthread_join failed with " << rc);
    m_thread = 0;
}

Thread& Thread::operator=(Thread&& other)
{
    if (joinable()) {
        // Cancelling could leave locks held by the old thread; wait for it instead.
        LOGC(inlog.Error, "IPE: Assigning to a thread that is not terminated!");
        join();
    }
    m_thread = other.m_thread;
    other.m_thread = 0;
    return *this;
}

// A new Linux thread inherits its creator's name, so the caller takes the new name for the moment
// of creation and then gets its old one back. If the old name can't be read, nothing is renamed.
bool StartThread(Thread& th, Thread::Func f, void* arg, const std::string& name)
{
    char oldName[32] = {0};
    bool renamed = false;
    if (prctl(PR_GET_NAME, oldName, 0, 0, 0) == 0) {
        const std::string shortName = name.substr(0, 15);
        renamed = prctl(PR_SET_NAME, shortName.c_str(), 0, 0, 0) == 0;
    }
    bool ok = true;
    try {
        Thread fresh(f, arg);
        // The new thread may already be running here, so f must not rely on th being set. If th
        // still holds a thread, this assignment waits for it to end.
        th = std::move(fresh);
    } catch (const CUDTException& e) {
        LOGC(inlog.Debug, name << ": failed to start thread. " << e.what());
        ok = false;
    }
    if (renamed)
        prctl(PR_SET_NAME, oldName, 0, 0, 0);
    return ok;
}

// Needs minVal <= maxVal. The lock covers the shared generator, which is not thread-safe.
int randomInt(int minVal, int maxVal)
{
    static Mutex lock;
    ScopedLock guard(lock);
    static std::random_device device("default");
    static std::mt19937 gen(device());
    const uint64_t range = uint64_t(uint32_t(maxVal - minVal));
    if (range < 0xFFFFFFFFull) {
        // Divides the generator's output into equal buckets and redraws the leftover top values,
        // which would otherwise favour some results. For 0 to 9 the scale is 429496729, values
        // from 4294967290 up are redrawn, and 1000000000 gives 2.
        const uint64_t scale = 0xFFFFFFFFull / (range + 1);
        uint64_t value;
        do {
            value = gen();
        } while (value >= (range + 1) * scale);
        return int(int64_t(minVal) + int64_t(value / scale));
    }
    return int(int64_t(minVal) + int64_t(gen()));
}

std::string formatTime(const TimePoint& tp)
{
    static const char* const kZero = "00:00:00.000000 [STDY]";
    if (tp.isZero())
        return kZero;
    const int64_t us = countMicroseconds(Duration(tp.sinceEpoch()));
    const long long s = us / 1000000;
    const long long u = us % 1000000;
    char buf[256];
    if (snprintf(buf, sizeof buf, "%lld:%lld:%lld.%lld %s", (s / 3600) % 24, (s / 60) % 60, s % 60,
                 u, "[STDY]") < 0)
        return kZero;
    return buf;
}

std::string formatTimeSys(const TimePoint& tp)
{
    const time_t nowSecs = time(nullptr);
    const TimePoint steadyNow = SteadyClock::now();
    const int64_t d = countMicroseconds(tp - steadyNow);
    const int64_t nowUs = countMicroseconds(Duration(steadyNow.sinceEpoch()));
    // floor() rather than truncation keeps past times right: with 200000 us into the current
    // second and d = -300000, the result is -0.1, which must become -1 second, not 0.
    const time_t t = nowSecs + time_t(std::floor(double((nowUs % 1000000) + d) / 1000000.0));
    tm local;
    char buf[512] = {0};
    if (localtime_r(&t, &local))
        strftime(buf, sizeof buf, "%X.", &local);
    char us[32];
    // The fraction comes from the steady clock, not from the wall clock.
    snprintf(us, sizeof us, "%06lld [SYST]",
             (long long)(countMicroseconds(Duration(tp.sinceEpoch())) % 1000000));
    return std::string(buf) + us;
}

} // namespace srt::sync
