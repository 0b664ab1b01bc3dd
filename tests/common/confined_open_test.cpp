/* The confined opener: what a peer may reach beneath a root folder, through
 * the kernel's openat2() and through the part-by-part walk used where that
 * is missing (both must give the same answer for every case). */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tavro-confined-open.h"

namespace {

namespace fs = std::filesystem;
using tavro::ConfinedAccess;
using tavro::ConfinedCreate;
using tavro::ConfinedKind;
using tavro::ConfinedRequest;
using tavro::ConfinedStatus;

// Builds a scratch tree of files, links and a FIFO, opens names beneath its root folder through
// the confined opener, and checks the returned status, descriptor and created flag. It then looks
// at the disk directly, bypassing the opener, to see that nothing outside was touched. The
// fixture's boolean parameter picks the kernel call or the walk before each test, so both must
// satisfy the same expectations. That choice is a switch shared by later calls, which is why it is
// put back afterwards.
std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// function returns.
void spit(const fs::path &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// Leaves each field except the kind at its default.
ConfinedRequest reading(ConfinedKind kind = ConfinedKind::file)
{
    ConfinedRequest r;
    r.kind = kind;
    return r;
}

// With ConfinedCreate::never this asks for read and write access to something that must already
// exist.
ConfinedRequest making(ConfinedCreate create = ConfinedCreate::if_missing)
{
    ConfinedRequest r;
    r.access = ConfinedAccess::read_write;
    r.create = create;
    return r;
}

// Builds on making(), so a missing file is created; the flag only says whether the user agreed to
// lose existing content.
ConfinedRequest emptying(bool confirmed)
{
    ConfinedRequest r = making();
    r.truncate = true;
    r.truncate_confirmed = confirmed;
    return r;
}

/* top/ holds the root and, beside it, outside/ which the peer must never
 * reach. */
class ConfinedOpen : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // Set before the root is opened, so the whole test runs on one of the two resolvers.
        tavro::confined_force_walk_for_testing(GetParam());
        char *dir = g_dir_make_tmp("tavro-confined-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        top = dir;
        g_free(dir);
        root = top / "root";
        outside = top / "outside";
        fs::create_directories(root / "sub" / "deeper");
        fs::create_directories(outside);
        spit(root / "file", "inside");
        spit(root / "sub" / "inner", "inner");
        spit(outside / "secret", "secret");
        // Relative targets count from the folder holding the link, so this names top/outside/made.
        // That file does not exist: an opener that followed the link while creating would make it
        // there, and the tests look for it.
        fs::create_symlink("../outside/made", root / "dangling-out");
        fs::create_symlink((outside / "made-abs").string(), root / "dangling-abs");
        // The target lies inside, yet it must be refused, because an absolute target restarts at
        // the filesystem's root instead of staying beneath the folder.
        fs::create_symlink((root / "file").string(), root / "absolute-in");
        fs::create_symlink("../outside", root / "dir-out");
        fs::create_symlink("sub/inner", root / "link-in");
        // Climbs from sub to the root folder and no further, so ".." in a link's target is allowed
        // where it stays inside.
        fs::create_symlink("../file", root / "sub" / "link-up");
        fs::create_symlink("sub", root / "dir-in");
        // Goes down into sub, then up twice, which leaves the root before reaching outside/secret.
        fs::create_symlink("sub/../../outside/secret", root / "climb-out");
        fs::create_symlink("nothing-here", root / "dangling-in");
        fs::create_symlink("loop-b", root / "loop-a");
        fs::create_symlink("loop-a", root / "loop-b");
        // Nobody holds the other end, so a plain blocking open for reading would hang the test.
        ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
        fd = tavro::confined_open_root(root.c_str());
        ASSERT_TRUE(fd);
    }
    void TearDown() override
    {
        // Restores the default for tests that do not use this fixture. Removing top does not
        // follow the links in it.
        tavro::confined_force_walk_for_testing(false);
        fs::remove_all(top);
    }

    fs::path top, root, outside;
    tavro::UniqueFd fd;
};

struct Case {
    const char *what;
    // A view with an explicit length, because a C string would end at the zero byte: "fi\0le" has
    // to arrive as five bytes, not as "fi".
    std::string_view name;
    ConfinedRequest request;
    ConfinedStatus want;
};

// A ".." in the requested name is refused even when it would stay inside, as in "sub/../file",
// while one in a link's target is judged by where it leads. For must_create a dangling link
// already counts as taken. All cases share one tree, and none may create anything.
TEST_P(ConfinedOpen, ResolvesOnlyBeneathTheRoot)
{
    const Case cases[] = {
        {"plain file", "file", reading(), ConfinedStatus::ok},
        {"link inside to inside", "link-in", reading(), ConfinedStatus::ok},
        {"link climbing to inside", "sub/link-up", reading(), ConfinedStatus::ok},
        {"through a folder link inside", "dir-in/inner", reading(), ConfinedStatus::ok},
        {"dot parts", "./sub/./inner", reading(), ConfinedStatus::ok},
        {"dangling link out, read", "dangling-out", reading(), ConfinedStatus::outside},
        {"dangling link out, create", "dangling-out", making(), ConfinedStatus::outside},
        {"dangling absolute link, create", "dangling-abs", making(), ConfinedStatus::outside},
        {"absolute link even to inside", "absolute-in", reading(), ConfinedStatus::outside},
        {"through a folder link out", "dir-out/secret", reading(), ConfinedStatus::outside},
        {"make below a folder link out", "dir-out/new", making(), ConfinedStatus::outside},
        {"link that climbs out", "climb-out", reading(), ConfinedStatus::outside},
        {"link loop", "loop-a", reading(), ConfinedStatus::outside},
        {"dangling link inside is not made through", "dangling-in", making(), ConfinedStatus::not_found},
        {"dotdot name", "../outside/secret", reading(), ConfinedStatus::bad_name},
        {"dotdot that stays inside", "sub/../file", reading(), ConfinedStatus::bad_name},
        {"absolute name", "/etc/passwd", reading(), ConfinedStatus::bad_name},
        {"zero byte", std::string_view("fi\0le", 5), reading(), ConfinedStatus::bad_name},
        {"missing", "absent", reading(), ConfinedStatus::not_found},
        {"file as folder", "file/x", reading(), ConfinedStatus::not_directory},
        {"FIFO read", "fifo", reading(), ConfinedStatus::special},
        {"FIFO read-write", "fifo", making(ConfinedCreate::never), ConfinedStatus::special},
        {"FIFO write", "fifo", [] { ConfinedRequest r; r.access = ConfinedAccess::write; return r; }(),
         ConfinedStatus::special},
        {"FIFO as folder", "fifo", reading(ConfinedKind::directory), ConfinedStatus::not_directory},
        {"folder as file", "sub", reading(), ConfinedStatus::is_directory},
        {"folder for writing as file", "sub", making(ConfinedCreate::never), ConfinedStatus::is_directory},
        {"folder, either", "sub", reading(ConfinedKind::either), ConfinedStatus::ok},
        {"folder for writing, either",
         "sub", [] { ConfinedRequest r = making(ConfinedCreate::never); r.kind = ConfinedKind::either; return r; }(),
         ConfinedStatus::ok},
        {"folder", "sub/deeper", reading(ConfinedKind::directory), ConfinedStatus::ok},
        {"the root itself", "", reading(ConfinedKind::directory), ConfinedStatus::ok},
        {"file as folder", "file", reading(ConfinedKind::directory), ConfinedStatus::not_directory},
        {"must create, taken", "file", making(ConfinedCreate::must_create), ConfinedStatus::exists},
        {"must create, link taken", "dangling-in", making(ConfinedCreate::must_create), ConfinedStatus::exists},
    };
    for (const Case &c : cases) {
        tavro::ConfinedResult r = tavro::confined_open(fd.get(), c.name, c.request);
        EXPECT_STREQ(tavro::confined_status_text(r.status), tavro::confined_status_text(c.want)) << c.what;
        // A descriptor comes back exactly when the status is ok, so callers can rely on either.
        EXPECT_EQ(static_cast<bool>(r.fd), c.want == ConfinedStatus::ok) << c.what;
        EXPECT_FALSE(r.created) << c.what;
    }
    /* Nothing was made outside, nor through the dangling link inside. */
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(root / "nothing-here"));
    EXPECT_EQ(slurp(outside / "secret"), "secret");
}

TEST_P(ConfinedOpen, ReadsWhatTheLinkInsideNames)
{
    // Crosses two links: dir-in leads to sub, and link-up's "../file" then counts from sub, giving
    // root/file with its 6 bytes "inside".
    tavro::ConfinedResult r = tavro::confined_open(fd.get(), "dir-in/link-up", reading());
    ASSERT_TRUE(r);
    // Zero-filled and longer than the content, so the bytes read form a terminated string.
    char buf[16] = {};
    ASSERT_EQ(read(r.fd.get(), buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "inside");
    /* A regular file comes back blocking. */
    EXPECT_EQ(fcntl(r.fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_P(ConfinedOpen, EmptiesOnlyWhatItMadeOrTheUserAgreedTo)
{
    // The order matters: the refused and the plain open must both find the content untouched
    // before the confirmed one empties it.
    tavro::ConfinedResult refused = tavro::confined_open(fd.get(), "file", emptying(false));
    EXPECT_EQ(refused.status, ConfinedStatus::not_confirmed);
    EXPECT_FALSE(refused.fd);
    EXPECT_EQ(slurp(root / "file"), "inside");

    tavro::ConfinedResult kept = tavro::confined_open(fd.get(), "file", making());
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept.created);
    EXPECT_EQ(slurp(root / "file"), "inside");

    tavro::ConfinedResult agreed = tavro::confined_open(fd.get(), "file", emptying(true));
    ASSERT_TRUE(agreed);
    EXPECT_FALSE(agreed.created);
    EXPECT_EQ(fs::file_size(root / "file"), 0u);

    // Needs no consent although truncation is requested, because a file made by this very call has
    // no content to lose.
    tavro::ConfinedResult made = tavro::confined_open(fd.get(), "sub/new", emptying(false));
    ASSERT_TRUE(made);
    EXPECT_TRUE(made.created);
    ASSERT_EQ(write(made.fd.get(), "abc", 3), 3);
    // Readable by path while the descriptor is still open, since write() has no buffer in the
    // process to flush.
    EXPECT_EQ(slurp(root / "sub" / "new"), "abc");
}

TEST_P(ConfinedOpen, MakesFoldersOnlyInside)
{
    ConfinedRequest deep = making();
    // Lets the opener make a, b and c on the way to the file.
    deep.make_parents = true;
    tavro::ConfinedResult r = tavro::confined_open(fd.get(), "a/b/c/file", deep);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r.created);
    EXPECT_TRUE(fs::is_regular_file(root / "a" / "b" / "c" / "file"));

    // The refusal has to come before any parent is made; the checks below confirm that neither x
    // nor made appeared outside.
    EXPECT_EQ(tavro::confined_open(fd.get(), "dir-out/x/file", deep).status, ConfinedStatus::outside);
    EXPECT_EQ(tavro::confined_open(fd.get(), "dangling-out/file", deep).status, ConfinedStatus::outside);
    EXPECT_FALSE(fs::exists(outside / "x"));
    EXPECT_FALSE(fs::exists(outside / "made"));

    ConfinedRequest folder = making();
    // With this kind, creating means making a folder, and the same limits apply: the dangling link
    // out is refused below.
    folder.kind = ConfinedKind::directory;
    tavro::ConfinedResult dir = tavro::confined_open(fd.get(), "sub/made-dir", folder);
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir.created);
    EXPECT_TRUE(dir.is_directory);
    EXPECT_TRUE(fs::is_directory(root / "sub" / "made-dir"));
    EXPECT_EQ(tavro::confined_open(fd.get(), "dangling-out", folder).status, ConfinedStatus::outside);
}

TEST_P(ConfinedOpen, ParentFolderForInPlaceChanges)
{
    std::string last;
    // Resolves all but the last part and returns the folder's descriptor, with the last part in
    // the string: "dir-in/inner" gives sub and "inner".
    tavro::ConfinedResult p = tavro::confined_open_parent(fd.get(), "dir-in/inner", false, &last);
    ASSERT_TRUE(p);
    EXPECT_EQ(last, "inner");
    // Works on the open folder's descriptor, so the path leading to it is not resolved a second
    // time.
    ASSERT_EQ(renameat(p.fd.get(), last.c_str(), p.fd.get(), "renamed"), 0);
    EXPECT_TRUE(fs::exists(root / "sub" / "renamed"));

    EXPECT_EQ(tavro::confined_open_parent(fd.get(), "dir-out/secret", false, &last).status, ConfinedStatus::outside);
    EXPECT_EQ(tavro::confined_open_parent(fd.get(), "../x", false, &last).status, ConfinedStatus::bad_name);
    // An empty name has no last part to hand back, so it fails here, though confined_open accepts
    // it for the root itself.
    EXPECT_EQ(tavro::confined_open_parent(fd.get(), "", false, &last).status, ConfinedStatus::bad_name);
}

// Each fixture test runs twice, and the suffix in its name tells which resolver failed.
INSTANTIATE_TEST_SUITE_P(Resolver, ConfinedOpen, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Walk" : "Openat2"; });

TEST(ConfinedOpenDevice, DeviceIsRefusedWithoutBlocking)
{
    tavro::UniqueFd dev = tavro::confined_open_root("/dev");
    ASSERT_TRUE(dev);
    // This test has no fixture, so it switches the resolver itself and must reset it after the
    // loop, whose last round leaves the walk forced.
    for (bool walk : {false, true}) {
        tavro::confined_force_walk_for_testing(walk);
        EXPECT_EQ(tavro::confined_open(dev.get(), "null", reading()).status, ConfinedStatus::special) << walk;
        EXPECT_EQ(tavro::confined_open(dev.get(), "zero", making(ConfinedCreate::never)).status,
                  ConfinedStatus::special)
            << walk;
    }
    tavro::confined_force_walk_for_testing(false);
}

} // namespace
