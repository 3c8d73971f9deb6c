#pragma once

// Who may use the view server: the rules every request passes before it is
// served. A web site the user happens to visit can make the browser open a
// WebSocket or send a request to a loopback port; the Origin check keeps it
// from reading the sensor, and the token keeps it from changing anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirex::view {

// The address the server listens on, from "ADDR:PORT" ("[::1]:PORT" for
// IPv6). Port 0 lets the system choose one.
struct ListenAddress {
    std::string host;  // without brackets
    uint16_t port = 0;
};
// nullopt when the text is not such an address (no port, port out of range,
// host not a numeric IPv4/IPv6 address or "localhost").
std::optional<ListenAddress> parse_listen_address(std::string_view text);
// Whether only this machine can reach the address (127.0.0.0/8, ::1,
// localhost).
bool is_loopback(const std::string& host);
// "http://HOST:PORT" as a browser writes the origin of a page at that address.
std::string origin_of(const std::string& host, uint16_t port);

class OriginPolicy {
public:
    // allowed: origins given by the user (--allow-origin), compared exactly.
    explicit OriginPolicy(std::vector<std::string> allowed) : allowed_(std::move(allowed)) {}

    // A request may go on when it carries no Origin (a native client such
    // as a desktop app), when its Origin is the page's own, or one the user
    // allowed. The page's own origin is http:// and the request's Host, but
    // only when Host is a numeric address or localhost: a name could be a
    // name an attacker points at this machine (DNS rebinding), and then the
    // attacker's page would count as the page's own.
    bool admits(std::string_view origin, std::string_view host) const;

private:
    std::vector<std::string> allowed_;
};

// 32 random bytes from getrandom, as 64 hex digits; throws
// std::system_error when the system has no randomness to give.
std::string make_token();
// Compares in time that depends only on the lengths, so that the time of a
// refusal tells nothing about how much of a guess was right.
bool tokens_equal(std::string_view given, std::string_view expected);

// A request path mapped onto a folder: percent-decoded once, refused
// (nullopt) when it holds a NUL, a backslash, a "." or ".." segment, or an
// encoded '/', or when the file it names is not inside root after symbolic
// links are resolved. "/" names index.html. The query string is not part
// of path.
std::optional<std::string> resolve_under(const std::string& root, std::string_view path);
// The percent-decoded text; nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

// The Content-Type of a file served by its name's extension; files of
// other kinds are not served (nullopt).
std::optional<std::string> content_type_of(std::string_view path);

}  // namespace lirex::view
