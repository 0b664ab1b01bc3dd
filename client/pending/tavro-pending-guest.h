/* Guest services used by the command dispatcher (stand-in until the guest
 * services subsystem lands). */
#pragma once

#include <stdint.h>

#include "tavro-types.h"
/* The agent messages and the data channel are the guest services' own. */
#include "tavro-guest.h"

#ifdef __cplusplus
extern "C" {
#endif

void tavro_samba_create_tree(TavroContext *context, uint64_t id, const char *tree_name,
                             int tree_name_size, const char *base_dir_path,
                             int base_dir_path_size, int is_read_only);
void tavro_samba_free_tree(uint64_t id);
/* Guest OS code: 0 Windows, 3 a guest named "Andriod", 1 others. */
int tavro_samba_get_os_type(TavroContext *context);

#ifdef __cplusplus
}
#endif
