/* The USB manager's rows of the guest router: the agent's device
 * diagnosis request and result, and its mouse redirection switch. */
#include <cjson/cJSON.h>

#include "tavro-guest-routes.h"
#include "tavro-guest.h"
#include "tavro-usb-manager.h"

namespace {

// Answers the request by turning the request itself into the reply: its type becomes 133 and the
// other members the agent sent go back with it, next to the report. Without a report it returns
// before touching json, and the agent gets no reply.
void device_diagnosis(TavroContext *context, cJSON *json)
{
    g_info("[tavro] client get msg Info_A2C_Device_Dignosis_Req from agent");
    g_autofree char *report = tavro_usb_device_controller_get_diagnosis(context);
    if (!report)
        return;
    cJSON_ReplaceItemInObjectCaseSensitive(json, "type", cJSON_CreateNumber(133));
    cJSON_AddNumberToObject(json, "detectType", 1);
    cJSON *parsed = cJSON_Parse(report);
    // A second "data" member must not be appended when the request already has one, so an existing
    // one is replaced. A report that does not parse goes out as JSON null.
    if (cJSON_GetObjectItemCaseSensitive(json, "data"))
        cJSON_ReplaceItemInObjectCaseSensitive(json, "data", parsed ? parsed : cJSON_CreateNull());
    else
        cJSON_AddItemToObject(json, "data", parsed ? parsed : cJSON_CreateNull());
    // json stays with the caller, so a deep copy is handed to the send.
    tavro_send_agent_json(context, cJSON_Duplicate(json, TRUE), NULL);
    g_info("[tavro] client has send msg Info_C2A_Device_Dignosis_Res to agent");
}

/* The guest's diagnosis of one device (type 151): its details record
 * waits for the next usage report. */
void device_details(TavroContext *context, cJSON *json)
{
    g_info("[tavro] client get all device diagnosis result");
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(json, "data");
    // A lookup in a null object gives null, so an absent "data" also leaves res null and ends in
    // the incomplete case below.
    const cJSON *res = cJSON_GetObjectItemCaseSensitive(data, "diagnosisRes");
    if (!cJSON_IsObject(data)) {
        g_info("data not found in jsonRoot");
    } else if (!cJSON_IsObject(res)) {
        g_info("diagnosisRes not found in data");
    }
    static const char *const keys[] = {"devName", "devStatus", "devDetails", "devMethod"};
    const char *texts[4] = {};
    bool complete = cJSON_IsObject(res);
    for (int i = 0; complete && i < 4; i++) {
        // The texts point into json and are good only until it is released. The first absent or
        // non-string key stops the loop; no partial record is added.
        texts[i] = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(res, keys[i]));
        if (texts[i] == nullptr) {
            g_info("%s not found or is not a string", keys[i]);
            complete = false;
        }
    }
    if (!complete) {
        g_info("Failed to extract device diagnosis information from JSON");
        return;
    }
    tavro_usbredir_add_device_details(context, texts[0], texts[1], texts[2], texts[3]);
}

void device_diagnosis_route(const TavroAgentMessage &message)
{
    device_diagnosis(message.context, message.json);
}

void device_details_route(const TavroAgentMessage &message)
{
    device_details(message.context, message.json);
}

/* 138 asks for the mouse to be redirected, 139 cancels it. */
void mouse_redirect(const TavroAgentMessage &message)
{
    g_info(message.type == 138 ? "[tavro] client get msg Info_A2C_Redir_Mouse from agent"
                               : "[tavro] client get msg Info_A2C_Cancel_Redir_Mouse from agent");
    // Both types share this handler, so the comparison is what turns 139 into a cancel: 138 passes
    // true, 139 false.
    change_mouse_redir_type_for_usb_display(message.context, message.type == 138);
}

constexpr TavroAgentRoute kAgentRoutes[] = {
    {132, device_diagnosis_route, TavroRouteThread::InPlace},
    {138, mouse_redirect, TavroRouteThread::InPlace},
    {139, mouse_redirect, TavroRouteThread::InPlace},
    {151, device_details_route, TavroRouteThread::InPlace},
};

} // namespace

void tavro_usb_routes_register(TavroContext *context)
{
    tavro_guest_add_agent_routes(context, TAVRO_ROUTES(kAgentRoutes));
}
