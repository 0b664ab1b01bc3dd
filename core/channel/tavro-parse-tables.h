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

} // namespace tavro::proto
