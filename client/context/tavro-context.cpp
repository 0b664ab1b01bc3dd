/*
 * Creates the context objects, lists the live ones behind a mutex, and turns pointer text from
 * callers back into contexts. The reference made at creation belongs to the list, and
 * tavro_context_registry_remove gives it up, so an object is finalized once that and every
 * borrowed reference are gone. Text is accepted only if the address it names is still listed. The
 * accessors at the end read fields that other threads may change, either under end_lock or with
 * atomic operations.
 */
#include "tavro-context.h"

#include <stdio.h>

#include <new>

#include "tavro-context-hooks.h"
#include "tavro-log.h"
#include "tavro-platform.h"
#include "tavro-platform-linux.h"
#include "tavro-stat.h"

G_DEFINE_TYPE(TavroContext, tavro_context, G_TYPE_OBJECT)

/* Live contexts in creation order; the list holds one reference each.
 * Guarded by registry_lock. */
static std::mutex registry_lock;
static GSList *registry;

// GObject may run dispose more than once on an object, so each field is emptied as its reference
// is dropped and a second pass finds nothing to release.
static void tavro_context_dispose(GObject *object)
{
    TavroContext *context = TAVRO_CONTEXT(object);

    if (context->session != NULL) {
        gpointer session = context->session;
        // The field is cleared before the unref, so that code run by the session's own destruction
        // sees NULL here and not a half-destroyed object.
        context->session = NULL;
        g_object_unref(session);
    }
    if (context->display != NULL) {
        gpointer display = context->display;
        context->display = NULL;
        g_object_unref(display);
    }
    G_OBJECT_CLASS(tavro_context_parent_class)->dispose(object);
}

// Frees plain memory after dispose has let go of other objects. g_clear_pointer skips NULL, so a
// context that never connected passes through without special cases.
static void tavro_context_finalize(GObject *object)
{
    TavroContext *context = TAVRO_CONTEXT(object);

    g_info("[tavro] tavro_context_finalize");
    g_clear_pointer(&context->run_args, cJSON_Delete);
    g_clear_pointer(&context->os_name, g_free);
    g_clear_pointer(&context->user_name, g_free);
    g_clear_pointer(&context->desktop_code, g_free);
    g_clear_pointer(&context->config_table, g_hash_table_unref);
    g_clear_pointer(&context->audio_options, cJSON_Delete);
    /* The features' parts: clipboard parameters, the broadcast (a context
     * that never connected has had no teardown to drop it), the input state. */
    tavro_hook_context_finalize(context);
    // GObject releases the instance as raw memory and runs no C++ destructors, so the two members
    // built with placement new in tavro_context_init are destroyed by hand.
    context->end_cond.~condition_variable();
    context->end_lock.~mutex();
    g_clear_pointer(&context->qt_key_table, g_hash_table_unref);
    G_OBJECT_CLASS(tavro_context_parent_class)->finalize(object);
}

static void tavro_context_class_init(TavroContextClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = tavro_context_dispose;
    object_class->finalize = tavro_context_finalize;
}

// GObject hands over zero-filled memory, so fields not mentioned here start as 0 or NULL. Only the
// std:: members need real construction, before anything locks them.
static void tavro_context_init(TavroContext *context)
{
    g_info("[tavro] tavro_context_init: ");
    tavro_log_versions();
    context->display = NULL;
    context->camera_allowed = 0;
    new (&context->end_lock) std::mutex();
    new (&context->end_cond) std::condition_variable();
    /* The features' parts: the broadcast and the input state. */
    tavro_hook_context_init(context);
    g_info("[tavro] tavro_context_init %p", (void *)context);
}

// The caller gets a borrowed pointer: no extra reference is taken, because the creation reference
// now belongs to the registry.
TavroContext *tavro_new(void)
{
    TavroContext *context = TAVRO_CONTEXT(g_object_new(TAVRO_TYPE_CONTEXT, NULL));
    g_info("[tavro] tavro_new context = %p", (void *)context);

    registry_lock.lock();
    registry = g_slist_append(registry, context);
    // The length is read while the lock is held, so the log call can happen after it is released.
    guint length = g_slist_length(registry);
    registry_lock.unlock();

    g_info("[tavro] tavro_context g_slist_length = %u", length);
    return context;
}

/* Looks the context up in the registry; with take_ref the found context
 * comes back with a reference taken under the registry lock. */
static gboolean registry_lookup(TavroContext *context, gboolean take_ref)
{
    if (context == NULL)
        return FALSE;

    registry_lock.lock();
    // g_slist_find compares addresses only, so a stale pointer can be tested without touching its
    // memory.
    gboolean found = g_slist_find(registry, context) != NULL;
    guint length = found ? 0 : g_slist_length(registry);
    // While the context is listed the registry's reference keeps it alive, and removal needs this
    // same lock, so the object cannot vanish between the find and the ref.
    if (found && take_ref)
        g_object_ref(context);
    registry_lock.unlock();

    if (!found)
        g_info("[tavro] tavro_context_valid check failed, context = %p, list length = %u",
               (void *)context, length);
    return found;
}

// TRUE means listed at the moment of the check. No reference is held, so another thread may remove
// the context right afterwards.
gboolean tavro_context_valid(TavroContext *context)
{
    return registry_lookup(context, FALSE);
}

/* The pointer is only compared with the registry, never followed, until
 * the registry has vouched for it. */
static TavroContext *context_from_string(const char *text, gboolean take_ref)
{
    if (text == NULL)
        return NULL;

    void *pointer = NULL;
    // Text such as "xyz" converts nothing and gives NULL. Text that does convert is still only a
    // candidate address until the lookup below.
    if (sscanf(text, "%p", &pointer) != 1)
        return NULL;

    TavroContext *context = static_cast<TavroContext *>(pointer);
    return registry_lookup(context, take_ref) ? context : NULL;
}

TavroContext *tavro_context_from_string(const char *text)
{
    return context_from_string(text, FALSE);
}

TavroContext *tavro_context_ref_from_string(const char *text)
{
    return context_from_string(text, TRUE);
}

// The buffer must hold TAVRO_CONTEXT_TEXT_SIZE bytes. A 64-bit address printed as 0x and 16 digits
// needs 19 with its terminator, well within 32.
char *tavro_context_to_string(TavroContext *context, char *buffer)
{
    snprintf(buffer, TAVRO_CONTEXT_TEXT_SIZE, "%p", (void *)context);
    return buffer;
}

gboolean tavro_context_registry_remove(TavroContext *context)
{
    registry_lock.lock();
    GSList *link = g_slist_find(registry, context);
    if (link != NULL)
        registry = g_slist_delete_link(registry, link);
    registry_lock.unlock();

    // Dropped outside the lock, since this may be the last reference and would then run dispose
    // and finalize. A repeated call finds no link and releases nothing.
    if (link != NULL)
        g_object_unref(context);
    return link != NULL;
}

guint tavro_context_registry_length(void)
{
    registry_lock.lock();
    guint length = g_slist_length(registry);
    registry_lock.unlock();
    return length;
}

TavroSession *tavro_context_ref_session(TavroContext *context)
{
    g_return_val_if_fail(TAVRO_IS_CONTEXT(context), NULL);
    std::lock_guard<std::mutex> guard(context->end_lock);
    // Testing and referencing under end_lock keeps the teardown from clearing the field in
    // between. The caller must unref a non-NULL result.
    TavroSession *session = context->session ? static_cast<TavroSession *>(g_object_ref(context->session)) : NULL;
    return session;
}

TavroDisplay *tavro_context_get_display(TavroContext *context)
{
    g_return_val_if_fail(TAVRO_IS_CONTEXT(context), NULL);
    return static_cast<TavroDisplay *>(g_atomic_pointer_get(&context->display));
}

TavroStat *tavro_context_ref_stat(TavroContext *context)
{
    g_return_val_if_fail(TAVRO_IS_CONTEXT(context), NULL);
    std::lock_guard<std::mutex> guard(context->end_lock);
    TavroStat *stat = context->stat ? tavro_stat_ref(context->stat) : NULL;
    return stat;
}

void tavro_context_set_raw_input(TavroContext *context, gboolean enabled)
{
    g_return_if_fail(TAVRO_IS_CONTEXT(context));
    // Stored before the wake-up, so a thread that wakes reads the new value.
    g_atomic_int_set(&context->send_raw_input, enabled ? 1 : 0);
    tavro_platform_wake_threads();
}

gboolean tavro_context_get_raw_input(TavroContext *context)
{
    g_return_val_if_fail(TAVRO_IS_CONTEXT(context), FALSE);
    return g_atomic_int_get(&context->send_raw_input) != 0;
}
