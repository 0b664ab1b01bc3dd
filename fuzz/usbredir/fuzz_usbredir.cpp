/* Input: byte 0 picks the role (bit 0: host), whether the peer's hello is
 * taken first (bit 1) and the size of each read call (bits 2-7, 0 = as much
 * as asked); byte 1-4 our capability word; the rest is the byte stream the
 * parser reads. Every message the parser accepts is then sent back through
 * the senders of the role so the queueing side runs as well. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tavro-usbredir-parser.h"
#include "tavro-wire.h"

namespace {

struct Feed {
    const uint8_t *data;
    size_t size;
    size_t pos;
    size_t chunk;
    size_t written;
};

void log_cb(void *, int, const char *) {}

int read_cb(void *priv, uint8_t *out, int count)
{
    auto *f = static_cast<Feed *>(priv);
    size_t n = f->size - f->pos;
    if (n > static_cast<size_t>(count)) {
        n = count;
    }
    if (f->chunk && n > f->chunk) {
        n = f->chunk;
    }
    memcpy(out, f->data + f->pos, n);
    f->pos += n;
    return static_cast<int>(n);
}

int write_cb(void *priv, uint8_t *, int count)
{
    static_cast<Feed *>(priv)->written += count;
    return count;
}

void *current_parser;

void bulk_cb(void *, uint64_t id, usb_redir_bulk_packet_header *h, uint8_t *data, int data_len)
{
    auto *p = static_cast<usbredirparser *>(current_parser);
    usbredirparser_send_bulk_packet(p, id, h, data, data_len);
    usbredirparser_free_packet_data(p, data);
}

void control_cb(void *, uint64_t id, usb_redir_control_packet_header *h, uint8_t *data, int data_len)
{
    auto *p = static_cast<usbredirparser *>(current_parser);
    usbredirparser_send_control_packet(p, id, h, data, data_len);
    usbredirparser_free_packet_data(p, data);
}

void filter_cb(void *, usbredirfilter_rule *rules, int count)
{
    usbredirparser_send_filter_filter(static_cast<usbredirparser *>(current_parser), rules, count);
    free(rules);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5) {
        return 0;
    }
    Feed feed{data + 5, size - 5, 0, static_cast<size_t>(data[0] >> 2), 0};
    usbredirparser_callbacks cb{};
    cb.log = log_cb;
    cb.read = read_cb;
    cb.write = write_cb;
    cb.bulk_packet = bulk_cb;
    cb.control_packet = control_cb;
    cb.filter_filter = filter_cb;
    usbredirparser *p = usbredirparser_create(&cb, &feed);
    current_parser = p;
    uint32_t caps = static_cast<uint32_t>(tavro_wire_get_le(data + 1, 4));
    usbredirparser_init(p, "fuzz", &caps, 1, (data[0] & 1) ? usbredirparser_fl_usb_host : 0);
    for (int rounds = 0; rounds < 10000; rounds++) {
        int rc = usbredirparser_do_read(p);
        usbredirparser_do_write(p);
        if (rc != -2 && feed.pos >= feed.size) {
            break;
        }
        if (rc < 0 && rc != -2) {
            break;
        }
    }
    uint8_t *state = nullptr;
    int state_len = 0;
    if (usbredirparser_serialize(p, &state, &state_len) == 0) {
        usbredirparser *copy = usbredirparser_create(&cb, &feed);
        usbredirparser_init(copy, "fuzz", &caps, 1, usbredirparser_fl_no_hello | ((data[0] & 1) ? 1 : 0));
        usbredirparser_unserialize(copy, state, state_len);
        usbredirparser_destroy(copy);
        free(state);
    }
    usbredirparser_destroy(p);
    return 0;
}
