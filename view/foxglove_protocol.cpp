/*
 * Builds the server's protocol messages and reads the client's. The JSON builders and
 * message_data() return complete messages for the caller to send, while parse_client_request()
 * turns text into a ClientRequest or refuses it. Nothing here keeps state or knows which channels
 * exist; whether an id is valid is for the caller to check.
 */
#include "view/foxglove_protocol.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace lirex::view {
namespace {

using nlohmann::json;

template <typename T>
void put_le(std::string& out, size_t at, T v)
{
    // Shifting writes the low byte first whatever the machine's own byte order: a 32-bit
    // 0x01020304 is stored as 04 03 02 01.
    for (size_t i = 0; i < sizeof(T); ++i)
        out[at + i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
}

// The parser stores whole numbers from 0 up as unsigned, so -1, 1.0 and "1" all fail, and so does
// 4294967296, which would become 0 when narrowed.
bool is_u32(const json& v) { return v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX; }

}  // namespace

std::string server_info_json(const std::string& name, const std::string& session_id)
{
    return json{{"op", "serverInfo"},
                {"name", name},
                {"capabilities", json::array()},
                {"supportedEncodings", json::array({"cdr"})},
                {"metadata", json::object()},
                {"sessionId", session_id}}
        .dump();
}

std::string advertise_json(const std::vector<Channel>& channels)
{
    json list = json::array();
    for (const auto& c : channels)
        list.push_back({{"id", c.id},
                        {"topic", c.topic},
                        {"encoding", "cdr"},
                        {"schemaName", c.schema_name},
                        {"schema", c.schema},
                        {"schemaEncoding", "ros2msg"}});
    return json{{"op", "advertise"}, {"channels", list}}.dump();
}

std::string status_json(int level, const std::string& message)
{
    return json{{"op", "status"}, {"level", level}, {"message", message}}.dump();
}

std::optional<ClientRequest> parse_client_request(std::string_view text)
{
    // With exceptions turned off, bad text gives a discarded value instead of a throw.
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("op") || !j["op"].is_string())
        return std::nullopt;
    ClientRequest r;
    r.op = j["op"].get<std::string>();
    if (r.op == "subscribe") {
        if (!j.contains("subscriptions") || !j["subscriptions"].is_array())
            return std::nullopt;
        for (const auto& s : j["subscriptions"]) {
            // One malformed entry refuses the whole request, so a caller does not act on half a
            // list. An empty list is accepted and asks for nothing.
            if (!s.is_object() || !s.contains("id") || !s.contains("channelId") || !is_u32(s["id"]) ||
                !is_u32(s["channelId"]))
                return std::nullopt;
            r.subscriptions.push_back({s["id"].get<uint32_t>(), s["channelId"].get<uint32_t>()});
        }
        r.kind = ClientRequest::Kind::Subscribe;
    } else if (r.op == "unsubscribe") {
        if (!j.contains("subscriptionIds") || !j["subscriptionIds"].is_array())
            return std::nullopt;
        for (const auto& id : j["subscriptionIds"]) {
            if (!is_u32(id))
                return std::nullopt;
            r.subscription_ids.push_back(id.get<uint32_t>());
        }
        r.kind = ClientRequest::Kind::Unsubscribe;
    }
    // An op other than these two is no error: kind stays Other and op tells the caller what was
    // asked.
    return r;
}

std::string message_data(uint32_t subscription_id, uint64_t log_time_ns, const std::vector<uint8_t>& payload)
{
    // The opcode is at 0, the id at 1 to 4, the time at 5 to 12, and the payload starts at 13.
    std::string out(kMessageDataHeader + payload.size(), '\0');
    out[0] = 0x01;
    put_le(out, 1, subscription_id);
    put_le(out, 5, log_time_ns);
    if (!payload.empty())
        std::memcpy(out.data() + kMessageDataHeader, payload.data(), payload.size());
    return out;
}

}  // namespace lirex::view
