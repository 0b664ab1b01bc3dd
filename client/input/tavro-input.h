/* Input commands of the front end: mouse, keys, raw mouse, touch, general
 * input and the key-hook switch. */
#pragma once

#include <cjson/cJSON.h>

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

void tavro_system_input(TavroContext *context, int type, int x, int y, int button, int display_id);
void tavro_system_mouse_raw_input(TavroContext *context, int btn_flag, int btn_data, int dx, int dy, int x, int y);
void tavro_system_touch_input(TavroContext *context, cJSON *items);
void tavro_system_general_input(TavroContext *context, cJSON *arg);
void tavro_system_key_input(TavroContext *context, int type, int key);
void tavro_system_key_hook(TavroContext *context, int enabled);

#ifdef __cplusplus
}
#endif
