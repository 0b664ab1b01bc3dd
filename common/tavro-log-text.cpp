/* Text helpers of the log code. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tavro-log.h"

// Replaces text in strings and reads a process's memory use, with no state kept between calls. The
// in-place replacement needs equal byte lengths, else it returns null and leaves the text alone.
char *tavro_str_replace_same_length(char *text, const char *pattern, const char *replacement)
{
    size_t len = strlen(pattern);
    if (len != strlen(replacement)) {
        return nullptr;
    }
    if (len == 0) {
        return text;
    }
    // The search resumes behind the replaced bytes, so matches do not overlap: "aaa" with "aa" to
    // "bb" becomes "bba".
    for (char *at = strstr(text, pattern); at != nullptr; at = strstr(at + len, pattern)) {
        memcpy(at, replacement, len);
    }
    return text;
}

// Without a match the result is a new empty string, not a copy of the text.
char *tavro_str_replace_first(const char *text, const char *pattern, const char *replacement)
{
    const char *at = strstr(text, pattern);
    if (at == nullptr) {
        return g_strdup("");
    }
    return g_strdup_printf("%.*s%s%s", (int)(at - text), text, replacement, at + strlen(pattern));
}

long tavro_get_process_rss(int pid)
{
    g_autofree char *path = g_strdup_printf("/proc/%d/status", pid);
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        return 0;
    }
    long rss = 0;
    char word[256];
    while (fscanf(file, "%255s", word) == 1) {
        if (strcmp(word, "VmRSS:") == 0) {
            // The number after the label is in kB.
            if (fscanf(file, "%ld", &rss) != 1) {
                rss = 0;
            }
            break;
        }
    }
    fclose(file);
    return rss;
}
