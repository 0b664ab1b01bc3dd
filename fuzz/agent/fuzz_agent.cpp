/* The guest agent's byte stream as the main channel receives it in agent
 * data messages: messages cut anywhere across the channel's messages are
 * reassembled from their 20-byte header, too large ones skipped, whole ones
 * handled (capabilities, clipboard, custom and the other agent messages).
 *
 * Input: a sequence of channel messages, each a 2-byte little-endian
 * length and that many bytes (the last one takes what is left). One main
 * channel of an unconnected session serves every input; its reassembly is
 * reset between inputs. */
#include <glib.h>
#include <stdint.h>
#include <stdlib.h>

#include "tavro-channel-msg.h"
#include "tavro-main-channel-priv.h"
#include "tavro-session.h"

namespace {

TavroChannel *g_main;

void drop_log(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(drop_log, nullptr);
    TavroSession *session = tavro_session_new();
    g_main = tavro_channel_new(session, TAVRO_CHANNEL_TYPE_MAIN, 0);
    if (!g_main)
        abort();
    tavro_main_channel_get_priv(g_main)->agent_connected = TRUE;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(g_main);
    size_t pos = 0;
    while (pos < size) {
        size_t len = size - pos;
        if (len >= 2) {
            size_t want = static_cast<size_t>(data[pos] | data[pos + 1] << 8);
            pos += 2;
            len = MIN(want, size - pos);
        } else {
            pos += len;
            len = 0;
        }
        TavroMsgIn *in = tavro_msg_in_new(g_main);
        in->data = static_cast<uint8_t *>(g_memdup2(data + pos, len));
        in->size = static_cast<uint32_t>(len);
        pos += len;
        main_handle_agent_data(g_main, in);
        tavro_msg_in_unref(in);
    }
    c->agent_msg_pos = 0;
    g_clear_pointer(&c->agent_msg_data, g_free);
    return 0;
}
