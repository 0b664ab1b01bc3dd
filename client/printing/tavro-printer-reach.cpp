/* Connecting to a guest's printer, nowhere on this machine (see
 * tavro-printer-reach.h). */
#include "tavro-printer-reach.h"

#include <sys/socket.h>

#include "tavro-handoff.h"
#include "tavro-net-reach.h"

// Connects to a printer by walking the addresses its host resolves to, one at a time, checking
// each before a connect is tried. An Attempt carries the state through the callbacks: next asks
// for an address, next_cb skips it or connects to it, and connect_cb ends the walk or asks for the
// next one. Every path ends in finish, which reports once and frees the Attempt. Refused addresses
// go to the log, which keeps its set of warned destinations under its own lock.
void TavroPrinterReachLog::refused(const char *what, const std::string &address, guint16 port)
{
    // The key leaves out what, so two callers refused at the same address and port share one
    // warning.
    std::string key = address + "|" + std::to_string(port);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (warned_.count(key))
            return;
        // The set is sorted by text, so a full one gives up its lowest-sorting key, and a later
        // refusal of that destination warns again.
        if (warned_.size() >= kMaxWarned)
            warned_.erase(warned_.begin());
        warned_.insert(key);
    }
    const bool v6 = address.find(':') != std::string::npos;
    g_warning("%s to %s%s%s:%u refused: the address is on this machine", what, v6 ? "[" : "", address.c_str(),
              v6 ? "]" : "", port);
}

void TavroPrinterReachLog::clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    warned_.clear();
}

namespace {

// Owns its references, what and last; log and data are borrowed and must outlive the attempt.
struct Attempt {
    GSocketClient *client;
    GSocketAddressEnumerator *enumerator; /* NULL when the host did not parse */
    GCancellable *cancellable;
    TavroPrinterReachLog *log;
    char *what;
    TavroPrinterConnectDone done;
    gpointer data;
    bool refused;
    GError *last;
};

// Frees the Attempt, so callers must return without touching it. The error passed to done is freed
// right afterwards; a callee that needs it later must copy it.
void finish(Attempt *a, GSocketConnection *connection)
{
    // A real connect or lookup failure takes precedence: with one address skipped and another
    // timing out, done gets the time-out together with refused set.
    if (!connection && !a->last)
        a->last = a->refused
                      ? g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, "the address is on this machine")
                      : g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "the name has no address");
    a->done(connection, a->refused, connection ? NULL : a->last, a->data);
    g_clear_error(&a->last);
    g_clear_object(&a->enumerator);
    g_clear_object(&a->cancellable);
    g_object_unref(a->client);
    g_free(a->what);
    g_free(a);
}

// Takes ownership of error. NULL, the normal end of the address list, leaves the earlier failure
// in place.
void keep_error(Attempt *a, GError *error)
{
    if (!error)
        return;
    g_clear_error(&a->last);
    a->last = error;
}

void next(Attempt *a);

void connect_cb(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *a = static_cast<Attempt *>(data);
    GError *error = NULL;
    GSocketConnection *connection = g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, &error);
    if (connection) {
        finish(a, connection);
        return;
    }
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    keep_error(a, error);
    // Cancelling ends the walk; other failures move on to the next address.
    if (cancelled)
        finish(a, NULL);
    else
        next(a);
}

/* True when address would reach this machine; warns once. */
bool on_this_machine(Attempt *a, GSocketAddress *address)
{
    struct sockaddr_storage native;
    if (!G_IS_INET_SOCKET_ADDRESS(address) ||
        !g_socket_address_to_native(address, &native, sizeof native, NULL))
        return true; /* only inet addresses lead to a printer */
    if (!tavro_destination_is_loopback(reinterpret_cast<struct sockaddr *>(&native)))
        return false;
    GInetSocketAddress *inet = G_INET_SOCKET_ADDRESS(address);
    g_autofree char *text = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
    if (a->log)
        a->log->refused(a->what, text, g_inet_socket_address_get_port(inet));
    return true;
}

void next_cb(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *a = static_cast<Attempt *>(data);
    GError *error = NULL;
    GSocketAddress *address =
        g_socket_address_enumerator_next_finish(G_SOCKET_ADDRESS_ENUMERATOR(source), result, &error);
    if (!address) {
        keep_error(a, error);
        finish(a, NULL);
        return;
    }
    if (on_this_machine(a, address)) {
        a->refused = true;
        g_object_unref(address);
        next(a);
        return;
    }
    // Connects to the address just checked, not to the host name, so no second lookup can yield a
    // different one.
    g_socket_client_connect_async(a->client, G_SOCKET_CONNECTABLE(address), a->cancellable, connect_cb, a);
    g_object_unref(address);
}

void next(Attempt *a)
{
    g_socket_address_enumerator_next_async(a->enumerator, a->cancellable, next_cb, a);
}

gboolean finish_unparsed(gpointer data)
{
    finish(static_cast<Attempt *>(data), NULL);
    return G_SOURCE_REMOVE;
}

} // namespace

void tavro_printer_connect_async(GSocketClient *client, const char *host, guint16 port, GCancellable *cancellable,
                                 TavroPrinterReachLog *log, const char *what, TavroPrinterConnectDone done,
                                 gpointer data)
{
    // Zeroed memory leaves enumerator, last and refused unset, which finish relies on when the
    // host does not parse.
    auto *a = g_new0(Attempt, 1);
    a->client = G_SOCKET_CLIENT(g_object_ref(client));
    a->cancellable = cancellable ? G_CANCELLABLE(g_object_ref(cancellable)) : NULL;
    a->log = log;
    a->what = g_strdup(what);
    a->done = done;
    a->data = data;
    GError *error = NULL;
    GSocketConnectable *address = g_network_address_parse(host, port, &error);
    if (!address) {
        a->last = error;
        /* done comes from the main context, as it does after a connect. */
        tavro_handoff_idle(NULL, G_PRIORITY_DEFAULT, finish_unparsed, a, NULL);
        return;
    }
    a->enumerator = g_socket_connectable_enumerate(address);
    g_object_unref(address);
    next(a);
}
