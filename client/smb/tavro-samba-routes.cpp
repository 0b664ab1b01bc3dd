/* The shared disks' rows of the guest router: SMB requests from the data
 * channel and the agent's file-redirect open. */
#include "tavro-guest-routes.h"
#include "tavro-samba.h"

namespace {

// The payload starts with a four-byte connection id, and the SMB bytes follow it. The size check
// has to come first: it protects both the id read and the subtraction, which would wrap on a
// shorter message.
void samba_request(const TavroDataMessage &message)
{
    if (!tavro_data_message_fits(message, 4))
        return;
    g_debug("push samba data to samba io thread");
    tavro_samba_request_from_vm(message.context, tavro_data_message_u32(message, 0), message.payload + 4,
                                message.size - 4);
}

// Without a non-zero redirection rule the agent's open is ignored: nothing is sent back and no
// scan starts.
void file_redirect_open(const TavroAgentMessage &message)
{
    if (tavro_file_redirect_enabled(message.context)) {
        g_info("fileRedirect open");
        tavro_file_redirect_open(message.context);
    }
}

constexpr TavroDataRoute kDataRoutes[] = {
    {12, samba_request, TavroRouteThread::InPlace},
};

constexpr TavroAgentRoute kAgentRoutes[] = {
    {46, file_redirect_open, TavroRouteThread::InPlace},
};

} // namespace

void tavro_samba_routes_register(TavroContext *context)
{
    tavro_guest_add_data_routes(context, TAVRO_ROUTES(kDataRoutes));
    tavro_guest_add_agent_routes(context, TAVRO_ROUTES(kAgentRoutes));
}
