/*
 * Reads GLib's monotonic clock; under TAVRO_TEST_HOOKS, an atomic offset shared by all threads is
 * added to each reading.
 */
#include "tavro-clock.h"

#include <atomic>

#ifdef TAVRO_TEST_HOOKS
static std::atomic<gint64> g_offset{0};

gint64 tavro_monotonic_time(void)
{
    return g_get_monotonic_time() + g_offset.load(std::memory_order_relaxed);
}

void tavro_monotonic_time_advance_for_testing(gint64 offset)
{
    g_offset.fetch_add(offset);
}
#else
gint64 tavro_monotonic_time(void)
{
    return g_get_monotonic_time();
}
#endif
