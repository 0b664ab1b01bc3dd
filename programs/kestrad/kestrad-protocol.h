/* The JSON messages of kestrad's clients: register (type 1) and heartbeat
 * (type 2, answered with type 3). */
#pragma once

#include "watch-table.h"

#include <string>

enum KestradMessageType {
    KESTRAD_MSG_REGISTER = 1,
    KESTRAD_MSG_HEARTBEAT = 2,
    KESTRAD_MSG_HEARTBEAT_REPLY = 3,
};

/* Handles one NUL-terminated message text from a client. Returns the reply
 * to send back on the same connection, or an empty text for none. */
std::string kestrad_handle_message(WatchTable &table, const char *text, const char *magic);
