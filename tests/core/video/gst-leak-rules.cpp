/* Leak-checker rules for test and fuzz programs that start GStreamer.
 *
 * GLib allocates its first quark block in its load-time constructor and
 * drops the pointer when GStreamer's quarks outgrow it; nothing else that
 * is allocated while libraries load belongs to us. GLib is built without
 * frame pointers, so the full unwinder is needed to see the constructor
 * frame the rule names. */

extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions()
{
    return "leak:_dl_init\n";
}

extern "C" __attribute__((visibility("default"))) const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
