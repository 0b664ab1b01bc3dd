/* Files of a local drag-and-drop: dropped files and the trees of dropped
 * folders, named relative to the drop with "\" as separator. */
#include <string>
#include <utility>
#include <vector>

#include "tavro-platform-context.h"
#include "tavro-platform-internal.h"

using DragPairs = std::vector<std::pair<std::string, std::string>>; /* path, name */

// Empties the record but does not free it, so it can be filled again. A zeroed record is accepted,
// since the loop then has nothing to visit.
void tavro_drag_files_clear(TavroDragFiles *record)
{
    if (record == nullptr)
        return;
    g_clear_pointer(&record->folder_name, g_free);
    for (int i = 0; i < record->count; i++) {
        g_free(record->names[i]);
        g_clear_object(&record->files[i]);
    }
    g_clear_pointer(&record->names, g_free);
    g_clear_pointer(&record->files, g_free);
    record->count = 0;
}

static bool is_real_directory(const char *path)
{
    /* A symlink to a directory is not walked: a link back up the tree
     * would never end. */
    return g_file_test(path, G_FILE_TEST_IS_DIR) && !g_file_test(path, G_FILE_TEST_IS_SYMLINK);
}

// Path and name grow in step, depth first: for a dropped /tmp/docs, the file sub/a.txt is stored
// as /tmp/docs/sub/a.txt with the name docs\sub\a.txt. A folder with entries gets no pair of its
// own.
static void walk(const std::string &path, const std::string &name, DragPairs &pairs)
{
    GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
    bool empty = true;
    if (dir != nullptr) {
        while (const char *entry = g_dir_read_name(dir)) {
            empty = false;
            std::string child = path + "/" + entry;
            std::string child_name = name + "\\" + entry;
            // A symlink to a directory takes the else branch and is listed as a single entry.
            if (is_real_directory(child.c_str()))
                walk(child, child_name, pairs);
            else
                pairs.emplace_back(child, child_name);
        }
        g_dir_close(dir);
    }
    // The flag also stays true when the folder could not be opened, so that folder is listed like
    // an empty one.
    if (empty)
        pairs.emplace_back(path + "\\", name + "\\");
}

void tavro_drag_files_collect(TavroDragFiles *record, const char *const *paths, int count)
{
    tavro_drag_files_clear(record);
    DragPairs pairs;
    for (int i = 0; i < count; i++) {
        const char *path = paths[i];
        if (path == nullptr || !g_path_is_absolute(path))
            continue;
        char *base = g_path_get_basename(path);
        if (is_real_directory(path)) {
            // With several folders dropped, each replaces the name before it, so the last one
            // stays.
            g_free(record->folder_name);
            record->folder_name = g_strdup(base);
            walk(path, base, pairs);
        } else {
            pairs.emplace_back(path, base);
        }
        g_free(base);
    }
    record->count = (int)pairs.size();
    // The extra zeroed slot ends both arrays with NULL and keeps them allocated when nothing was
    // collected. An index means the same entry in both.
    record->names = g_new0(char *, pairs.size() + 1);
    record->files = g_new0(GFile *, pairs.size() + 1);
    for (size_t i = 0; i < pairs.size(); i++) {
        record->names[i] = g_strdup(pairs[i].second.c_str());
        record->files[i] = g_file_new_for_path(pairs[i].first.c_str());
    }
}

static void drag_files_free(gpointer data)
{
    TavroDragFiles *record = (TavroDragFiles *)data;
    tavro_drag_files_clear(record);
    g_free(record);
}

TavroDragFiles *tavro_platform_drag_files(TavroContext *context)
{
    static GQuark key = g_quark_from_static_string("tavro-drag-files");
    TavroDragFiles *record = (TavroDragFiles *)g_object_get_qdata(G_OBJECT(context), key);
    if (record == nullptr) {
        record = g_new0(TavroDragFiles, 1);
        // The context now owns the record and frees it through drag_files_free; callers only
        // borrow the pointer.
        g_object_set_qdata_full(G_OBJECT(context), key, record, drag_files_free);
    }
    return record;
}

void tavro_platform_collect_drag_files(TavroContext *context, const char *const *paths, int count)
{
    // Returning here leaves the files of the previous drop in the record, because clearing happens
    // only inside the collection.
    if (paths == nullptr || count <= 0 || !tavro_platform_ctx_has_main_channel(context))
        return;
    tavro_drag_files_collect(tavro_platform_drag_files(context), paths, count);
}
