/*
 * Writes debug dumps of pictures when a marker file under the debug root asks for them. Each dump
 * checks its marker, opens its directory and creates files relative to that descriptor, so the
 * directory that was checked is the one written to. Bitmaps are first assembled in memory by
 * make_bmp(). The root path is the only shared state, and a mutex guards it. Failures are printed
 * and do not reach the caller.
 */
#include "tools.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "bbdec-image.h"

namespace bbdec {

namespace {

std::mutex root_lock;
std::string root_path = "/tmp";

// Appends the low byte first whatever the host's byte order, as the bitmap format wants: 0x1234
// becomes 34 12.
void put16(std::string &out, uint32_t v)
{
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string &out, uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

/* Opens (creating it 0700 when missing) a dump directory that belongs to the
 * user, has no access for others and is not a symlink; -1 otherwise. */
int open_dump_dir(const std::string &path)
{
    // An existing path is accepted at this point; the open and the ownership test below decide
    // whether it can be used.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    // Checks the opened descriptor, not the path, so a directory swapped in between cannot pass.
    // Any permission bit for group or others refuses it.
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const void *data, size_t size)
{
    auto *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        // write() may take only part of the data, so the loop goes on from where it stopped. A
        // result of 0 counts as failure, which avoids looping forever.
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

/* Writes one file inside an opened dump directory; false if it cannot be
 * created (a symlink in its place included). */
bool write_dump_file(int dir_fd, const std::string &name, const void *data, size_t size)
{
    // An existing file of that name is emptied and rewritten. If writing fails later, the partial
    // file stays.
    int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = write_all(fd, data, size);
    close(fd);
    return ok;
}

} // namespace

void debug_set_root(const char *root)
{
    std::lock_guard<std::mutex> guard(root_lock);
    // Null or an empty string brings back the default.
    root_path = (root != nullptr && *root != '\0') ? root : "/tmp";
}

std::string debug_root()
{
    std::lock_guard<std::mutex> guard(root_lock);
    // Returns a copy made under the lock, so a later change of root does not affect the caller's
    // string.
    return root_path;
}

bool debug_marker_present(const char *name)
{
    std::string path = debug_root() + "/" + name;
    struct stat st;
    // lstat() does not follow a symlink, so a link to a regular file is not accepted as a marker.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

std::string make_bmp(const Image &img)
{
    const ImageDesc &d = img.desc();
    const uint32_t bpp = d.bpp;
    const size_t row = static_cast<size_t>(d.width) * bpp;
    // Rows of 3-byte pixels are padded to a multiple of 4: a width of 5 gives 15 bytes, stored as
    // 16.
    const size_t padded_row = bpp == 3 ? (row + 3) / 4 * 4 : row;
    // For 16-bit pixels the 40-byte info header grows by four 4-byte colour masks to 56. The
    // pixels thus start at 14 + 56 = 70, at 14 + 40 + 1024 = 1078 with the grey palette, and at 54
    // otherwise.
    const uint32_t info_size = bpp == 2 ? 56 : 40;
    const uint32_t palette_size = bpp == 1 ? 256 * 4 : 0;
    const uint32_t data_offset = 14 + info_size + palette_size;
    const size_t pixel_bytes = padded_row * d.height;

    std::string out;
    out.reserve(data_offset + pixel_bytes);
    out += "BM";
    put32(out, static_cast<uint32_t>(data_offset + pixel_bytes));
    put16(out, 0);
    put16(out, 0);
    put32(out, data_offset);

    put32(out, info_size);
    put32(out, d.width);
    put32(out, static_cast<uint32_t>(-static_cast<int32_t>(d.height))); /* top-down rows */
    put16(out, 1);
    put16(out, bpp * 8);
    // 3 tells readers that colour masks follow, 0 that the pixels are plain RGB or palette
    // indices.
    put32(out, bpp == 2 ? 3 : 0);
    put32(out, bpp == 3 ? 0 : static_cast<uint32_t>(pixel_bytes));
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    if (bpp == 2) {
        // Red, green and blue masks of 5, 6 and 5 bits, then an empty alpha mask.
        put32(out, 0xF800);
        put32(out, 0x07E0);
        put32(out, 0x001F);
        put32(out, 0);
    } else if (bpp == 1) {
        // Palette entry i is the grey of value i (blue, green, red, reserved), so the pixel bytes
        // serve directly as indices.
        for (uint32_t i = 0; i < 256; i++) {
            out.push_back(static_cast<char>(i));
            out.push_back(static_cast<char>(i));
            out.push_back(static_cast<char>(i));
            out.push_back(0);
        }
    }
    const uint8_t *px = img.pixels();
    // Source rows are read as packed, row bytes apart; padding is added only in the output. Null
    // pixels would give headers alone, a case dump_picture_bmp() rules out beforehand.
    for (uint32_t y = 0; y < d.height && px != nullptr; y++) {
        out.append(reinterpret_cast<const char *>(px + y * row), row);
        out.append(padded_row - row, '\0');
    }
    return out;
}

void dump_picture_bmp(int dc_id, const Image &img, uint32_t pic_id)
{
    // The marker is looked up for every picture, so dumps can be switched on and off while the
    // program runs.
    if (!debug_marker_present("dec_bmpflag") || img.pixels() == nullptr) {
        return;
    }
    std::string dir = debug_root() + "/dec_bmp";
    int dir_fd = open_dump_dir(dir);
    if (dir_fd < 0) {
        printf("create bmp dir error!\n");
        return;
    }
    char name[96];
    snprintf(name, sizeof name, "[%d][%u][%u]-%u.bmp", dc_id, img.desc().width, img.desc().height, pic_id);
    std::string bmp = make_bmp(img);
    if (!write_dump_file(dir_fd, name, bmp.data(), bmp.size())) {
        printf("open %s/%s failed\n", dir.c_str(), name);
    }
    close(dir_fd);
}

void dump_picture_payload(uint32_t width, uint32_t height, uint32_t pic_id, const uint8_t *payload,
                          size_t payload_size, const uint8_t *data, size_t data_size)
{
    if (!debug_marker_present("dec_glzflag")) {
        return;
    }
    int dir_fd = open_dump_dir(debug_root() + "/dec_outglz");
    if (dir_fd < 0) {
        printf("dump_glz error!\n");
        return;
    }
    char name[96];
    snprintf(name, sizeof name, "[%u][%u]-%u.glz", width, height, pic_id);
    bool ok = write_dump_file(dir_fd, name, payload, payload_size);
    snprintf(name, sizeof name, "[%u][%u]-%u.data", width, height, pic_id);
    // The write stands before "&& ok" so that the second file is attempted even when the first
    // failed.
    ok = write_dump_file(dir_fd, name, data, data_size) && ok;
    if (!ok) {
        printf("dump_glz error!\n");
    }
    close(dir_fd);
}

} // namespace bbdec
