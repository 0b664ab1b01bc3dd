/* Refusals a peer can provoke at will (a flood of pieces, connections or
 * frames) log the first one and then one line for every power of two of
 * them: a flood costs a few lines, each with the count so far. */
#pragma once

#include <glib.h>

namespace tavro::classroom {

/* Counts one more refusal; true when this one is to be logged. */
inline bool count_refusal(guint64 *count)
{
    ++*count;
    return (*count & (*count - 1)) == 0;
}

} // namespace tavro::classroom
