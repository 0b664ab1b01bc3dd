/* Byte 0 picks the text kind (even: filter rules, odd: printer device ID);
 * the rest is the text. Parsed filters are printed and parsed again: the
 * printed form must give the same rules. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tavro-usb-device.h"
#include "tavro-usbredir-filter.h"

// Bit 0 of the first byte selects the parser and the upper seven bits become the flags of the
// final filter check. A first byte of 0x06, for example, takes the filter path with flags 3.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] & 1) {
        tavro_usb_device_names_free(usb_util_parse_printer_device_id(text.c_str()));
        return 0;
    }
    usbredirfilter_rule *rules = nullptr;
    int count = 0;
    // Rejected text is an ordinary outcome for random input, so it ends the run without an abort.
    if (usbredirfilter_string_to_rules(text.c_str(), ",", "|", &rules, &count) != 0) {
        return 0;
    }
    char *printed = usbredirfilter_rules_to_string(rules, count, ",", "|");
    if (!printed) {
        abort();
    }
    usbredirfilter_rule *again = nullptr;
    int again_count = 0;
    // The counts must agree before the loop, which indexes both arrays with the same i.
    if (usbredirfilter_string_to_rules(printed, ",", "|", &again, &again_count) != 0 || again_count != count) {
        abort();
    }
    for (int i = 0; i < count; i++) {
        // The allow field is compared as a truth value, so 1 and 5 count as the same rule; the
        // other fields must be equal.
        const bool same = rules[i].device_class == again[i].device_class && rules[i].vendor_id == again[i].vendor_id &&
                          rules[i].product_id == again[i].product_id &&
                          rules[i].device_version_bcd == again[i].device_version_bcd &&
                          (rules[i].allow != 0) == (again[i].allow != 0);
        if (!same) {
            abort();
        }
    }
    // Two interfaces, 3/0/0 and 8/6/0x50, on a fixed device: only the rules and the flags vary.
    const uint8_t cls[2] = {3, 8}, sub[2] = {0, 6}, proto[2] = {0, 0x50};
    usbredirfilter_check(rules, count, 0, 0, 0, cls, sub, proto, 2, 0x1234, 0x5678, 0x0100, data[0] >> 1);
    free(printed);
    free(rules);
    free(again);
    return 0;
}
