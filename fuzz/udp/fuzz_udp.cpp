/* Datagrams of the UDP side channel as the host sends them: the 20-byte
 * header, the decryption of the encrypted part and the message types
 * (audio data, pong). The connections belong to no session, so audio data
 * is checked and then has no playback channel to go to.
 *
 * Input: byte 0 bit 0 picks the connection with a payload key (set) or the
 * one without; the rest is the datagram, in a block of its own so that
 * reads past it are caught. */
#include <glib.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "tavro-udp-connection.h"

namespace {

TavroUdpConnection *g_keyed;
TavroUdpConnection *g_plain;

void drop_log(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(drop_log, nullptr);
    g_unsetenv(TAVRO_UDP_AES_KEY_ENV);
    g_plain = tavro_udp_connection_new();
    g_setenv(TAVRO_UDP_AES_KEY_ENV, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", TRUE);
    g_keyed = tavro_udp_connection_new();
    if (!tavro_udp_connection_has_key(g_keyed) || tavro_udp_connection_has_key(g_plain))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    TavroUdpConnection *conn = (data[0] & 1) ? g_keyed : g_plain;
    std::vector<uint8_t> datagram(data + 1, data + size);
    TAVRO_UDP_CONNECTION_GET_CLASS(conn)->datagram_received(conn, datagram.data(), datagram.size());
    return 0;
}
