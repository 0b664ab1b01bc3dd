/* Parse throughput of typical display messages (draw copy with a block-coded
 * image) and marshalling throughput of typical input messages. */
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "tavro-marshallers.h"
#include "tavro-parser.h"

namespace {

// Times message parsing on hand-built bodies and message marshalling on small input structs. put
// appends little-endian fields, and draw_copy uses it to lay out a body whose image offset must
// match the bytes that follow. BM_ParseDrawCopy builds its bodies before the timed loop, then
// parses and destroys them over and over. The two marshalling benchmarks reserve a header, fill a
// body, flush and linearize; one resets a single marshaller between messages, the other creates
// and destroys one per message.
void put(std::vector<uint8_t> &b, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) {
        // Lowest byte first: 0x1234 written with n = 8 gives 34 12 and six zero bytes.
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

/* A draw copy of a block-coded picture of `payload` bytes; every fourth
 * message carries a clip list of two rectangles, as damage updates do. */
std::vector<uint8_t> draw_copy(size_t payload, bool clipped)
{
    std::vector<uint8_t> b;
    put(b, 0, 4);
    for (int v : {0, 0, 64, 64}) {
        put(b, v, 4);
    }
    // The flag byte decides whether a clip list follows. With 1 come a count of 2 and eight 32-bit
    // values, 36 bytes more than the unclipped form.
    put(b, clipped ? 1 : 0, 1);
    if (clipped) {
        put(b, 2, 4);
        for (int i = 0; i < 8; i++) {
            put(b, i * 8, 4);
        }
    }
    // The image's offset from the start of the body: what is already written, plus this 4-byte
    // offset itself, four 32-bit values (16), a 2-byte and a 1-byte field and 13 zero bytes. That
    // gives 57 without a clip list and 93 with one. A field added or resized before the image must
    // change this sum too, or the offset points into the wrong bytes.
    size_t image_at = b.size() + 4 + 16 + 2 + 1 + 13;
    put(b, image_at, 4);
    for (int v : {0, 0, 64, 64}) {
        put(b, v, 4);
    }
    put(b, 8, 2);
    put(b, 0, 1);
    b.insert(b.end(), 13, 0);
    // The image starts here with 22 bytes of fields, the last of them the payload length, so an
    // unclipped body is 79 bytes plus the payload and a clipped one 115.
    put(b, 0x1234, 8);
    put(b, 112, 1);
    put(b, 0, 1);
    put(b, 64, 4);
    put(b, 64, 4);
    put(b, payload, 4);
    for (size_t i = 0; i < payload; i++) {
        b.push_back(static_cast<uint8_t>(i * 31));
    }
    return b;
}

void BM_ParseDrawCopy(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> stream;
    // Messages 0, 4, 8 and 12 are clipped. With an empty payload one pass over the stream is 12 *
    // 79 + 4 * 115 = 1408 bytes.
    for (int i = 0; i < 16; i++) {
        stream.push_back(draw_copy(static_cast<size_t>(state.range(0)), i % 4 == 0));
    }
    size_t bytes = 0;
    for (auto _ : state) {
        for (auto &body : stream) {
            size_t size;
            tavro_message_destructor_t destroy;
            uint8_t *msg = tavro_parse_message(body.data(), body.data() + body.size(),
                                               TAVRO_CHANNEL_DISPLAY, TAVRO_MSG_DISPLAY_DRAW_COPY,
                                               2, &size, &destroy);
            benchmark::DoNotOptimize(msg);
            // The parser hands back the destructor that fits the message. It runs inside the timed
            // loop, so the rate covers parsing and releasing.
            destroy(msg);
            bytes += body.size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
// The argument is the payload size; 0 leaves the cost of the fixed fields alone.
BENCHMARK(BM_ParseDrawCopy)->Arg(0)->Arg(256)->Arg(4096)->Arg(65536);

/* One pointer motion: pending relative motion, position, then a button, each
 * a message of its own with a 6-byte header, flushed and linearized. */
void BM_MarshalInputs(benchmark::State &state)
{
    TavroMessageMarshallers *w = tavro_marshaller_table_get();
    TavroMarshaller *m = tavro_marshaller_new();
    size_t bytes = 0;
    int64_t messages = 0;
    uint32_t x = 0;
    for (auto _ : state) {
        for (int kind = 0; kind < 3; kind++) {
            tavro_marshaller_reserve_space(m, 6);
            tavro_marshaller_set_base(m, 6);
            if (kind == 0) {
                TavroMsgcMouseMotion motion = {1, -1, 0};
                w->msgc_inputs_mouse_motion(m, &motion);
            } else if (kind == 1) {
                // The mask keeps the coordinate in 0 to 2047, going back to 0 after 2047, so the
                // value changes from one iteration to the next.
                TavroMsgcMousePosition pos = {x++ & 2047, 600, 0, 0};
                w->msgc_inputs_mouse_position(m, &pos);
            } else {
                TavroMsgcMousePress press = {1, 1};
                w->msgc_inputs_mouse_press(m, &press);
            }
            tavro_marshaller_flush(m);
            size_t len;
            int must_free;
            uint8_t *data = tavro_marshaller_linearize(m, 0, &len, &must_free);
            benchmark::DoNotOptimize(data);
            bytes += len;
            // Counted by hand because one iteration makes three messages.
            messages++;
            // Empties the marshaller for the next message, which is built in the same object.
            tavro_marshaller_reset(m);
        }
    }
    tavro_marshaller_destroy(m);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(messages);
}
BENCHMARK(BM_MarshalInputs);

/* The same messages with a fresh marshaller each, as every outgoing message
 * object has its own. */
void BM_MarshalInputsNewMessage(benchmark::State &state)
{
    TavroMessageMarshallers *w = tavro_marshaller_table_get();
    size_t bytes = 0;
    for (auto _ : state) {
        // Created inside the loop on purpose: its creation and its destruction below are part of
        // the measured cost.
        TavroMarshaller *m = tavro_marshaller_new();
        tavro_marshaller_reserve_space(m, 6);
        tavro_marshaller_set_base(m, 6);
        TavroMsgcMousePosition pos = {100, 600, 0, 0};
        w->msgc_inputs_mouse_position(m, &pos);
        tavro_marshaller_flush(m);
        size_t len;
        int must_free;
        benchmark::DoNotOptimize(tavro_marshaller_linearize(m, 0, &len, &must_free));
        bytes += len;
        tavro_marshaller_destroy(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarshalInputsNewMessage);

} // namespace
