/* Incoming and outgoing message objects of a channel. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tavro-channel.h"
#include "tavro-marshaller.h"
#include "tavro-parser.h"

G_BEGIN_DECLS

#define TAVRO_MINI_HEADER_SIZE 6
#define TAVRO_FULL_HEADER_SIZE 18

struct TavroMsgIn {
    int refcount;
    TavroChannel *channel;
    uint8_t header[TAVRO_FULL_HEADER_SIZE];
    gboolean mini;
    uint8_t *data;
    uint32_t size;
    uint8_t *parsed;
    size_t psize;
    tavro_message_destructor_t pfree;
    gint64 recv_time;
    int body_delay;
    TavroMsgIn *parent;
};

struct TavroMsgOut {
    int refcount;
    TavroChannel *channel;
    const struct TavroMessageMarshallers *marshallers;
    TavroMarshaller *marshaller;
    uint8_t *header;
    gboolean mini;
};

TavroMsgIn *tavro_msg_in_new(TavroChannel *channel);
TavroMsgIn *tavro_msg_in_sub_new(TavroChannel *channel, TavroMsgIn *parent, const uint8_t *sub_header);
TavroMsgIn *tavro_msg_in_ref(TavroMsgIn *in);
void tavro_msg_in_unref(TavroMsgIn *in);
int tavro_msg_in_type(TavroMsgIn *in);
void *tavro_msg_in_parsed(TavroMsgIn *in);
uint8_t *tavro_msg_in_raw(TavroMsgIn *in, int *len);
TavroChannel *tavro_msg_in_get_channel(TavroMsgIn *in);

TavroMsgOut *tavro_msg_out_new(TavroChannel *channel, int type);
TavroMsgOut *tavro_msg_out_ref(TavroMsgOut *out);
void tavro_msg_out_unref(TavroMsgOut *out);
void tavro_msg_out_send(TavroMsgOut *out, gboolean to_head);
void tavro_msg_out_send_with_priority(TavroMsgOut *out, int priority);
/* As tavro_msg_out_send_with_priority, for a message of which only the
 * latest counts (a pong, a heartbeat): one of its type still waiting in
 * that queue is replaced in its place. */
void tavro_msg_out_send_replacing(TavroMsgOut *out, int priority);
void tavro_msg_out_send_internal(TavroMsgOut *out);

enum {
    TAVRO_MSG_PRIORITY_LOW = 0,
    TAVRO_MSG_PRIORITY_NORMAL = 1,
    TAVRO_MSG_PRIORITY_HIGH = 2,
};

G_END_DECLS
