/* Version numbers and texts of the client, and the build descriptions. */
#include <stdio.h>

#include <mutex>

#include "tavro-platform.h"

#ifndef TAVRO_BUILD_BRANCH
// The three defaults below apply only when the build does not define the macros itself.
#define TAVRO_BUILD_BRANCH ""
#endif
#ifndef TAVRO_BUILD_COMMIT
#define TAVRO_BUILD_COMMIT ""
#endif
#ifndef TAVRO_BUILD_TAG
#define TAVRO_BUILD_TAG ""
#endif

namespace {

constexpr uint32_t kMajor = 2;
constexpr uint32_t kMinor = 5;
constexpr uint32_t kMicro = 0;
constexpr int kBuild = 2046;

// Packs a release into one ordered number, 2.5.0 giving 2005000. Numeric order matches release
// order only while minor and micro stay below 1000.
uint32_t release_number(uint32_t major, uint32_t minor, uint32_t micro)
{
    return major * 1000000 + minor * 1000 + micro;
}

} // namespace

const TavroVersionInfo *tavro_platform_version_info(void)
{
    static std::once_flag once;
    static TavroVersionInfo info;
    std::call_once(once, [] {
        info = {kMajor, kMinor, kMicro, release_number(kMajor, kMinor, kMicro)};
    });
    return &info;
}

const char *tavro_platform_version(void)
{
    static std::once_flag once;
    static char text[128];
    // Runs once even when threads race. The nested call to tavro_platform_version_info uses its
    // own flag, so it cannot deadlock here, and the text stays valid for the life of the process.
    std::call_once(once, [] {
        const TavroVersionInfo *info = tavro_platform_version_info();
        snprintf(text, sizeof(text), "%u.%u.%u.%d", info->major, info->minor, info->micro, kBuild);
    });
    return text;
}

uint32_t tavro_platform_version_number(void)
{
    const TavroVersionInfo *info = tavro_platform_version_info();
    // Gives 202050046 for 2.5.0 build 2046: only the last two digits of the build survive, so
    // builds 100 apart share a number.
    return 200000000 + info->major * 1000000 + info->minor * 10000 + info->micro * 100 +
           kBuild % 100;
}

gboolean tavro_platform_version_equals(uint32_t major, uint32_t minor, uint32_t micro)
{
    return release_number(major, minor, micro) == tavro_platform_version_info()->number;
}

gboolean tavro_platform_version_older_than(uint32_t major, uint32_t minor, uint32_t micro)
{
    // Strict comparison without the build number: asking about the running release itself gives
    // false.
    return tavro_platform_version_info()->number < release_number(major, minor, micro);
}

const char *tavro_platform_build_time(void)
{
    return __DATE__ " " __TIME__;
}

void tavro_log_versions(void)
{
    // Each format takes exactly three strings in the order branch, commit, tag; the compiler's
    // format check is switched off at the call, so a mismatch would go unnoticed.
    static const char *const formats[] = {
        "[main version]branch:%s commit:%s tag:%s",   "[tavro version]branch:%s commit:%s tag:%s",
        "[gtk version]branch:%s commit:%s tag:%s",    "[protocol version]branch:%s commit:%s tag:%s",
        "[common version]branch:%s commit:%s tag:%s", "[thirdparty version]branch:%s commit:%s tag:%s",
    };
    for (const char *format : formats) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        g_log(nullptr, G_LOG_LEVEL_INFO, format, TAVRO_BUILD_BRANCH, TAVRO_BUILD_COMMIT,
              TAVRO_BUILD_TAG);
#pragma GCC diagnostic pop
    }
}
