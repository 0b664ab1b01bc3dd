/* Clipboard glue: local clipboard data announced to the guest agent, the
 * guest's grabs, requests and data turned into agent requests and
 * "clipboard-update" events, under the context's direction strategy; the
 * context's parameter block and the parse of that strategy. */
#include <string.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include "tavro-clipboard-priv.h"
#include "tavro-context.h"
#include "tavro-display.h"
#include "tavro-events.h"
#include "tavro-guest.h"
#include "tavro-main-channel.h"

namespace {

// Local clipboard data is kept in the context's parameter block and announced to the guest; the
// bytes travel later, when the guest asks and on_request reads the block. In the other direction a
// guest grab leads to a request, at once for text and on a later fetch for pictures, and on_data
// passes the answer on as an event. Announcing, answering and requesting each check a snapshot of
// the direction strategy first. Commands and signal handlers run on different threads and share
// the block under its lock, which is released before a channel is called.
constexpr guint32 kClipboardText = 1;
constexpr guint32 kClipboardPng = 2;

/* Direction codes: 1 and 3 block local to guest, 2 and 3 guest to local. */
bool blocks_to_guest(int code)
{
    return code == 1 || code == 3;
}

bool blocks_from_guest(int code)
{
    return code == 2 || code == 3;
}

struct Strategy {
    int new_strategy, words, picture;
};

// Copies the three values under one lock, so a caller never mixes the codes of two strategies. The
// lock is not recursive: calling this with p->lock held would deadlock.
Strategy strategy_of(TavroContext *context)
{
    TavroClipboardParams *p = clipboard_parameter_get(context);
    std::lock_guard<std::mutex> guard(p->lock);
    return {p->new_strategy, p->words_direction, p->picture_direction};
}

// The channel comes back with a reference the caller must drop, as the callers here do on their
// way out. NULL means there is no display or no main channel yet.
TavroChannel *main_channel_of(TavroContext *context)
{
    TavroDisplay *display = tavro_context_get_display(context);
    return display ? tavro_display_get_main_channel(display) : NULL;
}

/* Strict base64 (no stray characters): decoding a text that is not base64
 * fails instead of giving garbage. */
guint8 *decode_base64(const char *text, gsize *length)
{
    size_t n = strlen(text);
    if (n == 0 || n % 4 != 0)
        return NULL;
    for (size_t i = 0; i < n; i++) {
        char ch = text[i];
        // Padding may fill the last place, or the last two when both are '='. "QUI=" and "QQ=="
        // pass, while "Q=Q=" fails at index 1, which is before n - 2 = 2. The length check above
        // ensures n is at least 4, so n - 2 cannot wrap.
        bool pad = ch == '=' && i >= n - 2 && (i == n - 1 || text[n - 1] == '=');
        if (!g_ascii_isalnum(ch) && ch != '+' && ch != '/' && !pad)
            return NULL;
    }
    guint8 *bytes = g_base64_decode(text, length);
    // Keeps the rule the caller relies on: a non-NULL result has at least one byte.
    if (*length == 0)
        g_clear_pointer(&bytes, g_free);
    return bytes;
}

// Answers the guest from the stored text, sent as it is for text and decoded from base64 for a
// picture. FALSE is returned when nothing was ever stored or the strategy blocks the type.
gboolean on_request(TavroChannel *, guint selection, guint type, gpointer data)
{
    TavroContext *context = TAVRO_CONTEXT(data);
    g_info("clipboard_callback: request\n");
    TavroChannel *main = main_channel_of(context);
    if (main == NULL)
        return TRUE;
    Strategy s = strategy_of(context);
    TavroClipboardParams *p = clipboard_parameter_get(context);
    g_autofree char *text = NULL;
    {
        std::lock_guard<std::mutex> guard(p->lock);
        // A private copy lets the decoding and the sending run without the lock, while a new
        // clipboard change may free and replace p->text.
        text = g_strdup(p->text);
    }
    gboolean answer = TRUE;
    g_autofree guint8 *bytes = NULL;
    gsize length = 0;
    if (text == NULL) {
        answer = FALSE;
    } else if (type == kClipboardText) {
        if (s.new_strategy && blocks_to_guest(s.words)) {
            g_info("clipboard_text_stragey in:%d", s.words);
            answer = FALSE;
        } else {
            length = strlen(text);
            // Ownership moves from text to bytes, so the buffer is freed once, by bytes, after the
            // notify. The length is taken first because stealing sets text to NULL.
            bytes = reinterpret_cast<guint8 *>(g_steal_pointer(&text));
        }
    } else if (type == kClipboardPng) {
        if (s.new_strategy && blocks_to_guest(s.picture)) {
            g_info("clipboard_pic_stragey in:%d", s.picture);
            answer = FALSE;
        } else {
            bytes = decode_base64(text, &length);
            if (bytes == NULL)
                g_warning("clipboard picture is not base64, not sent");
        }
    }
    if (bytes != NULL) {
        g_info("clipboard_requestFromGuest data len:%lu", static_cast<unsigned long>(length));
        tavro_main_channel_clipboard_selection_notify(main, selection, type, bytes, length);
    }
    g_object_unref(main);
    return answer;
}

gboolean on_grab(TavroChannel *, guint selection, gpointer types, guint ntypes, gpointer data)
{
    TavroContext *context = TAVRO_CONTEXT(data);
    g_info("clipboard_callback: grab\n");
    TavroChannel *main = main_channel_of(context);
    if (main == NULL)
        return TRUE;
    // The first announced type decides alone. An empty list gives 0, which matches neither branch,
    // so nothing is requested.
    guint32 type = ntypes > 0 && types != NULL ? static_cast<const guint32 *>(types)[0] : 0;
    Strategy s = strategy_of(context);
    gboolean answer = TRUE;
    if (type == kClipboardText) {
        if (s.new_strategy && blocks_from_guest(s.words)) {
            g_info("clipboard_text_stragey out:%d", s.words);
            answer = FALSE;
        } else {
            tavro_main_channel_clipboard_selection_request(main, selection, kClipboardText);
        }
    } else if (type == kClipboardPng) {
        if (s.new_strategy && blocks_from_guest(s.picture)) {
            g_info("clipboard_pic_stragey out:%d", s.picture);
            answer = FALSE;
        } else {
            TavroClipboardParams *p = clipboard_parameter_get(context);
            {
                std::lock_guard<std::mutex> guard(p->lock);
                // A picture is not requested here but marked as pending, and
                // tavro_clipboard_copy_image fetches it when the front end asks. In vapp_mode that
                // call follows at once; it takes the same lock, so the guard's scope has to end
                // before it.
                p->picture_pending = 1;
            }
            if (context->vapp_mode)
                tavro_clipboard_copy_image(context);
        }
    }
    g_object_unref(main);
    return answer;
}

void on_release(TavroChannel *, guint, gpointer)
{
    g_info("clipboard_callback: release\n");
}

void on_data(TavroChannel *, guint, guint type, gpointer bytes, guint size, gpointer data)
{
    TavroContext *context = TAVRO_CONTEXT(data);
    g_info("clipboard_callback: got\n");
    if (bytes == NULL && size > 0)
        return;
    if (size == 0) {
        g_info("[tavro] clipboard_got_from_guest size = 0");
        return;
    }
    if (type == kClipboardText) {
        g_info("[tavro] VD_AGENT_CLIPBOARD_UTF8_TEXT size = %u", size);
        tavro_notify_clipboard_update(context, 1, bytes, size);
    } else if (type == kClipboardPng) {
        g_info("[tavro] VD_AGENT_CLIPBOARD_IMAGE_PNG size = %u", size);
        tavro_notify_clipboard_update(context, 2, bytes, size);
    } else {
        g_info("[tavro] clipboard_got_from_guest unknow type = %d", type);
    }
}

/* enable of one item: true or the number 1. */
bool enabled(const cJSON *side, const char *item)
{
    // cJSON lookups accept NULL and return NULL, so a missing side, item or "enable" ends up as
    // not enabled. The string "1" does not count either.
    const cJSON *enable = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(side, item), "enable");
    return cJSON_IsTrue(enable) || (cJSON_IsNumber(enable) && enable->valuedouble == 1);
}

// The first index follows the items array of clipboard_parameter_set_strategy (file, words,
// picture) and the second is the direction code 0 to 3. Reordering either side alone would log the
// wrong line.
const char *const kStrategyLogs[3][4] = {
    {"[tavro] 剪切板复制文件双向打开", "[tavro] 剪切板复制文件只出不进", "[tavro] 剪切板复制文件只进不出",
     "[tavro] 剪切板复制文件双向禁止"},
    {"[tavro] 剪切板复制文本双向打开", "[tavro] 剪切板复制文本只出不进", "[tavro] 剪切板复制文本只进不出",
     "[tavro] 剪切板复制文本双向禁止"},
    {"[tavro] 剪切板复制图片双向打开", "[tavro] 剪切板复制图片只出不进", "[tavro] 剪切板复制图片只进不出",
     "[tavro] 剪切板复制图片双向禁止"},
};

void params_free(TavroClipboardParams *p)
{
    // The text comes from g_strdup and needs g_free, while the block was made with new and needs
    // delete, which also runs the destructors of its C++ members.
    g_free(p->text);
    delete p;
}

} // namespace

// Creates the block without a lock: threads that race here may each build one, but the
// compare-and-exchange stores a single winner. The loser frees its own and returns the stored one,
// so callers share one block and one mutex.
TavroClipboardParams *clipboard_parameter_get(TavroContext *context)
{
    auto *p = static_cast<TavroClipboardParams *>(g_atomic_pointer_get(&context->clipboard));
    if (p != NULL)
        return p;
    auto *fresh = new TavroClipboardParams();
    if (g_atomic_pointer_compare_and_exchange(&context->clipboard, NULL, fresh))
        return fresh;
    params_free(fresh);
    return static_cast<TavroClipboardParams *>(g_atomic_pointer_get(&context->clipboard));
}

void clipboard_parameter_free(TavroContext *context)
{
    if (context == NULL)
        return;
    // The exchange takes the pointer out before freeing, so a second call finds NULL and does
    // nothing. A later clipboard_parameter_get would build a new block, so this belongs after the
    // last use.
    auto *p = static_cast<TavroClipboardParams *>(g_atomic_pointer_exchange(&context->clipboard, NULL));
    if (p == NULL)
        return;
    params_free(p);
}

void clipboard_parameter_set_strategy(TavroContext *context, const char *item)
{
    TavroClipboardParams *p = clipboard_parameter_get(context);
    // Without both "clipboard_in" and "clipboard_out" the codes stay 3, but new_strategy stays 0
    // and the direction checks then skip the codes.
    int codes[3] = {3, 3, 3};
    int new_strategy = 0;
    cJSON *json = item ? cJSON_Parse(item) : NULL;
    const cJSON *in = cJSON_GetObjectItemCaseSensitive(json, "clipboard_in");
    const cJSON *out = cJSON_GetObjectItemCaseSensitive(json, "clipboard_out");
    if (item && in && out) {
        new_strategy = 1;
        const char *const items[3] = {"file", "words", "picture"};
        for (int i = 0; i < 3; i++) {
            bool to_guest = enabled(in, items[i]);
            bool from_guest = enabled(out, items[i]);
            // Turns the two switches into one code. With words enabled in "clipboard_in" and not
            // in "clipboard_out", to_guest alone is true and the code is 2, which
            // blocks_from_guest refuses and blocks_to_guest lets through.
            codes[i] = to_guest && from_guest ? 0 : to_guest ? 2 : from_guest ? 1 : 3;
            g_info("%s", kStrategyLogs[i][codes[i]]);
        }
    }
    cJSON_Delete(json);
    // Parsing is done before the lock is taken, and the results are stored together. The file
    // code, codes[0], is logged but not kept in the block.
    std::lock_guard<std::mutex> guard(p->lock);
    p->new_strategy = new_strategy;
    p->words_direction = codes[1];
    p->picture_direction = codes[2];
}

// Each branch sets the strategy, so one left from an earlier connect does not survive a "run"
// without the item. An object is printed back to text because the parser takes text, and that copy
// is released with cJSON_free.
void tavro_clipboard_connect(TavroContext *context, const cJSON *run)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(run, "clipBoardJson");
    if (cJSON_IsString(item)) {
        clipboard_parameter_set_strategy(context, item->valuestring);
    } else if (cJSON_IsObject(item)) {
        char *text = cJSON_PrintUnformatted(item);
        clipboard_parameter_set_strategy(context, text);
        cJSON_free(text);
    } else {
        clipboard_parameter_set_strategy(context, NULL);
    }
    tavro_clipboard_set_connect_state(2);
}

void tavro_clipboard_set_drag_in(TavroContext *context, int value)
{
    TavroClipboardParams *p = clipboard_parameter_get(context);
    std::lock_guard<std::mutex> guard(p->lock);
    p->drag_file_in = value;
}

void tavro_clipboard_set_old_value(TavroContext *context, int value)
{
    TavroClipboardParams *p = clipboard_parameter_get(context);
    std::lock_guard<std::mutex> guard(p->lock);
    p->clipboard_mode = value;
}

// True when the last strategy text held both sides, even if each item in it is enabled.
gboolean tavro_clipboard_direction_strategy(TavroContext *context)
{
    return strategy_of(context).new_strategy != 0;
}

void tavro_clipboard_grab(TavroContext *context, int type)
{
    TavroChannel *main = main_channel_of(context);
    if (main == NULL)
        return;
    g_info("[tavro] tavro_clipboard_grab");
    guint32 types[1] = {static_cast<guint32>(type)};
    tavro_main_channel_clipboard_selection_grab(main, 0, types, 1);
    g_object_unref(main);
}

void tavro_clipboard_change(TavroContext *context, int type, const char *text)
{
    if (context == NULL) {
        g_warning("context is NULL!");
        return;
    }
    TavroClipboardParams *p = clipboard_parameter_get(context);
    {
        std::lock_guard<std::mutex> guard(p->lock);
        g_free(p->text);
        // The data is stored before the grab goes out, because the guest may answer the grab with
        // a request at once and on_request reads it from here. NULL is kept as an empty string,
        // which on_request tells apart from nothing stored.
        p->text = g_strdup(text ? text : "");
        p->text_kind = type;
    }
    g_debug("clipboard data size is :%lu", static_cast<unsigned long>(text ? strlen(text) : 0));
    Strategy s = strategy_of(context);
    // A blocked type is not announced, though its data stays stored; on_request checks the
    // direction again when the guest asks.
    if (s.new_strategy && type == static_cast<int>(kClipboardText) && blocks_to_guest(s.words)) {
        g_info("clipboard_text_stragey grap in:%d", s.words);
        return;
    }
    if (s.new_strategy && type == static_cast<int>(kClipboardPng) && blocks_to_guest(s.picture)) {
        g_info("clipboard_pic_stragey grap in:%d", s.picture);
        return;
    }
    tavro_clipboard_grab(context, type);
}

void tavro_clipboard_copy_image(TavroContext *context)
{
    if (context == NULL) {
        g_warning("context is NULL!");
        return;
    }
    TavroClipboardParams *p = clipboard_parameter_get(context);
    TavroChannel *main = main_channel_of(context);
    bool fetch = false;
    {
        std::lock_guard<std::mutex> guard(p->lock);
        // Testing and clearing the flag under one lock lets two callers send one request between
        // them. Without a main channel the flag stays set, so a later call can still fetch the
        // picture.
        if (p->picture_pending && main != NULL) {
            p->picture_pending = 0;
            fetch = true;
        }
    }
    if (fetch) {
        g_info("copy img to clipBoard");
        tavro_main_channel_clipboard_selection_request(main, 0, kClipboardPng);
    }
    g_clear_object(&main);
}

void tavro_dragdrop_file(TavroContext *context, const char **paths, int count)
{
    if (paths == NULL || count <= 0) {
        g_info("tavro clip drag count is 0, return");
        return;
    }
    g_info("tavro clip xfer agent version: %d", tavro_guest_get_agent_version(context));
    tavro_new_drag_file_to_vm(context, paths, count);
}

void tavro_clipboard_glue_connect(TavroContext *context, TavroChannel *main_channel)
{
    // G_CALLBACK drops the type checks, so each handler's parameters must match its signal by
    // hand. Connecting through the context object makes GLib drop the handlers when the context is
    // finalized, instead of calling them with a dead pointer.
    g_signal_connect_object(main_channel, "main-clipboard-selection-request", G_CALLBACK(on_request), context,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(main_channel, "main-clipboard-selection-grab", G_CALLBACK(on_grab), context,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(main_channel, "main-clipboard-selection-release", G_CALLBACK(on_release), context,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(main_channel, "main-clipboard-selection", G_CALLBACK(on_data), context,
                            G_CONNECT_DEFAULT);
}
