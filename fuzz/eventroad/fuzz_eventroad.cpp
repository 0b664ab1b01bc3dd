/* The road to the front end with texts of any shape: the input is cut at
 * zero bytes into texts, each pushed behind a fixed event head (as a guest's
 * text reaches the road inside an event) or as it stands; every few texts
 * one is taken. Whatever comes in, nothing overreads or crashes, and once
 * everything is taken the road holds nothing and no bytes.
 * An input that starts with 'F' then floods: its bytes name kinds no list
 * names (kinds added later) and size their args, pushed again and again
 * while the front end takes nothing; the hard bound holds them, whatever
 * their names and sizes. */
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

    TavroEventRoad flood;
    std::string_view pieces(reinterpret_cast<const char *>(data), size);
    const size_t rounds = size > 0 && data[0] == 'F' ? (kEventRoadHardMaxEvents + 64) / ((pieces.size() + 15) / 16) + 1 : 0;
    size_t largest = 0;
    for (size_t round = 0; round < rounds; round++) {
        for (size_t at = 0; at < pieces.size(); at += 16) {
            std::string_view piece = pieces.substr(at, 16);
            std::string text = R"({"type":101,"channelName":"tavro","name":"kind-)";
            for (char c : piece.substr(0, 2))
                text += static_cast<char>('a' + (static_cast<unsigned char>(c) % 26));
            text += R"(","arg":{"n":)" + std::to_string(round) + R"(,"d":")";
            text.append(static_cast<size_t>(static_cast<unsigned char>(piece[0])) * 16, 'x');
            text += R"("},"context":"0x1"})";
            largest = text.size() > largest ? text.size() : largest;
            flood.push(text);
        }
        totals = flood.totals();
        /* The bound, the crossing text and the one notice. */
        if (totals.events > kEventRoadHardMaxEvents + 1 || totals.bytes > kEventRoadHardMaxBytes + largest)
            __builtin_trap();
    }
    return 0;
}
