/* Tests on a small filesystem of their own. The running test is run again
 * in a mount namespace of its own (unshare -m) with a fresh filesystem
 * mounted at a new folder; in that run small_fs() names the folder. The
 * first run expects the rerun to pass, and skips where mount namespaces
 * (or loop devices, for an image) are not there. Nothing is mounted in the
 * namespace of the caller; the namespace and its mounts end with the rerun.
 *
 *     if (!small_fs()) {
 *         rerun_on_small_fs(tmpfs_mount("size=260m"));
 *         return;
 *     }
 *
 * Single-threaded (spawns and waits). */
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

namespace tavro::test {

/* The folder of the filesystem this test's rerun got, or null in the first
 * run. */
inline const char *small_fs()
{
    return g_getenv("TAVRO_TEST_SMALL_FS");
}

/* Shell commands that mount a tmpfs with mount's -o options at "$fs". */
inline std::string tmpfs_mount(const std::string &options)
{
    return "mount -t tmpfs -o " + options + " tmpfs \"$fs\"";
}

/* Shell commands that make an ext4 image of `size` (truncate's sizes) with
 * mkfs.ext4's `options` (and tune2fs's `tune`, when given) beside the
 * folder and loop-mount it at "$fs". */
inline std::string ext4_mount(const std::string &size, const std::string &options,
                              const std::string &tune = std::string())
{
    return "truncate -s " + size + " \"$fs.img\" && mkfs.ext4 -q -F " + options + " \"$fs.img\" >/dev/null 2>&1" +
           (tune.empty() ? std::string() : " && tune2fs " + tune + " \"$fs.img\" >/dev/null 2>&1") +
           " && mount -o loop \"$fs.img\" \"$fs\"";
}

/* Runs the current test again with the filesystem `mount` makes at "$fs";
 * `wrapper` goes before the test program (e.g. setpriv with its options).
 * Expects that run to pass. */
inline void rerun_on_small_fs(const std::string &mount, const std::string &wrapper = std::string())
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    gchar *made = g_dir_make_tmp("tavro-small-fs-XXXXXX", nullptr);
    const std::string dir = made;
    g_free(made);
    const std::string script = "fs='" + dir + "'; { " + mount +
                               "; } || exit 77; unset GTEST_TOTAL_SHARDS GTEST_SHARD_INDEX; TAVRO_TEST_SMALL_FS=\"$fs\" " +
                               wrapper + " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=" +
                               info->test_suite_name() + "." + info->name();
    const char *argv[] = {"unshare", "-m", "sh", "-c", script.c_str(), nullptr};
    gchar *out = nullptr, *err = nullptr;
    gint status = -1;
    const bool ran = g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                  &out, &err, &status, nullptr);
    const std::string text = std::string(out ? out : "") + (err ? err : "");
    g_free(out);
    g_free(err);
    g_unlink((dir + ".img").c_str());
    g_rmdir(dir.c_str());
    if (!ran || (WIFEXITED(status) && WEXITSTATUS(status) == 77) ||
        (status != 0 && text.find("unshare:") != std::string::npos))
        GTEST_SKIP() << "no mount namespace or filesystem for it here: " << text;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && text.find("[  PASSED  ] 1 test") != std::string::npos)
        << text;
}

} // namespace tavro::test
