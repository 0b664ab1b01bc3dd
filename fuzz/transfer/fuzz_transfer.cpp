/* The guest's file-transfer messages: each parser of the clipboard file
 * transfer (31 to 37) and the file out (7, 9) on one payload, and every
 * name that a parser yields through the name check and, when allowed, a
 * look-up below an empty directory (never creating anything).
 *
 * Input: byte 0 picks the message type, the rest is the payload, copied
 * into a block of its own so that reads past it are caught. */
#include <fcntl.h>
#include <glib.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tavro-transfer-wire.h"

using namespace tavro::transfer;

namespace {

void drop_log(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

std::string g_dir;

void check_name(const std::string &name)
{
    if (!name_allowed(name))
        return;
    tavro::UniqueFd root = tavro::confined_open_root(g_dir.c_str());
    if (root)
        tavro::confined_open(root.get(), name, tavro::ConfinedRequest());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(drop_log, nullptr);
    gchar *dir = g_dir_make_tmp("tavro-fuzz-transfer-XXXXXX", nullptr);
    g_dir = dir ? dir : "/nonexistent";
    g_free(dir);
    atexit([] { rmdir(g_dir.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::vector<uint8_t> payload(data + 1, data + size);
    const uint8_t *p = payload.data();
    size_t n = payload.size();
    switch (data[0] % 8) {
    case 0: {
        Notice notice;
        parse_notice(p, n, &notice);
        break;
    }
    case 1: {
        FileStart start;
        if (parse_file_start(p, n, &start))
            check_name(start.name);
        break;
    }
    case 2: {
        FilePiece piece;
        if (parse_file_piece(p, n, &piece) && piece.length > 0)
            (void)piece.data[piece.length - 1];
        break;
    }
    case 3: {
        DragOutPrepare prepare;
        parse_drag_out_prepare(p, n, &prepare);
        break;
    }
    case 4: {
        FileOutRequest request;
        if (parse_file_out_request(p, n, &request))
            check_name(request.name);
        break;
    }
    case 5: {
        FileOutPiece piece;
        if (parse_file_out_piece(p, n, &piece) && piece.length > 0)
            (void)piece.data[piece.length - 1];
        break;
    }
    case 6: {
        uint8_t byte = 0;
        parse_byte(36, p, n, &byte);
        break;
    }
    default:
        check_name(std::string(reinterpret_cast<const char *>(p), n));
        break;
    }
    return 0;
}
