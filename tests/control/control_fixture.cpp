/*
 * Sets up and takes down the library with one serial connection to the virtual module, and turns
 * the library's printed payloads back into bytes. The module's serial face has to be open first,
 * since the connection needs its path.
 */
#include "control_fixture.h"

#include <sstream>

void ControlLink::SetUp()
{
    ASSERT_EQ(LirexSim_Reset(), 0);
    char path[128] = {};
    ASSERT_EQ(LirexSim_OpenSerial(path, sizeof path), 0);
    ptyPath_ = path;
    ASSERT_EQ(Lirex_OpenLibrary(&lib_), LIREX_RC_SUCCESS);
    ASSERT_EQ(Lirex_OpenConnectionRs232(lib_, {ptyPath_.c_str(), 115200, 0, 1}, &conn_), LIREX_RC_SUCCESS);
}

void ControlLink::TearDown()
{
    // Null if SetUp stopped at an earlier assertion.
    if (lib_ != nullptr) {
        Lirex_CloseLibrary(lib_);
    }
    LirexSim_CloseSerial();
    LirexSim_SetFault(LIREX_SIM_FAULT_NONE, 0);
}

std::vector<std::vector<uint8_t>> ControlLink::ParsePayloads(const std::string& printed)
{
    std::vector<std::vector<uint8_t>> payloads;
    std::istringstream lines(printed);
    std::string line;
    while (std::getline(lines, line)) {
        if (line != "payload:") {
            continue;
        }
        // The bytes stand on the line after the marker; if it is missing, the payload comes out
        // empty.
        std::string hex;
        std::getline(lines, hex);
        std::istringstream bytes(hex);
        std::vector<uint8_t> payload;
        unsigned value;
        // Reads hex tokens until one does not parse: "29 1C" gives 0x29, 0x1C.
        while (bytes >> std::hex >> value) {
            payload.push_back(static_cast<uint8_t>(value));
        }
        payloads.push_back(std::move(payload));
    }
    return payloads;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values) {
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}
