/* Audio options: the noise-suppression switch (carried out by the host) and
 * the echo-cancellation choice (carried out locally), kept per context as a
 * JSON document of display entries, loaded at every connect from
 * "audioOptions.json" in the setup directory and from the audio controller
 * type, saved back in a compact form, applied to the session (media
 * parameter "server-ns-status", processing-mode setting
 * "record-apm-process-type" of the settings table) and read and changed by
 * the front end.
 *
 * Threads: the JS thread (connect and the "tavro-debug-interact" command);
 * the document and the controller type are the context's, written there
 * only. */
#pragma once

#include <cjson/cJSON.h>

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The record channel's noise suppression as the server asks, and whether
 * its peer can take it. */
void tavro_context_set_record_server_ns_setting(TavroContext *context);
int tavro_context_record_has_ns_cap(TavroContext *context);

typedef enum {
    CONTROLLER_AEC3_ANS = 0,
    CONTROLLER_ANS_ONLY = 1,
    CONTROLLER_AEC3_ONLY = 2,
    CONTROLLER_NONE = 3,
    CONTROLLER_DTLN_ONLY = 4,
    CONTROLLER_DTLN_ANS = 5,
    CONTROLLER_AEC_ONLY = 6,
    CONTROLLER_AEC_ANS = 7,
    CONTROLLER_APM_OFF = 8,
    CONTROLLER_APM_OFF_FORCE = 9,
    CONTROLLER_AEC_ONLY_FORCE = 10,
    CONTROLLER_AEC_ANS_FORCE = 11,
    CONTROLLER_ANS_ONLY_FORCE = 12,
    CONTROLLER_END
} TavroAudioControllerType;

#define TAVRO_AUDIO_OPTIONS_VERSION 2005001
#define TAVRO_AUDIO_OPTIONS_OLD_VERSION 2004001
#define TAVRO_AUDIO_OPTIONS_FILE "audioOptions.json"

const char *tavro_audio_controller_type_name(int type);

void tavro_audio_config_remote_type_init(TavroContext *context);
void tavro_audio_config_remote_type_set_force_off(TavroContext *context);
/* Builds the context's document from the file and the controller type
 * (generated when the file is missing, invalid or of another version) and
 * saves it. */
void tavro_audio_config_init(TavroContext *context);
/* Applies the document to the session and to the processing-mode setting
 * ("record-apm-process-type" in the settings table). */
void tavro_audio_config_parse_and_set(TavroContext *context);
void tavro_audio_config_free(TavroContext *context);
/* The audio part of "tavro-debug-interact": mode 0 adds the options to
 * object, mode 1 applies and saves object's "audioOptions". */
void peocess_js_api_call_tavro_audio_interact(TavroContext *context, int mode, cJSON *object);

/* Steps of the connect flow: the controller type from the custom key
 * "record-apm-process-type" (forced off in a virtual-application client
 * running inside a remote desktop), then the options. */
void tavro_audio_config_connect(TavroContext *context, const char *controller_text);

/* The path of the options file (tests); free with g_free. */
char *tavro_audio_config_file_path(void);

#ifdef __cplusplus
}
#endif
