/* Parsers of the server messages of every channel type.
 *
 * A channel parser turns one message body [start, end) into its parsed form
 * (tavro-messages.h): one block that the returned destructor frees. A body
 * that does not fit its layout is refused: null is returned and one line
 * naming the channel and the message type is logged. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tavro-messages.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*tavro_message_destructor_t)(uint8_t *message);

typedef uint8_t *(*tavro_parse_channel_func_t)(uint8_t *message_start, uint8_t *message_end,
                                               uint16_t message_type, int minor,
                                               size_t *size_out,
                                               tavro_message_destructor_t *free_message);

tavro_parse_channel_func_t tavro_channel_parser_lookup(uint32_t channel,
                                                       unsigned int *max_message_type);

uint8_t *tavro_parse_message(uint8_t *message_start, uint8_t *message_end, uint32_t channel,
                             uint16_t message_type, int minor, size_t *size_out,
                             tavro_message_destructor_t *free_message);

/* Names for log lines: "main", "display"...; "TAVRO_MSG_MAIN_INIT"... (null
 * when the channel has no such message). */
const char *tavro_channel_type_name(uint32_t channel);
const char *tavro_message_name(uint32_t channel, uint16_t message_type);

#ifdef __cplusplus
}
#endif
