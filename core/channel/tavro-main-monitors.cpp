/* Monitors configuration: 16 monitor slots on the main channel, updated by
 * tasks on its worker and sent to the guest agent as agent type 2. */
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <cjson/cJSON.h>

#include "tavro-main-channel-priv.h"
#include "tavro-media-channel-params.h"
#include "tavro-session.h"
#include "tavro-wire.h"

namespace {

// Keeps the state and geometry of the guest's monitors in slots and turns them into one
// configuration message. The public update calls check their arguments, pack them with a channel
// reference into a task and return; the worker later writes the slot and, if asked, sends the
// configuration. Sending collects the enabled slots, optionally lays them out in a row and
// serialises them. The slots have no lock, so order and consistency come from running the updates
// on the worker. A separate function sends display settings to the agent as JSON.
constexpr int kSlots = 16;
constexpr guint32 kMonitorsConfigType = 2;

// One record serves both kinds of update. It is zero-filled on allocation, so the fields a given
// update does not use stay 0.
struct UpdateTask {
    TavroChannel *channel; /* reference held by the task */
    int display_id;
    gboolean enabled;
    gboolean update;
    int x, y, width, height;
};

// Five 4-byte fields with no padding, which lets align_monitors compare whole entries with memcmp.
// A field that brings in padding would break that comparison.
struct MonitorEntry {
    guint32 height, width, depth;
    gint32 x, y;
};

// Runs as the task's completion callback. The channel reference goes first because its pointer is
// stored in the record being freed.
void task_free(gpointer data)
{
    auto *task = static_cast<UpdateTask *>(data);
    g_object_unref(task->channel);
    g_free(task);
}

void queue_task(UpdateTask *task, TavroChannelTaskFunc func)
{
    /* The worker owns the task record and frees it once it has run. */
    TavroChannelTask *t = g_new0(TavroChannelTask, 1);
    t->func = func;
    t->complete = task_free;
    t->data = task;
    // The worker may run and free the record at any moment from here on, so callers must not touch
    // it after queueing.
    tavro_channel_exec_task(task->channel, t);
}

// Worker side of enabling. State 2 means enabled and 1 disabled, and only slots in state 2 are
// sent. An id of -1 sets all slots.
void _tavro_main_channel_update_display_enabled_internal(gpointer data)
{
    auto *w = static_cast<UpdateTask *>(data);
    g_info("[DISPLAY][MONITOR] tavro_main_channel_update_display_enabled call id = %d, enabled = %d, update = %d",
           w->display_id, w->enabled, w->update);
    g_return_if_fail(w->channel != NULL);
    g_return_if_fail(TAVRO_IS_MAIN_CHANNEL(w->channel));
    g_return_if_fail(w->display_id >= -1);
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(w->channel);
    gint32 state = w->enabled ? 2 : 1;
    if (w->display_id == -1) {
        for (auto &slot : c->display)
            slot.state = state;
    } else {
        g_return_if_fail(w->display_id < kSlots);
        // An unchanged single slot ends the update here, so nothing is sent even when update is
        // set. The -1 form has no such shortcut.
        if (c->display[w->display_id].state == state)
            return;
        c->display[w->display_id].state = state;
    }
    if (w->update)
        tavro_main_channel_send_monitor_config(w->channel);
}

// Worker side of a geometry change. It leaves the state alone, so a slot with new dimensions is
// absent from the message until it is enabled separately.
void _tavro_main_channel_update_display_internal(gpointer data)
{
    auto *w = static_cast<UpdateTask *>(data);
    g_return_if_fail(w->x >= 0 && w->y >= 0 && w->width >= 0 && w->height >= 0);
    g_return_if_fail(w->display_id >= 0 && w->display_id < kSlots);
    g_info("[DISPLAY][MONITOR] update display id = %d, width = %d, height = %d, update = %d", w->display_id,
           w->width, w->height, w->update);
    TavroMainMonitor &slot = tavro_main_channel_get_priv(w->channel)->display[w->display_id];
    slot.x = w->x;
    slot.y = w->y;
    slot.width = w->width;
    slot.height = w->height;
    if (w->update)
        tavro_main_channel_send_monitor_config(w->channel);
}

/* Places the monitors left to right in the order of their distance from the
 * origin. */
void align_monitors(std::vector<MonitorEntry> &entries)
{
    // Sorting a copy keeps the entries in slot order; only their x and y change. For example, 1920
    // wide at (1920,0) and 1280 wide at (0,0) have distances 1920 and 0, so the second goes to x =
    // 0 and the first to x = 1280.
    std::vector<MonitorEntry> sorted = entries;
    auto distance = [](const MonitorEntry &e) {
        // Squares are taken in double because they overflow an int early: 50000 squared is already
        // 2500000000. The root is cut to whole pixels, and the stable sort leaves equal distances
        // in slot order.
        return static_cast<gint64>(sqrt(static_cast<double>(e.x) * e.x + static_cast<double>(e.y) * e.y));
    };
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const MonitorEntry &a, const MonitorEntry &b) { return distance(a) < distance(b); });
    // Marks entries already placed. Without it two identical monitors would both match the first
    // entry, and the second would keep its old position.
    std::vector<bool> used(entries.size(), false);
    gint32 x = 0;
    for (const MonitorEntry &s : sorted) {
        for (size_t i = 0; i < entries.size(); i++) {
            if (used[i] || memcmp(&entries[i], &s, sizeof s) != 0)
                continue;
            used[i] = true;
            entries[i].x = x;
            entries[i].y = 0;
            if (entries[i].width || entries[i].height)
                g_debug("#%zu +%d+%d-%ux%u", i, x, 0, entries[i].width, entries[i].height);
            // The next monitor starts at this one's right edge; a width of 0 takes up no room.
            x += static_cast<gint32>(entries[i].width);
            break;
        }
    }
}

} // namespace

void tavro_main_channel_update_display_enabled(TavroChannel *channel, int id, gboolean enabled, gboolean update)
{
    g_return_if_fail(channel != NULL);
    g_return_if_fail(TAVRO_IS_MAIN_CHANNEL(channel));
    g_return_if_fail(id >= -1);
    auto *task = g_new0(UpdateTask, 1);
    // The reference keeps the channel alive until the worker has run the task, even if the caller
    // drops its own meanwhile.
    task->channel = TAVRO_CHANNEL(g_object_ref(channel));
    task->display_id = id;
    task->enabled = enabled;
    task->update = update;
    queue_task(task, _tavro_main_channel_update_display_enabled_internal);
}

// Arguments are refused here, on the caller's side, before anything is allocated. Unlike the
// enable call, -1 is not accepted as an id, since a geometry belongs to one slot.
void tavro_main_channel_update_display(TavroChannel *channel, int id, int x, int y, int width, int height,
                                       gboolean update)
{
    g_return_if_fail(channel != NULL);
    g_return_if_fail(TAVRO_IS_MAIN_CHANNEL(channel));
    g_return_if_fail(x >= 0);
    g_return_if_fail(y >= 0);
    g_return_if_fail(width >= 0);
    g_return_if_fail(height >= 0);
    g_return_if_fail(id >= 0 && id < kSlots);
    auto *task = g_new0(UpdateTask, 1);
    task->channel = TAVRO_CHANNEL(g_object_ref(channel));
    task->display_id = id;
    task->update = update;
    task->x = x;
    task->y = y;
    task->width = width;
    task->height = height;
    queue_task(task, _tavro_main_channel_update_display_internal);
}

// Needs a connected agent. Both update tasks call it directly, as they already run on the worker.
void tavro_main_channel_send_monitor_config(TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_MAIN_CHANNEL(channel));
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    if (!g_atomic_int_get(&c->agent_connected)) {
        g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "c->agent_connected");
        return;
    }
    bool any = false;
    // Looks at the dimensions of all slots, whether enabled or not, so the entry list built below
    // can still be empty.
    for (const auto &slot : c->display)
        any = any || (slot.width >= 1 && slot.height >= 1);
    if (!any) {
        g_info("[DISPLAY][MONITOR] Not sending monitors config, at least one monitor must have dimensions");
        return;
    }
    gboolean position_off = (c->display_flags & TAVRO_DISPLAY_FLAG_DISABLE_DISPLAY_POSITION) != 0;
    gboolean align_off = (c->display_flags & TAVRO_DISPLAY_FLAG_DISABLE_DISPLAY_ALIGN) != 0;
    // The flag word is 0 only when both positioning and alignment are disabled; either one left on
    // gives 1.
    guint32 flags = (position_off && align_off) ? 0 : 1;
    guint32 depth = c->display_color_depth ? c->display_color_depth : 32;

    g_info("[DISPLAY][MONITOR] sending new monitors config to guest");
    std::vector<MonitorEntry> entries;
    for (const auto &slot : c->display) {
        if (slot.state != 2)
            continue;
        MonitorEntry e = {static_cast<guint32>(slot.height), static_cast<guint32>(slot.width), depth, slot.x, slot.y};
        g_info("[DISPLAY][MONITOR] #%zu: %ux%u+%d+%d @ %u bpp", entries.size(), e.width, e.height, e.x, e.y, depth);
        entries.push_back(e);
    }
    // With alignment disabled the entries keep the x and y stored in their slots.
    if (!align_off)
        align_monitors(entries);

    // An 8-byte header of count and flags, then 20 bytes per monitor: two monitors make 48 bytes,
    // with the second entry at offset 28. Height comes before width in each entry.
    std::vector<uint8_t> bytes(8 + 20 * entries.size());
    tavro_wire_put_le(bytes.data(), entries.size(), 4);
    tavro_wire_put_le(bytes.data() + 4, flags, 4);
    for (size_t i = 0; i < entries.size(); i++) {
        uint8_t *p = bytes.data() + 8 + 20 * i;
        tavro_wire_put_le(p, entries[i].height, 4);
        tavro_wire_put_le(p + 4, entries[i].width, 4);
        tavro_wire_put_le(p + 8, entries[i].depth, 4);
        tavro_wire_put_le(p + 12, static_cast<guint32>(entries[i].x), 4);
        tavro_wire_put_le(p + 16, static_cast<guint32>(entries[i].y), 4);
    }
    tavro_agent_msg_queue_many(channel, kMonitorsConfigType, bytes.data(), static_cast<guint32>(bytes.size()), NULL);
}

// Sends the session's media settings as a JSON object with a type and a nested data object.
void tavro_main_send_display_setting_to_agent(TavroChannel *channel, guint32 agent_version)
{
    g_return_if_fail(TAVRO_IS_MAIN_CHANNEL(channel));
    TavroSession *session = tavro_channel_get_session(channel);
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroMediaChannelParams *params = tavro_session_get_media_channel_params(session);
    int gpu_type = 0;
    int mode = 0, fps = 0, quality = 0, image_fps = 0, image_type = 0;
    g_object_get(params, "gpu-type", &gpu_type, "display-mode", &mode, "video-fps", &fps, "video-quality", &quality,
                 "image-fps", &image_fps, "image-type", &image_type, NULL);
    // GPU type 1 gets the settings with any agent version; for other types the version must be at
    // least 102040000.
    if (agent_version <= 102039999 && gpu_type != 1)
        return;
    cJSON *root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "type", 31);
    cJSON *data = cJSON_AddObjectToObject(root, "data");
    cJSON_AddNumberToObject(data, "display_mode", mode);
    cJSON_AddNumberToObject(data, "stream_max_fps", fps);
    cJSON_AddNumberToObject(data, "stream_quality", quality);
    cJSON_AddNumberToObject(data, "image_max_fps", image_fps);
    cJSON_AddNumberToObject(data, "image_type", image_type);
    char *text = cJSON_PrintUnformatted(root);
    // Deleting the root also frees the nested data object. The printed text is a separate
    // allocation and is released after sending.
    cJSON_Delete(root);
    tavro_main_send_custom_data(channel, text);
    cJSON_free(text);
}
