/* Cursor channel: shape set, move, hide, reset and the shape cache. */
#include "tavro-cursor-channel.h"

#include <algorithm>
#include <deque>
#include <new>

#include "tavro-channel-msg.h"
#include "tavro-cursor-shape.h"
#include "tavro-messages.h"
#include "tavro-protocol.h"

struct _TavroCursorChannel {
    TavroChannel parent;
};

typedef struct {
    TavroChannelClass parent_class;
} TavroCursorChannelClass;

/* What the host can make the cache hold: the oldest entry goes first. */
#define TAVRO_CURSOR_CACHE_MAX_ENTRIES 64
#define TAVRO_CURSOR_CACHE_MAX_BYTES (16 * 1024 * 1024)

/* Worker thread only (and finalisation). */
typedef struct {
    GHashTable *cursors; /* unique id -> TavroCursorRecord */
    std::deque<guint64> ages; /* the cached ids, oldest first */
    gsize cache_bytes;        /* tavro_cursor_record_bytes of the cached records */
    // TRUE from an init message until the next reset. While FALSE, set, move, hide, trail and
    // inval-one are refused; while TRUE, a second init is.
    gboolean init_done;
} TavroCursorChannelPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(TavroCursorChannel, tavro_cursor_channel, TAVRO_TYPE_CHANNEL)

enum { SIGNAL_CURSOR_SET, SIGNAL_CURSOR_MOVE, SIGNAL_CURSOR_HIDE, SIGNAL_CURSOR_RESET, SIGNAL_LAST };
static guint signals[SIGNAL_LAST];

static TavroCursorChannelPrivate *cursor_priv(TavroChannel *channel)
{
    return static_cast<TavroCursorChannelPrivate *>(
        tavro_cursor_channel_get_instance_private(TAVRO_CURSOR_CHANNEL(channel)));
}

/* ---- the shape cache ---- */

static void cache_forget(TavroCursorChannelPrivate *c, guint64 id)
{
    auto *cursor = static_cast<TavroCursorRecord *>(g_hash_table_lookup(c->cursors, &id));
    if (!cursor)
        return;
    // The size is read before the removal, which drops the table's reference and may free the
    // record.
    gsize bytes = tavro_cursor_record_bytes(cursor);
    // Both values are unsigned, so the test stops at 0 instead of wrapping: 100 less 160 gives 0.
    c->cache_bytes = c->cache_bytes > bytes ? c->cache_bytes - bytes : 0;
    g_hash_table_remove(c->cursors, &id);
    // Each id in the table is in ages exactly once, so the search succeeds; erasing end() would be
    // undefined.
    c->ages.erase(std::find(c->ages.begin(), c->ages.end(), id));
}

// Table, age list and byte count are emptied together, as they must describe the same records. A
// record referenced elsewhere outlives this.
static void cache_clear(TavroCursorChannelPrivate *c)
{
    g_hash_table_remove_all(c->cursors);
    c->ages.clear();
    c->cache_bytes = 0;
}

/* Keeps the record under its id, replacing any entry of that id; makes
 * room by dropping the oldest entries. */
static void cache_put(TavroChannel *channel, TavroCursorChannelPrivate *c, TavroCursorRecord *cursor)
{
    // Forgetting the same id first keeps it from standing twice in ages and frees its slot: with
    // 64 entries, replacing one leaves 63, so the count forces no other drop.
    cache_forget(c, cursor->unique);
    gsize bytes = tavro_cursor_record_bytes(cursor);
    guint dropped = 0;
    // A new id at 64 entries drops one, and the push below makes 64 again. Bytes can force several
    // drops: 16,000,000 cached plus 1,000,000 new exceeds 16,777,216, so the oldest go until the
    // sum fits or the list is empty.
    while (!c->ages.empty() && (c->ages.size() >= TAVRO_CURSOR_CACHE_MAX_ENTRIES ||
                                c->cache_bytes + bytes > TAVRO_CURSOR_CACHE_MAX_BYTES)) {
        cache_forget(c, c->ages.front());
        dropped++;
    }
    if (dropped)
        g_debug("%s: cursor cache full (%d shapes, %d bytes at most): %u oldest dropped",
                tavro_channel_get_name(channel), TAVRO_CURSOR_CACHE_MAX_ENTRIES, TAVRO_CURSOR_CACHE_MAX_BYTES,
                dropped);
    guint64 *key = g_new(guint64, 1);
    *key = cursor->unique;
    // The table owns the heap key and takes its own reference of the record; the caller keeps the
    // one it passed in.
    g_hash_table_replace(c->cursors, key, tavro_cursor_record_ref(cursor));
    c->ages.push_back(cursor->unique);
    c->cache_bytes += bytes;
}

// Returns a record the caller must unref, or NULL for the none flag, an id missing from the cache,
// or a shape without data. The flags are tested in a fixed order: none wins over from-cache, and
// from-cache over cache-me.
static TavroCursorRecord *set_cursor(TavroChannel *channel, const TavroCursor *scursor)
{
    TavroCursorChannelPrivate *c = cursor_priv(channel);
    const char *name = tavro_channel_get_name(channel);
    const TavroCursorHeader *hdr = &scursor->header;
    g_debug("%s: %s: flags %x, size %u", name, "set_cursor", scursor->flags, scursor->data_size);
    if (scursor->flags & TAVRO_CURSOR_FLAGS_NONE)
        return NULL;
    g_debug("%s: %s: type %s(%d), %" G_GINT64_MODIFIER "x, %dx%d", name, "set_cursor",
            tavro_cursor_type_name(hdr->type), hdr->type, hdr->unique, hdr->width, hdr->height);
    // A hit does not renew the entry's place in ages: eviction follows the order of storing, not
    // of use.
    if (scursor->flags & TAVRO_CURSOR_FLAGS_FROM_CACHE) {
        auto *cursor = static_cast<TavroCursorRecord *>(g_hash_table_lookup(c->cursors, &hdr->unique));
        g_return_val_if_fail(cursor != NULL, NULL);
        return tavro_cursor_record_ref(cursor);
    }
    g_return_val_if_fail(scursor->data_size != 0, NULL);
    TavroCursorRecord *cursor = tavro_cursor_record_new(hdr, scursor->data, scursor->data_size, name);
    if (scursor->flags & TAVRO_CURSOR_FLAGS_CACHE_ME)
        cache_put(channel, c, cursor);
    return cursor;
}

// Handlers run inside this call and get the record's own data pointer, not a copy. It is sure to
// stay valid only while the caller's reference lasts, so a handler that needs the data later must
// copy it. A default cursor is sent with NULL data.
static void emit_cursor_set(TavroChannel *channel, TavroCursorRecord *cursor)
{
    g_signal_emit(channel, signals[SIGNAL_CURSOR_SET], 0, static_cast<int>(cursor->width),
                  static_cast<int>(cursor->height), static_cast<int>(cursor->hot_spot_x),
                  static_cast<int>(cursor->hot_spot_y), cursor->default_cursor ? NULL : cursor->data);
}

static void cursor_handle_init(TavroChannel *channel, TavroMsgIn *in)
{
    TavroCursorChannelPrivate *c = cursor_priv(channel);
    auto *init = static_cast<TavroMsgCursorInit *>(tavro_msg_in_parsed(in));
    g_return_if_fail(init != NULL);
    g_return_if_fail(c->init_done == FALSE);
    // Clearing comes before set_cursor, so a shape this message asks to cache is kept, while one
    // flagged from-cache finds nothing and no signal is emitted.
    cache_clear(c);
    TavroCursorRecord *cursor = set_cursor(channel, &init->cursor);
    c->init_done = TRUE;
    if (cursor) {
        emit_cursor_set(channel, cursor);
        tavro_cursor_record_unref(cursor);
    }
}

// Accepted in either state. Signal handlers find the cache already empty, but init_done falls only
// after they return; from then on a new init must come before set, move or hide take effect.
static void cursor_handle_reset(TavroChannel *channel, TavroMsgIn *)
{
    TavroCursorChannelPrivate *c = cursor_priv(channel);
    g_debug("%s: %s, init_done: %d", tavro_channel_get_name(channel), "cursor_handle_reset", c->init_done);
    cache_clear(c);
    g_signal_emit(channel, signals[SIGNAL_CURSOR_RESET], 0);
    c->init_done = FALSE;
}

static void cursor_handle_set(TavroChannel *channel, TavroMsgIn *in)
{
    TavroCursorChannelPrivate *c = cursor_priv(channel);
    g_return_if_fail(c->init_done == TRUE);
    auto *set = static_cast<TavroMsgCursorSet *>(tavro_msg_in_parsed(in));
    g_return_if_fail(set != NULL);
    TavroCursorRecord *cursor = set_cursor(channel, &set->cursor);
    // NULL covers more than the none flag: a cache miss or a shape without data hides the cursor
    // too.
    if (!cursor) {
        g_signal_emit(channel, signals[SIGNAL_CURSOR_HIDE], 0);
        return;
    }
    emit_cursor_set(channel, cursor);
    tavro_cursor_record_unref(cursor);
}

static void cursor_handle_move(TavroChannel *channel, TavroMsgIn *in)
{
    TavroCursorChannelPrivate *c = cursor_priv(channel);
    g_return_if_fail(c->init_done == TRUE);
    auto *move = static_cast<TavroMsgCursorMove *>(tavro_msg_in_parsed(in));
    g_return_if_fail(move != NULL);
    g_signal_emit(channel, signals[SIGNAL_CURSOR_MOVE], 0, static_cast<int>(move->position.x),
                  static_cast<int>(move->position.y));
}

static void cursor_handle_hide(TavroChannel *channel, TavroMsgIn *)
{
    TavroCursorChannelPrivate *c = cursor_priv(channel);
    g_return_if_fail(c->init_done == TRUE);
    g_signal_emit(channel, signals[SIGNAL_CURSOR_HIDE], 0);
}

static void cursor_handle_trail(TavroChannel *channel, TavroMsgIn *)
{
    TavroCursorChannelPrivate *c = cursor_priv(channel);
    g_return_if_fail(c->init_done == TRUE);
}

static void cursor_handle_inval_one(TavroChannel *channel, TavroMsgIn *in)
{
    TavroCursorChannelPrivate *c = cursor_priv(channel);
    g_return_if_fail(c->init_done == TRUE);
    auto *inval = static_cast<TavroMsgDisplayInvalOne *>(tavro_msg_in_parsed(in));
    g_return_if_fail(inval != NULL);
    cache_forget(c, inval->id);
}

// Needs no init check, as clearing an empty cache changes nothing. init_done keeps its value, so
// later set messages are still accepted.
static void cursor_handle_inval_all(TavroChannel *channel, TavroMsgIn *)
{
    cache_clear(cursor_priv(channel));
}

// Clears the same state as the reset message but emits no cursor-reset; the parent's reset runs
// last.
static void tavro_cursor_channel_reset(TavroChannel *channel)
{
    TavroCursorChannelPrivate *c = cursor_priv(channel);
    cache_clear(c);
    c->init_done = FALSE;
    TAVRO_CHANNEL_CLASS(tavro_cursor_channel_parent_class)->channel_reset(channel);
}

static void tavro_cursor_channel_finalize(GObject *object)
{
    TavroCursorChannelPrivate *c = cursor_priv(TAVRO_CHANNEL(object));
    g_clear_pointer(&c->cursors, g_hash_table_unref);
    // GObject frees the private memory without running C++ destructors, so the deque built in the
    // instance init is destroyed by hand, exactly once.
    c->ages.~deque();
    G_OBJECT_CLASS(tavro_cursor_channel_parent_class)->finalize(object);
}

static void tavro_cursor_channel_init(TavroCursorChannel *self)
{
    TavroCursorChannelPrivate *c = cursor_priv(TAVRO_CHANNEL(self));
    // GObject hands over zero-filled memory and runs no constructors, so the deque is constructed
    // in place before any use. cache_bytes and init_done rely on the zero fill.
    new (&c->ages) std::deque<guint64>();
    c->cursors = g_hash_table_new_full(g_int64_hash, g_int64_equal, g_free,
                                       reinterpret_cast<GDestroyNotify>(tavro_cursor_record_unref));
}

static void tavro_cursor_channel_class_init(TavroCursorChannelClass *klass)
{
    GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
    TavroChannelClass *channel_class = TAVRO_CHANNEL_CLASS(klass);
    gobject_class->finalize = tavro_cursor_channel_finalize;
    channel_class->channel_reset = tavro_cursor_channel_reset;

    GType type = G_OBJECT_CLASS_TYPE(gobject_class);
    // The five arguments are width, height, hot spot x, hot spot y and data, as emit_cursor_set
    // passes them. g_signal_emit is variadic, so the compiler does not catch a mismatch; change
    // both together.
    signals[SIGNAL_CURSOR_SET] =
        g_signal_new("cursor-set", type, static_cast<GSignalFlags>(G_SIGNAL_RUN_FIRST | G_SIGNAL_DEPRECATED), 0,
                     NULL, NULL, NULL, G_TYPE_NONE, 5, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, G_TYPE_POINTER);
    signals[SIGNAL_CURSOR_MOVE] = g_signal_new("cursor-move", type, G_SIGNAL_RUN_FIRST, 0, NULL, NULL, NULL,
                                               G_TYPE_NONE, 2, G_TYPE_INT, G_TYPE_INT);
    signals[SIGNAL_CURSOR_HIDE] =
        g_signal_new("cursor-hide", type, G_SIGNAL_RUN_FIRST, 0, NULL, NULL, NULL, G_TYPE_NONE, 0);
    signals[SIGNAL_CURSOR_RESET] =
        g_signal_new("cursor-reset", type, G_SIGNAL_RUN_FIRST, 0, NULL, NULL, NULL, G_TYPE_NONE, 0);

    // Indexed by message number, with NULL where no handler is set. The size takes inval-all as
    // the highest number; a handler for a higher one needs a larger array.
    TavroMsgHandler handlers[TAVRO_MSG_CURSOR_INVAL_ALL + 1] = {};
    handlers[TAVRO_MSG_CURSOR_INIT] = cursor_handle_init;
    handlers[TAVRO_MSG_CURSOR_RESET] = cursor_handle_reset;
    handlers[TAVRO_MSG_CURSOR_SET] = cursor_handle_set;
    handlers[TAVRO_MSG_CURSOR_MOVE] = cursor_handle_move;
    handlers[TAVRO_MSG_CURSOR_HIDE] = cursor_handle_hide;
    handlers[TAVRO_MSG_CURSOR_TRAIL] = cursor_handle_trail;
    handlers[TAVRO_MSG_CURSOR_INVAL_ONE] = cursor_handle_inval_one;
    handlers[TAVRO_MSG_CURSOR_INVAL_ALL] = cursor_handle_inval_all;
    tavro_channel_register_handlers(channel_class, handlers, G_N_ELEMENTS(handlers));
}
