/* Collects the log lines (GLib default domain) while alive; lines may come
 * from any thread. */
#pragma once

#include <glib.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

/* Registers itself as the GLib handler for as long as it lives, so a test creates one just before
   the call whose log lines it wants. */
class LogCapture {
public:
    LogCapture()
    {
        /* `this` is registered as the callback's user data, so the object has to stay at one
           address; the deleted copy operations keep it there. */
        id_ = g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL |
                                                                     G_LOG_FLAG_RECURSION),
                                &LogCapture::handler, this);
    }
    ~LogCapture() { g_log_remove_handler(nullptr, id_); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<std::string> &lines() const { return lines_; }
    bool contains(const std::string &text) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    /* Static because GLib takes a plain C callback; the object comes back through `self`. */
    static void handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer self)
    {
        auto *capture = static_cast<LogCapture *>(self);
        std::lock_guard<std::mutex> lock(capture->mutex_);
        /* A null message becomes an empty line, since a std::string must not be built from a null
           pointer. */
        capture->lines_.emplace_back(message ? message : "");
    }
    guint id_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};
