/* The loopback WebSocket server of kestrad, run by libwebsockets inside the
 * daemon's GLib main loop. It serves only connections whose socket belongs
 * to the daemon's own user (the kernel names the owner of a loopback peer);
 * any other is closed as soon as it is established. */
#pragma once

#include "watch-table.h"

#include <sys/types.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

struct lws;
struct lws_context;

class KestradServer {
public:
    /* Replies queued for one connection beyond this are dropped. */
    static constexpr size_t max_pending_replies = 1024;

    KestradServer(WatchTable &table, std::string magic);
    ~KestradServer();
    KestradServer(const KestradServer &) = delete;
    KestradServer &operator=(const KestradServer &) = delete;

    /* Listens on 127.0.0.1:port with the loop's GLib context serving the
     * sockets. False when the context cannot be created. */
    bool start(GMainLoop *loop, int port);
    void stop();

    static int websocket_callback(struct lws *wsi, int reason, void *user, void *in, size_t len);

private:
    bool from_owner(int fd);
    void on_receive(struct lws *wsi, const char *data, size_t len);
    void on_writeable(struct lws *wsi);

    WatchTable &table_;
    std::string magic_;
    struct lws_context *context_ = nullptr;
    uid_t owner_;
    std::unordered_map<struct lws *, std::deque<std::string>> pending_;
    std::unordered_set<struct lws *> trusted_; /* established and from owner_ */
};
