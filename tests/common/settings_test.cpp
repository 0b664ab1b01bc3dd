/* The locked settings table that stands in for exported environment
 * variables. */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tavro-settings.h"

TEST(Settings, SetGetOverwriteAndStartUpEnvironment)
{
    // The variable goes into the real environment while the table has no entry of that name, so
    // the read below has to fall through to the environment.
    g_setenv("tavro-settings-test-env", "from-env", TRUE);
    EXPECT_STREQ(tavro_setting_get("tavro-settings-test-env"), "from-env");
    /* Without overwrite an existing value, in the table or the environment,
     * is kept. */
    tavro_setting_set("tavro-settings-test-env", "0", FALSE);
    EXPECT_STREQ(tavro_setting_get("tavro-settings-test-env"), "from-env");
    tavro_setting_set("tavro-settings-test-new", "0", FALSE);
    EXPECT_STREQ(tavro_setting_get("tavro-settings-test-new"), "0");
    tavro_setting_set("tavro-settings-test-new", "1", FALSE);
    EXPECT_STREQ(tavro_setting_get("tavro-settings-test-new"), "0");
    tavro_setting_set("tavro-settings-test-new", "1", TRUE);
    EXPECT_STREQ(tavro_setting_get("tavro-settings-test-new"), "1");
    /* The process environment itself is never written. */
    EXPECT_EQ(g_getenv("tavro-settings-test-new"), nullptr);
    // A null value with overwrite removes the entry, and with no variable of that name the read
    // finds nothing.
    tavro_setting_set("tavro-settings-test-new", NULL, TRUE);
    EXPECT_EQ(tavro_setting_get("tavro-settings-test-new"), nullptr);
    /* A stored-only read never sees the start-up environment. */
    EXPECT_EQ(tavro_setting_get_stored("tavro-settings-test-env"), nullptr);
    // The stored entry now hides the environment's value until it is removed at the end of the
    // test.
    tavro_setting_set("tavro-settings-test-env", "stored", TRUE);
    EXPECT_STREQ(tavro_setting_get_stored("tavro-settings-test-env"), "stored");
    tavro_setting_set("tavro-settings-test-env", NULL, TRUE);
}

TEST(Settings, ReadersKeepTheirTextWhileOthersWrite)
{
    // The value is seeded before the threads start, because readers treat null as a failure.
    tavro_setting_set("tavro-settings-race", "v0", TRUE);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; i++) {
                // Threads 1 and 3 write while 0 and 2 read.
                if (t % 2) {
                    std::string value = "v" + std::to_string(i);
                    // The string dies at the end of this round, so the table cannot rely on the
                    // pointer passed in.
                    tavro_setting_set("tavro-settings-race", value.c_str(), TRUE);
                } else {
                    // A writer may replace the entry right after this call; the returned text must
                    // still be readable for the checks below.
                    const char *value = tavro_setting_get("tavro-settings-race");
                    ASSERT_NE(value, nullptr);
                    ASSERT_EQ(value[0], 'v');
                }
            }
        });
    for (auto &thread : threads)
        thread.join();
}
