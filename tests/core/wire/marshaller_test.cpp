/*
 * Checks how a marshaller gathers wire bytes, some written into its own buffers and some only
 * referenced, and joins them into one byte stream. The tests append fields, mostly through a small
 * owning wrapper, then look at the item and buffer bookkeeping as well as at the linearized bytes.
 * Sub-marshallers tie in through pointer slots, whose offsets are read from the stream only after
 * a flush. Cleanup callbacks report through one file-level counter, which has to be zeroed before
 * use.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <vector>

#include "tavro-marshaller.h"

namespace {

// Owns one marshaller, so it is destroyed even when an ASSERT returns early. It must not be
// copied, as both copies would destroy the same pointer.
struct Marshaller {
    TavroMarshaller *m = tavro_marshaller_new();
    ~Marshaller() { tavro_marshaller_destroy(m); }

    // Copies the stream from skip onwards, so callers need not care whether linearize lent a
    // pointer or allocated a joined block. must_free tells the two apart, and the block is
    // released only after the copy.
    std::vector<uint8_t> bytes(size_t skip = 0)
    {
        size_t len;
        int must_free;
        uint8_t *p = tavro_marshaller_linearize(m, skip, &len, &must_free);
        std::vector<uint8_t> out(p, p + len);
        if (must_free) {
            free(p);
        }
        return out;
    }
};

TEST(Marshaller, SmallFieldsShareOneItemAndLinearizeWithoutCopy)
{
    Marshaller mm;
    tavro_marshaller_add(mm.m, reinterpret_cast<const uint8_t *>("HEADER"), 6);
    for (int i = 0; i < 5; i++) {
        tavro_marshaller_add_uint32(mm.m, 0x01020304u + i);
    }
    ASSERT_EQ(mm.m->n_items, 1);
    EXPECT_EQ(mm.m->items[0].len, 26u);
    EXPECT_EQ(tavro_marshaller_get_total_size(mm.m), 26u);

    size_t len;
    int must_free = -1;
    // Skipping the header leaves 26 - 6 = 20 bytes. must_free starts at -1 to show that the call
    // itself wrote the 0. The first integer is stored low byte first, hence 0x04 at p[0] and 0x01
    // at p[3].
    uint8_t *p = tavro_marshaller_linearize(mm.m, 6, &len, &must_free);
    EXPECT_EQ(must_free, 0);
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(p, mm.m->items[0].data + 6);
    EXPECT_EQ(p[0], 0x04);
    EXPECT_EQ(p[3], 0x01);

    // A skip equal to the total leaves nothing, which is reported as a null pointer with len 0.
    uint8_t *none = tavro_marshaller_linearize(mm.m, 26, &len, &must_free);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(len, 0u);
}

TEST(Marshaller, ReservePlacement)
{
    struct Case {
        size_t n;
        bool new_item;
        bool own_block;
    };
    /* 3000 bytes used, 1080 free in the current buffer. */
    for (Case c : {Case{1500, true, false}, Case{2100, true, true}, Case{1000, false, false}}) {
        SCOPED_TRACE(c.n);
        Marshaller mm;
        tavro_marshaller_reserve_space(mm.m, 3000);
        TavroMarshallerBuffer *first = mm.m->data->current_buffer;
        uint8_t *p = tavro_marshaller_reserve_space(mm.m, c.n);
        EXPECT_EQ(mm.m->n_items, c.new_item ? 2 : 1);
        bool in_first = p >= first->data && p < first->data + TAVRO_MARSHALLER_BUFFER_SIZE;
        bool in_second = first->next != nullptr && p == first->next->data;
        EXPECT_EQ(in_first, !c.new_item);
        EXPECT_EQ(in_second, c.new_item && !c.own_block);
        EXPECT_EQ(mm.m->items[mm.m->n_items - 1].free_data != nullptr, c.own_block);
        EXPECT_EQ(tavro_marshaller_get_total_size(mm.m), 3000 + c.n);
    }
}

TEST(Marshaller, PointerSlotsGetOffsetsFromTheBody)
{
    Marshaller mm;
    tavro_marshaller_reserve_space(mm.m, 6); /* header */
    tavro_marshaller_set_base(mm.m, 6);
    memset(mm.m->items[0].data, 0xEE, 6);
    tavro_marshaller_add_uint32(mm.m, 1);
    // Each call reserves a 4-byte slot in the parent. The 16 characters added afterwards still
    // come before the data of full, so an offset is settled only once the parent is complete.
    TavroMarshaller *empty = tavro_marshaller_get_ptr_submarshaller(mm.m, 0);
    TavroMarshaller *full = tavro_marshaller_get_ptr_submarshaller(mm.m, 0);
    tavro_marshaller_add(mm.m, reinterpret_cast<const uint8_t *>("0123456789abcdef"), 16);
    tavro_marshaller_add(full, reinterpret_cast<const uint8_t *>("xyz"), 3);
    (void)empty;

    /* header 6, value 4, two slots 8, 16 more bytes: the data begins at byte 34 */
    EXPECT_EQ(tavro_marshaller_get_offset(full), 28u);
    // Flush has to run before the bytes are read, as the slots must hold their offsets by then.
    // With the header skipped, 34 - 6 = 28 indexes the body directly.
    tavro_marshaller_flush(mm.m);
    std::vector<uint8_t> body = mm.bytes(6);
    ASSERT_EQ(body.size(), 4u + 4u + 4u + 16u + 3u);
    EXPECT_EQ(body[4] | body[5] << 8 | body[6] << 16 | body[7] << 24, 0) << "empty slot stays 0";
    uint32_t off = body[8] | body[9] << 8 | body[10] << 16 | body[11] << 24;
    EXPECT_EQ(off, 28u);
    EXPECT_EQ(memcmp(&body[off], "xyz", 3), 0);
}

TEST(Marshaller, OffsetWithBaseSix)
{
    Marshaller mm;
    tavro_marshaller_set_base(mm.m, 6);
    tavro_marshaller_reserve_space(mm.m, 26);
    TavroMarshaller *sub = tavro_marshaller_get_ptr_submarshaller(mm.m, 0);
    tavro_marshaller_add_uint8(sub, 7);
    /* 26 + 4 = 30 bytes precede the sub-marshaller */
    EXPECT_EQ(tavro_marshaller_get_offset(sub), 24u);
    tavro_marshaller_flush(mm.m);
    std::vector<uint8_t> all = mm.bytes();
    // The base shifts the stored offset, not the slot: bytes() starts at byte 0 here, so the
    // slot's low byte is at index 26.
    EXPECT_EQ(all[26], 24);
}

// Sum of the values passed as opaque; with 1 passed each time it counts the callback runs.
int g_freed;
void count_free(uint8_t *, void *opaque)
{
    g_freed += *static_cast<int *>(opaque);
}

TEST(Marshaller, ResetFreesReferencesOnceAndKeepsBuffers)
{
    Marshaller mm;
    static uint8_t payload[8];
    int one = 1;
    g_freed = 0;
    tavro_marshaller_add_ref_full(mm.m, payload, sizeof(payload), count_free, &one);
    TavroMarshaller *sub = tavro_marshaller_get_submarshaller(mm.m);
    tavro_marshaller_add_ref_full(sub, payload, sizeof(payload), count_free, &one);
    // A null pointer or a zero length is refused with a null result, and its callback does not
    // run: the two accepted references alone make up the 2 expected after the reset.
    EXPECT_EQ(tavro_marshaller_add_ref_full(mm.m, nullptr, 4, count_free, &one), nullptr);
    EXPECT_EQ(tavro_marshaller_add_ref_full(mm.m, payload, 0, count_free, &one), nullptr);
    tavro_marshaller_reserve_space(mm.m, 4000);
    // 4000 bytes are in use, so 2000 more cannot fit and a second buffer is linked. Its address is
    // kept to prove that reset retains this very buffer.
    tavro_marshaller_reserve_space(mm.m, 2000); /* second buffer */
    TavroMarshallerBuffer *second = mm.m->data->buffers->next;
    ASSERT_NE(second, nullptr);

    tavro_marshaller_reset(mm.m);
    EXPECT_EQ(g_freed, 2);
    EXPECT_EQ(mm.m->n_items, 0);
    EXPECT_EQ(tavro_marshaller_get_total_size(mm.m), 0u);
    EXPECT_EQ(mm.m->data->buffers->next, second);
    tavro_marshaller_reset(mm.m);
    EXPECT_EQ(g_freed, 2);
}

TEST(Marshaller, ItemArrayGrowthKeepsTheGrowingItem)
{
    Marshaller mm;
    static uint8_t ref[3] = {'r', 'e', 'f'};
    std::vector<uint8_t> expect;
    // Each round switches from buffer bytes to referenced memory and back, so items pile up while
    // a buffer item is still being extended: 0x80 + i and the next round's i + 1 are written one
    // after the other.
    for (int i = 0; i < 10; i++) {
        tavro_marshaller_add_uint8(mm.m, static_cast<uint8_t>(i));
        tavro_marshaller_add_ref(mm.m, ref, 3);
        tavro_marshaller_add_uint8(mm.m, static_cast<uint8_t>(0x80 + i));
        expect.insert(expect.end(), {static_cast<uint8_t>(i), 'r', 'e', 'f'});
        expect.push_back(static_cast<uint8_t>(0x80 + i));
    }
    EXPECT_EQ(mm.bytes(), expect);

    struct iovec vec[64];
    // Skip 2 drops the first byte and the 'r', so gathering starts inside a referenced item.
    int n = tavro_marshaller_fill_iovec(mm.m, vec, 64, 2);
    std::vector<uint8_t> gathered;
    for (int i = 0; i < n; i++) {
        auto *p = static_cast<uint8_t *>(vec[i].iov_base);
        gathered.insert(gathered.end(), p, p + vec[i].iov_len);
    }
    EXPECT_EQ(gathered, std::vector<uint8_t>(expect.begin() + 2, expect.end()));
    EXPECT_EQ(tavro_marshaller_fill_iovec(mm.m, vec, 2, 0), 2);
}

TEST(Marshaller, TypedWritersAreLittleEndian)
{
    Marshaller mm;
    tavro_marshaller_add_int16(mm.m, -2);
    // The returned handle is used after 8 more bytes are appended, so it must stay valid; the 0 is
    // then overwritten in place.
    void *ref = tavro_marshaller_add_uint32(mm.m, 0);
    tavro_marshaller_add_uint64(mm.m, 0x0102030405060708ull);
    tavro_marshaller_set_uint32(mm.m, ref, 0xA1B2C3D4u);
    EXPECT_EQ(mm.bytes(), (std::vector<uint8_t>{0xFE, 0xFF, 0xD4, 0xC3, 0xB2, 0xA1, 8, 7, 6, 5, 4,
                                                3, 2, 1}));
}

TEST(Marshaller, ChunksByReferenceAndUnreserve)
{
    Marshaller mm;
    static uint8_t a[] = {1, 2}, b[] = {3};
    TavroChunks *chunks = tavro_chunks_new(2);
    chunks->chunk[0] = {a, 2};
    chunks->chunk[1] = {b, 1};
    tavro_marshaller_reserve_space(mm.m, 3)[0] = 9;
    // Giving back 2 of the 3 bytes leaves just the 9 as the first item, and each chunk becomes an
    // item of its own. Being referenced, a and b must outlive their use by the marshaller, which
    // static storage ensures.
    tavro_marshaller_unreserve_space(mm.m, 2);
    tavro_marshaller_add_chunks_by_ref(mm.m, chunks);
    EXPECT_EQ(mm.m->n_items, 3);
    EXPECT_EQ(mm.m->items[1].data, a) << "not copied";
    std::vector<uint8_t> all = mm.bytes();
    EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + 4), (std::vector<uint8_t>{9, 1, 2, 3}));
    tavro_chunks_destroy(chunks);
}

TEST(Marshaller, FileDescriptor)
{
    Marshaller mm;
    int fd = 99;
    EXPECT_FALSE(tavro_marshaller_get_fd(mm.m, &fd));
    // -1 counts as a stored descriptor: get_fd succeeds once, and the next call finds nothing.
    tavro_marshaller_add_fd(mm.m, -1);
    EXPECT_TRUE(tavro_marshaller_get_fd(mm.m, &fd));
    EXPECT_EQ(fd, -1);
    EXPECT_FALSE(tavro_marshaller_get_fd(mm.m, &fd));

    tavro_marshaller_add_fd(mm.m, STDIN_FILENO);
    ASSERT_TRUE(tavro_marshaller_get_fd(mm.m, &fd));
    // The descriptor handed back differs from the one added, so closing it leaves standard input
    // open.
    EXPECT_NE(fd, STDIN_FILENO);
    close(fd);
}

TEST(MarshallerDeathTest, SecondDescriptorIsFatal)
{
    // The threadsafe style re-executes the test program for the death test. The pattern is matched
    // against the assertion's message, so rewording that condition breaks this test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TavroMarshaller *m = tavro_marshaller_new();
            tavro_marshaller_add_fd(m, -1);
            tavro_marshaller_add_fd(m, -1);
        },
        "m->has_fd == false");
}

} // namespace
