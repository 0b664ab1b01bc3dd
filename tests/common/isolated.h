/* A fresh temporary home for tests that must run in a process of their own
 * (log start-up, the product name and GLib's cached user directories are
 * decided once per process). in_child() runs a scenario in a forked child
 * with XDG_CONFIG_HOME set to the home and TZ=UTC; the scenario passes by
 * returning and fails through CHILD_CHECK. */
#pragma once

#include <gtest/gtest.h>

#include <glib.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#define CHILD_CHECK(cond)                                                                     \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);               \
            _exit(1);                                                                         \
        }                                                                                     \
    } while (0)

class IsolatedHome : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char *dir = g_dir_make_tmp("tavro-test-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        home = dir;
        g_free(dir);
    }
    void TearDown() override { std::filesystem::remove_all(home); }

    void enter_home() const
    {
        g_setenv("XDG_CONFIG_HOME", home.c_str(), TRUE);
        g_setenv("TZ", "UTC", TRUE);
    }

    template <typename Fn> void in_child(Fn fn)
    {
        EXPECT_EXIT(
            {
                enter_home();
                fn();
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }

    std::filesystem::path home;
};

inline std::vector<std::string> read_lines(const std::filesystem::path &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}
