/*
 * Decides which requests the view server takes and which files it hands out.
 * OriginPolicy::admits() judges a request by its Origin and Host headers, tokens_equal() checks
 * the token that make_token() can produce, and resolve_under() followed by content_type_of() turns
 * a request path into a servable file. The functions share no state, and refusals come back as
 * false or nullopt; make_token() alone throws on its own account.
 */
#include "view/access_rules.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

namespace lirex::view {
namespace {

// inet_pton takes the address without brackets or port, so callers strip those first. Host names
// such as "example" fail both forms.
bool is_numeric_address(const std::string& host)
{
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool ends_with(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The host part of a Host header ("127.0.0.1:8765", "[::1]:8765",
// "localhost").
std::string host_part(std::string_view host)
{
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        // For "[::1]:8765" close is 4, so three characters, "::1", are taken. A missing bracket
        // gives "", which admits() refuses.
        return close == std::string_view::npos ? std::string() : std::string(host.substr(1, close - 1));
    }
    // An IPv6 address without brackets is cut at its last colon: "::1" becomes ":", which is no
    // numeric address and is refused later.
    const auto colon = host.rfind(':');
    return std::string(colon == std::string_view::npos ? host : host.substr(0, colon));
}

}  // namespace

std::optional<ListenAddress> parse_listen_address(std::string_view text)
{
    ListenAddress a;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        a.host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // More than one colon without brackets is refused, since in "::1:8765" the port could not
        // be told from the address.
        if (colon == std::string_view::npos || text.find(':') != colon)
            return std::nullopt;
        a.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    unsigned value = 0;
    // from_chars skips no spaces and takes no plus sign, and the check on end refuses trailing
    // text, so "80x" fails. The value is read as unsigned and compared with 65535 before it is
    // narrowed; 65536 would otherwise become port 0.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
        return std::nullopt;
    a.port = static_cast<uint16_t>(value);
    if (a.host != "localhost" && !is_numeric_address(a.host))
        return std::nullopt;
    return a;
}

bool is_loopback(const std::string& host)
{
    if (host == "localhost" || host == "::1")
        return true;
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string origin_of(const std::string& host, uint16_t port)
{
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool OriginPolicy::admits(std::string_view origin, std::string_view host) const
{
    if (origin.empty())
        return true;
    for (const auto& a : allowed_)
        if (origin == a)
            return true;
    const std::string name = host_part(host);
    if (name.empty() || (name != "localhost" && !is_numeric_address(name)))
        return false;
    return origin == "http://" + std::string(host);
}

std::string make_token()
{
    uint8_t bytes[32];
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the array is full. A partly filled array never becomes a token.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (uint8_t b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

bool tokens_equal(std::string_view given, std::string_view expected)
{
    // Every byte of the expected token is compared whatever the length of
    // the guess, and the difference is gathered without a branch.
    unsigned difference = given.size() == expected.size() ? 0u : 1u;
    for (size_t i = 0; i < expected.size(); ++i) {
        // A guess that is too short is padded with NULs to keep the loop's length. One that is too
        // long but starts with the token fails because difference already began at 1.
        const char g = i < given.size() ? given[i] : '\0';
        difference |= static_cast<unsigned char>(g ^ expected[i]);
    }
    // An empty expected token matches nothing, not even an empty guess, so a server without a
    // token refuses instead of admitting everybody.
    return difference == 0 && !expected.empty();
}

std::optional<std::string> percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int hi = hex_value(text[i + 1]);
        const int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, 'A'. The output is not scanned again, so "%2541" becomes
        // "%41" and stays so.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::optional<std::string> resolve_under(const std::string& root, std::string_view path)
{
    if (path.empty() || path.front() != '/')
        return std::nullopt;
    // An encoded slash would let a segment check see "..%2F.." as one name.
    for (size_t i = 0; i + 2 < path.size(); ++i)
        if (path[i] == '%' && path[i + 1] == '2' && (path[i + 2] == 'f' || path[i + 2] == 'F'))
            return std::nullopt;
    auto decoded = percent_decode(path);
    if (!decoded)
        return std::nullopt;
    std::string relative = decoded->substr(1);
    if (relative.empty())
        relative = "index.html";
    // A NUL would end the path early once it reaches the system as a C string, so the name checked
    // and the name opened could differ.
    if (relative.find('\0') != std::string::npos || relative.find('\\') != std::string::npos)
        return std::nullopt;
    size_t start = 0;
    // The bound includes size() so that a trailing slash yields one last, empty segment: "a/" is
    // refused.
    while (start <= relative.size()) {
        const size_t slash = std::min(relative.find('/', start), relative.size());
        const std::string_view segment(relative.data() + start, slash - start);
        // The empty segment matters at the front too: "//etc" leaves "/etc", and base / "/etc"
        // would replace base altogether. The leading-dot test also keeps hidden files from being
        // served.
        if (segment.empty() || segment == "." || segment == ".." || segment.front() == '.')
            return std::nullopt;
        start = slash + 1;
    }
    // Symbolic links inside the folder could still lead out of it.
    std::error_code ec;
    const auto base = std::filesystem::canonical(root, ec);
    if (ec)
        return std::nullopt;
    const auto file = std::filesystem::canonical(base / relative, ec);
    if (ec || !std::filesystem::is_regular_file(file, ec))
        return std::nullopt;
    // The added slash keeps a sibling out: with root /srv/web, the file /srv/web2/a does not begin
    // with "/srv/web/".
    const std::string b = base.string() + "/";
    const std::string f = file.string();
    if (f.compare(0, b.size(), b) != 0)
        return std::nullopt;
    return f;
}

std::optional<std::string> content_type_of(std::string_view path)
{
    struct Kind {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Kind kKinds[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
    };
    // The comparison is case-sensitive, so "A.PNG" has no type.
    for (const auto& k : kKinds)
        if (ends_with(path, k.extension))
            return std::string(k.type);
    return std::nullopt;
}

}  // namespace lirex::view
