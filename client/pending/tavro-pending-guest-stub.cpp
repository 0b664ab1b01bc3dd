/* Stand-in: replaced by the guest services subsystem. Every call is a
 * logged no-op. */
#include "tavro-pending-guest.h"

#include "tavro-context.h"

#include <glib.h>

// Logs the samba tree calls without keeping any tree, and derives the guest OS code from the
// context's os_name.
void tavro_samba_create_tree(TavroContext *, uint64_t id, const char *tree_name, int,
                             const char *base_dir_path, int, int is_read_only)
{
    g_debug("[pending] samba create tree %" G_GUINT64_FORMAT " %s %s %d", (guint64)id, tree_name,
            base_dir_path, is_read_only);
}

void tavro_samba_free_tree(uint64_t id)
{
    g_debug("[pending] samba free tree %" G_GUINT64_FORMAT, (guint64)id);
}

int tavro_samba_get_os_type(TavroContext *context)
{
    const char *name = context ? context->os_name : nullptr;
    // A null context or a name not yet set counts as Windows; the prefix test lets "Windows 10"
    // match too, while "Linux" falls through to 1.
    if (name == nullptr || g_str_has_prefix(name, "Windows"))
        return 0;
    return g_strcmp0(name, "Andriod") == 0 ? 3 : 1;
}
