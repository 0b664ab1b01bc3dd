/* Incoming and outgoing message objects. */
#include <stdlib.h>
#include <string.h>

#include "tavro-channel-priv.h"
#include "tavro-log.h"
#include "tavro-wire.h"

// Creates, shares and releases the reference-counted objects that carry one message in or out. An
// incoming message starts empty and the read path fills in its header, body and parsed form, while
// a sub-message borrows a slice of its parent's body. An outgoing message starts with zeroed
// header space at the front of its marshaller, and its size field stays zero until the message is
// written. Both kinds keep the header format chosen at creation, which decides the offsets of type
// and size.
TavroMsgIn *tavro_msg_in_new(TavroChannel *channel)
{
    g_return_val_if_fail(channel != NULL, NULL);
    TavroMsgIn *in = g_new0(TavroMsgIn, 1);
    in->refcount = 1;
    in->channel = channel;
    in->mini = g_atomic_int_get(&tavro_channel_get_priv(channel)->use_mini_header);
    return in;
}

// The caller must have checked that the 6-byte sub-header and the body it announces lie inside the
// parent's data, since no bounds are tested here.
TavroMsgIn *tavro_msg_in_sub_new(TavroChannel *channel, TavroMsgIn *parent, const uint8_t *sub_header)
{
    g_return_val_if_fail(channel != NULL && parent != NULL && sub_header != NULL, NULL);
    TavroMsgIn *in = tavro_msg_in_new(channel);
    uint16_t type = static_cast<uint16_t>(tavro_wire_get_le(sub_header, 2));
    uint32_t size = static_cast<uint32_t>(tavro_wire_get_le(sub_header + 2, 4));
    if (in->mini) {
        tavro_wire_put_le(in->header, type, 2);
        tavro_wire_put_le(in->header + 2, size, 4);
    } else {
        tavro_wire_put_le(in->header + 8, type, 2);
        tavro_wire_put_le(in->header + 10, size, 4);
    }
    // The body is not copied: a sub-header at offset 20 of the parent's body gives data at offset
    // 26.
    in->data = const_cast<uint8_t *>(sub_header) + 6;
    in->size = size;
    in->parent = tavro_msg_in_ref(parent);
    return in;
}

TavroMsgIn *tavro_msg_in_ref(TavroMsgIn *in)
{
    g_return_val_if_fail(in != NULL, NULL);
    g_atomic_int_inc(&in->refcount);
    return in;
}

void tavro_msg_in_unref(TavroMsgIn *in)
{
    g_return_if_fail(in != NULL);
    if (!g_atomic_int_dec_and_test(&in->refcount))
        return;
    if (in->parsed && in->pfree)
        in->pfree(in->parsed);
    // A sub-message's data points into its parent's buffer, so it gives up its hold on the parent
    // instead of freeing data. The buffer lives until the parent's last reference is gone.
    if (in->parent)
        tavro_msg_in_unref(in->parent);
    else
        g_free(in->data);
    g_free(in);
}

int tavro_msg_in_type(TavroMsgIn *in)
{
    if (!in)
        return -1;
    return static_cast<int>(tavro_wire_get_le(in->header + (in->mini ? 0 : 8), 2));
}

void *tavro_msg_in_parsed(TavroMsgIn *in)
{
    g_return_val_if_fail(in != NULL, NULL);
    return in->parsed;
}

uint8_t *tavro_msg_in_raw(TavroMsgIn *in, int *len)
{
    g_return_val_if_fail(in != NULL, NULL);
    g_return_val_if_fail(len != NULL, NULL);
    *len = static_cast<int>(in->size);
    return in->data;
}

TavroChannel *tavro_msg_in_get_channel(TavroMsgIn *in)
{
    g_return_val_if_fail(in != NULL, NULL);
    return in->channel;
}

TavroMsgOut *tavro_msg_out_new(TavroChannel *channel, int type)
{
    g_return_val_if_fail(TAVRO_IS_CHANNEL(channel), NULL);
    TavroChannelPrivate *c = tavro_channel_get_priv(channel);
    g_return_val_if_fail(c != NULL, NULL);
    TavroMsgOut *out = g_new0(TavroMsgOut, 1);
    out->refcount = 1;
    out->channel = channel;
    out->marshallers = c->marshallers ? c->marshallers : tavro_marshaller_table_get();
    out->marshaller = tavro_marshaller_new();
    out->mini = g_atomic_int_get(&c->use_mini_header);
    size_t hsize = out->mini ? TAVRO_MINI_HEADER_SIZE : TAVRO_FULL_HEADER_SIZE;
    out->header = tavro_marshaller_reserve_space(out->marshaller, hsize);
    memset(out->header, 0, hsize);
    tavro_marshaller_set_base(out->marshaller, hsize);
    // The number is drawn at creation, so it follows building order and not sending order. A mini
    // header has no room for it but still uses one up.
    guint64 serial = __atomic_fetch_add(&c->out_serial, 1, __ATOMIC_SEQ_CST);
    if (out->mini) {
        tavro_wire_put_le(out->header, static_cast<uint16_t>(type), 2);
    } else {
        tavro_wire_put_le(out->header, serial, 8);
        tavro_wire_put_le(out->header + 8, static_cast<uint16_t>(type), 2);
    }
    TAVRO_DEBUG("%s %p", "tavro_msg_out_new", out);
    return out;
}

TavroMsgOut *tavro_msg_out_ref(TavroMsgOut *out)
{
    g_return_val_if_fail(out != NULL, NULL);
    g_atomic_int_inc(&out->refcount);
    return out;
}

void tavro_msg_out_unref(TavroMsgOut *out)
{
    g_return_if_fail(out != NULL);
    if (!g_atomic_int_dec_and_test(&out->refcount))
        return;
    TAVRO_DEBUG("%s %p", "tavro_msg_out_unref", out);
    tavro_marshaller_destroy(out->marshaller);
    g_free(out);
}
