/* Monotonic clock of the channel code (microseconds). Tests may move it
 * forward to exercise time-outs without waiting. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

gint64 tavro_monotonic_time(void);
#ifdef TAVRO_TEST_HOOKS
/* Adds offset microseconds to every later reading (tests only). */
void tavro_monotonic_time_advance_for_testing(gint64 offset);
#endif

G_END_DECLS
