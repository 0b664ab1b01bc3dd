/* X connections of the platform threads.
 *
 * A thread body runs under tavro_x11_guarded(): when the X server goes
 * away inside an Xlib call and the host's I/O error handler returns, the
 * per-display exit handler leaves the body and the thread ends, not the
 * process. While a thread waits for events, tavro_x11_wait() notices a
 * closed connection itself before Xlib reads from it. The process-wide X
 * error handlers belong to the host application and are left alone. */
#pragma once

#include <X11/Xlib.h>

/* Opens a display (NULL: the default one) with the exit handler set. */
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
