/* The cameras' rows of the guest router: a camera control from the agent
 * and its request for the camera information. */
#include <cjson/cJSON.h>

#include "tavro-camera-glue.h"
#include "tavro-context.h"
#include "tavro-guest-routes.h"
#include "tavro-guest.h"
#include "tavro-session.h"

namespace {

// A message without user_account is obeyed without an account check. One that names an account is
// obeyed only if it matches the current session's; having no session counts as no match.
void camera_control(TavroContext *context, const cJSON *json)
{
    const char *account = tavro_agent_json_text(json, "user_account");
    if (!account) {
        g_info("[tavro] msg from old no share screen func agent, do cmd");
    } else {
        TavroSession *session = tavro_context_ref_session(context);
        gboolean mine = session && tavro_session_user_account_match(session, account);
        if (session)
            g_object_unref(session);
        if (!mine)
            return;
    }
    // The control is dropped unless all five keys are present, even though devicename is not
    // passed on. Without this test a missing vid or value would reach the camera as the default 0.
    const char *keys[] = {"vid", "pid", "value_type", "devicename", "value"};
    for (const char *k : keys)
        if (!cJSON_GetObjectItemCaseSensitive(json, k))
            return;
    video_device_set_camera_control(context, tavro_agent_json_int(json, "vid", 0), tavro_agent_json_int(json, "pid", 0),
                                    tavro_agent_json_int(json, "value_type", 0), tavro_agent_json_int(json, "value", 0));
}

// Here the account sits inside the "data" object, not at the top level as in camera_control, and a
// request without one is ignored. The information goes out only when the account matches and the
// sharing role is 2.
void camera_info_request(TavroContext *context, const cJSON *json)
{
    g_info("cameraAdjust = %d", 1);
    const char *account = tavro_agent_json_text(cJSON_GetObjectItemCaseSensitive(json, "data"), "user_account");
    if (!account)
        return;
    g_info("agent ask for caminfo, user_account: %s", account);
    // The session reference is dropped as soon as the comparison is done; only the boolean is used
    // afterwards.
    TavroSession *session = tavro_context_ref_session(context);
    gboolean mine = session && tavro_session_user_account_match(session, account);
    if (session)
        g_object_unref(session);
    if (tavro_guest_sharing_role(context) == 2 && mine)
        tavro_camera_send_info_to_agent(context, "1");
}

void camera_control_route(const TavroAgentMessage &message)
{
    camera_control(message.context, message.json);
}

void camera_info_route(const TavroAgentMessage &message)
{
    camera_info_request(message.context, message.json);
}

constexpr TavroAgentRoute kAgentRoutes[] = {
    {110, camera_control_route, TavroRouteThread::InPlace},
    {126, camera_info_route, TavroRouteThread::InPlace},
};

} // namespace

void tavro_camera_routes_register(TavroContext *context)
{
    tavro_guest_add_agent_routes(context, TAVRO_ROUTES(kAgentRoutes));
}
