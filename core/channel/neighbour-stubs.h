/* Channel types of neighbouring subsystems (audio, guest services, USB).
 * Until those subsystems land, stand-in types with the same names derive
 * from TavroChannel without behaviour of their own. */
#pragma once

#include "tavro-channel.h"

G_BEGIN_DECLS

GType tavro_playback_channel_get_type(void);
GType tavro_record_channel_get_type(void);
GType tavro_port_channel_get_type(void);
GType tavro_data_channel_get_type(void);
GType tavro_unreliable_channel_get_type(void);
GType tavro_usbredir_channel_get_type(void);

/* Playback audio that arrived as a UDP datagram; channel may be NULL. */
void tavro_playback_channel_handle_udp_data(TavroChannel *channel, const uint8_t *datagram, const uint8_t *audio,
                                            size_t length);

#define TAVRO_TYPE_PORT_CHANNEL (tavro_port_channel_get_type())
#define TAVRO_IS_PORT_CHANNEL(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TAVRO_TYPE_PORT_CHANNEL))
#define TAVRO_TYPE_UNRELIABLE_CHANNEL (tavro_unreliable_channel_get_type())
#define TAVRO_IS_UNRELIABLE_CHANNEL(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TAVRO_TYPE_UNRELIABLE_CHANNEL))

G_END_DECLS
