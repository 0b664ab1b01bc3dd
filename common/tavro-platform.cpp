/* The product directory tree under the user's configuration directory. */
#include "tavro-platform.h"

#include <glib/gstdio.h>
#include <limits.h>
#include <string.h>

#include <mutex>
#include <string>

namespace {

// Guards the single assignment of g_product_name; after it the string is only read, so threads
// need no lock.
std::once_flag g_product_once;
/* Never destroyed: threads of a session may still build paths while the
 * process runs its exit-time destructors. */
std::string &g_product_name = *new std::string;

/* A product name from outside becomes one directory below the user's
 * configuration directory: it must be a single, ordinary path component. */
bool product_name_usable(const char *name)
{
    size_t len = strlen(name);
    // An empty name or "." would make the product root the configuration directory itself, ".."
    // would step above it, and a slash would name more than one level. NAME_MAX is the longest
    // component Linux accepts.
    return len > 0 && len <= NAME_MAX && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

// Creates one level only, so parent must exist already. An existing directory is left untouched,
// with its permissions.
void make_dir(const char *parent, const char *name)
{
    g_autofree char *path = g_build_filename(parent, name, nullptr);
    if (!g_file_test(path, G_FILE_TEST_IS_DIR)) {
        g_mkdir(path, 0755);
    }
}

} // namespace

const char *tavro_platform_get_user_config_dir(void)
{
    return g_get_user_config_dir();
}

// Settings count only in the first call; later calls may pass anything, including null, and get
// the same name. Concurrent first callers wait until the choice is made. The pointer stays valid
// because the string is neither changed again nor destroyed.
const char *tavro_platform_product_name(const cJSON *settings)
{
    std::call_once(g_product_once, [settings] {
        // The default is stored first, so the early return and the rejected-name branch both leave
        // a usable name.
        g_product_name = TAVRO_PRODUCT_NAME_DEFAULT;
        // cJSON returns null for null settings or a missing member, and cJSON_IsString(null) is
        // false, so both cases end with the default.
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(settings, "productName");
        if (!cJSON_IsString(item) || item->valuestring == nullptr) {
            return;
        }
        if (product_name_usable(item->valuestring)) {
            g_product_name = item->valuestring;
        } else {
            g_log(nullptr, G_LOG_LEVEL_WARNING,
                  "[tavro] productName \"%s\" is not a plain directory name, using %s",
                  item->valuestring, TAVRO_PRODUCT_NAME_DEFAULT);
        }
    });
    return g_product_name.c_str();
}

const char *tavro_log_dir_name(void) { return "tavro_log"; }
const char *tavro_crash_dir_name(void) { return "tavro_crash"; }
const char *tavro_misc_dir_name(void) { return "tavro_misc"; }
const char *tavro_setup_dir_name(void) { return "tavro_setup"; }
const char *tavro_data_dir_name(void) { return "tavro_data"; }
const char *tavro_vprinter_cache_dir_name(void) { return "tavro_vprinter_cache"; }
const char *tavro_audio_dir_name(void) { return "tavro_audio"; }
const char *tavro_srt_dir_name(void) { return "tavro_srt"; }

int tavro_platform_remove_dir(const char *)
{
    return 0;
}

// Fixes the product name if no earlier call did, so a caller with settings should run this before
// anything asks for the name without them. Running it again is harmless, as existing directories
// are skipped.
int tavro_platform_init_dirs(const cJSON *settings)
{
    const char *product = tavro_platform_product_name(settings);
    g_autofree char *root =
        g_build_filename(tavro_platform_get_user_config_dir(), product, nullptr);
    /* The configuration directory itself may not exist yet on a new account. */
    if (!g_file_test(root, G_FILE_TEST_IS_DIR)) {
        // Parents are created too, unlike in make_dir; the root has to come first because the
        // directories below are made one level at a time.
        g_mkdir_with_parents(root, 0755);
    }
    make_dir(root, tavro_log_dir_name());
    make_dir(root, tavro_crash_dir_name());
    make_dir(root, tavro_misc_dir_name());
    g_autofree char *helper_tmp =
        g_build_filename(root, tavro_misc_dir_name(), "CbHelperTmp", nullptr);
    if (g_file_test(helper_tmp, G_FILE_TEST_IS_DIR)) {
        tavro_platform_remove_dir(helper_tmp);
    }
    make_dir(root, tavro_setup_dir_name());
    make_dir(root, tavro_data_dir_name());
    make_dir(root, tavro_vprinter_cache_dir_name());
    make_dir(root, tavro_audio_dir_name());
    make_dir(root, tavro_srt_dir_name());
    return 0;
}
