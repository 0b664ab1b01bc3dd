/* Texts of file redirection: the mount table, share names, the rule text
 * of "fileRedirectJson", the guest OS code and the agent messages (with
 * the GBK form for Windows guests). Pure functions, any thread. */
#pragma once

#include <string>
#include <vector>

namespace tavro::smb {

struct MountEntry {
    std::string device; /* /dev/... */
    std::string path;   /* mount path, octal escapes undone */
};

/* Lines of a mount table matching "(/dev/[a-zA-Z0-9-_]+) +(/[^ ]+) +";
 * with usb_disks_only the device must match "/dev/sd...". */
std::vector<MountEntry> parse_mounts(const std::string &text, bool sd_only = false);
/* Mount paths that are never shared ("/boot", "/snap", "/run", ...). */
bool mount_path_skipped(const std::string &path);
/* The mount path without its leading "/", "/" and " " made "-". */
std::string share_name(const std::string &mount_path);
/* "%d,%d,%d,%d,%d"; false when the text does not hold five integers. */
bool parse_rule_text(const char *text, int rules[5]);
/* 0 when the lower-cased name contains "windows"; else by the whole name:
 * 1 Centos, 2 Ubuntu, 3 Android (also spelt "Andriod"), 4 UOS, 5/6 Kylin;
 * 10 other or none. */
int os_type_of(const char *os_name);

std::string agent_text_share(const std::string &name, const std::string &volume, const std::string &path);
std::string agent_text_gone(const std::string &name, const std::string &path);
extern const char kAgentTextEnabled[];
/* The text in GBK; the UTF-8 text itself when the conversion fails. */
std::string to_gbk(const std::string &utf8);

/* Reply pieces to the guest: 60,000 bytes for Android, 30,000 when the
 * agent announced a large read buffer, else 2,000. */
size_t reply_piece_size(const char *os_name, bool large_read_buffer);

} // namespace tavro::smb
