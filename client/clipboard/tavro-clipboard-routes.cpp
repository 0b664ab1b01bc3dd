/* The clipboard's rows of the guest router: guest file-out, clipboard
 * files, drag-out and the file-transfer status from the data channel. */
#include "tavro-clipboard.h"
#include "tavro-guest-routes.h"

namespace {

/* The file handlers take (size, payload, display glue). */
template <void (*Handler)(guint32, const guint8 *, TavroDisplay *)>
void file_route(const TavroDataMessage &message)
{
    // The handler is a template argument, so each row gets a plain function of its own with
    // nothing to capture.
    Handler(message.size, message.payload, message.display);
}

void transfer_status(const TavroDataMessage &message)
{
    // Two 32-bit values are read, at offsets 0 and 4, hence the 8 bytes; a shorter message is
    // dropped before the reads.
    if (!tavro_data_message_fits(message, 8))
        return;
    g_debug("data_agent_handle_xfer_status");
    g_info("xfer-task %u received response %u", tavro_data_message_u32(message, 0),
           tavro_data_message_u32(message, 4));
}

// Rows pair a message type with its handler. The file handlers depend on arrival order, a start or
// request before its pieces, so they run in place.
constexpr TavroDataRoute kDataRoutes[] = {
    {7, file_route<tavro_vm_file_out_request>, TavroRouteThread::InPlace},
    {9, file_route<tavro_vm_file_out_data>, TavroRouteThread::InPlace},
    {10, file_route<tavro_vm_file_out_finish>, TavroRouteThread::InPlace},
    {16, transfer_status, TavroRouteThread::InPlace},
    {31, file_route<vdagent_clipboard_file_notice_from_vm>, TavroRouteThread::InPlace},
    {32, file_route<vdagent_clipboard_file_confirm_from_vm>, TavroRouteThread::InPlace},
    {33, file_route<vdagent_clipboard_file_start_from_vm>, TavroRouteThread::InPlace},
    {34, file_route<vdagent_clipboard_file_data_from_vm>, TavroRouteThread::InPlace},
    {36, file_route<vdagent_clipboard_file_end_from_vm>, TavroRouteThread::InPlace},
    {37, file_route<tavro_new_drag_out_vm_prepare>, TavroRouteThread::InPlace},
};

} // namespace

// The table is constant and shared between contexts; the file handlers find their own context
// through the display in the message.
void tavro_clipboard_routes_register(TavroContext *context)
{
    tavro_guest_add_data_routes(context, TAVRO_ROUTES(kDataRoutes));
}
