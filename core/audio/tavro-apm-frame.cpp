/* Frame elements of the record road. Each context owns one element of the
 * pool's size. */
#include "tavro-apm.h"

#include <string.h>

struct TavroApmPool {
    gsize element_size;
};

TavroApmPool *tavro_apm_pool_new(gsize element_size)
{
    auto *pool = g_new0(TavroApmPool, 1);
    pool->element_size = (element_size + 3) / 4 * 4;
    return pool;
}

void tavro_apm_pool_destroy(TavroApmPool *pool)
{
    g_free(pool);
}

TavroApmAudioContext *tavro_apm_audio_context_create(TavroApmPool *pool, const guint8 *pcm, gsize length)
{
    g_return_val_if_fail(pool != NULL, NULL);
    if (length > pool->element_size || (!pcm && length)) {
        g_warning("[TAVRO APM][pool] %s size [%zu] larger than the element [%zu]", __func__, length,
                  pool->element_size);
        return NULL;
    }
    auto *context = g_new0(TavroApmAudioContext, 1);
    context->data = static_cast<guint8 *>(g_malloc0(pool->element_size));
    if (length)
        memcpy(context->data, pcm, length);
    context->length = length;
    context->pool = pool;
    return context;
}

void tavro_apm_audio_context_destroy(TavroApmAudioContext *context)
{
    if (!context) {
        g_warning("[TAVRO APM][pool] error tavro_apm_audio_context_destroy ctx == NULL");
        return;
    }
    g_free(context->data);
    g_free(context);
}
