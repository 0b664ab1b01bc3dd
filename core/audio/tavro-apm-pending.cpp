/* Audio processing is not built yet: no TavroApm object is ever made, so
 * the channels run without processing (as with the processing type unset).
 * These entry points keep the channels' calls in place; they refuse, as
 * the real ones do for a missing object. */
#include "tavro-apm.h"

int tavro_apm_process_reverse(TavroApm *, const guint8 *, gsize)
{
    return -1;
}

int tavro_apm_reinitial(TavroApm *)
{
    return -1;
}

void tavro_apm_reset_channel_state(TavroApm *) {}

void tavro_apm_thread_start(TavroApm *, gpointer, TavroApmConsumer)
{
    g_warning("[TAVRO APM][thread] tavro apm 3a-thread start fail !");
}

void tavro_apm_thread_exit(TavroApm *) {}

void tavro_apm_thread_set_start(TavroApm *)
{
    g_warning("[TAVRO APM][thread] %s fail !", __func__);
}

void tavro_apm_thread_set_stop(TavroApm *)
{
    g_warning("[TAVRO APM][thread] %s fail !", __func__);
}

int tavro_apm_process_near_in_thread(TavroApm *, TavroApmAudioContext *context)
{
    tavro_apm_audio_context_destroy(context);
    return -1;
}
