/*
 * Serves the page's files, a small JSON API and the Foxglove WebSocket from one port. One network
 * thread runs the websocketpp handlers and owns the clients; a second thread runs the API handler,
 * so a slow request does not hold up the stream. publish() may be called from other threads: it
 * leaves messages in latest and posts distribute(), which moves them into each subscriber's queue,
 * and flush() passes them to the socket. start() has to come before publish(), because it creates
 * the loop that work is posted to.
 */
#include "view/view_server.h"

#include "view/newest_queue.h"

#define ASIO_STANDALONE
#define _WEBSOCKETPP_CPP11_STL_
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

namespace lirex::view {
namespace {

using WsServer = websocketpp::server<websocketpp::config::asio>;
using Connection = WsServer::connection_ptr;
using Hdl = websocketpp::connection_hdl;

// How often messages left waiting by a full socket are offered to it again.
constexpr auto kDrainInterval = std::chrono::milliseconds(10);
constexpr auto kCloseGrace = std::chrono::milliseconds(500);
// Counts requests still waiting; the one the worker is running has already left the queue.
constexpr size_t kApiBacklog = 8;
constexpr size_t kClientMessageLimit = 64 * 1024;
constexpr size_t kMaxClients = 32;
constexpr size_t kPendingPerChannel = 4;

struct Latest {
    uint64_t log_time_ns = 0;
    std::shared_ptr<const std::vector<uint8_t>> payload;
};

struct Client {
    Connection con;
    // Subscription id -> channel, and the messages waiting for the socket:
    // shared with every other client until sent, so that a client that
    // never reads costs no copies.
    std::map<uint32_t, uint32_t> channel_of;
    // Has the same keys as channel_of: subscribing adds to both and unsubscribing erases from
    // both. distribute() relies on this when it calls at().
    std::map<uint32_t, NewestQueue<Latest>> waiting;
    uint32_t next_turn = 0;  // round robin over the subscriptions
};

struct ApiJob {
    Connection con;
    ApiRequest request;
};

std::string read_file(const std::string& path, bool& ok)
{
    std::ifstream in(path, std::ios::binary);
    // Tells whether the file could be opened, so an empty file is still served, as an empty body.
    ok = static_cast<bool>(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

struct ViewServer::Impl {
    // Must stay declared before origins, which the constructor fills from options after the
    // argument has been moved into it.
    ServerOptions options;
    std::vector<Channel> channels;
    ApiHandler api;
    OriginPolicy origins;
    std::string session_id = make_token().substr(0, 16);

    WsServer server;
    std::unique_ptr<asio::steady_timer> drain_timer;
    std::map<Hdl, Client, std::owner_less<Hdl>> clients;  // network thread only
    std::thread network;
    bool stopping = false;  // network thread only

    // Messages published and not yet handed to the clients' queues: a few
    // per channel, so that a network thread held up for a moment loses
    // nothing; beyond that the oldest go (and are counted as dropped).
    std::mutex latest_mutex;
    std::map<uint32_t, NewestQueue<Latest>> latest;
    // True while a distribute() is on its way to the network thread; read and written under
    // latest_mutex.
    bool distribution_posted = false;

    std::mutex api_mutex;
    std::condition_variable api_ready;
    std::deque<ApiJob> api_jobs;
    // Guarded by api_mutex like the queue. Once set it stays set, so new requests get a 503 and
    // the worker ends.
    bool api_closed = false;
    std::thread api_worker;

    std::atomic<uint64_t> client_count{0}, sent{0}, dropped{0};

    Impl(ServerOptions o, std::vector<Channel> c, ApiHandler a)
        : options(std::move(o)), channels(std::move(c)), api(std::move(a)), origins(options.allowed_origins)
    {
        server.clear_access_channels(websocketpp::log::alevel::all);
        server.clear_error_channels(websocketpp::log::elevel::all);
        server.set_max_message_size(kClientMessageLimit);
        server.set_max_http_body_size(kClientMessageLimit);
        server.set_validate_handler([this](Hdl h) { return validate(h); });
        server.set_http_handler([this](Hdl h) { http(h); });
        server.set_open_handler([this](Hdl h) { open(h); });
        server.set_close_handler([this](Hdl h) { closed(h); });
        // A connection can fail before it was ever opened; closed() then finds nothing to erase,
        // which does no harm.
        server.set_fail_handler([this](Hdl h) { closed(h); });
        server.set_message_handler([this](Hdl h, WsServer::message_ptr m) { message(h, m); });
    }

    // The list is not changed after construction, and the pointer stays valid as long as the
    // server.
    const Channel* channel(uint32_t id) const
    {
        for (const auto& c : channels)
            if (c.id == id)
                return &c;
        return nullptr;
    }

    // Headers of every HTTP answer: nothing but the server's own files and
    // WebSocket may be used by the page, no other site may frame it, and
    // the token in the page's address goes to no other site as a referrer.
    void secure_headers(const Connection& con)
    {
        // The WebSocket's own address goes into the policy only when it
        // cannot add a directive of its own.
        const std::string host = con->get_request_header("Host");
        const bool plain_host = !host.empty() && host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                        "0123456789.-:[]") == std::string::npos;
        con->append_header("Content-Security-Policy",
                           "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                           "connect-src 'self'" +
                               (plain_host ? " ws://" + host : std::string()) +
                               "; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
        con->append_header("X-Content-Type-Options", "nosniff");
        con->append_header("Referrer-Policy", "no-referrer");
        con->append_header("X-Frame-Options", "DENY");
        con->append_header("Cache-Control", "no-store");
        // The server answers one request per connection; a client that
        // kept the connection for its next request would find it closed.
        con->append_header("Connection", "close");
    }

    // Only fills in the response. websocketpp sends it when the HTTP handler returns, or, for a
    // deferred request, when send_http_response() is called.
    void answer(const Connection& con, int status, const std::string& type, const std::string& body)
    {
        con->set_status(static_cast<websocketpp::http::status_code::value>(status));
        con->append_header("Content-Type", type);
        secure_headers(con);
        con->set_body(body);
    }

    bool origin_admitted(const Connection& con)
    {
        return origins.admits(con->get_request_header("Origin"), con->get_request_header("Host"));
    }

    // Runs before the WebSocket handshake is accepted; returning false refuses it with the status
    // set here. Plain HTTP requests do not come this way, which is why http() checks the origin
    // itself.
    bool validate(Hdl h)
    {
        const Connection con = server.get_con_from_hdl(h);
        if (!origin_admitted(con)) {
            con->set_status(websocketpp::http::status_code::forbidden);
            return false;
        }
        if (clients.size() >= kMaxClients) {
            con->set_status(websocketpp::http::status_code::service_unavailable);
            return false;
        }
        for (const auto& p : con->get_requested_subprotocols()) {
            if (p == kFoxgloveSubprotocol) {
                // The client may offer several subprotocols, and the answer has to name the chosen
                // one. Without a common one the handshake ends as a bad request.
                con->select_subprotocol(p);
                return true;
            }
        }
        con->set_status(websocketpp::http::status_code::bad_request);
        return false;
    }

    void http(Hdl h)
    {
        const Connection con = server.get_con_from_hdl(h);
        if (!origin_admitted(con)) {
            answer(con, 403, "text/plain; charset=utf-8", "origin not allowed\n");
            return;
        }
        const std::string resource = con->get_resource();
        // Without a '?' find() gives npos and substr() keeps everything. The query, where the
        // page's token travels, takes no part in finding the file.
        const std::string path = resource.substr(0, resource.find('?'));
        const std::string method = con->get_request().get_method();
        if (path.rfind("/api/", 0) == 0) {
            // Drops the five characters of "/api/", so the handler sees "state" for "/api/state".
            api_request(con, method, path.substr(5));
            return;
        }
        if (method != "GET" && method != "HEAD") {
            answer(con, 405, "text/plain; charset=utf-8", "method not allowed\n");
            return;
        }
        const bool three = path.rfind("/three/", 0) == 0;
        // substr(6) keeps the slash after "/three", because resolve_under() refuses a path that
        // does not begin with one: "/three/a.js" is looked up as "/a.js".
        const auto file = three ? resolve_under(options.three_root, path.substr(6)) : resolve_under(options.web_root, path);
        // The type is taken from the resolved file, so for a symbolic link the target's extension
        // counts. A refused path, a missing file and an unknown kind all end in the same 404.
        const auto type = file ? content_type_of(*file) : std::nullopt;
        bool ok = false;
        const std::string body = type ? read_file(*file, ok) : std::string();
        if (!ok) {
            answer(con, 404, "text/plain; charset=utf-8", "not found\n");
            return;
        }
        answer(con, 200, *type, method == "HEAD" ? std::string() : body);
    }

    void api_request(const Connection& con, const std::string& method, const std::string& path)
    {
        if (method == "POST") {
            // Changes need the token of the printed address; the answer
            // does not say how a wrong token differs from a missing one.
            if (!tokens_equal(con->get_request_header("X-Lirex-Token"), options.token)) {
                answer(con, 403, "application/json", R"({"error":"the page's address holds the token this needs"})");
                return;
            }
        } else if (method != "GET") {
            answer(con, 405, "application/json", R"({"error":"method not allowed"})");
            return;
        }
        {
            std::lock_guard lock(api_mutex);
            if (api_closed || api_jobs.size() >= kApiBacklog) {
                answer(con, 503, "application/json", R"({"error":"busy"})");
                return;
            }
            // Keeps the connection open after this handler returns. The worker's answer is posted
            // to this same thread, so it cannot be sent before the handler is done.
            con->defer_http_response();
            api_jobs.push_back({con, {method, path, con->get_request_body()}});
        }
        api_ready.notify_one();
    }

    void api_loop()
    {
        for (;;) {
            ApiJob job;
            {
                std::unique_lock lock(api_mutex);
                api_ready.wait(lock, [this] { return api_closed || !api_jobs.empty(); });
                // Closing wins over waiting jobs: those still queued are not run, so stop() waits
                // for at most the one in progress.
                if (api_closed)
                    return;
                job = std::move(api_jobs.front());
                api_jobs.pop_front();
            }
            ApiAnswer a;
            try {
                // Runs without api_mutex, so requests can be queued meanwhile. There is one
                // worker, so the handler is never entered twice at once.
                a = api ? api(job.request) : ApiAnswer{404, R"({"error":"no such request"})"};
            } catch (const std::exception& e) {
                // The exception's text stays here; the client learns only that the request failed.
                a = {500, std::string(R"({"error":"internal error"})")};
            }
            // The connection belongs to the network thread.
            asio::post(server.get_io_service(), [this, con = job.con, a = std::move(a)] {
                answer(con, a.status, "application/json", a.json);
                websocketpp::lib::error_code ec;
                con->send_http_response(ec);
            });
        }
    }

    void open(Hdl h)
    {
        const Connection con = server.get_con_from_hdl(h);
        // A handshake that was under way when the stop began can still finish. begin_stop() has
        // already gone through the clients, so this one is closed here and not added.
        if (stopping) {
            websocketpp::lib::error_code ec;
            con->close(websocketpp::close::status::going_away, "stopping", ec);
            return;
        }
        clients[h].con = con;
        client_count = clients.size();
        // The client is registered first, then told about the server and its channels. It has no
        // subscriptions yet, so no message data can come ahead of these two texts.
        send_text(con, server_info_json(options.name, session_id));
        send_text(con, advertise_json(channels));
    }

    void closed(Hdl h)
    {
        clients.erase(h);
        client_count = clients.size();
    }

    void send_text(const Connection& con, const std::string& text)
    {
        con->send(text, websocketpp::frame::opcode::text);
    }

    void message(Hdl h, const WsServer::message_ptr& m)
    {
        // A connection turned away by open() while stopping is not in the map, so whatever it
        // sends is ignored.
        const auto it = clients.find(h);
        if (it == clients.end())
            return;
        Client& c = it->second;
        if (m->get_opcode() != websocketpp::frame::opcode::text) {
            send_text(c.con, status_json(2, "this server takes no binary messages"));
            return;
        }
        const auto request = parse_client_request(m->get_payload());
        if (!request) {
            send_text(c.con, status_json(2, "not a request this server understands"));
            return;
        }
        switch (request->kind) {
        case ClientRequest::Kind::Subscribe:
            // Each entry is judged by itself: an unknown channel or an id in use is reported, and
            // the other entries still take effect. Two ids may name the same channel; each then
            // has its own queue.
            for (const auto& s : request->subscriptions) {
                if (channel(s.channel_id) == nullptr) {
                    send_text(c.con, status_json(2, "no channel " + std::to_string(s.channel_id)));
                } else if (c.channel_of.count(s.id) != 0) {
                    send_text(c.con, status_json(2, "subscription " + std::to_string(s.id) + " is in use"));
                } else {
                    c.channel_of[s.id] = s.channel_id;
                    c.waiting.emplace(s.id, NewestQueue<Latest>(options.queue_per_subscription));
                }
            }
            break;
        case ClientRequest::Kind::Unsubscribe:
            for (uint32_t id : request->subscription_ids) {
                // An unknown id is only a warning, and the ids after it are still handled.
                if (c.channel_of.erase(id) == 0)
                    send_text(c.con, status_json(1, "no subscription " + std::to_string(id)));
                c.waiting.erase(id);
            }
            break;
        case ClientRequest::Kind::Other:
            send_text(c.con, status_json(1, "unsupported op \"" + request->op + "\""));
            break;
        }
    }

    void distribute()
    {
        std::map<uint32_t, NewestQueue<Latest>> fresh;
        {
            std::lock_guard lock(latest_mutex);
            // Swapping takes all pending messages at once and leaves latest empty, so publishers
            // wait only briefly. The flag is cleared under the same lock: a message published
            // after this posts a new distribute() and is not stranded.
            fresh.swap(latest);
            distribution_posted = false;
        }
        if (stopping)
            return;
        for (auto& [hdl, c] : clients) {
            for (auto& [sub, channel_id] : c.channel_of) {
                const auto f = fresh.find(channel_id);
                // Messages on a channel nobody subscribes to vanish with fresh and are not counted
                // as dropped.
                if (f == fresh.end())
                    continue;
                // Each one handed on before the next, so that a client
                // that keeps up loses none to its own queue's bound.
                for (const Latest& m : f->second.items()) {
                    // push() drops the oldest waiting message when this subscription's queue is
                    // full. The count is per subscription, so one message missed by two clients
                    // adds two.
                    dropped += c.waiting.at(sub).push(m);
                    flush(c);
                }
            }
            flush(c);
        }
    }

    // Hands waiting messages to the socket while it has room, taking the
    // subscriptions in turn so that one channel does not starve another.
    void flush(Client& c)
    {
        // The backlog is checked before each send, so it can be passed by one message, whatever
        // that message's size. What does not fit stays in waiting for the next publication or
        // drain.
        while (c.con->get_buffered_amount() < options.socket_backlog) {
            bool any = false;
            for (size_t n = 0; n < c.waiting.size(); ++n) {
                // lower_bound finds the first subscription at or after next_turn and wraps to the
                // start. With ids 3 and 7 and next_turn 4 it picks 7, then sets 8, and the next
                // search wraps to 3. The inner loop looks at each subscription at most once, so it
                // ends when all queues are empty.
                auto it = c.waiting.lower_bound(c.next_turn);
                if (it == c.waiting.end())
                    it = c.waiting.begin();
                // For the largest id this wraps to 0, which again means starting from the first
                // subscription.
                c.next_turn = it->first + 1;
                if (it->second.empty())
                    continue;
                const Latest m = it->second.pop();
                // A send that reports an error ends this client's turn; the message has already
                // left the queue and is not counted as sent.
                if (c.con->send(message_data(it->first, m.log_time_ns, *m.payload), websocketpp::frame::opcode::binary))
                    return;
                ++sent;
                any = true;
                break;
            }
            if (!any)
                return;
        }
    }

    void schedule_drain()
    {
        // flush() gives up when a socket is full, and without this timer the rest would wait for
        // the next publication. Each run arms the next one, until the timer is cancelled or
        // stopping is set.
        drain_timer->expires_after(kDrainInterval);
        drain_timer->async_wait([this](const std::error_code& ec) {
            if (ec || stopping)
                return;
            for (auto& [hdl, c] : clients)
                flush(c);
            schedule_drain();
        });
    }

    void begin_stop()
    {
        // Set first, so that a distribute(), drain or open() still to run on this thread does no
        // more streaming.
        stopping = true;
        websocketpp::lib::error_code ec;
        server.stop_listening(ec);
        drain_timer->cancel();
        for (auto& [hdl, c] : clients)
            c.con->close(websocketpp::close::status::going_away, "server stopping", ec);
        // A client that never answers the close must not hold the stop.
        auto grace = std::make_shared<asio::steady_timer>(server.get_io_service());
        grace->expires_after(kCloseGrace);
        // The handler holds the timer itself, which would otherwise be destroyed at the end of
        // this function and its wait cancelled. server.stop() then makes run() return, so that
        // stop() can join the thread.
        grace->async_wait([this, grace](const std::error_code&) { server.stop(); });
    }
};

ViewServer::ViewServer(ServerOptions options, std::vector<Channel> channels, ApiHandler api)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(channels), std::move(api)))
{
}

// Stopping again after an explicit stop() only sets the flag once more, as neither thread is
// joinable any longer. The same holds if start() was never called.
ViewServer::~ViewServer() { stop(); }

void ViewServer::start()
{
    Impl& s = *impl_;
    websocketpp::lib::error_code ec;
    s.server.init_asio(ec);
    if (ec)
        throw std::runtime_error("cannot start the network: " + ec.message());
    s.server.set_reuse_addr(true);
    // make_address() reads only numeric addresses, so the one name that parse_listen_address()
    // accepts is replaced here.
    const std::string host = s.options.listen.host == "localhost" ? "127.0.0.1" : s.options.listen.host;
    asio::error_code aec;
    const auto address = asio::ip::make_address(host, aec);
    if (aec)
        throw std::runtime_error("not an address: " + s.options.listen.host);
    s.server.listen(asio::ip::tcp::endpoint(address, s.options.listen.port), ec);
    if (ec)
        throw std::runtime_error("cannot listen on " + origin_of(s.options.listen.host, s.options.listen.port).substr(7) +
                                 ": " + ec.message());
    s.server.start_accept(ec);
    if (ec)
        throw std::runtime_error("cannot accept connections: " + ec.message());
    // Asked of the socket and not taken from the options: with port 0 the system has only now
    // chosen one, and page_address() needs the real number.
    port_ = s.server.get_local_endpoint(ec).port();
    s.drain_timer = std::make_unique<asio::steady_timer>(s.server.get_io_service());
    // Armed before the network thread exists, so the timer is not touched by two threads.
    s.schedule_drain();
    s.api_worker = std::thread([&s] { s.api_loop(); });
    s.network = std::thread([&s] {
        // A handler that throws (a connection gone meanwhile) costs its
        // connection, not the server: the loop goes on until stop().
        for (;;) {
            try {
                s.server.run();
                return;
            } catch (const std::exception&) {
            }
        }
    });
}

// The order matters. The worker is joined first, since its last answer is posted to the network
// loop, which must still be running then; only afterwards is the loop told to stop. Because it
// joins both threads, it must not be called from the API handler or a network handler.
void ViewServer::stop()
{
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.api_mutex);
        s.api_closed = true;
    }
    s.api_ready.notify_all();
    if (s.api_worker.joinable())
        s.api_worker.join();
    if (s.network.joinable()) {
        // stopping, the clients and the timer belong to the network thread, so the shutdown is
        // posted there and not done here.
        asio::post(s.server.get_io_service(), [&s] { s.begin_stop(); });
        s.network.join();
    }
}

std::string ViewServer::page_address() const
{
    // Complete only after start() has set port_. The host is shown as configured, so "localhost"
    // stays "localhost".
    return origin_of(impl_->options.listen.host, port_) + "/?token=" + impl_->options.token;
}

void ViewServer::publish(uint32_t channel_id, uint64_t log_time_ns, std::shared_ptr<const std::vector<uint8_t>> payload)
{
    Impl& s = *impl_;
    bool post = false;
    {
        std::lock_guard lock(s.latest_mutex);
        // The queue is made on a channel's first message since the last distribution. With room
        // for 4, a fifth message pushes out the oldest and counts one drop.
        auto it = s.latest.try_emplace(channel_id, kPendingPerChannel).first;
        s.dropped += it->second.push({log_time_ns, std::move(payload)});
        post = !s.distribution_posted;
        // Only the first message since the last distribution posts work. Three published in quick
        // succession can share one distribute(), and a busy network thread does not collect a
        // growing list of posted calls.
        s.distribution_posted = true;
    }
    if (post)
        asio::post(s.server.get_io_service(), [&s] { s.distribute(); });
}

ServerStats ViewServer::stats() const
{
    // The three counters are read one after another, so they may belong to slightly different
    // moments.
    return {impl_->client_count.load(), impl_->sent.load(), impl_->dropped.load()};
}

}  // namespace lirex::view
