// Time, locks, conditions, timers, threads and random numbers of the SRT layer.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

namespace srt::sync {

// A span of steady-clock ticks (one tick = one microsecond).
class Duration {
public:
    constexpr Duration() = default;
    constexpr explicit Duration(int64_t ticks) : m_ticks(ticks) {}
    constexpr int64_t count() const { return m_ticks; }
    constexpr Duration operator+(Duration o) const { return Duration(m_ticks + o.m_ticks); }
    constexpr Duration operator-(Duration o) const { return Duration(m_ticks - o.m_ticks); }
    constexpr Duration operator-() const { return Duration(-m_ticks); }
    constexpr Duration operator*(int64_t n) const { return Duration(m_ticks * n); }
    constexpr Duration operator/(int64_t n) const { return Duration(m_ticks / n); }
    Duration& operator+=(Duration o) { m_ticks += o.m_ticks; return *this; }
    Duration& operator-=(Duration o) { m_ticks -= o.m_ticks; return *this; }
    constexpr auto operator<=>(const Duration&) const = default;

private:
    int64_t m_ticks = 0;
};

// A point on the steady clock; zero means "not set".
class TimePoint {
public:
    constexpr TimePoint() = default;
    constexpr explicit TimePoint(int64_t ticks) : m_ticks(ticks) {}
    constexpr int64_t sinceEpoch() const { return m_ticks; }
    constexpr bool isZero() const { return m_ticks == 0; }
    constexpr TimePoint operator+(Duration d) const { return TimePoint(m_ticks + d.count()); }
    constexpr TimePoint operator-(Duration d) const { return TimePoint(m_ticks - d.count()); }
    constexpr Duration operator-(TimePoint o) const { return Duration(m_ticks - o.m_ticks); }
    TimePoint& operator+=(Duration d) { m_ticks += d.count(); return *this; }
    TimePoint& operator-=(Duration d) { m_ticks -= d.count(); return *this; }
    constexpr auto operator<=>(const TimePoint&) const = default;

private:
    int64_t m_ticks = 0;
};

// A Duration or TimePoint shared between threads: its tick count is one
// atomic, so a load or a store is whole. A read-modify-write through load()
// and store() is not atomic: only one thread may write such a field.
template <typename T>
class AtomicTicks {
public:
    AtomicTicks() = default;
    AtomicTicks(T v) : m_ticks(ticks(v)) {}
    AtomicTicks(const AtomicTicks&) = delete;
    AtomicTicks& operator=(const AtomicTicks& o) { store(o.load()); return *this; }
    AtomicTicks& operator=(T v) { store(v); return *this; }
    T load() const { return T(m_ticks.load()); }
    void store(T v) { m_ticks.store(ticks(v)); }
    operator T() const { return load(); }
    // A TimePoint field reads like a TimePoint in timer arithmetic.
    bool isZero() const requires std::is_same_v<T, TimePoint> { return load().isZero(); }
    TimePoint operator+(Duration d) const requires std::is_same_v<T, TimePoint> { return load() + d; }
    TimePoint operator-(Duration d) const requires std::is_same_v<T, TimePoint> { return load() - d; }
    Duration operator-(TimePoint o) const requires std::is_same_v<T, TimePoint> { return load() - o; }

private:
    static int64_t ticks(T v)
    {
        if constexpr (std::is_same_v<T, TimePoint>)
            return v.sinceEpoch();
        else
            return v.count();
    }
    std::atomic<int64_t> m_ticks{0};
};

using AtomicDuration = AtomicTicks<Duration>;
using AtomicTimePoint = AtomicTicks<TimePoint>;

// A field of a copyable record that other threads read while one thread
// sets it: each load and store is atomic, and copying the record copies the
// value. Readers that use it more than once take one load() first.
template <typename T>
class CopyableAtomic {
public:
    CopyableAtomic(T v = T()) : m_v(v) {}
    CopyableAtomic(const CopyableAtomic& o) : m_v(o.load()) {}
    CopyableAtomic& operator=(const CopyableAtomic& o) { store(o.load()); return *this; }
    CopyableAtomic& operator=(T v) { store(v); return *this; }
    T load() const { return m_v.load(); }
    void store(T v) { m_v.store(v); }
    operator T() const { return load(); }

private:
    std::atomic<T> m_v;
};

struct SteadyClock {
    static TimePoint now();
    // Test seam: a replacement time source (nullptr restores the monotonic clock).
    using Source = int64_t (*)();
    static void setSource(Source src);
};

int64_t countMicroseconds(Duration d);
int64_t countMilliseconds(Duration d);
int64_t countSeconds(Duration d);
Duration fromMicroseconds(int64_t us);
Duration fromMilliseconds(int64_t ms);
Duration fromSeconds(int64_t s);

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock();
    void unlock();
    bool tryLock();
    pthread_mutex_t& ref() { return m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

class ScopedLock {
public:
    explicit ScopedLock(Mutex& m) : m_mutex(m) { m_mutex.lock(); }
    ~ScopedLock() { m_mutex.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Mutex& m_mutex;
};

// Takes the mutex when it is free, without waiting; releases it at the end
// of the scope when it took it, also when an exception leaves the scope.
class ScopedTryLock {
public:
    explicit ScopedTryLock(Mutex& m) : m_mutex(m), m_bLocked(m.tryLock()) {}
    ~ScopedTryLock()
    {
        if (m_bLocked)
            m_mutex.unlock();
    }
    ScopedTryLock(const ScopedTryLock&) = delete;
    ScopedTryLock& operator=(const ScopedTryLock&) = delete;
    bool owns() const { return m_bLocked; }

private:
    Mutex& m_mutex;
    const bool m_bLocked;
};

class UniqueLock {
public:
    explicit UniqueLock(Mutex& m);
    ~UniqueLock();
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;
    void lock();
    void unlock();
    Mutex* mutex() { return &m_mutex; }

private:
    Mutex& m_mutex;
    int32_t m_iLocked;
};

class Condition {
public:
    Condition() = default;
    ~Condition() = default;
    void init();
    void destroy();
    void wait(UniqueLock& lk);
    bool waitFor(UniqueLock& lk, Duration rel);
    bool waitUntil(UniqueLock& lk, TimePoint tp);
    void notifyOne();
    void notifyAll();

private:
    pthread_cond_t m_cv{};
};

class Event {
public:
    void init();
    void destroy();
    Mutex& mutex() { return m_lock; }
    bool lockWaitUntil(const TimePoint& tp);
    bool lockWaitFor(Duration rel);
    void lockWait();
    bool waitFor(UniqueLock& lk, Duration rel) { return m_cond.waitFor(lk, rel); }
    bool waitUntil(UniqueLock& lk, TimePoint tp) { return m_cond.waitUntil(lk, tp); }
    void wait(UniqueLock& lk) { m_cond.wait(lk); }
    void notifyOne() { m_cond.notifyOne(); }
    void notifyAll() { m_cond.notifyAll(); }

private:
    Mutex m_lock;
    Condition m_cond;
};

class Timer {
public:
    Timer();
    ~Timer();
    bool sleepUntil(TimePoint tp);
    void interrupt();
    void tick();

private:
    Event m_event;
    TimePoint m_tsSchedTime;
};

void triggerGlobalEvent();
bool waitForGlobalEvent();

class Thread {
public:
    using Func = void* (*)(void*);
    Thread() = default;
    Thread(Func f, void* arg) { create(f, arg); }
    ~Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(Thread&& other);
    bool joinable() const { return m_thread != 0; }
    void join();
    pthread_t id() const { return m_thread; }

private:
    void create(Func f, void* arg);
    pthread_t m_thread = 0;
};

// Starts f(arg) on a new thread named name (first 15 characters). False
// when the thread could not be created.
bool StartThread(Thread& th, Thread::Func f, void* arg, const std::string& name);

// Uniform integer from the closed range [minVal, maxVal].
int randomInt(int minVal, int maxVal);

std::string formatTime(const TimePoint& tp);
std::string formatTimeSys(const TimePoint& tp);

} // namespace srt::sync
