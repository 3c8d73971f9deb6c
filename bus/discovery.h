#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/dds_entity.h"
#include "bus/ros2_qos.h"

namespace lirex::bus {

// A writer that DDS discovery announced, as the built-in publication topic
// describes it, with the user data of the participant it belongs to.
struct PublicationInfo {
    std::string topic;
    std::string type;
    Reliability reliability = Reliability::BestEffort;
    bool keep_all = false;
    int32_t depth = 0;
    bool volatile_durability = true;
    std::vector<int16_t> data_representations;  // as announced; empty when the writer gave none
    std::string participant_user_data;
    std::vector<uint8_t> guid;              // the writer's 16-byte GUID
    std::vector<uint8_t> participant_guid;  // its participant's
};

// Reads the DDS built-in topics of a participant the caller owns.
class DiscoveryReader {
public:
    static std::unique_ptr<DiscoveryReader> open(const DdsEntity& participant);

    // Every remote or local writer announced so far.
    std::vector<PublicationInfo> publications();
    // Waits at most timeout for a writer of the DDS topic; nullopt when
    // none came.
    std::optional<PublicationInfo> wait_for(const std::string& dds_topic, std::chrono::milliseconds timeout);

private:
    explicit DiscoveryReader(const DdsEntity& participant);

    DdsEntity publications_;
    DdsEntity participants_;
    DdsEntity waitset_;
};

}  // namespace lirex::bus
