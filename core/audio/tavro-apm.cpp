/* The session's audio-processing object: mode from the settings table, the
 * processing thread "audio3a_thread", the near and far paths, channel-layout
 * repair of one-sided microphones and the fall-back from DTLN to the plain
 * echo canceller when frames pile up. */
#include "tavro-apm.h"

#include <stdlib.h>
#include <string.h>

#include "tavro-apm-ctx.h"
#include "tavro-settings.h"

#define APM_TAG "[TAVRO APM]"
// One frame is 10 ms of interleaved stereo 16-bit sound: 480 samples x 2 channels x 2 bytes = 1920
// bytes.
#define FRAME_BYTES 1920
#define FRAME_SAMPLES 480
#define RATE 48000
#define CHANNELS 2
// At 10 ms a frame, 3200 frames give one timing line per 32 seconds of processed sound.
#define STAT_FRAMES 3200

enum { APM_TYPE_AEC3_ANS = 0, APM_TYPE_DTLN = 1, APM_TYPE_AEC3 = 2, APM_TYPE_OFF = 3 };
enum { THREAD_INITIAL = 0, THREAD_START = 1, THREAD_STOP = 3 };
enum { LAYOUT_UNDECIDED = 0, LAYOUT_LEFT = 1, LAYOUT_BOTH = 2, LAYOUT_RIGHT = 3 };

struct TavroApm {
    TavroApmCtx *module; /* guarded by module_lock where it can be replaced */
    int type;            /* written under module_lock by the fallback, read by audio3a_thread and logs */
    int echo_cancellation; /* atomic: read by the far path, written by the fallback */
    int mobile_mode;
    int dtln;
    int noise_suppression;
    int gain_control;
    int noise_level;
    int preset_delay;
    int channel_layout; /* atomic: audio3a_thread, reset by the record worker */
    int frame_count;    /* audio3a_thread */
    gint64 process_time;
    int thread_state; /* atomic, full barrier */
    GThread *thread;  /* record worker */
    GAsyncQueue *queue;
    TavroApmConsumer consumer; /* callback_lock */
    gpointer consumer_data;    /* callback_lock */
    GMutex callback_lock;
    GMutex module_lock;
};

/* The end marker of the frame queue. */
static TavroApmAudioContext end_marker;

// mode_args fills these fields by position and mode_module passes them on in the same order, so a
// new field means changing the rows of mode_args and the call together.
struct ModeArgs {
    int ec, mobile, dtln, hpf, ns, level, agc;
};

static ModeArgs mode_args(int type)
{
    switch (type) {
    case APM_TYPE_AEC3_ANS:
        return {1, 0, 0, 1, 1, 3, 0};
    case APM_TYPE_DTLN:
        return {1, 0, 1, 0, 0, 3, 0};
    case APM_TYPE_AEC3:
        return {1, 0, 0, 1, 0, 3, 0};
    // Type 3 and unknown numbers land here. A setting of "7" still makes an object, with hpf on
    // and everything else off, whereas 3 is turned away earlier, in tavro_apm_new.
    default:
        return {0, 0, 0, 1, 0, 3, 0};
    }
}

// Changes the settings only; the caller has to make the matching module with mode_module.
// tavro_apm_new calls it before another thread can know the object, the fallback calls it under
// module_lock.
static void apply_mode(TavroApm *apm, int type)
{
    ModeArgs a = mode_args(type);
    apm->type = type;
    g_atomic_int_set(&apm->echo_cancellation, a.ec);
    apm->mobile_mode = a.mobile;
    apm->dtln = a.dtln;
    apm->noise_suppression = a.ns;
    apm->gain_control = a.agc;
    apm->noise_level = 3;
    apm->preset_delay = 0;
    // After a fallback the next frame that carries sound decides the layout anew.
    g_atomic_int_set(&apm->channel_layout, LAYOUT_UNDECIDED);
    apm->frame_count = 0;
    apm->process_time = 0;
}

static TavroApmCtx *mode_module(int type)
{
    ModeArgs a = mode_args(type);
    return tavro_apm_ctx_new(a.ec, a.mobile, a.dtln, a.hpf, a.ns, a.level, a.agc);
}

static void log_settings(TavroApm *apm, const char *what)
{
    g_info(APM_TAG "[main] %s success, apm_type[%d] ace[%d] aecm[%d] dtln[%d] preset_delay[%d] ans[%d] ns_level [%d] "
                   "agc[%d] denormal_disable[%d] kSSE2[%d] kSSE3[%d] kAVX2[%d]",
           what, apm->type, g_atomic_int_get(&apm->echo_cancellation), apm->mobile_mode, apm->dtln, apm->preset_delay,
           apm->noise_suppression, apm->noise_level, apm->gain_control,
           tavro_apm_ctx_denormal_disabled(apm->module), tavro_apm_ctx_cpu_feature(0), tavro_apm_ctx_cpu_feature(1),
           tavro_apm_ctx_cpu_feature(2));
}

/* The mode number of "record-apm-process-type"; FALSE when it is unset or
 * empty. A text that is not a number reads as 0, as the option file writes
 * numbers only. */
static gboolean read_type(int *type)
{
    const char *text = tavro_setting_get(TAVRO_APM_PROCESS_TYPE_SETTING);
    if (!text || !*text)
        return FALSE;
    *type = atoi(text);
    return TRUE;
}

TavroApm *tavro_apm_new(void)
{
    int type = APM_TYPE_OFF;
    // An unset setting and "3" both give NULL. The calls that take the object accept NULL, so a
    // session without processing needs no separate path.
    if (!read_type(&type)) {
        g_warning(APM_TAG " get apm_type failed! using default apm_type[%d]", APM_TYPE_OFF);
        g_info(APM_TAG "init apm, apm_type[%d], APM_OFF", APM_TYPE_OFF);
        return NULL;
    }
    if (type == APM_TYPE_OFF) {
        g_info(APM_TAG "init apm, apm_type[%d], APM_OFF", type);
        return NULL;
    }
    auto *apm = g_new0(TavroApm, 1);
    apply_mode(apm, type);
    apm->module = mode_module(type);
    g_mutex_init(&apm->callback_lock);
    g_mutex_init(&apm->module_lock);
    // Both mutexes are set up before this check because tavro_apm_free clears them, also for an
    // object without a module.
    if (!apm->module) {
        g_warning(APM_TAG " init apm_ctx failed!");
        tavro_apm_free(apm);
        return NULL;
    }
    log_settings(apm, "init apm");
    if (!tavro_apm_ctx_denormal_disabled(apm->module))
        g_warning(APM_TAG " denormal[%d] may cause record unnormal!", 0);
    return apm;
}

void tavro_apm_free(TavroApm *apm)
{
    g_info(APM_TAG " %s", __func__);
    if (!apm)
        return;
    /* A thread left running by its channel would use the object. */
    tavro_apm_thread_exit(apm);
    if (apm->module) {
        tavro_apm_ctx_free(apm->module);
        apm->module = NULL;
        g_info(APM_TAG " clear tavro_apm success");
    }
    g_mutex_clear(&apm->callback_lock);
    g_mutex_clear(&apm->module_lock);
    g_free(apm);
}

int tavro_apm_get_type(TavroApm *apm)
{
    if (!apm)
        return -1;
    g_mutex_lock(&apm->module_lock);
    int type = apm->type;
    g_mutex_unlock(&apm->module_lock);
    return type;
}

int tavro_apm_get_channel_layout(TavroApm *apm)
{
    return apm ? g_atomic_int_get(&apm->channel_layout) : LAYOUT_UNDECIDED;
}

/* ---- far end and module state ------------------------------------------- */

int tavro_apm_process_reverse(TavroApm *apm, const guint8 *pcm, gsize length)
{
    if (!apm || !apm->module) {
        g_warning(APM_TAG " %s apm_context is null!", __func__);
        return -1;
    }
    // A mode without an echo canceller has no use for the far end. This refusal logs nothing, as
    // it would repeat for each block played.
    if (!g_atomic_int_get(&apm->echo_cancellation))
        return -1;
    if (!pcm || length != FRAME_BYTES) {
        g_warning(APM_TAG " %s far samples size not match !", __func__);
        return -1;
    }
    /* The module works in place; the caller's block is the one played. */
    int16_t far[FRAME_SAMPLES * CHANNELS];
    memcpy(far, pcm, FRAME_BYTES);
    // The fallback frees the module under the same lock, so the module cannot go away in the
    // middle of this call.
    g_mutex_lock(&apm->module_lock);
    int rc = tavro_apm_ctx_process_reverse(apm->module, RATE, CHANNELS, far);
    g_mutex_unlock(&apm->module_lock);
    if (rc < 0) {
        g_warning(APM_TAG " %s tavro_apm_process_reverse failed!", __func__);
        return -1;
    }
    return 0;
}

int tavro_apm_reinitial(TavroApm *apm)
{
    if (!apm || !apm->module) {
        g_warning(APM_TAG " %s error! tavro_apm->apm_ctx null.", __func__);
        return -1;
    }
    g_mutex_lock(&apm->module_lock);
    int rc = tavro_apm_ctx_reinitialize(apm->module);
    g_mutex_unlock(&apm->module_lock);
    return rc;
}

// A decided layout otherwise stays for good, so this is needed when the microphone may have
// changed: the next frame with sound decides again.
void tavro_apm_reset_channel_state(TavroApm *apm)
{
    if (apm)
        g_atomic_int_set(&apm->channel_layout, LAYOUT_UNDECIDED);
}

// Works once at most: it leaves the type at 2, and a further call then returns -1 at the first
// check. The audio3a_thread loop calls it when frames pile up.
int tavro_apm_reset_dtln_to_aec3(TavroApm *apm)
{
    if (!apm || apm->type != APM_TYPE_DTLN)
        return -1;
    if (!apm->module) {
        g_warning(APM_TAG " %s error! tavro_apm->apm_ctx null.", __func__);
        return -1;
    }
    // Freeing the old module, changing the settings and storing the new module share one hold of
    // the lock, so the far path cannot enter the module between these steps.
    g_mutex_lock(&apm->module_lock);
    tavro_apm_ctx_free(apm->module);
    apply_mode(apm, APM_TYPE_AEC3);
    apm->module = mode_module(APM_TYPE_AEC3);
    g_mutex_unlock(&apm->module_lock);
    if (!apm->module)
        g_warning(APM_TAG " init apm_ctx failed!");
    log_settings(apm, "reset dtln to aec3");
    return 0;
}

/* ---- near end ----------------------------------------------------------- */

/* Decides which channels carry sound (once) and copies a lone channel over
 * the silent one. */
static void repair_layout(TavroApm *apm, int16_t *pcm)
{
    int layout = g_atomic_int_get(&apm->channel_layout);
    if (layout == LAYOUT_UNDECIDED) {
        gboolean left = FALSE, right = FALSE;
        // A single non-zero sample marks a channel as live, so this tells digital silence from
        // sound and does not compare loudness.
        for (int i = 0; i < FRAME_SAMPLES; i++) {
            left |= pcm[2 * i] != 0;
            right |= pcm[2 * i + 1] != 0;
        }
        // An all-zero frame leaves the layout undecided and returns, so that silence at the start
        // of a recording does not settle it; the next frame is examined again.
        if (left && right)
            layout = LAYOUT_BOTH;
        else if (left)
            layout = LAYOUT_LEFT;
        else if (right)
            layout = LAYOUT_RIGHT;
        else
            return;
        g_atomic_int_set(&apm->channel_layout, layout);
    }
    // With layout 1 a frame of pairs (5,0) (7,0) becomes (5,5) (7,7); layout 3 copies the other
    // way. With layout 2 the frame stays as it is.
    if (layout == LAYOUT_LEFT)
        for (int i = 0; i < FRAME_SAMPLES; i++)
            pcm[2 * i + 1] = pcm[2 * i];
    else if (layout == LAYOUT_RIGHT)
        for (int i = 0; i < FRAME_SAMPLES; i++)
            pcm[2 * i] = pcm[2 * i + 1];
}

// Processes one frame in place on the caller's buffer. It takes no module_lock for the module
// pointer, which the fallback replaces from this same thread's loop; calling it from another
// thread would break that.
int tavro_apm_process_near(TavroApm *apm, guint8 *pcm, gsize length)
{
    if (!apm || !apm->module) {
        g_warning(APM_TAG " %s apm_context is null!", __func__);
        return -1;
    }
    if (!pcm) {
        g_warning(APM_TAG " %s near samples is null!", __func__);
        return -1;
    }
    if (length != FRAME_BYTES) {
        g_warning(APM_TAG " %s near samples size not match !", __func__);
        return -1;
    }
    int16_t frame[FRAME_SAMPLES * CHANNELS];
    // The work is done on a local int16_t array, so the byte buffer of the caller needs no
    // particular alignment.
    memcpy(frame, pcm, FRAME_BYTES);
    repair_layout(apm, frame);
    // The measured time covers the module call alone, without layout repair, and adds up in
    // microseconds; the log line divides by 1000 for milliseconds.
    gint64 start = g_get_monotonic_time();
    int rc = tavro_apm_ctx_process_near(apm->module, RATE, CHANNELS, frame);
    apm->process_time += g_get_monotonic_time() - start;
    // The copy back comes before rc is checked, so after a failure the caller's buffer holds the
    // repaired layout and whatever the module left in it.
    memcpy(pcm, frame, FRAME_BYTES);
    if (++apm->frame_count >= STAT_FRAMES) {
        g_warning(APM_TAG " process %lld ms in %d frames, current process queue length [%d]",
                  static_cast<long long>(apm->process_time / 1000), apm->frame_count,
                  apm->queue ? g_async_queue_length(apm->queue) : 0);
        apm->frame_count = 0;
        apm->process_time = 0;
    }
    if (rc < 0) {
        g_warning(APM_TAG " %s audio_process_stream failed!", __func__);
        return -1;
    }
    return 0;
}

// Takes ownership of the context whatever the result: it is queued, or destroyed before -1 is
// returned. The caller must not touch it afterwards.
int tavro_apm_process_near_in_thread(TavroApm *apm, TavroApmAudioContext *context)
{
    if (!context) {
        g_warning(APM_TAG " process ctx null!");
        return -1;
    }
    if (context->length != FRAME_BYTES) {
        g_warning(APM_TAG " %s size [%d] error, 1920 only!", __func__, static_cast<int>(context->length));
        tavro_apm_audio_context_destroy(context);
        return -1;
    }
    if (!apm || !apm->queue) {
        tavro_apm_audio_context_destroy(context);
        return -1;
    }
    g_async_queue_push(apm->queue, context);
    return 0;
}

/* ---- the processing thread ---------------------------------------------- */

static void release_context(gpointer data)
{
    // The queue runs this on entries still in it when it is released. The end marker is a static
    // object that belongs to no pool, so it must not be destroyed.
    if (data != &end_marker)
        tavro_apm_audio_context_destroy(static_cast<TavroApmAudioContext *>(data));
}

// Takes frames in the order they were queued until it meets the end marker. Each frame is either
// destroyed here or handed to the consumer, which then owns it.
static gpointer tavro_apm_thread_main(gpointer data)
{
    auto *apm = static_cast<TavroApm *>(data);
    for (;;) {
        auto *context = static_cast<TavroApmAudioContext *>(g_async_queue_pop(apm->queue));
        if (context == &end_marker)
            break;
        // While the state is not START, frames are dropped and not kept for later, so no old sound
        // comes out when recording resumes.
        if (g_atomic_int_get(&apm->thread_state) != THREAD_START) {
            tavro_apm_audio_context_destroy(context);
            continue;
        }
        // Pool blocks hold 50 elements, so a second block means that 50 frames, half a second of
        // sound, were not enough to cover those in flight. DTLN is then given up before this frame
        // is processed.
        if (apm->type == APM_TYPE_DTLN && context->pool && tavro_apm_pool_block_count(context->pool) > 1)
            tavro_apm_reset_dtln_to_aec3(apm);
        int delay = 0 + apm->preset_delay;
        // A missing module or a refused delay only logs. The frame still goes on to the consumer,
        // so recording continues without processing.
        if (!apm->module || tavro_apm_ctx_set_delay(apm->module, delay) < 0)
            g_warning(APM_TAG " tavro_apm_process_set_delay [%d]ms preset_delay[%d]ms failed! error!", delay,
                      apm->preset_delay);
        tavro_apm_process_near(apm, context->data, static_cast<gsize>(context->length));
        // The lock is held during the consumer's call, so tavro_apm_thread_exit cannot clear the
        // consumer halfway. The consumer must therefore not call thread_start or thread_exit
        // itself.
        g_mutex_lock(&apm->callback_lock);
        if (apm->consumer)
            apm->consumer(apm->consumer_data, context);
        else
            tavro_apm_audio_context_destroy(context);
        g_mutex_unlock(&apm->callback_lock);
    }
    return NULL;
}

// Starting the thread does not change thread_state: until tavro_apm_thread_set_start is called,
// queued frames are dropped. This also holds for a restart, as thread_exit leaves the state at
// STOP.
void tavro_apm_thread_start(TavroApm *apm, gpointer consumer_data, TavroApmConsumer consumer)
{
    if (!apm) {
        g_warning(APM_TAG "[thread] tavro apm 3a-thread start fail !");
        return;
    }
    if (apm->thread) {
        g_warning(APM_TAG "[thread] tavro apm 3a-thread already runs");
        return;
    }
    g_mutex_lock(&apm->callback_lock);
    apm->consumer = consumer;
    apm->consumer_data = consumer_data;
    g_mutex_unlock(&apm->callback_lock);
    // The queue has to exist before the thread, whose first act is to pop from it.
    apm->queue = g_async_queue_new_full(release_context);
    apm->thread = g_thread_new("audio3a_thread", tavro_apm_thread_main, apm);
    g_info(APM_TAG "[thread] tavro apm 3a-thread start");
}

void tavro_apm_thread_exit(TavroApm *apm)
{
    if (!apm || !apm->thread)
        return;
    // Taking the lock waits for a consumer call in progress; once it is released the consumer is
    // not called again, even though the thread still runs.
    g_mutex_lock(&apm->callback_lock);
    apm->consumer = NULL;
    apm->consumer_data = NULL;
    g_mutex_unlock(&apm->callback_lock);
    g_atomic_int_set(&apm->thread_state, THREAD_STOP);
    // The thread sleeps in the queue's pop, so a state change alone would not wake it. Frames
    // ahead of the marker are popped first and dropped because of the STOP state.
    g_async_queue_push(apm->queue, &end_marker);
    g_thread_join(apm->thread);
    apm->thread = NULL;
    // The queue goes only after the join, since the thread pops from it. Frames pushed behind the
    // marker are destroyed here through release_context.
    g_clear_pointer(&apm->queue, g_async_queue_unref);
    g_info(APM_TAG "[thread] tavro apm 3a-thread exit");
}

static void set_state(TavroApm *apm, int state, const char *func)
{
    if (!apm) {
        g_warning(APM_TAG "[thread] %s fail !", func);
        return;
    }
    // Repeated calls with the same state write and log nothing.
    if (g_atomic_int_get(&apm->thread_state) != state) {
        g_atomic_int_set(&apm->thread_state, state);
        g_info(APM_TAG "[thread] %s success", func);
    }
}

void tavro_apm_thread_set_start(TavroApm *apm)
{
    set_state(apm, THREAD_START, __func__);
}

void tavro_apm_thread_set_stop(TavroApm *apm)
{
    set_state(apm, THREAD_STOP, __func__);
}
