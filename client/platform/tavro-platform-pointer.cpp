/* Moves the local pointer for the front end ("set-mouse-pos"). */
#include <stdlib.h>

#include "tavro-platform-internal.h"
#include "tavro-platform-x11.h"

// Warps the local pointer to a root window position, skipping moves of at most 5 pixels on both
// axes.
#define SETCURSORPOS_GAP 5

/* Touched only by the command thread. */
static int last_x = -1, last_y = -1;

void tavro_platform_set_cursor_pos(int x, int y)
{
    if (last_x != -1 || last_y != -1) {
        int gap_x = abs(x - last_x), gap_y = abs(y - last_y);
        g_debug("tavro_platform_set_cursor_pos gap_x %d, gap_y %d", gap_x, gap_y);
        if (gap_x <= SETCURSORPOS_GAP && gap_y <= SETCURSORPOS_GAP) {
            g_debug("tavro_platform_set_cursor_pos < SETCURSORPOS_GAP, return");
            return;
        }
    }
    Display *display = tavro_x11_open(nullptr);
    if (display == nullptr)
        return;
    XWarpPointer(display, None, RootWindow(display, 0), 0, 0, 0, 0, x, y);
    g_debug("tavro_platform_set_cursor_pos x %d, y %d", x, y);
    XFlush(display);
    tavro_x11_close(display);
    // Skipped moves are not remembered, so small steps add up: after a warp to x 100, 104 is
    // skipped but 106 is 6 away and moves.
    last_x = x;
    last_y = y;
}
