/* Stand-in: replaced by the guest services subsystem. Every call is a
 * logged no-op. */
#include "tavro-pending-guest.h"

#include "tavro-context.h"

#include <glib.h>

void tavro_file_transfer_cancel(TavroContext *, int type, int task_id)
{
    g_debug("[pending] file transfer cancel type %d task %d", type, task_id);
}

void tavro_clipboard_cancel_transfer(TavroContext *, int reason)
{
    g_debug("[pending] clipboard cancel transfer reason %d", reason);
}

void tavro_file_transfer_confirm(TavroContext *, int type)
{
    g_debug("[pending] file transfer confirm %d", type);
}
