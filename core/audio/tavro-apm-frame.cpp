/* Frame pool of the record road: fixed-size elements in blocks of 50, each
 * block a header followed by its elements, free elements threaded on a
 * per-block free list through their first 4 bytes. Blocks are listed
 * newest first; a block other than the newest goes back to the system as
 * soon as all its elements are free. */
#include "tavro-apm.h"

#include <string.h>

#define POOL_TAG "[TAVRO APM][pool] "

namespace tavro_apm_pool_blocks {

constexpr guint32 kBlockElements = 50;

// The elements start directly after this header, so one allocation holds both and one g_free
// releases both.
struct PoolBlock {
    // Serves twice on return: as the address range that tells which block owns an element, and as
    // the mark that free_count times the element size must reach for the block to be wholly free.
    guint32 total_bytes; /* elements x element size */
    guint32 free_count;
    // Meaningful only while free_count is above 0; once the last element is taken it holds the
    // end-of-list value, which is no valid index.
    guint32 first_free; /* index of the first free element */
    PoolBlock *next;
    guint8 *elements() { return reinterpret_cast<guint8 *>(this + 1); }
};

} // namespace tavro_apm_pool_blocks
using namespace tavro_apm_pool_blocks;

struct TavroApmPool {
    gsize element_size;
    guint32 first_elements;
    // With 0 here the pool would stay at its existing blocks and a take from a full pool would
    // give NULL.
    guint32 grow_elements;
    int block_count;
    PoolBlock *blocks; /* newest first */
    GMutex lock;
};

TavroApmPool *tavro_apm_pool_new(gsize element_size)
{
    auto *pool = g_new0(TavroApmPool, 1);
    // Rounded up to a multiple of 4, with 4 as the least, so that a free element can hold its
    // link: 10 becomes 12, 0 becomes 4. Lengths are later checked against this rounded size.
    pool->element_size = MAX((element_size + 3) / 4 * 4, sizeof(guint32));
    pool->first_elements = kBlockElements;
    pool->grow_elements = kBlockElements;
    g_mutex_init(&pool->lock);
    return pool;
}

// Frees the blocks whether or not their elements are still in use, so every context must be
// destroyed first and no other thread may still use the pool or its lock.
void tavro_apm_pool_destroy(TavroApmPool *pool)
{
    if (!pool)
        return;
    g_mutex_lock(&pool->lock);
    while (PoolBlock *b = pool->blocks) {
        pool->blocks = b->next;
        pool->block_count--;
        g_info(POOL_TAG "memory pool destroy, free memory_block[%p] sussess! mb count[%d]", static_cast<void *>(b),
               pool->block_count);
        g_free(b);
    }
    g_mutex_unlock(&pool->lock);
    g_mutex_clear(&pool->lock);
    g_free(pool);
}

int tavro_apm_pool_block_count(TavroApmPool *pool)
{
    g_return_val_if_fail(pool != NULL, 0);
    g_mutex_lock(&pool->lock);
    int n = pool->block_count;
    g_mutex_unlock(&pool->lock);
    return n;
}

/* Pool lock held. A new block at the head of the list, its element 0
 * taken; NULL when it cannot be allocated. */
static guint8 *pool_new_block(TavroApmPool *pool, guint32 elements)
{
    gsize bytes = sizeof(PoolBlock) + elements * pool->element_size;
    auto *b = static_cast<PoolBlock *>(g_try_malloc(bytes));
    if (!b)
        return NULL;
    b->total_bytes = static_cast<guint32>(elements * pool->element_size);
    b->free_count = elements - 1;
    b->first_free = 1;
    // Element 0 goes to the caller, so the links start at 1: with 50 elements, element 1 stores 2
    // and element 49 stores 50. That last value is never followed, because free_count reaches 0
    // first.
    for (guint32 i = 1; i < elements; i++) {
        guint32 next = i + 1;
        memcpy(b->elements() + i * pool->element_size, &next, sizeof next);
    }
    // Growth happens only when every block is full, so the block displaced from the head has all
    // its elements out and can be released by a later return.
    b->next = pool->blocks;
    pool->blocks = b;
    pool->block_count++;
    return b->elements();
}

static guint8 *pool_take(TavroApmPool *pool)
{
    g_mutex_lock(&pool->lock);
    guint8 *element = NULL;
    if (!pool->blocks) {
        element = pool_new_block(pool, pool->first_elements);
        if (element)
            g_info(POOL_TAG "First memory_block[%p] create sucess, size[%d], mb count[%d]",
                   static_cast<void *>(pool->blocks), static_cast<int>(pool->first_elements), pool->block_count);
        else
            g_warning(POOL_TAG "memory allocate failed!");
        g_mutex_unlock(&pool->lock);
        return element;
    }
    for (PoolBlock *b = pool->blocks; b; b = b->next) {
        if (b->free_count == 0)
            continue;
        element = b->elements() + b->first_free * pool->element_size;
        // The link must be read before the caller writes over the element. On a new block of
        // 640-byte elements, the take at offset 640 moves first_free from 1 to 2.
        memcpy(&b->first_free, element, sizeof b->first_free);
        b->free_count--;
        g_mutex_unlock(&pool->lock);
        return element;
    }
    if (pool->grow_elements != 0) {
        element = pool_new_block(pool, pool->grow_elements);
        if (element)
            g_info(POOL_TAG "New memory_block[%p] create sucess, grow size [%d], mb count[%d]",
                   static_cast<void *>(pool->blocks), static_cast<int>(pool->grow_elements), pool->block_count);
        else
            g_warning(POOL_TAG "new block memory allocate failed!");
    }
    g_mutex_unlock(&pool->lock);
    return element;
}

// Finds the owning block by address, then pushes the element on that block's free list, so the
// last one returned is the next one taken from it. Each element must come back once per take,
// since a repeat would link it into the list twice.
static void pool_give_back(TavroApmPool *pool, guint8 *element)
{
    g_mutex_lock(&pool->lock);
    PoolBlock *prev = NULL;
    PoolBlock *b = pool->blocks;
    for (; b; prev = b, b = b->next) {
        if (element >= b->elements() && element < b->elements() + b->total_bytes)
            break;
    }
    if (!b) {
        g_mutex_unlock(&pool->lock);
        g_warning(POOL_TAG "free error! Not such block");
        return;
    }
    gsize offset = static_cast<gsize>(element - b->elements());
    // Only the start of an element is accepted: with 640-byte elements, offset 1280 is index 2,
    // while 1300 is refused and the lists stay untouched.
    if (offset % pool->element_size != 0) {
        g_mutex_unlock(&pool->lock);
        g_warning(POOL_TAG "free error! offset [%d]", static_cast<int>(offset));
        return;
    }
    // Overwrites the first 4 bytes of the caller's data, and has to come before first_free changes
    // or the rest of the list would be lost.
    memcpy(element, &b->first_free, sizeof b->first_free);
    b->first_free = static_cast<guint32>(offset / pool->element_size);
    b->free_count++;
    // No prev means the newest block, which is kept even when wholly free, so a pool in light use
    // does not allocate and free a block for each frame.
    if (b->free_count * pool->element_size == b->total_bytes && prev) {
        prev->next = b->next;
        pool->block_count--;
        g_warning(POOL_TAG "all frames free, free memory_block[%p] sussess mb count[%d]", static_cast<void *>(b),
                  pool->block_count);
        g_free(b);
    }
    g_mutex_unlock(&pool->lock);
}

TavroApmAudioContext *tavro_apm_audio_context_create(TavroApmPool *pool, const guint8 *pcm, gsize length)
{
    g_return_val_if_fail(pool != NULL, NULL);
    // A NULL pcm is accepted only with length 0, which still takes an element.
    if (length > pool->element_size || (!pcm && length)) {
        g_warning(POOL_TAG "%s size [%zu] larger than the element [%zu]", __func__, length, pool->element_size);
        return NULL;
    }
    auto *context = g_new0(TavroApmAudioContext, 1);
    context->data = pool_take(pool);
    if (!context->data) {
        g_free(context);
        return NULL;
    }
    // The element is not cleared: bytes past length keep whatever was there before.
    if (length)
        memcpy(context->data, pcm, length);
    context->length = length;
    context->encoded_length = 0;
    // Lets the destroy call return the element without being given the pool, which therefore has
    // to outlive the context.
    context->pool = pool;
    return context;
}

void tavro_apm_audio_context_destroy(TavroApmAudioContext *context)
{
    if (!context) {
        g_warning(POOL_TAG "error tavro_apm_audio_context_destroy ctx == NULL");
        return;
    }
    if (context->data && context->pool)
        pool_give_back(context->pool, context->data);
    g_free(context);
}
