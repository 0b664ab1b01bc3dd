/* Records every text the client hands to the event sink, for tests that
 * have no fixture of their own for it. Any thread may add; start and stop
 * from the test thread. */
#pragma once

#include <string>
#include <vector>

namespace tavro::test {

/* Clears the record and installs the recorder as the event callback. */
void event_capture_start();
/* Uninstalls it. */
void event_capture_stop();
/* The texts so far that contain fragment, in order. */
std::vector<std::string> events_with(const std::string &fragment);

} // namespace tavro::test
