/* Available memory from /proc/meminfo. */
#include <string.h>

#include "tavro-platform-internal.h"

static char *first_match(const char *pattern, const char *text, int *count)
{
    GRegex *regex = g_regex_new(pattern, G_REGEX_OPTIMIZE, (GRegexMatchFlags)0, nullptr);
    GMatchInfo *match = nullptr;
    char *value = nullptr;
    int matches = 0;
    g_regex_match(regex, text, (GRegexMatchFlags)0, &match);
    while (g_match_info_matches(match)) {
        if (matches++ == 0)
            value = g_match_info_fetch(match, 1);
        g_match_info_next(match, nullptr);
    }
    g_match_info_free(match);
    g_regex_unref(regex);
    if (count != nullptr)
        *count = matches;
    return value;
}

guint64 tavro_platform_parse_meminfo(const char *text)
{
    if (text == nullptr)
        return 0;
    char *value = first_match("MemAvailable:[ \t]+([0-9]+) kB[ \t]*\n", text, nullptr);
    guint64 kb = value != nullptr ? g_ascii_strtoull(value, nullptr, 10) : 0;
    g_free(value);
    return kb;
}

guint64 tavro_platform_get_available_memory(void)
{
    char *text = nullptr;
    if (!g_file_get_contents("/proc/meminfo", &text, nullptr, nullptr))
        return 0;
    guint64 kb = tavro_platform_parse_meminfo(text);
    g_free(text);
    return kb;
}
