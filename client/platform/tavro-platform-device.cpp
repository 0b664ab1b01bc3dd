/* Device information: the identity file and the processor model. */
#include <string.h>

#include "tavro-platform-internal.h"

// Fills a TavroDeviceInfo from identity key files and a processor text, and reads the available
// memory from /proc/meminfo. The loader clears the record, takes the six identity strings from the
// first file that loads, then leaves the processor part to its parser. Both parsers search through
// first_match. These names pair by index with the fields of the record, so both must keep the same
// order.
static const char *const identity_key_names[] = {"OS_NAME",      "OS_VERSION", "DEVICE_BRAND",
                                                 "DEVICE_MODEL", "DEVICE_SN",  "DEVICE_UUID"};

static char **identity_fields(TavroDeviceInfo *info)
{
    // Lets the six neighbouring pointers be indexed as an array. Only the distance from first to
    // last is checked, not the order between them.
    static_assert(offsetof(TavroDeviceInfo, device_uuid) - offsetof(TavroDeviceInfo, os_name) ==
                  5 * sizeof(char *));
    return &info->os_name;
}

void tavro_device_info_clear(TavroDeviceInfo *info)
{
    char **fields = identity_fields(info);
    for (size_t i = 0; i < G_N_ELEMENTS(identity_key_names); i++)
        g_clear_pointer(&fields[i], g_free);
    g_clear_pointer(&info->cpu_model, g_free);
    info->cpu_count = 0;
}

// Returns group 1 of the first match as a new string the caller frees, or NULL. Later matches are
// only counted: four "model name" lines give the first name and count 4.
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

void tavro_platform_parse_cpuinfo(const char *text, char **model, int *count)
{
    *model = nullptr;
    *count = 0;
    if (text == nullptr)
        return;
    *model = first_match("model name[ \t]+:[ \t]+(.+)\n", text, count);
    // The "Hardware" line is only a fallback for the name, so the count stays 0.
    if (*model == nullptr) {
        *count = 0;
        *model = first_match("Hardware[ \t]+:[ \t]+(.+)\n", text, nullptr);
    }
}

guint64 tavro_platform_parse_meminfo(const char *text)
{
    if (text == nullptr)
        return 0;
    // The unit and the line end must be present: "MemAvailable: 2048 kB" plus newline gives 2048.
    char *value = first_match("MemAvailable:[ \t]+([0-9]+) kB[ \t]*\n", text, nullptr);
    guint64 kb = value != nullptr ? g_ascii_strtoull(value, nullptr, 10) : 0;
    g_free(value);
    return kb;
}

void tavro_device_info_load(TavroDeviceInfo *info, const char *const *identity_paths,
                            const char *cpuinfo_text)
{
    tavro_device_info_clear(info);
    GKeyFile *file = g_key_file_new();
    for (const char *const *path = identity_paths; path != nullptr && *path != nullptr; path++) {
        if (!g_key_file_load_from_file(file, *path, G_KEY_FILE_NONE, nullptr))
            continue;
        char **fields = identity_fields(info);
        // A key absent from this file leaves its field NULL; later paths are not tried for it.
        for (size_t i = 0; i < G_N_ELEMENTS(identity_key_names); i++)
            fields[i] = g_key_file_get_string(file, "device", identity_key_names[i], nullptr);
        break;
    }
    g_key_file_free(file);
    tavro_platform_parse_cpuinfo(cpuinfo_text, &info->cpu_model, &info->cpu_count);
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
