/* Soak-test driver: with the custom setting "enable-test" = "1" the connect
 * step starts it, and it feeds the command entry with a random screen
 * layout every two seconds and a "stop" after nine, exactly as a front end
 * would send them. Its own thread "test_thread" runs the timers.
 *
 * Threads: new, start_thread, start and stop belong to the connection's
 * owner (connect step, teardown); the commands are sent from the worker.
 * stop waits for the worker to end. */
#pragma once

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavroSelfTest TavroSelfTest;

TavroSelfTest *tavro_self_test_new(TavroContext *context);
void tavro_self_test_start_thread(TavroSelfTest *injector);
void tavro_self_test_start(TavroSelfTest *injector);
/* NULL is ignored. */
void tavro_self_test_stop(TavroSelfTest *injector);

#ifdef __cplusplus
}
#endif
