/* Message tables of the channel types, shared by the parser entry points. */
#pragma once

#include "tavro-parse-engine.h"

namespace tavro::proto {

struct MsgTable {
    const MsgEntry *p;
    size_t n;
};

template <size_t N> constexpr MsgTable table(const MsgEntry (&list)[N])
{
    return MsgTable{list, N};
}

/* Messages of the display channel without the base messages. */
MsgTable display_messages();

inline constexpr MsgLayout kEmpty{MsgLayout::Empty};
inline constexpr MsgLayout kRaw{MsgLayout::Raw};

template <typename T> constexpr MsgLayout layout(Steps s)
{
    return MsgLayout{MsgLayout::Layout, sizeof(T), alignof(T), s};
}

/* Layouts that more than one channel uses. */
inline constexpr Step kPoint16[] = {TAVRO_F(TavroPoint16, x, 2), TAVRO_F(TavroPoint16, y, 2)};

inline constexpr Step kWaitEntry[] = {TAVRO_F(TavroWaitForChannel, channel_type, 1),
                                      TAVRO_F(TavroWaitForChannel, channel_id, 1),
                                      TAVRO_F(TavroWaitForChannel, message_serial, 8)};
inline constexpr Step kWaitForChannels[] = {
    TAVRO_FV(TavroMsgWaitForChannels, wait_count, 1, V0),
    flex(offsetof(TavroMsgWaitForChannels, wait_list), V0, 10, sizeof(TavroWaitForChannel),
         steps(kWaitEntry))};
/* base 5 TAVRO_MSG_WAIT_FOR_CHANNELS and display 106 TAVRO_MSG_DISPLAY_INVAL_ALL_PIXMAPS */
inline constexpr MsgLayout kWaitForChannelsLayout =
    layout<TavroMsgWaitForChannels>(steps(kWaitForChannels));

inline constexpr Step kInvalOne[] = {TAVRO_F(TavroMsgDisplayInvalOne, id, 8)};
/* display 107 TAVRO_MSG_DISPLAY_INVAL_PALETTE and cursor 107 TAVRO_MSG_CURSOR_INVAL_ONE */
inline constexpr MsgLayout kInvalOneLayout = layout<TavroMsgDisplayInvalOne>(steps(kInvalOne));

} // namespace tavro::proto
