/* The loopback WebSocket server of kestrad, run by libwebsockets inside the
 * daemon's GLib main loop. */
#pragma once

#include "watch-table.h"

#include <deque>
#include <string>
#include <unordered_map>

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
    void on_receive(struct lws *wsi, const char *data, size_t len);
    void on_writeable(struct lws *wsi);

    WatchTable &table_;
    std::string magic_;
    struct lws_context *context_ = nullptr;
    std::unordered_map<struct lws *, std::deque<std::string>> pending_;
};
