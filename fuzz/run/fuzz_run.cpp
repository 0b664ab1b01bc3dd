/* The arguments of the front end's "run" command: every key is applied to
 * a new context and session (identity, certificates, proxy, strategy,
 * custom settings, media and display keys), the connection starts and, as
 * nothing listens on the address, fails; the context must then reach
 * connect-state 5 before the next input. Every reply and event text must be
 * valid JSON.
 *
 * Input: the JSON text of "arg" (an empty object when it does not parse to
 * one). "host" and "port" are always set to 127.0.0.1 and port 1, where
 * nothing listens, so no input reaches the network. The weak-network
 * transport is always left off: its connect to a silent port waits out the
 * transport's whole connect time-out (12 s), longer than an input may take;
 * its own targets fuzz it. */
#include <glib.h>
#include <glib/gstdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <cjson/cJSON.h>

#include "../fuzz-isolation.h"
#include "../../tests/test-threads.h"
#include "tavro-context.h"
#include "tavro-event-sink.h"
#include "tavro-js-api.h"

namespace {

constexpr gint64 kWaitUs = 20 * G_USEC_PER_SEC; /* a connect that takes longer is hung */
constexpr gint64 kSettleUs = 2 * G_USEC_PER_SEC;

GMutex g_lock;
GCond g_cond;
int g_ended; /* connect-state 5 events so far, under g_lock */
int g_settled; /* threads of the process after the previous input */

int check_text(TavroContext *, const char *text)
{
    cJSON *parsed = cJSON_Parse(text);
    if (parsed == nullptr)
        abort(); /* a reply or event that is not JSON */
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(parsed, "name");
    const cJSON *arg = cJSON_GetObjectItemCaseSensitive(parsed, "arg");
    const cJSON *state = cJSON_GetObjectItemCaseSensitive(arg, "state");
    if (cJSON_IsString(name) && strcmp(name->valuestring, "connect-state") == 0 && cJSON_IsNumber(state) &&
        state->valueint == 5) {
        g_mutex_lock(&g_lock);
        g_ended++;
        g_cond_broadcast(&g_cond);
        g_mutex_unlock(&g_lock);
    }
    cJSON_Delete(parsed);
    return 0;
}

using tavro::test::thread_count;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tavro::fuzz::isolate_client();
    tavro_set_event_callback(check_text);
    g_settled = thread_count();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cJSON *arg = cJSON_ParseWithLength(reinterpret_cast<const char *>(data), size);
    if (!cJSON_IsObject(arg)) {
        cJSON_Delete(arg);
        arg = cJSON_CreateObject();
    }
    cJSON_DeleteItemFromObjectCaseSensitive(arg, "host");
    cJSON_DeleteItemFromObjectCaseSensitive(arg, "port");
    cJSON_AddStringToObject(arg, "host", "127.0.0.1");
    cJSON_AddStringToObject(arg, "port", "1");
    cJSON *strategy = cJSON_GetObjectItemCaseSensitive(arg, "clientStrategy");
    if (cJSON_IsObject(strategy))
        cJSON_DeleteItemFromObjectCaseSensitive(strategy, "weakNetwork");
    cJSON *command = cJSON_CreateObject();
    cJSON_AddNumberToObject(command, "type", 100);
    cJSON_AddStringToObject(command, "name", "run");
    cJSON_AddStringToObject(command, "id", "f");
    cJSON_AddItemToObject(command, "arg", arg);
    char *text = cJSON_PrintUnformatted(command);
    cJSON_Delete(command);

    g_mutex_lock(&g_lock);
    const int before = g_ended;
    g_mutex_unlock(&g_lock);
    tavro_js_api_call(text);
    cJSON_free(text);
    const gint64 deadline = g_get_monotonic_time() + kWaitUs;
    g_mutex_lock(&g_lock);
    while (g_ended == before)
        if (!g_cond_wait_until(&g_cond, &g_lock, deadline))
            abort(); /* the connection never ended */
    g_mutex_unlock(&g_lock);
    /* State 5 comes before the session's threads have finished; the leak
     * check after this input must not race their last steps. Wait (a
     * while at most) until the process is back to the threads it had after
     * the previous input; the first input leaves the process-wide ones. */
    const gint64 settle_deadline = g_get_monotonic_time() + kSettleUs;
    while (thread_count() > g_settled && g_get_monotonic_time() < settle_deadline)
        g_usleep(1000);
    g_settled = thread_count();
    return 0;
}
