/*
 * Converts between plain text and values for drive sharing: mount-table lines become device and
 * path pairs, mount paths become share names, rule strings become five integers, guest OS names
 * become codes, and share events become JSON texts for the agent. The functions do not call one
 * another, and only two compiled patterns are kept between calls. Unusable input gives a fallback,
 * such as false, code 10 or the unconverted text.
 */
#include "tavro-file-redir-text.h"

#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <string.h>

#include <glib.h>

namespace tavro::smb {

std::vector<MountEntry> parse_mounts(const std::string &text, bool sd_only)
{
    // Compiled on the first call and kept for the process. "/dev/sda1 /media/My\040Disk vfat rw 0
    // 0" matches both patterns, while lines starting "tmpfs /run" or "/dev/mapper/x" match
    // neither.
    static GRegex *any = g_regex_new("^(/dev/[a-zA-Z0-9-_]+) +(/[^ ]+) +", G_REGEX_OPTIMIZE, GRegexMatchFlags(0), nullptr);
    static GRegex *sd = g_regex_new("^(/dev/sd[a-zA-Z0-9-_]+) +(/[^ ]+) +", G_REGEX_OPTIMIZE, GRegexMatchFlags(0), nullptr);
    std::vector<MountEntry> out;
    gchar **lines = g_strsplit(text.c_str(), "\n", -1);
    for (gchar **line = lines; *line; line++) {
        GMatchInfo *m = nullptr;
        if (g_regex_match(sd_only ? sd : any, *line, GRegexMatchFlags(0), &m)) {
            gchar *device = g_match_info_fetch(m, 1);
            gchar *path = g_match_info_fetch(m, 2);
            gchar *plain = g_strcompress(path); /* "\040" and the other octal escapes */
            out.push_back({device, plain});
            g_free(plain);
            g_free(path);
            g_free(device);
        }
        // The match info is allocated even when the line does not match, so it is freed outside
        // the branch.
        g_match_info_free(m);
    }
    g_strfreev(lines);
    return out;
}

bool mount_path_skipped(const std::string &path)
{
    static const char *const prefixes[] = {"/boot",  "/snap",   "/run",     "/var",   "/opt",
                                           "/home",  "/recovery", "/update", "/backup", "/root",
                                           "/config", "/overlay", "/cache",  "/image"};
    for (const char *p : prefixes)
        if (g_str_has_prefix(path.c_str(), p))
            return true;
    return false;
}

std::string share_name(const std::string &mount_path)
{
    // "/media/My Disk" becomes "media-My-Disk": one leading slash goes, later ones turn into "-".
    // "/" gives an empty name.
    std::string name = mount_path.empty() || mount_path[0] != '/' ? mount_path : mount_path.substr(1);
    for (char &c : name)
        if (c == '/' || c == ' ')
            c = '-';
    return name;
}

bool parse_rule_text(const char *text, int rules[5])
{
    // Parsed into a local array first, so the caller's rules stay untouched on failure: "1,0,2"
    // fills three values and returns false.
    int r[5];
    if (text == nullptr || sscanf(text, "%d,%d,%d,%d,%d", &r[0], &r[1], &r[2], &r[3], &r[4]) != 5)
        return false;
    memcpy(rules, r, sizeof r);
    return true;
}

int os_type_of(const char *os_name)
{
    if (os_name == nullptr)
        return 10;
    gchar *lower = g_ascii_strdown(os_name, -1);
    // Windows is found anywhere in the name and in any ASCII case; the table below compares the
    // unchanged name as a whole, so "Ubuntu" gives 2 but "ubuntu" gives 10.
    const bool windows = strstr(lower, "windows") != nullptr;
    g_free(lower);
    if (windows)
        return 0;
    static const struct {
        const char *name;
        int code;
    } table[] = {{"Centos", 1}, {"Ubuntu", 2}, {"Android", 3}, {"Andriod", 3}, {"UOS", 4}, {"银河麒麟", 5}, {"中标麒麟", 6}};
    for (const auto &row : table)
        if (strcmp(os_name, row.name) == 0)
            return row.code;
    return 10;
}

std::string agent_text_share(const std::string &name, const std::string &volume, const std::string &path)
{
    gchar *t = g_strdup_printf("{\"type\":2,\"data\":{\"status\":4,\"name\":\"%s\",\"volume\":\"%s\", \"path\":\"%s\",\"size\":%d}}",
                               name.c_str(), volume.c_str(), path.c_str(), static_cast<int>(path.size()));
    std::string out(t);
    g_free(t);
    return out;
}

std::string agent_text_gone(const std::string &name, const std::string &path)
{
    gchar *t = g_strdup_printf("{\"type\":2,\"data\":{\"status\":5,\"name\":\"%s\",\"path\":\"%s\",\"size\":%d}}",
                               name.c_str(), path.c_str(), static_cast<int>(path.size()));
    std::string out(t);
    g_free(t);
    return out;
}

const char kAgentTextEnabled[] = "{\"type\":2,\"data\":{\"status\":6,\"name\":\"empty\",\"path\":\"Z:\",\"size\":0}}";

std::string to_gbk(const std::string &utf8)
{
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        g_warning("iconv_open err(%d): %s", errno, g_strerror(errno));
        return utf8;
    }
    // Two bytes for each input byte always suffice, since GBK needs one for ASCII and two for the
    // rest.
    std::string out(utf8.size() * 2 + 1, '\0');
    char *in = const_cast<char *>(utf8.data());
    size_t in_left = utf8.size();
    char *to = &out[0];
    size_t out_left = out.size();
    if (iconv(cd, &in, &in_left, &to, &out_left) == static_cast<size_t>(-1)) {
        g_warning("conversion failure err(%d): %s", errno, g_strerror(errno));
        iconv_close(cd);
        return utf8;
    }
    iconv_close(cd);
    // Cuts off the unused tail: a three-byte character gets a 7-byte buffer, uses 2, leaves 5, and
    // the result is 2 bytes long.
    out.resize(out.size() - out_left);
    return out;
}

size_t reply_piece_size(const char *os_name, bool large_read_buffer)
{
    if (g_strcmp0(os_name, "Android") == 0)
        return 60000;
    return large_read_buffer ? 30000 : 2000;
}

} // namespace tavro::smb
