/*
 * Looks up the context's audio channels for each command and drops the reference right after use,
 * so a channel that does not exist is skipped without an error. A dump needs a session and a
 * directory that can be created before either channel is touched, and both channels get the same
 * path.
 */
#include "tavro-audio-commands.h"

#include <glib.h>

#include "tavro-context.h"
#include "tavro-display.h"
#include "tavro-platform.h"
#include "tavro-playback-channel.h"
#include "tavro-record-channel.h"

void tavro_audio_playback_state(TavroContext *context, cJSON *arg)
{
    // A missing or non-numeric state counts as 0, which is logged and changes nothing.
    const cJSON *state = cJSON_GetObjectItemCaseSensitive(arg, "audioPlaybackState");
    int value = cJSON_IsNumber(state) ? state->valueint : 0;
    g_info("audio playback state %d", value);
    if (value == 0)
        return;
    g_info("tavro audio playback reopen");
    if (TavroPlaybackChannel *playback = tavro_context_get_playback_channel(context)) {
        tavro_playback_channel_audio_reopen(playback);
        g_object_unref(playback);
    }
}

void tavro_audio_dump(TavroContext *context)
{
    g_info("tavro audio notify dump");
    // Taken only to learn whether a session exists; the reference goes back at once.
    TavroSession *session = tavro_context_ref_session(context);
    if (!session)
        return;
    g_object_unref(session);
    const char *config = tavro_platform_get_user_config_dir();
    g_autofree char *path =
        config ? g_build_filename(config, tavro_platform_product_name(NULL), tavro_audio_dir_name(), NULL) : NULL;
    if (!path || g_mkdir_with_parents(path, 0700) != 0) {
        g_info("tavro audio can't get dump path");
        return;
    }
    if (TavroPlaybackChannel *playback = tavro_context_get_playback_channel(context)) {
        // Each channel gets its path before its dump starts.
        tavro_playback_channel_set_dump_path(playback, path);
        tavro_playback_channel_start_dump(playback);
        g_object_unref(playback);
    }
    if (TavroRecordChannel *record = tavro_context_get_record_channel(context)) {
        tavro_record_channel_set_dump_path(record, path);
        tavro_record_channel_start_dump(record);
        g_object_unref(record);
    }
}
