/* Opens peer names beneath a root folder. The first byte picks the request
 * (access, creation, kind, truncation and consent, missing folders, the
 * part-by-part walk instead of openat2); the rest is the name. The root sits
 * beside a sentinel folder and holds links out of it, links whose targets
 * are gone (their targets would appear beside it) and a FIFO (an open that
 * waited on it would hang the run): anything made or changed outside the
 * root, or a special file handed back, aborts the run. */
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <glib.h>

#include "fuzz-files.h"
#include "fuzz-isolation.h"
#include "tavro-confined-open.h"

namespace {

using tavro::fuzz::count_entries;
using tavro::fuzz::remove_tree;

std::string top, root;
tavro::UniqueFd root_fd;

void plant()
{
    auto link = [](const std::string &target, const char *name) {
        if (symlink(target.c_str(), (root + "/" + name).c_str()) != 0)
            abort();
    };
    g_mkdir((root + "/sub").c_str(), 0755);
    g_file_set_contents((root + "/file").c_str(), "inside", 6, nullptr);
    link("../outside", "dir-out");
    link(top + "/outside", "dir-out-abs");
    link("../made-beside", "dangling");
    link(top + "/outside/made", "dangling-abs");
    link("sub", "dir-in");
    link("sub/../file", "link-in");
    link("loop-b", "loop-a");
    link("loop-a", "loop-b");
    if (mkfifo((root + "/fifo").c_str(), 0600) != 0)
        abort();
}

void setup()
{
    tavro::fuzz::isolate_client();
    gchar *t = g_dir_make_tmp("tavro-fuzz-confined-XXXXXX", nullptr);
    top = t;
    g_free(t);
    root = top + "/root";
    g_mkdir(root.c_str(), 0755);
    g_mkdir((top + "/outside").c_str(), 0755);
    g_file_set_contents((top + "/outside/sentinel").c_str(), "keep", 4, nullptr);
    plant();
    root_fd = tavro::confined_open_root(root.c_str());
    if (!root_fd)
        abort();
    atexit([] { remove_tree(top); });
}

void replant()
{
    remove_tree(root);
    g_mkdir(root.c_str(), 0755);
    plant();
    root_fd = tavro::confined_open_root(root.c_str());
}

void check_confined()
{
    gchar *text = nullptr;
    if (count_entries(top) != 2 || count_entries(top + "/outside") != 1 ||
        !g_file_get_contents((top + "/outside/sentinel").c_str(), &text, nullptr, nullptr) ||
        strcmp(text, "keep") != 0) {
        fprintf(stderr, "changed outside the root\n");
        abort();
    }
    g_free(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    static unsigned runs = 0;
    if (++runs % 256 == 0)
        replant();
    if (size < 1 || size > 4097)
        return 0;
    const uint8_t pick = data[0];
    tavro::ConfinedRequest request;
    request.access = static_cast<tavro::ConfinedAccess>(pick % 3);
    request.create = static_cast<tavro::ConfinedCreate>((pick >> 2) % 3);
    request.kind = static_cast<tavro::ConfinedKind>((pick >> 4) % 3);
    request.truncate = pick & 0x40;
    request.truncate_confirmed = pick & 0x80;
    request.make_parents = (pick & 0x30) == 0x30;
    tavro::confined_force_walk_for_testing(pick & 0x08);
    const std::string_view name(reinterpret_cast<const char *>(data + 1), size - 1);
    tavro::ConfinedResult r = tavro::confined_open(root_fd.get(), name, request);
    if (r) {
        struct stat st;
        if (fstat(r.fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) ||
            r.is_directory != static_cast<bool>(S_ISDIR(st.st_mode)))
            abort();
    } else if (r.fd) {
        abort();
    }
    std::string last;
    tavro::ConfinedResult parent = tavro::confined_open_parent(root_fd.get(), name, pick & 0x20, &last);
    if (parent && last.find('/') != std::string::npos)
        abort();
    check_confined();
    return 0;
}
