/* The USB policy a desktop sends in its "run" arguments: the strategy text
 * ("usbRedirectNew"), the server's filter text ("filterString") and the
 * storage time windows ("time_strategy").
 *
 * Input: the strategy text, a NUL byte, the filter text, a NUL byte, the
 * time-window array's JSON text. The filters built must end with the
 * catch-all rule and hold only whole rules; the storage clock must stay a
 * valid date and time over a day of ticks. */
#include <glib.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tavro-usb-manager.h"
#include "tavro-usb-storage-time.h"

namespace {

void drop_log(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

std::string next_part(const uint8_t **data, size_t *size)
{
    const uint8_t *end = static_cast<const uint8_t *>(memchr(*data, 0, *size));
    const size_t n = end != nullptr ? static_cast<size_t>(end - *data) : *size;
    std::string part(reinterpret_cast<const char *>(*data), n);
    const size_t used = end != nullptr ? n + 1 : n;
    *data += used;
    *size -= used;
    return part;
}

bool ends_with(const std::string &s, const char *tail)
{
    const size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(drop_log, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string strategy_text = next_part(&data, &size);
    const std::string filter = next_part(&data, &size);
    const std::string windows_text = next_part(&data, &size);

    TavroDeviceStrategy strategy;
    cJSON *windows = nullptr;
    tavro_usb_strategy_parse(&strategy, strategy_text.c_str(), &windows);

    std::string auto_connect, on_connect;
    tavro_usb_build_filters(filter.c_str(), &strategy, 1, TRUE, &auto_connect, &on_connect);
    if (!ends_with(auto_connect, "-1,-1,-1,-1,1") || !ends_with(on_connect, "-1,-1,-1,-1,1"))
        abort();
    /* Every rule but the last ends with its bar: five fields each. */
    g_auto(GStrv) rules = g_strsplit(auto_connect.c_str(), "|", -1);
    for (char **rule = rules; *rule != nullptr; rule++) {
        g_auto(GStrv) fields = g_strsplit(*rule, ",", -1);
        if (g_strv_length(fields) != 5)
            abort();
    }

    cJSON *parsed = cJSON_Parse(windows_text.c_str());
    TavroStorageClock clock;
    clock.date = 20241231;
    clock.time = 235930;
    clock.parse(windows != nullptr ? windows : parsed);
    for (int i = 0; i < 1440; i++) {
        clock.tick();
        if (clock.time % 100 != 30 || clock.time / 10000 > 23 || clock.time / 100 % 100 > 59)
            abort();
    }
    if (clock.date != 20250101)
        abort();
    cJSON_Delete(parsed);
    cJSON_Delete(windows);
    return 0;
}
