/* Channel types of neighbouring subsystems (audio, USB). Until those
 * subsystems land, stand-in types with the same names derive from
 * TavroChannel without behaviour of their own. The port, data and
 * unreliable channels are the real types. */
#pragma once

#include "tavro-channel.h"
#include "tavro-data-channel.h"
#include "tavro-port-channel.h"
#include "tavro-unreliable-channel.h"

G_BEGIN_DECLS

GType tavro_playback_channel_get_type(void);
GType tavro_record_channel_get_type(void);
GType tavro_usbredir_channel_get_type(void);

/* Playback audio that arrived as a UDP datagram; channel may be NULL. */
void tavro_playback_channel_handle_udp_data(TavroChannel *channel, const uint8_t *datagram, const uint8_t *audio,
                                            size_t length);

G_END_DECLS
