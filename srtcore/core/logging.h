// Logging facility of the SRT layer: one process-wide configuration, 26
// functional areas with five severities each, and the line builder.
#pragma once

#include <atomic>
#include <bitset>
#include <sstream>
#include <stdexcept>
#include <string>

#include "sync.h"

typedef void SRT_LOG_HANDLER_FN(void* opaque, int level, const char* file, int line,
                                const char* function, const char* message);

namespace srt_logging {

enum LogLevel { LOG_FATAL = 2, LOG_ERR = 3, LOG_WARNING = 4, LOG_NOTICE = 5, LOG_DEBUG = 7 };

enum LogFlag {
    SRT_LOGF_DISABLE_TIME = 1,
    SRT_LOGF_DISABLE_THREADNAME = 2,
    SRT_LOGF_DISABLE_SEVERITY = 4,
    SRT_LOGF_DISABLE_EOL = 8,
};

// The set of enabled functional areas. Every transport thread tests it on
// each log statement while the application may change it: one atomic word.
// Setting an area beyond 63 throws std::out_of_range, as a bit set does.
class LogAreaSet {
public:
    bool test(size_t area) const { return area < 64 && (m_bits.load(std::memory_order_relaxed) >> area) & 1; }
    void set(size_t area, bool on = true)
    {
        if (area >= 64)
            throw std::out_of_range("log area beyond 63");
        if (on)
            m_bits.fetch_or(uint64_t(1) << area, std::memory_order_relaxed);
        else
            m_bits.fetch_and(~(uint64_t(1) << area), std::memory_order_relaxed);
    }
    void reset() { m_bits.store(0, std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> m_bits{0};
};

// Levels, areas and flags are read without the lock by every thread that
// logs, and changed by the application under it: each is atomic. The lock
// guards the output (stream and handler) and serialises the changes.
struct LogConfig {
    LogAreaSet enabled_fa;
    std::atomic<int> max_level{LOG_WARNING};
    std::atomic<int> area_levels[64];
    std::ostream* log_stream;
    SRT_LOG_HANDLER_FN* loghandler_fn = nullptr;
    void* loghandler_opaque = nullptr;
    srt::sync::Mutex mutex;
    std::atomic<int> flags{0};

    LogConfig();
    // Back to the defaults (tests and the library's own reset).
    void reset();
};

LogConfig& logConfig();

class LogProxy;

class Logger {
public:
    Logger(int area, int level, const char* severity, const char* areaName, LogConfig& config);
    bool CheckEnabled() const;
    LogProxy proxy();
    void writeLinePrefix(std::ostringstream& out, int flags) const;
    int area() const { return m_area; }
    int level() const { return m_level; }
    const char* prefix() const { return m_prefix; }
    LogConfig& config() const { return m_config; }

private:
    int m_area;
    int m_level;
    char m_prefix[33];
    LogConfig& m_config;
};

class LogProxy {
public:
    explicit LogProxy(Logger& logger);
    ~LogProxy();
    LogProxy(LogProxy&& other) noexcept;
    LogProxy(const LogProxy&) = delete;

    void setLocation(const char* file, int line, const char* function)
    {
        m_file = file;
        m_line = line;
        m_function = function;
    }

    template <class T>
    LogProxy& operator<<(const T& v)
    {
        if (m_enabled)
            m_text << v;
        return *this;
    }

    LogProxy& printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

private:
    Logger& m_logger;
    std::ostringstream m_text;
    bool m_enabled;
    int m_flags = 0;
    const char* m_file = "";
    int m_line = 0;
    std::string m_function;
};

struct LoggerArea {
    Logger Debug, Note, Warn, Error, Fatal;
    LoggerArea(int area, const char* name, LogConfig& config);
};

extern LoggerArea gglog, smlog, cnlog, xtlog, tslog, rslog, cclog, pflog, aclog, qclog, eilog,
    arlog, brlog, qrlog, krlog, grlog, aslog, bslog, qslog, kslog, gslog, inlog, qmlog, kmlog,
    gmlog, ealog;

// "@" + socket id + ":" that begins every line of a connection.
std::string connPrefix(int socketId);

} // namespace srt_logging

// Builds a log line only when its area and level are enabled, so that no
// argument of a disabled line is ever evaluated.
#define LOGC(logger, expr)                                                   \
    do {                                                                     \
        if ((logger).CheckEnabled()) {                                       \
            srt_logging::LogProxy lp_(logger);                               \
            lp_.setLocation(__FILE__, __LINE__, __func__);                   \
            lp_ << expr;                                                     \
        }                                                                    \
    } while (0)

// Number of the layer's version, 1.4.4 = 0x010404.
int srtLayerVersion();
