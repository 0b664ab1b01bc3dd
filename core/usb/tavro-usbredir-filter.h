/* Device filter rules: which USB devices may be redirected.
 *
 * A filter is an ordered list of rules; its text form separates the five
 * values of a rule with a token separator and the rules with a rule
 * separator, e.g. "0x03,-1,-1,-1,0|-1,-1,-1,-1,1".
 *
 * Threads: the functions keep no state and may be called from any thread. */
#pragma once

#include <stdint.h>
#include <stdio.h>

struct usbredirfilter_rule {
    int device_class;       /* -1 or 0..255 */
    int vendor_id;          /* -1 or 0..65535 */
    int product_id;         /* -1 or 0..65535 */
    int device_version_bcd; /* -1 or 0..65535 */
    int allow;              /* 0 blocks, anything else allows */
};

enum {
    usbredirfilter_fl_default_allow = 0x01,
    usbredirfilter_fl_dont_skip_non_boot_hid = 0x02,
};

/* 0 when every rule's identifiers lie in their ranges, else -22. */
int usbredirfilter_verify(const struct usbredirfilter_rule *rules, int rules_count);

/* Parses a filter text. On success (0) *rules_ret is a new array the caller
 * frees with free(); on failure (-22 invalid, -12 out of memory) it is null
 * and *rules_count_ret is 0. */
int usbredirfilter_string_to_rules(const char *filter_str, const char *token_sep, const char *rule_sep,
                                   struct usbredirfilter_rule **rules_ret, int *rules_count_ret);

/* The rules as text (each value and each rule followed by its separator), a
 * new string the caller frees with free(); null when the rules are invalid. */
char *usbredirfilter_rules_to_string(const struct usbredirfilter_rule *rules, int rules_count,
                                     const char *token_sep, const char *rule_sep);

/* 0 allowed, -1 blocked by a rule, -2 no rule matched, -22 invalid rules. */
int usbredirfilter_check(const struct usbredirfilter_rule *rules, int rules_count, uint8_t device_class,
                         uint8_t device_subclass, uint8_t device_protocol, const uint8_t *interface_class,
                         const uint8_t *interface_subclass, const uint8_t *interface_protocol,
                         int interface_count, uint16_t vendor_id, uint16_t product_id,
                         uint16_t device_version_bcd, int flags);

/* One line per rule on out. */
void usbredirfilter_print(const struct usbredirfilter_rule *rules, int rules_count, FILE *out);

/* The verdict of a filter text for vid:pid: 1 when the first rule naming
 * the vid (and the pid, or -1) allows, -1 when it denies, 0 when no rule
 * names it or the text has no "|". Malformed rules are skipped. */
int usb_filter_rule_verdict(const char *filter, int vid, int pid);
