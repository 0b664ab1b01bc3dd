#include "tavro-udp-audio.h"

#include "neighbour-stubs.h"

namespace {

void to_playback_channel(const uint8_t *datagram, const uint8_t *audio, size_t length, gpointer user_data)
{
    auto *session = static_cast<TavroSession *>(user_data);
    tavro_playback_channel_handle_udp_data(tavro_session_get_playback_channel(session), datagram, audio, length);
}

} // namespace

void tavro_session_attach_udp_connection(TavroSession *session, TavroUdpConnection *conn)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_return_if_fail(conn != NULL);
    tavro_udp_connection_set_session(conn, session);
    tavro_udp_connection_set_audio_sink(conn, to_playback_channel, session);
}
