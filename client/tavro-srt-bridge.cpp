/*
 * Forwards the log callback and the state directory straight to uv-srt.
 */
#include "tavro-srt-bridge.h"

#include "tavro-log.h"
#include "uv-srt.h"

void tavro_log_install_uv_hook(void)
{
    uv_log_set_callback(tavro_log_uv_hook);
}

void tavro_srt_set_state_dir(const char *directory)
{
    uv_srt_set_state_dir(directory);
}
