/*
 * Parses, checks, applies and prints USB filter rules, each made of a device class, vendor id,
 * product id, version and allow value, with -1 as the wildcard in the first four. Text becomes a
 * rule array in which every rule has passed the range check, and a device is then judged against
 * that array in rule order. The range check also runs before rules are applied or turned back into
 * text, so hand-built arrays are covered there too. The force-redirect verdict at the end stands
 * apart: it parses its own text and shares no code with the rest.
 */
#include "tavro-usbredir-filter.h"

#include <errno.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// Returns 0 when every rule is in range and -22 at the first that is not. The allow value is not
// examined, and a count of zero passes.
int usbredirfilter_verify(const struct usbredirfilter_rule *rules, int rules_count)
{
    for (int i = 0; i < rules_count; i++) {
        const usbredirfilter_rule &r = rules[i];
        if (r.device_class < -1 || r.device_class > 255 || r.vendor_id < -1 || r.vendor_id > 65535 ||
            r.product_id < -1 || r.product_id > 65535 || r.device_version_bcd < -1 ||
            r.device_version_bcd > 65535) {
            return -22;
        }
    }
    return 0;
}

/* Splits text at any character of seps, skipping empty pieces. */
static void split_pieces(std::string text, const char *seps, std::string *pieces, size_t max,
                         size_t *count, bool *overflow)
{
    *count = 0;
    *overflow = false;
    // Stepping to next + 1 is what ends the loop: at the end of the text next equals text.size(),
    // so pos passes it. Adjacent, leading or trailing separators give next == pos and add no
    // piece.
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t next = text.find_first_of(seps, pos);
        if (next == std::string::npos) {
            next = text.size();
        }
        if (next > pos) {
            // Overflow is raised only when a further non-empty piece turns up, so exactly max
            // pieces followed by a trailing separator still fit.
            if (*count == max) {
                *overflow = true;
                return;
            }
            pieces[(*count)++] = text.substr(pos, next - pos);
        }
        pos = next + 1;
    }
}

static bool parse_value(const std::string &token, int *out)
{
    if (token.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "10" is 10.
    long v = strtol(token.c_str(), &end, 0);
    // The whole token must be consumed, so "3x" fails. The INT32 bounds matter where long is wider
    // than int, since the cast below would otherwise change the value.
    if (end == token.c_str() || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

// On success the caller owns the array and releases it with free(). On failure the outputs stay
// NULL and 0, because they are set only after every rule has parsed. Empty text succeeds with a
// count of 0.
int usbredirfilter_string_to_rules(const char *filter_str, const char *token_sep, const char *rule_sep,
                                   struct usbredirfilter_rule **rules_ret, int *rules_count_ret)
{
    *rules_ret = nullptr;
    *rules_count_ret = 0;
    if (!filter_str || !token_sep || !rule_sep || !rule_sep[0]) {
        return -22;
    }
    // One slot more than the occurrences of the first rule separator: two "|" give three slots.
    // Empty rules leave slots unused.
    size_t allocated = 1;
    for (const char *p = filter_str; *p; p++) {
        if (*p == rule_sep[0]) {
            allocated++;
        }
    }
    auto *rules = static_cast<usbredirfilter_rule *>(calloc(allocated, sizeof(usbredirfilter_rule)));
    if (!rules) {
        return -12;
    }
    std::string text(filter_str);
    int count = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t next = text.find_first_of(rule_sep, pos);
        if (next == std::string::npos) {
            next = text.size();
        }
        if (next > pos) {
            std::string tokens[5];
            size_t n = 0;
            bool overflow = false;
            split_pieces(text.substr(pos, next - pos), token_sep, tokens, 5, &n, &overflow);
            int values[5];
            // Splitting accepts any character of rule_sep while the slots were counted from its
            // first one only, so the count check keeps a longer separator set from writing past
            // the array.
            bool ok = !overflow && n == 5 && static_cast<size_t>(count) < allocated;
            for (size_t i = 0; ok && i < 5; i++) {
                ok = parse_value(tokens[i], &values[i]);
            }
            if (!ok) {
                // One bad rule rejects the whole text; no partial list is handed out.
                free(rules);
                return -22;
            }
            rules[count] = {values[0], values[1], values[2], values[3], values[4]};
            if (usbredirfilter_verify(&rules[count], 1) != 0) {
                free(rules);
                return -22;
            }
            count++;
        }
        pos = next + 1;
    }
    *rules_ret = rules;
    *rules_count_ret = count;
    return 0;
}

// The result comes from strdup, so the caller frees it. Only the first character of each separator
// is written. With "," and "|", the rule {3, -1, -1, -1, 0} becomes "0x03,-1,-1,-1,0|"; the parser
// skips the empty piece after the final separator.
char *usbredirfilter_rules_to_string(const struct usbredirfilter_rule *rules, int rules_count,
                                     const char *token_sep, const char *rule_sep)
{
    if (!token_sep || !rule_sep || !token_sep[0] || !rule_sep[0] ||
        usbredirfilter_verify(rules, rules_count) != 0) {
        return nullptr;
    }
    std::string out;
    char buf[16];
    for (int i = 0; i < rules_count; i++) {
        const usbredirfilter_rule &r = rules[i];
        const int ids[3] = {r.vendor_id, r.product_id, r.device_version_bcd};
        if (r.device_class == -1) {
            out += "-1";
        } else {
            snprintf(buf, sizeof buf, "0x%02x", r.device_class);
            out += buf;
        }
        out += token_sep[0];
        for (int id : ids) {
            if (id == -1) {
                out += "-1";
            } else {
                snprintf(buf, sizeof buf, "0x%04x", id);
                out += buf;
            }
            out += token_sep[0];
        }
        out += r.allow ? "1" : "0";
        out += rule_sep[0];
    }
    return strdup(out.c_str());
}

/* Decides one class value against the rules: 0 pass, -1 blocked, -2 unmatched. */
static int check_one(const struct usbredirfilter_rule *rules, int rules_count, int device_class,
                     int vendor_id, int product_id, int version, int flags)
{
    for (int i = 0; i < rules_count; i++) {
        const usbredirfilter_rule &r = rules[i];
        // The first matching rule decides, so a narrow rule must stand before a broader one to
        // have any effect.
        if ((r.device_class == -1 || r.device_class == device_class) &&
            (r.vendor_id == -1 || r.vendor_id == vendor_id) &&
            (r.product_id == -1 || r.product_id == product_id) &&
            (r.device_version_bcd == -1 || r.device_version_bcd == version)) {
            return r.allow ? 0 : -1;
        }
    }
    return (flags & usbredirfilter_fl_default_allow) ? 0 : -2;
}

// Returns 0 to pass, -1 when a rule blocks, -2 when nothing matches and the default is not allow,
// and -22 for invalid rules. The device class and each interface class not skipped must pass, and
// the first failure is returned.
int usbredirfilter_check(const struct usbredirfilter_rule *rules, int rules_count, uint8_t device_class,
                         uint8_t device_subclass, uint8_t device_protocol, const uint8_t *interface_class,
                         const uint8_t *interface_subclass, const uint8_t *interface_protocol,
                         int interface_count, uint16_t vendor_id, uint16_t product_id,
                         uint16_t device_version_bcd, int flags)
{
    (void)device_subclass;
    (void)device_protocol;
    for (;;) {
        if (usbredirfilter_verify(rules, rules_count) != 0) {
            return -22;
        }
        // Classes 0x00 and 0xef do not describe the function of the whole device, so the decision
        // is left to its interfaces.
        if (device_class != 0x00 && device_class != 0xef) {
            int rc = check_one(rules, rules_count, device_class, vendor_id, product_id, device_version_bcd, flags);
            if (rc != 0) {
                return rc;
            }
        }
        if (interface_count < 1) {
            return 0;
        }
        int skipped = 0;
        for (int i = 0; i < interface_count; i++) {
            // On a device with several interfaces, a HID interface with subclass and protocol 0 is
            // passed over, so a rule blocking HID does not reject, say, a headset for its button
            // interface.
            if (interface_count >= 2 && !(flags & usbredirfilter_fl_dont_skip_non_boot_hid) &&
                interface_class[i] == 0x03 && interface_subclass[i] == 0x00 && interface_protocol[i] == 0x00) {
                skipped++;
                continue;
            }
            int rc = check_one(rules, rules_count, interface_class[i], vendor_id, product_id,
                               device_version_bcd, flags);
            if (rc != 0) {
                return rc;
            }
        }
        if (skipped != interface_count) {
            return 0;
        }
        // Every interface was skipped, so nothing has been judged yet. Setting the flag makes the
        // second pass check them all; skipped then stays 0, which ends the loop. Two such HID
        // interfaces give skipped == 2 and take this path.
        flags |= usbredirfilter_fl_dont_skip_non_boot_hid;
    }
}

/* One identifier of a printed rule: its wildcard text or the formatted value. */
static std::string print_id(int value, const char *any, const char *fmt)
{
    char buf[16];
    if (value == -1) {
        return any;
    }
    snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

void usbredirfilter_print(const struct usbredirfilter_rule *rules, int rules_count, FILE *out)
{
    for (int i = 0; i < rules_count; i++) {
        const usbredirfilter_rule &r = rules[i];
        std::string version = "  ANY";
        if (r.device_version_bcd != -1) {
            char buf[16];
            snprintf(buf, sizeof buf, "%2d.%02d", (r.device_version_bcd >> 8) & 0xff, r.device_version_bcd & 0xff);
            version = buf;
        }
        fprintf(out, "Class %s ID %s:%s Version %s %s\n", print_id(r.device_class, "ANY", " %02x").c_str(),
                print_id(r.vendor_id, " ANY", "%04x").c_str(), print_id(r.product_id, " ANY", "%04x").c_str(),
                version.c_str(), r.allow ? "Allow" : "Block");
    }
}

/* The force-redirect verdict of a filter text (tavro-usbredir-filter.h). */
int usb_filter_rule_verdict(const char *filter, int vid, int pid)
{
    if (filter == nullptr || strchr(filter, '|') == nullptr) {
        return 0;
    }
    int verdict = 0;
    gchar **parts = g_strsplit(filter, "|", -1);
    // The loop stops at the first rule that yields a verdict, so earlier rules win.
    for (gchar **part = parts; *part != nullptr && verdict == 0; part++) {
        if (strchr(*part, ',') == nullptr) {
            continue;
        }
        gchar **fields = g_strsplit(*part, ",", -1);
        static const int lows[] = {-1, -1, -1, -1, 0};
        static const int highs[] = {255, 65535, 65535, 65535, 1};
        int values[5] = {0, 0, 0, 0, 0};
        int n = static_cast<int>(g_strv_length(fields));
        // The fifth field may be absent; values[4] then stays 0 and a match yields -1.
        bool ok = n >= 4 && n <= 5;
        for (int i = 0; ok && i < n; i++) {
            gint64 v = 0;
            const char *text = g_strstrip(fields[i]);
            bool hex = g_str_has_prefix(text, "0x") || g_str_has_prefix(text, "0X");
            // The "0x" prefix is cut off first because g_ascii_string_to_signed does not accept
            // it. A field that is malformed or outside its bounds makes only this rule ignored.
            ok = g_ascii_string_to_signed(hex ? text + 2 : text, hex ? 16 : 10, lows[i], highs[i], &v, nullptr);
            values[i] = static_cast<int>(v);
        }
        // The vendor must be equal, while -1 accepts any product: "-1,0x1234,-1,-1,1|" gives 1 for
        // every product of vendor 0x1234.
        if (ok && values[1] == vid && (values[2] == pid || values[2] == -1)) {
            verdict = values[4] == 1 ? 1 : -1;
        }
        g_strfreev(fields);
    }
    g_strfreev(parts);
    return verdict;
}
