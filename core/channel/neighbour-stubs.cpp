/* Stand-ins for the channel types of the USB subsystem: registered under
 * their own names so that channel creation and
 * the heartbeat checker's type tests work; they add nothing to the base
 * channel. Each subsystem replaces its entries here with the real type. */
#include "neighbour-stubs.h"

#define TAVRO_STANDIN_CHANNEL(TypeName, type_name, PARENT_TYPE)                                                 \
    typedef struct {                                                                                           \
        TavroChannel parent;                                                                                   \
    } TypeName;                                                                                                \
    typedef struct {                                                                                           \
        TavroChannelClass parent_class;                                                                        \
    } TypeName##Class;                                                                                         \
    G_DEFINE_TYPE(TypeName, type_name, PARENT_TYPE)                                                            \
    static void type_name##_init(TypeName *) {}                                                                \
    static void type_name##_class_init(TypeName##Class *) {}

TAVRO_STANDIN_CHANNEL(TavroUsbredirChannel, tavro_usbredir_channel, TAVRO_TYPE_CHANNEL)
