/*
 * Keeps a copy of each text passed to the event callback in one list for the whole process. A
 * mutex guards the list, because events can arrive on any thread while a test reads it. Stopping
 * leaves the list as it is, so it can still be searched until the next start.
 */
#include "event-capture.h"

#include <mutex>

#include "tavro-event-sink.h"

namespace tavro::test {
namespace {

std::mutex events_mu;
std::vector<std::string> events; /* events_mu */

int capture(TavroContext *, const char *text)
{
    std::lock_guard<std::mutex> lock(events_mu);
    // Copies the text, so the record does not depend on the sender's buffer.
    events.emplace_back(text);
    return 0;
}

} // namespace

void event_capture_start()
{
    {
        // Cleared before the recorder is installed, so the first new event cannot be wiped.
        std::lock_guard<std::mutex> lock(events_mu);
        events.clear();
    }
    tavro_set_event_callback(capture);
}

void event_capture_stop()
{
    tavro_set_event_callback(NULL);
}

std::vector<std::string> events_with(const std::string &fragment)
{
    std::lock_guard<std::mutex> lock(events_mu);
    std::vector<std::string> out;
    for (const std::string &e : events)
        if (e.find(fragment) != std::string::npos)
            out.push_back(e);
    return out;
}

} // namespace tavro::test
