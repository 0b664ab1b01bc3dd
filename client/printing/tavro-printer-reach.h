/* Connecting to a printer the guest names: the printer relay's connections
 * and the guest's printer connectivity question. The guest reaches nothing
 * on this machine through them: every address the printer's name resolves
 * to is checked with tavro_destination_is_loopback before a connect is
 * tried, and a loopback or unspecified one is skipped as if it had refused
 * the connection, whatever the port. A printer on the user's own machine
 * is printed to through the virtual printer and the local print roads, not
 * through these.
 *
 * Threads: tavro_printer_connect_async is called on the GLib main context
 * that runs the connect (the default one, "tavro_main") and calls done
 * there, once, also when cancelled. A TavroPrinterReachLog may be used from
 * any thread (its own lock). */
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <set>
#include <string>

/* The destinations already warned about, one warning each: one log a
 * session. */
class TavroPrinterReachLog {
public:
    /* Logs "<what> to <address>:<port> refused: the address is on this
     * machine" unless it was logged already since the last clear(). */
    void refused(const char *what, const std::string &address, guint16 port);
    void clear();

private:
    /* Destinations a session holds warnings for, at most. Past it the
     * oldest are not remembered (a later refusal of them warns again). */
    static constexpr size_t kMaxWarned = 256;
    std::mutex mu_;
    std::set<std::string> warned_; /* mu_ */
};

/* connection: the connection (the callee's), or NULL with error set (the
 * last failure; G_IO_ERROR_CONNECTION_REFUSED when every address was on
 * this machine). refused: an address was skipped as on this machine. */
typedef void (*TavroPrinterConnectDone)(GSocketConnection *connection, gboolean refused, GError *error,
                                        gpointer data);

/* Resolves host (a name, an address, "[v6]" or "host:port" as
 * g_network_address_parse reads it, port as the default) and connects the
 * client to the first address that is not on this machine and answers. */
void tavro_printer_connect_async(GSocketClient *client, const char *host, guint16 port, GCancellable *cancellable,
                                 TavroPrinterReachLog *log, const char *what, TavroPrinterConnectDone done,
                                 gpointer data);
