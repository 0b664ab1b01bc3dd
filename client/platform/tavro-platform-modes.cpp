/* Modes of the local monitors: xrandr, or the deepin display service on
 * PANGU M900 machines. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tavro-platform-internal.h"
#include "tavro-settings.h"

// Builds the list of screen modes that the local monitors offer, sorted by size and tagged with a
// display number. tavro_platform_get_resolutions picks one source by CPU model: the display
// service, asked over gdbus, or the xrandr command. Either answer is plain text, and a parser
// turns it into widths and heights. Both paths add their modes through
// tavro_platform_insert_resolution, which keeps the order, and the result leaves as one malloc'ed
// array.
static const char deepin_service[] = "com.deepin.daemon.Display";

// Keeps the list ascending by width, then by height. The walk stops at the first entry that is not
// smaller, so an equal size goes in before the one already there: with 1024x768 and 1920x1080
// listed, another 1920x1080 lands at index 1. Equal sizes are kept, since they may belong to
// different displays.
void tavro_platform_insert_resolution(std::vector<TavroResolution> &list, int width, int height,
                                      int display_id)
{
    auto at = list.begin();
    while (at != list.end() && (at->width < width || (at->width == width && at->height < height)))
        ++at;
    list.insert(at, TavroResolution{0, 0, width, height, display_id});
}

void tavro_platform_parse_xrandr(const std::string &text, std::vector<TavroResolution> &list)
{
    // Group 3 catches the mode lines below a connected output. "disconnected" fails because a
    // space must stand right before "connected", and an output without mode lines does not match,
    // so it takes no display number. A match ends before a newline, which leaves that newline to
    // open the next match.
    GRegex *regex = g_regex_new("\n([-\\.a-zA-Z]+[-\\.0-9]*) +connected ([^(\n ]*)[^\n]*"
                                "((\n +[0-9]+x[0-9]+[^\n]+)+)",
                                (GRegexCompileFlags)0, (GRegexMatchFlags)0, nullptr);
    std::vector<std::string> blocks;
    GMatchInfo *match = nullptr;
    g_regex_match(regex, text.c_str(), (GRegexMatchFlags)0, &match);
    while (g_match_info_matches(match)) {
        char *block = g_match_info_fetch(match, 3);
        blocks.emplace_back(block != nullptr ? block : "");
        g_free(block);
        g_match_info_next(match, nullptr);
    }
    g_match_info_free(match);
    g_regex_unref(regex);

    /* The last connected output listed is display 0. */
    int display_id = 0;
    // With HDMI-1 listed before DP-1, the reverse walk gives DP-1 the number 0 and HDMI-1 the
    // number 1.
    for (auto block = blocks.rbegin(); block != blocks.rend(); ++block, ++display_id) {
        char **lines = g_strsplit(block->c_str(), "\n", -1);
        for (char **line = lines; *line != nullptr; line++) {
            // Each block starts with a newline, so its first piece is an empty line. Splitting
            // that gives no tokens, tokens[0] is null, and the name check below passes over it.
            char **tokens = g_strsplit_set(g_strstrip(*line), " \t", 2);
            const char *name = tokens[0];
            const char *x = name != nullptr ? strchr(name, 'x') : nullptr;
            // "1920x1080" is taken, while a name with an underscore such as "1920x1080_60.00" is
            // passed over. atoi stops at the first non-digit, so "1920x1080i" still gives 1080.
            if (x != nullptr && strchr(name, '_') == nullptr) {
                int width = atoi(name), height = atoi(x + 1);
                // Modes narrower than 800 are dropped: 800x600 stays, 720x576 does not.
                if (width > 799)
                    tavro_platform_insert_resolution(list, width, height, display_id);
            }
            g_strfreev(tokens);
        }
        g_strfreev(lines);
    }
}

// Collects the quoted strings between the first '[' and the next ']', so "[objectpath '/a', '/b']"
// gives /a and /b. Without brackets the result is empty, and a last quote with no partner ends the
// search.
std::vector<std::string> tavro_platform_parse_deepin_monitors(const std::string &text)
{
    std::vector<std::string> paths;
    size_t open = text.find('[');
    // A missing '[' is passed on as npos, so the one test below covers both brackets.
    size_t close = open == std::string::npos ? open : text.find(']', open);
    if (close == std::string::npos)
        return paths;
    std::string inside = text.substr(open + 1, close - open - 1);
    for (size_t at = inside.find('\''); at != std::string::npos;) {
        size_t end = inside.find('\'', at + 1);
        if (end == std::string::npos)
            break;
        paths.push_back(inside.substr(at + 1, end - at - 1));
        at = inside.find('\'', end + 1);
    }
    return paths;
}

// Returns each size once, in the order of the answer. Modes that differ only in refresh rate fall
// together: 1920x1080 at 60 and at 50 give one pair.
std::vector<std::pair<int, int>> tavro_platform_parse_deepin_modes(const std::string &text)
{
    std::vector<std::pair<int, int>> modes;
    size_t open = text.find('[');
    size_t close = text.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return modes;
    std::string inside = text.substr(open + 1, close - open - 1);
    bool first = true;
    for (size_t at = inside.find('('); at != std::string::npos; at = inside.find('(', at + 1)) {
        size_t end = inside.find(')', at);
        std::string tuple = inside.substr(at, end == std::string::npos ? end : end - at + 1);
        int id = 0, width = 0, height = 0;
        float rate = 0;
        // GVariant text names the number types in the first tuple only, as in "[(uint32 1, uint16
        // 1920, uint16 1080, 60.0), (2, 1280, 720, 60.0)]". The first tuple therefore needs its
        // own format; %d skips the blanks after the commas in the later ones.
        int fields = first ? sscanf(tuple.c_str(), "(uint32 %d, uint16 %d, uint16 %d, %f", &id,
                                    &width, &height, &rate)
                           : sscanf(tuple.c_str(), "(%d,%d,%d,%f", &id, &width, &height, &rate);
        first = false;
        // Id, width and height must be read; the rate may be missing, as it is not used.
        if (fields < 3)
            continue;
        bool seen = false;
        for (const auto &mode : modes)
            seen = seen || (mode.first == width && mode.second == height);
        if (!seen)
            modes.emplace_back(width, height);
    }
    return modes;
}

static std::vector<std::string> deepin_get(const std::string &object_path, const char *interface,
                                           const char *property)
{
    return {"gdbus",       "call", "--session", "--dest",  deepin_service,
            "--object-path", object_path, "--method", "org.freedesktop.DBus.Properties.Get",
            interface,     property};
}

// Asks first for the monitor paths, then for the modes of each path, numbering displays from 0 in
// the order of the answer. A failure ends the whole query, but modes of monitors already read stay
// in the list.
static void deepin_resolutions(std::vector<TavroResolution> &list)
{
    TavroCommandResult monitors =
        tavro_platform_run(deepin_get("/com/deepin/daemon/Display", deepin_service, "Monitors"));
    if (!monitors.ran || monitors.status != 0) {
        g_info("[linux-PanGu] Failed to execute gdbus command to get monitor path.\n");
        return;
    }
    std::vector<std::string> paths = tavro_platform_parse_deepin_monitors(monitors.out);
    if (paths.empty()) {
        g_info("[linux-PanGu] Failed to extract monitor path.\n");
        return;
    }
    int display_id = 0;
    for (const std::string &path : paths) {
        /* The path comes from the service: only a well-formed object path
         * is handed on, as one argument. */
        if (!g_variant_is_object_path(path.c_str())) {
            g_info("[linux-PanGu] Failed to extract monitor path.\n");
            return;
        }
        TavroCommandResult answer =
            tavro_platform_run(deepin_get(path, "com.deepin.daemon.Display.Monitor", "Modes"));
        if (!answer.ran || answer.status != 0) {
            g_info("[linux-PanGu] Failed to execute gdbus command to get monitor modes.\n");
            return;
        }
        std::vector<std::pair<int, int>> modes = tavro_platform_parse_deepin_modes(answer.out);
        if (modes.empty()) {
            g_info("[linux-PanGu] Failed to parse resolutions.\n");
            return;
        }
        for (const auto &mode : modes)
            tavro_platform_insert_resolution(list, mode.first, mode.second, display_id);
        display_id++;
    }
}

// The caller owns the returned array and releases it with free(). No modes, a failed command or
// failed memory all give null with *count set to 0.
TavroResolution *tavro_platform_get_resolutions(int *count)
{
    std::vector<TavroResolution> list;
    const char *cpu = tavro_setting_get("cpu-model");
    if (cpu != nullptr && strstr(cpu, "PANGU M900") != nullptr) {
        g_info("device is PANGU M900");
        deepin_resolutions(list);
        if (list.empty())
            g_info("PANGU M900 get resolutions failed");
    } else {
        /* The C locale for xrandr only, never for this process. */
        TavroCommandResult xrandr = tavro_platform_run({"xrandr"}, {"LC_ALL=C"});
        if (xrandr.ran && xrandr.status == 0)
            tavro_platform_parse_xrandr(xrandr.out, list);
    }
    *count = (int)list.size();
    if (list.empty())
        return nullptr;
    TavroResolution *array = (TavroResolution *)malloc(list.size() * sizeof(TavroResolution));
    if (array == nullptr) {
        *count = 0;
        return nullptr;
    }
    // A plain byte copy, so TavroResolution has to stay trivially copyable.
    memcpy(array, list.data(), list.size() * sizeof(TavroResolution));
    return array;
}
