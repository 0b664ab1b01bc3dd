/* Channel types of the subsystems beside the channel core, for the
 * channel factory: the usbredir channel (core/usb), the playback, record,
 * port, data and unreliable channels. */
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
