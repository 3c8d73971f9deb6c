#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "view/access_rules.h"
#include "view/foxglove_protocol.h"

namespace lirex::view {

// What the page's own requests do, answered off the network thread (a
// setting against a real module takes about a second per command).
struct ApiRequest {
    std::string method;  // GET or POST
    std::string path;    // below /api/, e.g. "state", "settings", "save"
    std::string body;
};
struct ApiAnswer {
    int status = 200;
    std::string json;
};
using ApiHandler = std::function<ApiAnswer(const ApiRequest&)>;

struct ServerOptions {
    ListenAddress listen{"127.0.0.1", 8765};
    std::vector<std::string> allowed_origins;
    std::string web_root;    // the page's folder
    std::string three_root;  // the three.js folder, served under /three/
    std::string token;       // needed by every POST (header X-Lirex-Token)
    std::string name = "lirex";
    // Messages a client may have waiting per subscription beyond what its
    // socket holds; older ones are dropped.
    size_t queue_per_subscription = 2;
    // Bytes handed to a client's socket and not yet written, beyond which
    // the server keeps further messages in the client's queue.
    size_t socket_backlog = 4u << 20;
};

struct ServerStats {
    uint64_t clients = 0;
    uint64_t sent = 0;     // messages handed to clients' sockets
    uint64_t dropped = 0;  // messages dropped from clients' queues or before the network thread took them
};

// One HTTP and WebSocket server on one network thread: the page and its
// files, the page's API, and the Foxglove WebSocket protocol over the
// channels it was given. publish() may be called from any thread and never
// waits for the network: every client's queue keeps the newest messages.
class ViewServer {
public:
    ViewServer(ServerOptions options, std::vector<Channel> channels, ApiHandler api);
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    // Binds and starts the threads; throws std::runtime_error when the
    // address cannot be bound.
    void start();
    // Closes every connection and ends the threads; a client that does not
    // answer the close is cut after a short grace. Idempotent.
    void stop();

    // The port bound (the chosen one when the options said 0).
    uint16_t port() const { return port_; }
    // The page's address with the token, as a user opens it.
    std::string page_address() const;

    // Hands a channel's newest message to every subscriber. Messages of a
    // channel that wait for the network thread are replaced, not queued.
    void publish(uint32_t channel_id, uint64_t log_time_ns, std::shared_ptr<const std::vector<uint8_t>> payload);
    ServerStats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

}  // namespace lirex::view
