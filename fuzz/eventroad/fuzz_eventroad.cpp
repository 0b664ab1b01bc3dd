/* The road to the front end with texts of any shape: the input is cut at
 * zero bytes into texts, each pushed behind a fixed event head (as a guest's
 * text reaches the road inside an event) or as it stands; every few texts
 * one is taken. Whatever comes in, nothing overreads or crashes, and once
 * everything is taken the road holds nothing and no bytes. */
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "tavro-event-road.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string_view heads[] = {
        R"({"type":101,"channelName":"tavro","name":"vdagent-data","arg":{"data":")",
        R"({"type":101,"channelName":"tavro","name":"clipboard-update","arg":{"type":1,"data":")",
        R"({"type":101,"channelName":"tavro","name":"image-change","arg":{"display_id":)",
        R"({"type":101,"channelName":"tavro","name":"connect-state","arg":{"state":)",
        "",
    };
    TavroEventRoad road;
    std::string_view input(reinterpret_cast<const char *>(data), size);
    size_t n = 0;
    while (!input.empty()) {
        size_t end = input.find('\0');
        std::string_view piece = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        std::string text(heads[n % 5]);
        text += piece;
        road.push(text);
        if (++n % 7 == 0)
            road.take();
    }
    while (road.take()) {
    }
    TavroEventRoad::Totals totals = road.totals();
    if (totals.events != 0 || totals.bytes != 0)
        __builtin_trap();
    return 0;
}
