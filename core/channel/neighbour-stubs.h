/* Channel types of neighbouring subsystems (USB). Until that subsystem
 * lands, a stand-in type with the same name derives from TavroChannel
 * without behaviour of its own. The playback, record, port, data and
 * unreliable channels are the real types. */
#pragma once

#include "tavro-channel.h"
#include "tavro-data-channel.h"
#include "tavro-playback-channel.h"
#include "tavro-port-channel.h"
#include "tavro-record-channel.h"
#include "tavro-unreliable-channel.h"

G_BEGIN_DECLS

GType tavro_usbredir_channel_get_type(void);

G_END_DECLS
