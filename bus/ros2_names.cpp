/*
 * Checks absolute ROS names and derives the bus's other names from them by plain string work,
 * holding no state. A prefix is expected to pass invalid_ros_name first, since ros_topic,
 * name_base_of and node_name_for_prefix join strings without checking them. The result of
 * ros_topic then goes through dds_topic_of, so "/lirex" and "points" end as "rt/lirex/points".
 */
#include "bus/ros2_names.h"

#include <cctype>

namespace lirex::bus {
namespace {

bool is_token_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::optional<std::string> invalid_ros_name(const std::string& name)
{
    if (name.empty() || name[0] != '/') {
        return "must begin with '/'";
    }
    if (name == "/") {
        return std::nullopt;
    }
    // Refused ahead of the loop, which notices an empty token only when another '/' follows it:
    // for "/a/" it would simply run out.
    if (name.back() == '/') {
        return "must not end with '/'";
    }
    bool token_start = true;
    for (size_t i = 1; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '/') {
            if (token_start) {
                return "must not hold \"//\"";
            }
            token_start = true;
            continue;
        }
        if (!is_token_char(c)) {
            return "may hold only letters, digits, '_' and '/'";
        }
        if (token_start && c >= '0' && c <= '9') {
            return "a part must not begin with a digit";
        }
        token_start = false;
    }
    return std::nullopt;
}

std::string ros_topic(const std::string& prefix, const std::string& relative)
{
    // With "/" as the prefix the plain join would give "//points".
    return prefix == "/" ? "/" + relative : prefix + "/" + relative;
}

std::string name_base_of(const std::string& prefix)
{
    std::string base;
    for (const char c : prefix) {
        // The leading '/' is dropped because base is still empty there; later ones become '_'.
        if (c != '/' || !base.empty()) {
            base += c == '/' ? '_' : c;
        }
    }
    return base.empty() ? "lirex" : base;
}

std::string node_name_for_prefix(const std::string& prefix)
{
    return name_base_of(prefix) + "_publisher";
}

std::string dds_topic_of(const std::string& ros_topic)
{
    return "rt" + ros_topic;
}

std::string ros_name_token(const std::string& serial)
{
    std::string name = serial;
    for (char& c : name)
        if (std::isalnum(static_cast<unsigned char>(c)) == 0)
            c = '_';
    // An empty serial gives "m", and "42-A" gives "m42_A".
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) != 0)
        name.insert(0, "m");
    return name;
}

}  // namespace lirex::bus
