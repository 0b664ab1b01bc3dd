/* Channel types of neighbouring subsystems (guest services, USB).
 * Until those subsystems land, stand-in types with the same names derive
 * from TavroChannel without behaviour of their own. */
#pragma once

#include "tavro-apm.h"
#include "tavro-channel.h"
#include "tavro-playback-channel.h"
#include "tavro-record-channel.h"

G_BEGIN_DECLS

GType tavro_port_channel_get_type(void);
GType tavro_data_channel_get_type(void);
GType tavro_unreliable_channel_get_type(void);
GType tavro_usbredir_channel_get_type(void);

/* The session's audio-processing object; NULL until audio processing is
 * built. */
TavroApm *tavro_session_get_apm(TavroSession *session);

#define TAVRO_TYPE_PORT_CHANNEL (tavro_port_channel_get_type())
#define TAVRO_IS_PORT_CHANNEL(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TAVRO_TYPE_PORT_CHANNEL))
#define TAVRO_TYPE_UNRELIABLE_CHANNEL (tavro_unreliable_channel_get_type())
#define TAVRO_IS_UNRELIABLE_CHANNEL(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TAVRO_TYPE_UNRELIABLE_CHANNEL))

G_END_DECLS
