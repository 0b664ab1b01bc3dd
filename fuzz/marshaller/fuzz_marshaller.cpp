/* Builds a message from random operations (small and large writes, writes by
 * reference, pointer sub-marshallers, resets) and checks the linearized bytes,
 * the I/O vector and the pointer slots against a plain byte model. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tavro-marshaller.h"

namespace {

// Applies each operation both to the marshaller and to a plain byte vector, then check() flattens
// the model and compares it with the library's output. chain[0] is the root; later entries are
// sub-marshallers in creation order, which is also the order their bytes are expected to follow in
// the output. parent and slot let check() fill in a pointer once the sizes are final. The count of
// freed references must match after a reset or destroy.
struct Model {
    TavroMarshaller *m;
    std::vector<uint8_t> bytes;
    int parent = -1;       /* index of the marshaller holding the pointer slot */
    size_t slot = 0;       /* byte position of the slot inside the parent */
};

uint8_t g_ref_data[8192];
int g_freed;

void count_free(uint8_t *, void *)
{
    g_freed++;
}

struct Input {
    const uint8_t *p;
    size_t n;
    bool more() const { return n > 0; }
    // Little-endian: 0x34 0x12 read as two bytes gives 0x1234. When the input runs out, the
    // missing high bytes stay zero.
    uint32_t take(unsigned bytes)
    {
        uint32_t v = 0;
        for (unsigned i = 0; i < bytes && n > 0; i++, p++, n--) {
            v |= static_cast<uint32_t>(*p) << (8 * i);
        }
        return v;
    }
};

void check(std::vector<Model> &chain, size_t base)
{
    TavroMarshaller *root = chain[0].m;
    tavro_marshaller_flush(root);

    std::vector<size_t> offset(chain.size());
    size_t at = 0;
    for (size_t i = 0; i < chain.size(); i++) {
        offset[i] = at;
        at += chain[i].bytes.size();
    }
    // Slots can be filled only now that the offsets are known. Values count from base: with base 5
    // and a root of 9 bytes, the first sub starts at 9 and its slot holds 4. A slot whose sub
    // stayed empty keeps its four zero bytes.
    for (size_t i = 1; i < chain.size(); i++) {
        if (!chain[i].bytes.empty()) {
            uint32_t v = static_cast<uint32_t>(offset[i] - base);
            memcpy(&chain[chain[i].parent].bytes[chain[i].slot], &v, 4);
        }
    }
    std::vector<uint8_t> expect;
    for (const Model &model : chain) {
        expect.insert(expect.end(), model.bytes.begin(), model.bytes.end());
    }
    if (tavro_marshaller_get_total_size(root) != expect.size()) {
        abort();
    }

    // Both output paths start a third of the way in: 10 bytes give skip 3 and 7 bytes to compare.
    size_t skip = expect.empty() ? 0 : expect.size() / 3;
    size_t len;
    int must_free;
    uint8_t *lin = tavro_marshaller_linearize(root, skip, &len, &must_free);
    if (len != expect.size() - skip || (len > 0 && memcmp(lin, expect.data() + skip, len) != 0)) {
        abort();
    }
    if (must_free) {
        free(lin);
    }

    struct iovec vec[256];
    int n = tavro_marshaller_fill_iovec(root, vec, 256, skip);
    size_t pos = skip;
    for (int i = 0; i < n; i++) {
        if (memcmp(vec[i].iov_base, expect.data() + pos, vec[i].iov_len) != 0) {
            abort();
        }
        pos += vec[i].iov_len;
    }
    // A full array may have cut the output short, so the end position is compared only when
    // entries were left over.
    if (n < 256 && pos != expect.size()) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Byte 1 becomes 8 once filled, so zero there means the table is not built yet.
    if (g_ref_data[1] == 0) {
        for (size_t i = 0; i < sizeof(g_ref_data); i++) {
            g_ref_data[i] = static_cast<uint8_t>(i * 7 + 1);
        }
    }
    Input in{data, size};
    std::vector<Model> chain;
    chain.push_back(Model{tavro_marshaller_new(), {}});
    size_t base = in.take(1) % 19;
    tavro_marshaller_set_base(chain[0].m, base);
    chain[0].bytes.assign(base, 0xAA);
    if (base > 0) {
        memset(tavro_marshaller_reserve_space(chain[0].m, base), 0xAA, base);
    }
    int refs = 0;
    g_freed = 0;

    for (int steps = 0; in.more() && steps < 200; steps++) {
        uint32_t op = in.take(1);
        Model &target = chain[in.take(1) % chain.size()];
        switch (op % 6) {
        case 0: case 1: { /* copy, mostly small */
            size_t n = op % 6 == 0 ? in.take(1) % 64 : in.take(2) % 6000;
            uint8_t fill = static_cast<uint8_t>(in.take(1));
            uint8_t *p = tavro_marshaller_reserve_space(target.m, n);
            if (n > 0) {
                memset(p, fill, n);
            }
            target.bytes.insert(target.bytes.end(), n, fill);
            break;
        }
        case 2: { /* typed */
            uint32_t v = in.take(4);
            tavro_marshaller_add_uint32(target.m, v);
            for (int i = 0; i < 4; i++) {
                target.bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
            }
            break;
        }
        case 3: { /* by reference */
            size_t from = in.take(2) % sizeof(g_ref_data);
            // from is at most 8191, so the divisor is at least 1 and from + n stays inside the
            // table.
            size_t n = in.take(2) % (sizeof(g_ref_data) - from);
            if (tavro_marshaller_add_ref_full(target.m, g_ref_data + from, n, count_free, nullptr)) {
                refs++;
                target.bytes.insert(target.bytes.end(), g_ref_data + from, g_ref_data + from + n);
            }
            break;
        }
        case 4: { /* pointer sub-marshaller */
            // The push_back below may reallocate chain and leave target dangling, so the parent is
            // kept as an index.
            int parent = static_cast<int>(&target - chain.data());
            size_t slot = target.bytes.size();
            TavroMarshaller *sub = tavro_marshaller_get_ptr_submarshaller(target.m, 0);
            chain[parent].bytes.insert(chain[parent].bytes.end(), 4, 0);
            chain.push_back(Model{sub, {}, parent, slot});
            break;
        }
        default: /* check, then start over */
            check(chain, base);
            tavro_marshaller_reset(chain[0].m);
            // A lower count means a reference was leaked, a higher one that it was released twice.
            if (g_freed != refs) {
                abort();
            }
            chain.resize(1);
            chain[0].bytes.clear();
            refs = 0;
            g_freed = 0;
            // The emptied root has no 0xAA prefix, so later pointers are expected to count from
            // byte 0.
            base = 0;
            break;
        }
    }
    check(chain, base);
    tavro_marshaller_destroy(chain[0].m);
    if (g_freed != refs) {
        abort();
    }
    return 0;
}
