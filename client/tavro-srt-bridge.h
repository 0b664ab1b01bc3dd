/* What the client hands the SRT loop binding at start-up: the log callback
 * through which the binding's texts reach the client's log, and the
 * directory of its connection-state store. Lower layers stay unaware of the
 * binding; the start-up of the first "run" calls both, on the front end's
 * thread. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Installs tavro_log_uv_hook as the binding's log callback. */
void tavro_log_install_uv_hook(void);
/* Hands the connection-state directory to the binding. */
void tavro_srt_set_state_dir(const char *directory);

#ifdef __cplusplus
}
#endif
