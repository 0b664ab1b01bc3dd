/* X connections of the platform threads.
 *
 * A thread body runs under tavro_x11_guarded(): when the X server goes
 * away inside an Xlib call, the per-display exit handler leaves the body
 * and the thread ends, not the process. Xlib calls that handler only once
 * the process-wide I/O error handler returns, so the first open installs
 * one that returns for the displays opened here (on the thread that
 * opened them) and hands every other display to the handler it replaced:
 * the host's own, or Xlib's default. A host that installs an I/O error
 * handler later without calling on the one it replaces takes the platform
 * displays' losses over too. The protocol error handler is the host's and
 * is left alone. While a thread waits for events, tavro_x11_wait() notices
 * a closed connection itself where it can. */
#pragma once

#include <X11/Xlib.h>

/* Opens a display (NULL: the default one) with the exit handler set; the
 * display is then used and closed on the calling thread only. */
Display *tavro_x11_open(const char *name);
/* Closes a display whose connection is still good; a lost one is left
 * alone (Xlib cannot shut it down without reporting the error again). */
void tavro_x11_close(Display *display);
class TavroPlatformWaker;

/* 1 events queued, 0 none within timeout_ms (-1 waits for ever) or the
 * waker (may be NULL) was woken (its wake-ups are taken), -1 the server
 * closed the connection. */
int tavro_x11_wait(Display *display, int timeout_ms, TavroPlatformWaker *waker);
/* Runs body(data); false when the X connection was lost inside it. */
bool tavro_x11_guarded(void (*body)(void *), void *data);
/* Brackets the first use of X extensions on a connection (and closing
 * one): the client libraries create and drop their per-display extension
 * records, and an extension's list with its last record, without a lock
 * of their own, so the platform threads take turns. */
void tavro_x11_setup_begin(void);
void tavro_x11_setup_end(void);
/* The connection of the calling thread was lost. */
bool tavro_x11_lost(void);
