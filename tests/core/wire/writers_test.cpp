/* Client writers against hand-computed bodies, one representative message
 * of each channel and every record shape with a pointer or inline data. */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "tavro-marshallers.h"
#include "tavro-protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* A message as the send path builds it: a 6-byte header, the body written
 * behind it, pointer offsets counted from the body. */
struct Message {
    TavroMarshaller *m = tavro_marshaller_new();
    TavroMessageMarshallers *w = tavro_marshaller_table_get();

    Message()
    {
        // The six bytes stand in for the header. With the base behind them, data that follows a
        // 36-byte fixed part gets offset 36, not 42.
        tavro_marshaller_reserve_space(m, 6);
        tavro_marshaller_set_base(m, 6);
    }
    ~Message() { tavro_marshaller_destroy(m); }

    // Flushes first, then linearizes from byte 6 so that the header is left out. The bytes are
    // copied before the buffer is released, and it is released here only when must_free says so.
    Bytes body()
    {
        tavro_marshaller_flush(m);
        size_t len;
        int must_free;
        uint8_t *p = tavro_marshaller_linearize(m, 6, &len, &must_free);
        Bytes out(p, p + len);
        if (must_free) {
            free(p);
        }
        return out;
    }
};

Bytes le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The table is viewed as an array of pointers, which works because the assertion pins its size to
// 59 pointers. A member added to the struct stops the build until the counts here are changed too.
TEST(Writers, TableIsCompleteAndStable)
{
    TavroMessageMarshallers *t = tavro_marshaller_table_get();
    EXPECT_EQ(t, tavro_marshaller_table_get());
    static_assert(sizeof(TavroMessageMarshallers) == 59 * sizeof(void *));
    auto **slots = reinterpret_cast<void **>(t);
    for (int i = 0; i < 59; i++) {
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    }
}

TEST(Writers, BaseAndMain)
{
    {
        Message msg;
        TavroMsgcPong pong = {0x01020304, 0x1112131415161718ull};
        msg.w->msgc_pong(msg.m, &pong);
        EXPECT_EQ(msg.body(), (Bytes{4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}));
    }
    {
        /* desktop 7, a two-character session id, the other three texts absent */
        Message msg;
        uint8_t session[] = "ab";
        TavroMsgcMainClientLoginInfo login = {7, 3, session, 0, nullptr, 0, nullptr, 0, nullptr};
        msg.w->msgc_main_client_login_info(msg.m, &login);
        Bytes body = msg.body();
        // The fixed part is nine words, 9 * 4 = 36 bytes, so the session text starts at offset 36
        // and its three bytes, terminator included, end the body at 39. An absent text gives size
        // 0 and offset 0.
        Bytes expect = cat({le32(7), le32(3), le32(36), le32(0), le32(0), le32(0), le32(0), le32(0),
                            le32(0), Bytes{'a', 'b', 0}});
        EXPECT_EQ(body.size(), 39u);
        EXPECT_EQ(body, expect);
    }
    {
        Message msg;
        uint8_t token[] = "tok";
        uint8_t custom[] = "{}";
        TavroMsgcMainAccessInfo access = {4, token};
        msg.w->msgc_main_access_info(msg.m, &access);
        EXPECT_EQ(msg.body(), cat({le32(4), le32(8), Bytes{'t', 'o', 'k', 0}}));
        // A new Message is needed because the first one already holds a body. Here the size is 2,
        // so the terminator of custom is not sent.
        Message second;
        TavroMsgcMainClient2ServerCustom c = {2, custom};
        second.w->msgc_main_client2server_custom(second.m, &c);
        EXPECT_EQ(second.body(), cat({le32(2), le32(8), Bytes{'{', '}'}}));
    }
    {
        Message msg;
        TavroMsgcMainDebugOptions opts = {3, 2, 1, 2, 0, nullptr};
        msg.w->msgc_main_debug_options(msg.m, &opts);
        EXPECT_EQ(msg.body(), cat({le32(3), le32(2), le32(1), le32(2), le32(0), le32(0)}));
    }
    {
        Message msg;
        static const char text[] = "uuid-1";
        // The text sits directly behind the size word, so the record is allocated with room for
        // both. The seven bytes count the terminator, and the body carries no offset.
        auto *rec = static_cast<TavroMsgcMainVappSessionUuid *>(malloc(sizeof(uint32_t) + sizeof(text)));
        rec->size = sizeof(text);
        memcpy(rec->data, text, sizeof(text));
        msg.w->msgc_main_vapp_session_uuid_v2(msg.m, rec);
        free(rec);
        EXPECT_EQ(msg.body(), cat({le32(7), Bytes{'u', 'u', 'i', 'd', '-', '1', 0}}));
    }
    {
        Message msg;
        // 2005000 is below 1 << 24, so the OR leaves both values intact, with 4 in the top byte.
        TavroMsgcMainVersionNegotiate v = {2, 5, 0, 16, 2005000 | (4u << 24)};
        msg.w->msgc_main_version_negotiate(msg.m, &v);
        EXPECT_EQ(msg.body(), cat({le32(2), le32(5), le32(0), le32(16), le32(2005000 | (4u << 24))}));
    }
    {
        Message msg;
        uint8_t a[] = {1, 2}, d[] = {9};
        // Eight words make the fixed part 32 bytes. The first array lands at 32 and takes two
        // bytes, so the last one follows unaligned at 34; the null ones in between take no room
        // and get offset 0.
        TavroMsgcSizes4Pointers4 four = {2, 0, 0, 1, a, nullptr, nullptr, d};
        msg.w->msgc_sizes4_pointers4_12(msg.m, &four);
        EXPECT_EQ(msg.body(), cat({le32(2), le32(0), le32(0), le32(1), le32(32), le32(0), le32(0),
                                   le32(34), Bytes{1, 2, 9}}));
    }
}

TEST(Writers, Display)
{
    {
        Message msg;
        // The second field takes eight bytes and the fourth four, giving 1 + 8 + 1 + 4 = 14.
        // 20971520 / 4 is 0x500000, hence the single 0x50 in the third byte of its field.
        TavroMsgcDisplayInit init = {1, 20971520 / 4, 1, 10485760 / 4};
        msg.w->msgc_display_init(msg.m, &init);
        Bytes body = msg.body();
        ASSERT_EQ(body.size(), 14u);
        EXPECT_EQ(body, (Bytes{1, 0x00, 0x00, 0x50, 0x00, 0, 0, 0, 0, 1, 0x00, 0x00, 0x28, 0x00}));
    }
    {
        Message msg;
        TavroMsgcDisplayStreamReport r = {1, 2, 3, 4, 5, 0xFFFFFFFF, -1, 8};
        msg.w->msgc_display_stream_report(msg.m, &r);
        EXPECT_EQ(msg.body(), cat({le32(1), le32(2), le32(3), le32(4), le32(5), le32(0xFFFFFFFF),
                                   le32(0xFFFFFFFF), le32(8)}));
    }
    {
        Message msg;
        TavroMsgcDisplayBbencParams p = {0, 75, 100, 0x5091, 0, 0};
        msg.w->msgc_display_bbenc_params(msg.m, &p);
        EXPECT_EQ(msg.body(), cat({le32(0), le32(75), le32(100), le32(0x5091), le32(0), le32(0)}));
    }
    {
        Message msg;
        // The first byte is the number of codec bytes behind it, and the body ends after those
        // two.
        uint8_t storage[3] = {2, 1, 3};
        auto *codecs = reinterpret_cast<TavroMsgcDisplayPreferredVideoCodecType *>(storage);
        msg.w->msgc_display_preferred_video_codec_type(msg.m, codecs);
        EXPECT_EQ(msg.body(), (Bytes{2, 1, 3}));
    }
    {
        Message msg;
        TavroMsgcDisplayDisplaySetting s = {2, 30, 4, 25, 80};
        msg.w->msgc_display_display_setting(msg.m, &s);
        EXPECT_EQ(msg.body(), (Bytes{2, 30, 4, 25, 80}));
    }
}

TEST(Writers, InputsAndRecord)
{
    {
        Message msg;
        // The widths on the wire are 4, 4, 2 and 1 bytes, packed to 11.
        TavroMsgcMousePosition pos = {0x102, 0x304, 0x506, 1};
        msg.w->msgc_inputs_mouse_position(msg.m, &pos);
        Bytes body = msg.body();
        ASSERT_EQ(body.size(), 11u);
        EXPECT_EQ(body, (Bytes{2, 1, 0, 0, 4, 3, 0, 0, 6, 5, 1}));
    }
    {
        Message msg;
        TavroMsgcMouseMotion motion = {-1, 2, 4};
        msg.w->msgc_inputs_mouse_motion(msg.m, &motion);
        EXPECT_EQ(msg.body(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 4, 0}));
    }
    {
        Message msg;
        TavroMsgcMousePress press = {1, 0x0201};
        msg.w->msgc_inputs_mouse_press(msg.m, &press);
        EXPECT_EQ(msg.body(), (Bytes{1, 1, 2}));
    }
    {
        Message msg;
        TavroMsgcRecordMode mode = {1000, 3};
        msg.w->msgc_record_mode(msg.m, &mode);
        EXPECT_EQ(msg.body(), (Bytes{0xE8, 3, 0, 0, 3, 0}));
    }
}

TEST(Writers, VirtualChannels)
{
    {
        Message msg;
        // With a first field of 0 the body ends after that byte and 1234 is not written.
        TavroMsgcCompressedData none = {0, 1234};
        msg.w->msgc_compressed_data(msg.m, &none);
        EXPECT_EQ(msg.body(), (Bytes{0}));
    }
    {
        Message msg;
        // A nonzero first field brings the 32-bit second field along, even when that is 0. The
        // payload is not the writer's job: the caller adds it afterwards.
        TavroMsgcCompressedData sensor = {105, 0};
        msg.w->msgc_compressed_data(msg.m, &sensor);
        static uint8_t frame[] = {7, 7};
        tavro_marshaller_add_ref(msg.m, frame, sizeof(frame));
        EXPECT_EQ(msg.body(), (Bytes{105, 0, 0, 0, 0, 7, 7}));
    }
    {
        Message msg;
        uint8_t storage[sizeof(TavroMsgcDataWriteData) + 3];
        auto *rec = reinterpret_cast<TavroMsgcDataWriteData *>(storage);
        *rec = {1, 0, 0, 3};
        memcpy(rec->data, "abc", 3);
        msg.w->msgc_data_write_data(msg.m, rec);
        EXPECT_EQ(msg.body(), cat({le32(1), le32(0), le32(0), le32(3), Bytes{'a', 'b', 'c'}}));
    }
    {
        Message msg;
        TavroMsgcPortEvent ev = {1};
        msg.w->msgc_port_event(msg.m, &ev);
        EXPECT_EQ(msg.body(), (Bytes{1}));
    }
    {
        Message msg;
        TavroMsgcTunnelAddGenericService svc = {};
        svc.type = 2;
        svc.id = 1;
        svc.group = 2;
        svc.port = 3;
        svc.ip.type = 1;
        memcpy(svc.ip.ipv4, "\x7f\x00\x00\x01", 4);
        // The writer hands back a marshaller for each text, to be filled before body() is called.
        // The fixed part is 2 + 3 * 4 + 2 * 4 + 2 + 4 = 28 bytes, so the name is at 28;
        // description gets no bytes and its offset stays 0.
        TavroMarshaller *name, *description;
        msg.w->msgc_tunnel_service_add(msg.m, &svc, &name, &description);
        tavro_marshaller_add(name, reinterpret_cast<const uint8_t *>("n"), 2);
        EXPECT_EQ(msg.body(), cat({Bytes{2, 0}, le32(1), le32(2), le32(3), le32(28), le32(0),
                                   Bytes{1, 0, 0x7f, 0, 0, 1, 'n', 0}}));
    }
}

} // namespace
