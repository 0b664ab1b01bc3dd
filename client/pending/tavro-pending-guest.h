/* Guest services used by the command dispatcher (stand-in until the guest
 * services subsystem lands). */
#pragma once

#include <stdint.h>

#include "tavro-types.h"
/* The agent messages and the data channel are the guest services' own. */
#include "tavro-guest.h"
/* SMB2 trees and the guest OS code. */
#include "tavro-samba.h"

#ifdef __cplusplus
extern "C" {
#endif

void tavro_file_transfer_cancel(TavroContext *context, int type, int task_id);
void tavro_clipboard_cancel_transfer(TavroContext *context, int reason);
void tavro_file_transfer_confirm(TavroContext *context, int type);

#ifdef __cplusplus
}
#endif
