/*
 * Decides which log lines are wanted, builds them and delivers them to a handler or stream. A
 * logger tests its area and level against the shared configuration; if enabled, a LogProxy starts
 * with the line prefix, collects the text and emits it from its destructor. Filtering needs no
 * lock, while delivery takes the configuration mutex so that lines from different threads do not
 * mix. One LoggerArea per functional area supplies the loggers, all tied to the same
 * configuration.
 */
#include "logging.h"

#include <sys/prctl.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>

namespace srt_logging {

namespace {
// The areas enabled by default. They match the numbers given to the LoggerArea objects below; an
// area missing here would stay silent until it is switched on.
const int kAreaNumbers[] = {0, 1, 2, 3, 4, 5, 7, 8, 11, 13, 16, 21, 22, 23, 24, 25,
                            31, 32, 33, 34, 35, 41, 43, 44, 45, 46};
}

LogConfig::LogConfig()
{
    reset();
}

void LogConfig::reset()
{
    enabled_fa.reset();
    for (int a : kAreaNumbers)
        enabled_fa.set(a);
    max_level = LOG_WARNING;
    for (auto& l : area_levels)
        l = LOG_WARNING;
    log_stream = &std::cerr;
    loghandler_fn = nullptr;
    loghandler_opaque = nullptr;
    flags = 0;
}

LogConfig& logConfig()
{
    // Never destroyed: transport threads may still log while the process
    // runs its exit-time destructors.
    static LogConfig& config = *new LogConfig;
    return config;
}

Logger::Logger(int area, int level, const char* severity, const char* areaName, LogConfig& config)
    : m_area(area), m_level(level), m_config(config)
{
    std::string p = severity;
    // Keeps the prefix to at most 31 characters, within m_prefix; an area name that does not fit
    // is left out whole.
    if (areaName && p.size() + 1 + strlen(areaName) < 32) {
        p += ":";
        p += areaName;
    }
    snprintf(m_prefix, sizeof m_prefix, "%s", p.c_str());
}

bool Logger::CheckEnabled() const
{
    // The area must be on, and then either its own level or the global one is enough. With the
    // defaults of 4, warnings pass and notices (5) do not; setting area_levels[2] to 7 opens debug
    // lines for area 2 alone. Lowering just one of the two levels may therefore silence nothing.
    return m_config.enabled_fa.test(size_t(m_area)) &&
           (m_config.area_levels[m_area] >= m_level || m_config.max_level >= m_level);
}

LogProxy Logger::proxy()
{
    return LogProxy(*this);
}

void Logger::writeLinePrefix(std::ostringstream& out, int flags) const
{
    if (!(flags & SRT_LOGF_DISABLE_TIME)) {
        timeval tv;
        gettimeofday(&tv, nullptr);
        time_t secs = tv.tv_sec;
        tm local;
        char buf[64];
        // Microseconds are padded to six digits, so 42 is shown as ".000042" and not as ".42".
        if (localtime_r(&secs, &local) && strftime(buf, sizeof buf, "%X.", &local) > 0)
            out << buf << std::setw(6) << std::setfill('0') << tv.tv_usec;
    }
    const char* prefix = (flags & SRT_LOGF_DISABLE_SEVERITY) ? "" : m_prefix;
    if (!(flags & SRT_LOGF_DISABLE_THREADNAME)) {
        char name[32] = {0};
        if (prctl(PR_GET_NAME, name, 0, 0, 0) == 0)
            out << "/" << name;
    }
    // A full prefix looks like "14:05:09.000042/worker!W:SRT.cn: ".
    out << prefix << ": ";
}

LogProxy::LogProxy(Logger& logger) : m_logger(logger), m_enabled(logger.CheckEnabled())
{
    if (m_enabled) {
        // The flags are copied once so that the prefix and the line ending follow the same
        // settings even if the application changes them in between.
        m_flags = logger.config().flags;
        logger.writeLinePrefix(m_text, m_flags);
    }
}

LogProxy::LogProxy(LogProxy&& other) noexcept
    : m_logger(other.m_logger), m_text(std::move(other.m_text)), m_enabled(other.m_enabled),
      m_flags(other.m_flags), m_file(other.m_file), m_line(other.m_line),
      m_function(std::move(other.m_function))
{
    // The source must be disabled, or both destructors would emit a line.
    other.m_enabled = false;
}

LogProxy& LogProxy::printf(const char* fmt, ...)
{
    if (!m_enabled || !fmt || !*fmt)
        return *this;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // Formatted text beyond 511 characters is cut off.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    size_t n = strlen(buf);
    // One trailing newline is removed because the destructor adds its own unless
    // SRT_LOGF_DISABLE_EOL is set.
    if (n > 0 && buf[n - 1] == '\n')
        buf[n - 1] = '\0';
    m_text << buf;
    return *this;
}

LogProxy::~LogProxy()
{
    if (!m_enabled)
        return;
    if (!(m_flags & SRT_LOGF_DISABLE_EOL))
        m_text << "\n";
    LogConfig& cfg = m_logger.config();
    srt::sync::ScopedLock lock(cfg.mutex);
    const std::string text = m_text.str();
    // A handler takes precedence over the stream. It runs with the mutex held, and the pointers it
    // receives come from this object and the local text, so it has to copy what it wants to keep.
    if (cfg.loghandler_fn) {
        cfg.loghandler_fn(cfg.loghandler_opaque, m_logger.level(), m_file, m_line,
                          m_function.c_str(), text.c_str());
    } else if (cfg.log_stream) {
        *cfg.log_stream << text;
        cfg.log_stream->flush();
    }
}

// The five loggers share the area number and differ in level and severity mark, so each is
// filtered on its own.
LoggerArea::LoggerArea(int area, const char* name, LogConfig& config)
    : Debug(area, LOG_DEBUG, " D", name, config), Note(area, LOG_NOTICE, ".N", name, config),
      Warn(area, LOG_WARNING, "!W", name, config), Error(area, LOG_ERR, "*E", name, config),
      Fatal(area, LOG_FATAL, "!!FATAL!!", name, config)
{
}

// logConfig() creates the configuration on first use, so these globals can bind to it during
// static initialisation.
LoggerArea gglog(0, "SRT.gg", logConfig());
LoggerArea smlog(1, "SRT.sm", logConfig());
LoggerArea cnlog(2, "SRT.cn", logConfig());
LoggerArea xtlog(3, "SRT.xt", logConfig());
LoggerArea tslog(4, "SRT.ts", logConfig());
LoggerArea rslog(5, "SRT.rs", logConfig());
LoggerArea cclog(7, "SRT.cc", logConfig());
LoggerArea pflog(8, "SRT.pf", logConfig());
LoggerArea aclog(11, "SRT.ac", logConfig());
LoggerArea qclog(13, "SRT.qc", logConfig());
LoggerArea eilog(16, "SRT.ei", logConfig());
LoggerArea arlog(21, "SRT.ar", logConfig());
LoggerArea brlog(22, "SRT.br", logConfig());
LoggerArea qrlog(23, "SRT.qr", logConfig());
LoggerArea krlog(24, "SRT.kr", logConfig());
LoggerArea grlog(25, "SRT.gr", logConfig());
LoggerArea aslog(31, "SRT.as", logConfig());
LoggerArea bslog(32, "SRT.bs", logConfig());
LoggerArea qslog(33, "SRT.qs", logConfig());
LoggerArea kslog(34, "SRT.ks", logConfig());
LoggerArea gslog(35, "SRT.gs", logConfig());
LoggerArea inlog(41, "SRT.in", logConfig());
LoggerArea qmlog(43, "SRT.qm", logConfig());
LoggerArea kmlog(44, "SRT.km", logConfig());
LoggerArea gmlog(45, "SRT.gm", logConfig());
LoggerArea ealog(46, "SRT.ea", logConfig());

std::string connPrefix(int socketId)
{
    return "@" + std::to_string(socketId) + ":";
}

} // namespace srt_logging

int srtLayerVersion()
{
    static const int version = [] {
        int major = 0, minor = 0, patch = 0;
        if (sscanf("1.4.4", "%d.%d.%d", &major, &minor, &patch) != 3)
            return 0;
        // Each part gets its own byte, so minor and patch must stay below 256 or they would carry
        // into the next part. The static runs the parsing once.
        return major * 0x10000 + minor * 0x100 + patch;
    }();
    return version;
}
