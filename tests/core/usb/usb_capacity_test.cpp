/* USB disk capacity: the size arithmetic, the Bulk-Only Transport framing
 * against the scripted mass-storage device, and the probe's open, claim
 * and release steps. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake-usb-device.h"
#include "tavro-usb-capacity.h"
#include "tavro-wire.h"

namespace {

// Pins the results of the USB disk size code from the bottom up: pure arithmetic and parsers on
// plain values, command framing and retries on a scripted device, then the whole probe with its
// opener replaced. The disk helper sets the last address and block size from which the expected
// megabytes follow; its defaults, 8192 blocks of 512 bytes, give 4. Commands sent to the device
// collect in cbws, which the tests read back by byte offset after checking the count. The probe
// test also sets a global opener and settle time, and has to restore both at its end.
std::unique_ptr<FakeMassStorage> disk(FakeUsbContext *ctx, int64_t last_lba = 8191, uint32_t block = 512)
{
    auto d = std::make_unique<FakeMassStorage>(ctx, 0x0781, 0x5567, std::vector<uint8_t>(512 * 16));
    d->last_lba = last_lba;
    d->block_size = block;
    return d;
}

// Does no bounds check, so at + 4 must lie within s; the framing test asserts 31 bytes before its
// first call.
uint32_t le32(const std::string &s, size_t at)
{
    return static_cast<uint32_t>(tavro_wire_get_le(reinterpret_cast<const uint8_t *>(s.data()) + at, 4));
}

TEST(UsbCapacity, SizeArithmeticFollowsTheUnsignedFormula)
{
    // The order of division decides the result. In the first row 7864320 blocks / 2^20 is cut to
    // 7, times 512 gives 3584; multiplying first would give 3840. In the 65536 row, 1001 * 64 /
    // 1024 is cut to 62.
    struct Row {
        uint32_t last_lba, block;
        uint32_t mb;
    } rows[] = {
        {7864320 - 1, 512, 3584},  /* block count cut to whole MiB blocks first */
        {0xFFFFFFFF, 4096, 0},     /* blocks wrap to 0 */
        {999, 0x200000, 2000},     /* block length above 1 MiB */
        {2047, 512, 1},            /* last address above 1024 */
        {1000, 65536, 62},         /* block length above 1024 */
        {1023, 1024, 1},           /* the plain product */
        {0, 512, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(usb_util_mass_storage_size_mb(r.last_lba, r.block), r.mb) << r.last_lba << " @ " << r.block;
    }
}

TEST(UsbCapacity, CommandLengthsByGroupAndRefusals)
{
    // The top three bits of the opcode select the length: 0x25 >> 5 is group 1, hence 10, while
    // 0x60 is group 3, which has no fixed length and yields 0.
    struct Row {
        uint8_t opcode;
        int length;
    } rows[] = {{0x12, 6}, {0x25, 10}, {0x5A, 10}, {0x60, 0}, {0x9E, 16}, {0xA8, 12}, {0xC0, 0}, {0xE0, 0}};
    for (const Row &r : rows) {
        EXPECT_EQ(usb_util_scsi_command_length(r.opcode), r.length) << std::hex << int(r.opcode);
    }
    FakeUsbContext ctx;
    auto d = disk(&ctx);
    const uint8_t refused[16] = {0x60};
    uint32_t tag = 0;
    EXPECT_EQ(send_mass_storage_command(*d, 0x02, 0, refused, 0x80, 0, &tag), -1);
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    EXPECT_EQ(send_mass_storage_command(*d, 0x81, 0, inquiry, 0x80, 36, &tag), -1); /* IN endpoint */
    EXPECT_EQ(send_mass_storage_command(*d, 0x02, 0, nullptr, 0x80, 36, &tag), -1);
    // A refusal has to come before any transfer, otherwise the device would be left waiting for
    // the rest of a command.
    EXPECT_TRUE(d->cbws.empty());
    EXPECT_TRUE(d->out_data.empty());
}

TEST(UsbCapacity, BulkOnlyFramingOfInquiryAndReadCapacity)
{
    FakeUsbContext ctx;
    auto d = disk(&ctx, 1048575, 512); /* 512 MiB */
    d->max_lun = 1;
    EXPECT_EQ(usb_util_get_mass_storage_size(*d, 0x81, 0x02), 512);
    ASSERT_EQ(d->control_setups.size(), 1u);
    // The explicit length 8 keeps the embedded zero bytes; without it the string would end after
    // \xFE.
    EXPECT_EQ(d->control_setups[0], std::string("\xA1\xFE\0\0\0\0\x01\0", 8)); /* GET MAX LUN */
    ASSERT_EQ(d->cbws.size(), 2u);
    struct Row {
        uint32_t data_length;
        uint8_t cb_length, opcode;
    } rows[] = {{36, 6, 0x12}, {8, 10, 0x25}};
    for (size_t i = 0; i < 2; i++) {
        const std::string &c = d->cbws[i];
        SCOPED_TRACE(i);
        ASSERT_EQ(c.size(), 31u);
        EXPECT_EQ(c.substr(0, 4), "USBC");
        EXPECT_EQ(le32(c, 8), rows[i].data_length);
        EXPECT_EQ(static_cast<uint8_t>(c[12]), 0x80); /* data in */
        EXPECT_EQ(c[13], 1);                         /* the LUN the device named */
        EXPECT_EQ(c[14], rows[i].cb_length);
        EXPECT_EQ(static_cast<uint8_t>(c[15]), rows[i].opcode);
    }
    // Bytes 4 to 7 hold the tag, by which a status is matched to its command.
    EXPECT_EQ(le32(d->cbws[1], 4), le32(d->cbws[0], 4) + 1); /* one tag a command */
}

TEST(UsbCapacity, LastAddressBeyond32BitsIsReadWithReadCapacity16)
{
    FakeUsbContext ctx;
    // 0xFFFFFFFF is the short form's mark for an address that does not fit, so a third command
    // must follow INQUIRY and READ CAPACITY(10).
    auto d = disk(&ctx, 0xFFFFFFFF, 4096);
    d->capacity16 = true;
    d->last_lba16 = 0x100000000ull; /* 2^32 + 1 blocks of 4 KiB */
    // 2^32 blocks of 2^12 bytes are 2^44 bytes, or 2^24 MiB; the one extra block is lost in
    // rounding down.
    EXPECT_EQ(usb_util_get_mass_storage_size(*d, 0x81, 0x02), 16777216);
    ASSERT_EQ(d->cbws.size(), 3u);
    const std::string &c = d->cbws[2];
    EXPECT_EQ(c[14], 16);
    EXPECT_EQ(static_cast<uint8_t>(c[15]), 0x9E);
    EXPECT_EQ(c[16], 0x10); /* service action */
    EXPECT_EQ(le32(c, 8), 32u);

    /* A disk that answers 0xFFFFFFFF but not the long form: unknown. */
    auto old = disk(&ctx, 0xFFFFFFFF, 4096);
    // The result must be -1 and not 0, which the size formula gives for this pair because the
    // block count wraps.
    EXPECT_EQ(usb_util_get_mass_storage_size(*old, 0x81, 0x02), -1);
}

TEST(UsbCapacity, FailedCommandReadsSenseAndStalledStatusIsRetriedFiveTimes)
{
    FakeUsbContext ctx;
    auto d = disk(&ctx);
    d->inquiry_fails = true;
    // A failed INQUIRY does not end the measurement: sense is read, then the capacity, so three
    // commands go out.
    EXPECT_EQ(usb_util_get_mass_storage_size(*d, 0x81, 0x02), 4);
    ASSERT_EQ(d->cbws.size(), 3u);
    EXPECT_EQ(static_cast<uint8_t>(d->cbws[1][15]), 0x03); /* REQUEST SENSE after INQUIRY */

    /* Two stalls are cleared and the third read succeeds. */
    auto s = disk(&ctx);
    s->status_stalls = 2;
    EXPECT_EQ(usb_util_get_mass_storage_size(*s, 0x81, 0x02), 4);
    EXPECT_EQ(s->clear_halts, 2);

    /* Five stalls: five reads, then the status is lost. */
    auto f = disk(&ctx);
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    uint32_t tag = 0;
    ASSERT_EQ(send_mass_storage_command(*f, 0x02, 0, inquiry, 0x80, 36, &tag), 0);
    uint8_t data[36];
    int got = 0;
    // The data phase has to be read first, so that the next read on 0x81 is the status.
    ASSERT_EQ(f->bulk_transfer(0x81, data, sizeof data, &got, 1000), 0);
    // Six stalls are one more than the five reads allowed, so the one left over proves that no
    // sixth read took place.
    f->status_stalls = 6;
    EXPECT_EQ(get_mass_storage_status(*f, 0x81, tag), -1);
    EXPECT_EQ(f->clear_halts, 5);
    EXPECT_EQ(f->status_stalls, 1);
}

TEST(UsbCapacity, StatusAndSenseParsersCheckTheirLengths)
{
    uint8_t csw[13] = {'U', 'S', 'B', 'S', 7, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Row {
        int length;
        uint32_t tag;
        uint8_t status;
        // Status 1 (command failed) gives -2, kept apart from -1, which covers a phase error, a
        // foreign tag and a short block.
        int result;
    } rows[] = {{13, 7, 0, 0}, {13, 7, 1, -2}, {13, 7, 2, -1}, {13, 8, 0, -1}, {12, 7, 0, -1}, {0, 7, 0, -1}};
    for (const Row &r : rows) {
        csw[12] = r.status;
        EXPECT_EQ(usb_util_bot_csw_status(csw, r.length, r.tag), r.result) << r.length << " " << r.tag;
    }
    uint8_t sense[18] = {0x71, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x01};
    uint8_t key = 0, asc = 0, ascq = 0;
    EXPECT_TRUE(usb_util_scsi_sense(sense, 14, &key, &asc, &ascq));
    EXPECT_EQ(key, 0x05);
    EXPECT_EQ(asc, 0x24);
    EXPECT_EQ(ascq, 0x01);
    // The last field, ascq, sits at byte 13, so 14 bytes are the least that can be parsed.
    EXPECT_FALSE(usb_util_scsi_sense(sense, 13, &key, &asc, &ascq));
    sense[0] = 0x72; /* descriptor format */
    EXPECT_FALSE(usb_util_scsi_sense(sense, 18, &key, &asc, &ascq));
    uint32_t last = 0, block = 0;
    // The READ CAPACITY(10) answer is two 4-byte fields, so 7 bytes are one too few.
    EXPECT_FALSE(usb_util_scsi_read_capacity10(sense, 7, &last, &block));
}

TEST(UsbCapacity, ProbeOpensResetsClaimsAndReleasesInterfaceZero)
{
    usb_util_set_probe_settle_ms_for_testing(0);
    struct Row {
        const char *name;
        bool opens;
        int reset_result, claim_result;
        int size;
    } rows[] = {
        {"measured", true, 0, 0, 512},
        {"open fails", false, 0, 0, -1},
        {"reset fails", true, LIBUSB_ERROR_NOT_FOUND, 0, -1},
        {"claim fails", true, 0, LIBUSB_ERROR_BUSY, -1},
    };
    FakeUsbContext ctx;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        bool closed = false;
        usb_util_set_probe_opener_for_testing([&](uint16_t vid, uint16_t pid) {
            UsbProbeOpen open;
            EXPECT_EQ(vid, 0x0781);
            EXPECT_EQ(pid, 0x5567);
            if (r.opens) {
                auto d = disk(&ctx, 1048575, 512);
                d->reset_result = r.reset_result;
                d->claim_result = r.claim_result;
                d->closed_flag = &closed;
                open.handle = std::move(d);
            }
            return open;
        });
        // This record's disk is 4 MiB while the opened one is 512, so the first row passes only if
        // the size comes from the opened handle.
        std::shared_ptr<UsbDeviceInfo> info(disk(&ctx).release());
        TavroUsbDevice *record = tavro_usb_device_new_from_info(info);
        EXPECT_EQ(usb_util_probe_mass_storage_capacity(record), r.size);
        EXPECT_EQ(closed, r.opens); /* the handle is closed on every path */
        tavro_usb_device_unref(record);
    }
    // The last opener holds references to loop variables that are gone by now, so it must not stay
    // installed.
    usb_util_set_probe_opener_for_testing(nullptr);
    usb_util_set_probe_settle_ms_for_testing(1000);
}

} // namespace
