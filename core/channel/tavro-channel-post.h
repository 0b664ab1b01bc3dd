/* Posting a C++ callable to a channel's worker: the callable runs on the
 * worker (at the head of its queue when asked) and is destroyed after it
 * ran, or without running when the worker has ended. It must not rely on
 * references that the caller drops before the worker runs it. */
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "tavro-channel.h"

namespace tavro {

inline void channel_post(TavroChannel *channel, bool at_head, std::function<void()> fn)
{
    auto *task = g_new0(TavroChannelTask, 1);
    task->func = [](gpointer data) { (*static_cast<std::function<void()> *>(data))(); };
    task->complete = [](gpointer data) { delete static_cast<std::function<void()> *>(data); };
    task->data = new std::function<void()>(std::move(fn));
    task->at_head = at_head ? 1 : 0;
    tavro_channel_exec_task(channel, task);
}

/* Posts (at the tail) the replacement of a text field guarded by lock with
 * a copy of text (NULL clears it). */
inline void channel_post_replace_text(TavroChannel *channel, GMutex *lock, char **field, const char *text)
{
    std::optional<std::string> copy;
    if (text)
        copy = text;
    channel_post(channel, false, [lock, field, copy] {
        g_mutex_lock(lock);
        g_free(*field);
        *field = copy ? g_strdup(copy->c_str()) : NULL;
        g_mutex_unlock(lock);
    });
}

} // namespace tavro
