/* Feeds SMB2 byte streams to the server. The first byte picks how the rest
 * is cut into pieces and whether a guest session and tree connect come
 * first; the rest is the guest's NetBIOS stream. The share is a temporary
 * folder beside a sentinel folder: any file the server makes outside the
 * share aborts the run. The share holds what home folders hold: links out
 * of it, links whose targets are gone (their targets would appear outside)
 * and a FIFO (an open that waited on it would hang the run). */
#include <dirent.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>

#include "fuzz-files.h"
#include "fuzz-isolation.h"
#include "smb-requests.h"
#include "tavro-smb2-server.h"

using namespace tavro::smb;
using namespace tavro::smb::test;

namespace {

using tavro::fuzz::count_entries;
using tavro::fuzz::remove_tree;

std::string top;
std::string share;
std::string ro;

const char *const kPlanted[] = {"out", "dangling", "dangling-out", "fifo"};

/* The share's standing entries, made again when a run removed them. */
void plant()
{
    struct stat st;
    auto missing = [&](const char *name) { return lstat((share + "/" + name).c_str(), &st) != 0; };
    if (missing("out") && symlink((top + "/outside").c_str(), (share + "/out").c_str()) != 0)
        abort();
    if (missing("dangling") && symlink("../made-beside", (share + "/dangling").c_str()) != 0)
        abort();
    if (missing("dangling-out") && symlink((top + "/outside/made").c_str(), (share + "/dangling-out").c_str()) != 0)
        abort();
    if (missing("fifo") && mkfifo((share + "/fifo").c_str(), 0600) != 0)
        abort();
}

void setup()
{
    tavro::fuzz::isolate_client();
    gchar *t = g_dir_make_tmp("tavro-fuzz-smb-XXXXXX", nullptr);
    top = t;
    g_free(t);
    share = top + "/share";
    ro = top + "/ro";
    g_mkdir(share.c_str(), 0755);
    g_mkdir(ro.c_str(), 0755);
    g_mkdir((top + "/outside").c_str(), 0755);
    g_file_set_contents((top + "/outside/sentinel").c_str(), "keep", 4, nullptr);
    g_file_set_contents((ro + "/fixed").c_str(), "fixed", 5, nullptr);
    plant();
    atexit([] { remove_tree(top); });
}

void check_confined()
{
    gchar *text = nullptr;
    if (count_entries(top) != 3 || count_entries(top + "/outside") != 1 || count_entries(ro) != 1 ||
        !g_file_get_contents((top + "/outside/sentinel").c_str(), &text, nullptr, nullptr) ||
        strcmp(text, "keep") != 0) {
        fprintf(stderr, "write outside the share\n");
        abort();
    }
    g_free(text);
}

void clear_share()
{
    if (DIR *d = opendir(share.c_str())) {
        std::vector<std::string> names;
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
        for (const std::string &n : names)
            if (std::find(std::begin(kPlanted), std::end(kPlanted), n) == std::end(kPlanted))
                remove_tree(share + "/" + n);
    }
    plant();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    static unsigned runs = 0;
    if (++runs % 512 == 0)
        clear_share();
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    data++;
    size--;

    uint64_t session = 0;
    size_t replies = 0;
    Engine engine(
        [] { return std::vector<TreeInfo>{{1, "share", share, false}, {2, "ro", ro, true}}; },
        [&](uint32_t, const uint8_t *reply, size_t n) {
            /* Replies are well-formed NetBIOS messages. */
            if (n < 4 || tavro_wire_get_be(reply, 4) != n - 4)
                abort();
            if (n >= 4 + 48 && replies == 1)
                session = tavro_wire_get_le(reply + 4 + 40, 8);
            replies++;
        },
        std::string());
    const uint32_t connection = 5;
    if (mode & 0x80) {
        Bytes prelude = frame({{CMD_NEGOTIATE, negotiate_body()}});
        engine.feed(connection, prelude.data(), prelude.size());
        prelude = frame({{CMD_SESSION_SETUP, session_setup_body(spnego(ntlm_negotiate()))}});
        engine.feed(connection, prelude.data(), prelude.size());
        prelude = frame({{CMD_SESSION_SETUP, session_setup_body(spnego(ntlm_authenticate())), 0, session}});
        engine.feed(connection, prelude.data(), prelude.size());
        prelude = frame({{CMD_TREE_CONNECT, tree_connect_body(mode & 0x40 ? "ro" : "share"), 0, session}});
        engine.feed(connection, prelude.data(), prelude.size());
    }
    /* Pieces of 1 to 64 bytes, or the whole stream at once. */
    const size_t piece = (mode & 0x3f) ? (mode & 0x3f) : size;
    for (size_t at = 0; at < size; at += piece)
        engine.feed(connection, data + at, std::min(piece, size - at));
    check_confined();
    return 0;
}
