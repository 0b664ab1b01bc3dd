/* Host-side helpers of the inputs and cursor channels: scripted cursor
 * messages and the client's input messages read back from the wire. */
#pragma once

#include <optional>

#include "tavro-test-host.h"

namespace tavro::testhost {

/* Server message types. */
constexpr uint16_t kMsgPing = 4;
constexpr uint16_t kMsgInputsInit = 101;
constexpr uint16_t kMsgInputsKeyModifiers = 102;
constexpr uint16_t kMsgInputsMotionAck = 111;
constexpr uint16_t kMsgCursorInit = 101, kMsgCursorReset = 102, kMsgCursorSet = 103, kMsgCursorMove = 104,
                   kMsgCursorHide = 105, kMsgCursorTrail = 106, kMsgCursorInvalOne = 107,
                   kMsgCursorInvalAll = 108;

/* Client message types of the inputs channel. */
constexpr uint16_t kMsgcKeyDown = 101, kMsgcKeyUp = 102, kMsgcKeyModifiers = 103, kMsgcKeyScancode = 104,
                   kMsgcMouseMotion = 111, kMsgcMousePosition = 112, kMsgcMousePress = 113,
                   kMsgcMouseRelease = 114, kMsgcGeneral = 115, kMsgcKeyDownAndUp = 116;

/* Cursor flags. */
constexpr uint16_t kCursorNone = 1, kCursorCacheMe = 2, kCursorFromCache = 4;

struct CursorShape {
    uint16_t flags = 0;
    uint64_t unique = 0;
    uint8_t type = 0;
    uint16_t width = 0, height = 0, hot_x = 0, hot_y = 0;
    Bytes data;
};

inline CursorShape no_cursor()
{
    CursorShape s;
    s.flags = kCursorNone;
    return s;
}

Bytes cursor_shape_bytes(const CursorShape &shape);
Bytes cursor_init_body(const CursorShape &shape, int16_t x = 0, int16_t y = 0);
Bytes cursor_set_body(const CursorShape &shape, int16_t x = 0, int16_t y = 0);
Bytes cursor_move_body(int16_t x, int16_t y);

/* One input message of the client, decoded. */
struct InputMessage {
    uint16_t type = 0;
    Bytes body;
    int32_t dx = 0, dy = 0;      /* motion */
    uint32_t x = 0, y = 0;       /* position */
    uint16_t buttons_state = 0;  /* motion, position, press, release */
    uint8_t display_id = 0;      /* position */
    uint8_t button = 0;          /* press, release */
    uint32_t code = 0;           /* key down, key up */
    uint16_t modifiers = 0;      /* key modifiers */
};

/* The client's messages of the inputs channel (types 101 and up) in order. */
std::vector<InputMessage> input_messages(const Channel &channel);
/* Waits until the client has sent count input messages. */
bool wait_input_messages(const Channel &channel, size_t count, Millis timeout);
/* Sends a ping and waits for its pong: every message sent before it has
 * been handled by the client's worker. */
bool round_trip(Channel &channel, Millis timeout);

} // namespace tavro::testhost
