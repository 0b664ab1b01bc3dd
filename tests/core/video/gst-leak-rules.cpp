/* Leak-checker rules for test and fuzz programs that start GStreamer.
 *
 * GLib allocates its first quark block in its load-time constructor and
 * drops the pointer when GStreamer's quarks outgrow it; nothing else that
 * is allocated while libraries load belongs to us. GLib is built without
 * frame pointers, so the full unwinder is needed to see the constructor
 * frame the rule names.
 *
 * A thread that is still starting when the checker runs (GStreamer starts
 * its own at any time) keeps the sanitizer's record of its stack bounds,
 * from pthread_getattr_np, where the checker cannot see it yet: that block
 * belongs to the sanitizer, not to the program. */

extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions()
{
    return "leak:_dl_init\n"
           "leak:GetThreadStackTopAndBottom\n";
}

extern "C" __attribute__((visibility("default"))) const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
