/*
 * Checks the platform helpers: the product directory tree, the version queries and small wrappers
 * around the operating system. The product name is settled once per process, so the directory
 * tests run their steps through in_child, where each block starts with the name still undecided,
 * and look at the resulting tree under the fixture's home. The remaining tests call the helpers
 * directly in the test process, apart from the crash test, which needs a process that may end.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <thread>

#include "isolated.h"
#include "tavro-platform.h"

namespace fs = std::filesystem;

namespace {

class ProductDirs : public IsolatedHome
{
};

const char *const kSubDirs[] = {"tavro_log",  "tavro_crash",          "tavro_misc",
                                "tavro_setup", "tavro_data",           "tavro_vprinter_cache",
                                "tavro_audio", "tavro_srt"};

TEST_F(ProductDirs, DefaultTreeIsCreated)
{
    in_child([this] {
        CHILD_CHECK(tavro_platform_init_dirs(nullptr) == 0);
        for (const char *sub : kSubDirs) {
            CHILD_CHECK(fs::is_directory(home / "KavetVelmoraUniversal" / sub));
        }
        /* Existing directories are fine on a second run. */
        CHILD_CHECK(tavro_platform_init_dirs(nullptr) == 0);
    });
    /* A configuration directory that does not exist yet is made. */
    in_child([this] {
        // Both "new" and "config" are absent, so more than one level has to be made above the
        // product directory.
        g_setenv("XDG_CONFIG_HOME", (home / "new" / "config").c_str(), TRUE);
        tavro_platform_init_dirs(nullptr);
        CHILD_CHECK(fs::is_directory(home / "new" / "config" / "KavetVelmoraUniversal" / "tavro_srt"));
    });
}

TEST_F(ProductDirs, NamesFromOutsideStayInsideTheConfigDirectory)
{
    // Empty text, the dot names and names with a slash are all turned down in favour of the
    // default name.
    const char *const cases[] = {"", "..", ".", "../escape", "/tmp/abs", "a/b", "x/../.."};
    for (const char *name : cases) {
        SCOPED_TRACE(name);
        in_child([this, name] {
            cJSON *settings = cJSON_CreateObject();
            cJSON_AddStringToObject(settings, "productName", name);
            CHILD_CHECK(strcmp(tavro_platform_product_name(settings), "KavetVelmoraUniversal") == 0);
            tavro_platform_init_dirs(settings);
            cJSON_Delete(settings);
            CHILD_CHECK(fs::is_directory(home / "KavetVelmoraUniversal" / "tavro_log"));
            int entries = 0;
            for (const auto &e : fs::directory_iterator(home)) {
                (void)e;
                entries++;
            }
            // One entry means that the default directory is the sole result. Had "a/b" been used
            // as a path, a second entry "a" would show up here.
            CHILD_CHECK(entries == 1);
        });
    }
    EXPECT_FALSE(fs::exists(home.parent_path() / "escape"));
}

TEST_F(ProductDirs, FirstCallDecidesTheName)
{
    in_child([] {
        cJSON *settings = cJSON_CreateObject();
        cJSON_AddStringToObject(settings, "productName", "OtherProduct");
        // Asking without settings already fixes the default, so the name supplied by the next call
        // comes too late.
        CHILD_CHECK(strcmp(tavro_platform_product_name(nullptr), "KavetVelmoraUniversal") == 0);
        CHILD_CHECK(strcmp(tavro_platform_product_name(settings), "KavetVelmoraUniversal") == 0);
        cJSON_Delete(settings);
    });
    in_child([this] {
        cJSON *settings = cJSON_CreateObject();
        cJSON_AddStringToObject(settings, "productName", "OtherProduct");
        tavro_platform_init_dirs(settings);
        CHILD_CHECK(strcmp(tavro_platform_product_name(nullptr), "OtherProduct") == 0);
        cJSON_Delete(settings);
        CHILD_CHECK(fs::is_directory(home / "OtherProduct" / "tavro_srt"));
    });
}

TEST(Version, TextsAndNumbers)
{
    EXPECT_STREQ(tavro_platform_version(), "2.5.0.2046");
    // Comparing the pointers, not the text, shows that repeated calls return the same string.
    EXPECT_EQ(tavro_platform_version(), tavro_platform_version());
    EXPECT_EQ(tavro_platform_version_number(), 202050046u);
    // 2 * 1000000 + 5 * 1000 + 0 gives 2005000 for 2.5.0.
    EXPECT_EQ(tavro_platform_version_info()->number, 2005000u);
    EXPECT_TRUE(tavro_platform_version_equals(2, 5, 0));
    EXPECT_FALSE(tavro_platform_version_equals(2, 5, 1));
    EXPECT_TRUE(tavro_platform_version_older_than(2, 6, 0));
    EXPECT_FALSE(tavro_platform_version_older_than(2, 5, 0));
}

TEST(OsHelpers, ThreadIdsAreCachedPerThread)
{
    int main_id = tavro_platform_gettid();
    EXPECT_EQ(main_id, tavro_platform_gettid());
    // On Linux the main thread's id equals the process id.
    EXPECT_EQ(main_id, (int)getpid());
    int other = 0;
    std::thread([&] { other = tavro_platform_gettid(); }).join();
    EXPECT_NE(other, 0);
    EXPECT_NE(other, main_id);
}

TEST(OsHelpers, SmallHelpers)
{
    EXPECT_EQ(tavro_platform_get_cpu_info(nullptr), -1);
    TavroCpuInfo info = {};
    EXPECT_EQ(tavro_platform_get_cpu_info(&info), 0);
    EXPECT_GE(info.cpu_count, 1);
    EXPECT_EQ(info.arch, 1);

    char name[16];
    EXPECT_EQ(tavro_platform_os_name(name), 0);
    EXPECT_STREQ(name, "Linux");
    EXPECT_EQ(tavro_strnlen("abc\0def", 7), 3u);
    // No terminator lies within the first four bytes, so the limit itself is the answer.
    EXPECT_EQ(tavro_strnlen("abcdef", 4), 4u);
    uint32_t first = tavro_platform_next_sequence();
    EXPECT_EQ(tavro_platform_next_sequence(), first + 1);
    // The bound is about 11.6 days, which rules out milliseconds counted from 1970.
    EXPECT_LT(tavro_platform_get_time_ms(), 1000000000ull);
    EXPECT_EQ(tavro_platform_file_write(nullptr, "x", 1), 0u);
}

TEST(OsHelpersDeathTest, TriggeredCrashEndsTheProcess)
{
    // ExitedWithCode asks for a normal exit with status 134; death by a signal would not match.
    // The empty pattern accepts whatever is printed.
    EXPECT_EXIT(tavro_platform_trigger_crash(), ::testing::ExitedWithCode(134), "");
}

} // namespace
