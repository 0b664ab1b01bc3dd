/* Local pipes of cloud printing: the library's own pipe (a package server
 * on which the local cloud-printer client and agent programs send
 * cloud-printer messages), its dispatcher, the two outgoing pipes to those
 * programs with their retry rule, the agent pipe's queue, and the status
 * notices to the client program.
 *
 * Paths are settings (tavro-settings.h) so that tests run in a temporary
 * directory: "tavro-named-pipe" (default "/var/run/tavronamedpipe"),
 * "drelvin-named-pipe" ("/var/run/drelvinnamedpipe") and
 * "cloud-printer-agent-named-pipe"
 * ("/var/run/cloud_printer_agent_namedpipe").
 *
 * Threads:
 * - The server of a context runs on "uv_name_pipe_server_thread"; the
 *   dispatcher runs there and touches the context only after
 *   tavro_context_valid. tavro_stop_name_pipe_server (any thread but the
 *   server's) stops it and joins its thread; the context's finaliser does
 *   the same when nobody stopped it.
 * - Each outgoing path has one client thread at a time
 *   ("uv_start_client_client_thread", "uv_start_agent_client_thread"),
 *   started on demand by a send and ending when its peer goes; senders on
 *   any thread reach its client under the path's lock.
 *   cp_pipe_send_by_path blocks (six tries; after starting a client thread
 *   it waits up to 500 ms for that client to connect or end): call it from
 *   service threads only.
 *   tavro_cloud_printer_client_pipe_send hands the message to one
 *   process-wide sender thread and returns at once.
 * - AgentPipeQueue: push/start/stop from any thread; its thread
 *   "agent_pipe_thread" sends; state and queued are atomic. */
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavro-context.h"

enum class CpPipe { Server, Client, Agent };
/* The path of a pipe (setting or default). */
std::string cp_pipe_path(CpPipe which);

void tavro_start_name_pipe_server_thread(TavroContext *context);
/* Stops the context's server when it runs and joins its thread. */
void tavro_stop_name_pipe_server(TavroContext *context);
/* True while the context's server listens. */
bool tavro_name_pipe_server_running(TavroContext *context);

/* The dispatcher of one package (a cloud-printer message): 0, or -1 for a
 * message it refused. */
int cp_pipe_dispatch(const guint8 *message, size_t size, TavroContext *context);

/* -1 for a null message; else queues the message for the client program's
 * pipe and returns 0 whatever becomes of it. */
int tavro_cloud_printer_client_pipe_send(const guint8 *message, size_t size);
/* 0 on success, -1 after six failed tries; a path that is neither client
 * path returns 0 and sends nothing. abort (may be NULL) cuts the tries and
 * pauses short. */
int cp_pipe_send_by_path(const std::string &path, const guint8 *message, size_t size,
                         const std::atomic<bool> *abort = nullptr);

/* Connect-state notice (status 0 to 6) to the client program in
 * network-printer-list mode; states 4 to 6 then stop the local pipe server. */
void cp_net_notify_tavro_state(TavroContext *context, int state);
/* Status notices 10 (agent message 79) and 12 (permission error). */
void cp_pipe_notify_status(TavroContext *context, int status);
/* USB redirection results 14 to 17 with the device's ids. */
void cp_pipe_notify_usb_status(TavroContext *context, int status, int vid, int pid);

/* The agent pipe's queue. */
class AgentPipeQueue {
public:
    enum { kStop = 0, kRunning = 1, kExiting = 2, kEnded = 3 };
    AgentPipeQueue() = default;
    AgentPipeQueue(const AgentPipeQueue &) = delete;
    AgentPipeQueue &operator=(const AgentPipeQueue &) = delete;
    ~AgentPipeQueue();
    /* State 1 and the thread; nothing when already running. */
    void start();
    /* Copies the message; -1 for null bytes or when never started. */
    int push(const guint8 *bytes, size_t length);
    /* Running becomes exiting: the thread drains what it can, then ends. */
    void stop();
    /* Ends the thread at once (queued messages are dropped) and joins it. */
    void abandon();

    std::atomic<int> state{kStop};
    std::atomic<int> queued{0};

private:
    void run();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<guint8>> queue_; /* mu_ */
    bool has_queue_ = false;                /* mu_ */
    std::atomic<bool> abort_{false};
    std::thread thread_; /* started and joined under thread_mu_ */
    std::mutex thread_mu_;
};

#if TAVRO_TEST_HOOKS
/* Tests: the longest pause after starting a client thread (500 ms) and the agent
 * queue's retry pause (10 ms) and pop time-out (10 s). */
void cp_pipe_set_pauses_for_testing(std::chrono::milliseconds client_start, std::chrono::milliseconds agent_retry,
                                    std::chrono::milliseconds agent_pop);
/* Tests: closes the outgoing clients and joins their threads and the
 * client-program sender. */
void cp_pipe_clients_shutdown_for_testing();
/* Tests: the redirection wait's tick (1000 ms). */
void cp_pipe_set_redir_tick_for_testing(int ms);
#endif
