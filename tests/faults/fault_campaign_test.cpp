// Every fault the virtual module can inject, during a 9000-byte calibration
// read, on each face a host reaches it through: a call either returns the
// module's data exactly or an error, and the first healthy command after
// the fault succeeds.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "platform/time_limits_test_seam.h"

namespace {

enum class Face { Serial, UsbBulk, Hid };

// What a fault may do to the read.
enum class Outcome {
    Delivers,  // the right data, 0
    Fails,     // exactly `code`
    Either,    // the right data or any error
    Refuses,   // any error
};

struct FaultCase {
    const char* name;
    int32_t kind;
    int32_t value;
    Outcome outcome;
    LIREX_RC code = 0;
    // A byte stream has no report boundaries to tear: on the serial face
    // noise costs nothing.
    bool serialDelivers = false;
};

constexpr uint32_t kCalibrationBytes = 9000;

// Values keep each damaged reply within one command's wait where the fault
// is meant to be survived, and far beyond it where it is meant to fail.
const FaultCase kCases[] = {
    {"Nack", LIREX_SIM_FAULT_NACK, 1, Outcome::Fails, LIREX_RC_NACK},
    {"Status", LIREX_SIM_FAULT_STATUS, 5, Outcome::Fails, 5},
    {"Silence", LIREX_SIM_FAULT_SILENCE, 1, Outcome::Fails, LIREX_RC_TIMEOUT},
    {"Delay", LIREX_SIM_FAULT_DELAY_MS, 60, Outcome::Delivers},
    {"LateReply", LIREX_SIM_FAULT_LATE_REPLY_MS, 60, Outcome::Delivers},
    {"BadChecksum", LIREX_SIM_FAULT_BAD_CHECKSUM, 1, Outcome::Fails, LIREX_RC_TIMEOUT},
    // Whole HID reports; odd pieces reach a HID host padded to a report,
    // which corrupts the reply there (a checksum failure, not wrong data).
    {"SplitReply", LIREX_SIM_FAULT_SPLIT_REPLY, 640, Outcome::Delivers},
    {"SplitReplyOddPieces", LIREX_SIM_FAULT_SPLIT_REPLY, 700, Outcome::Either},
    {"Garbage", LIREX_SIM_FAULT_GARBAGE, 17, Outcome::Either, 0, true},
    {"LongGarbage", LIREX_SIM_FAULT_GARBAGE, 3000, Outcome::Either, 0, true},
    {"Unsolicited", LIREX_SIM_FAULT_UNSOLICITED, 1, Outcome::Delivers},
    {"LinkLoss", LIREX_SIM_FAULT_LINK_LOSS, 1, Outcome::Refuses},
    {"LinkLossLater", LIREX_SIM_FAULT_LINK_LOSS, 2, Outcome::Refuses},
    {"OversizedReply", LIREX_SIM_FAULT_OVERSIZED_REPLY, 9000, Outcome::Refuses},
    // Taken for the late answer to an earlier command: dropped, and the
    // command's own answer never comes.
    {"WrongSequence", LIREX_SIM_FAULT_WRONG_SEQUENCE, 1, Outcome::Fails, LIREX_RC_TIMEOUT},
    {"UnequalId", LIREX_SIM_FAULT_UNEQUAL_ID, 1, Outcome::Fails, LIREX_RC_FAILURE},
    {"Protocol2Reply", LIREX_SIM_FAULT_PROTOCOL2_REPLY, 1, Outcome::Fails, LIREX_RC_FAILURE},
    {"NoBulkFace", LIREX_SIM_FAULT_NO_BULK_FACE, 1, Outcome::Delivers},
    {"NoHidFace", LIREX_SIM_FAULT_NO_HID_FACE, 1, Outcome::Delivers},
    {"NoBtRadio", LIREX_SIM_FAULT_NO_BT_RADIO, 1, Outcome::Delivers},
    {"NoVideoBridge", LIREX_SIM_FAULT_NO_VIDEO_BRIDGE, 1, Outcome::Delivers},
};

std::vector<uint8_t> Calibration()
{
    std::vector<uint8_t> blob(kCalibrationBytes);
    for (size_t i = 0; i < blob.size(); ++i) {
        // Markers and host ids all through the block: a reply whose payload
        // is taken for framing goes wrong at once.
        blob[i] = static_cast<uint8_t>(i % 5 == 0 ? 0xC0 : i * 37 + (i >> 8));
    }
    return blob;
}

// The library open with one connection on the face, the module holding a
// 9000-byte calibration block.
template <typename Param>
class OnFace : public testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        // The short waits of the test seam, with each port's read limit
        // well inside one command's wait (6 x 50 ms), so a packet torn by a
        // fault is given up on before the next command is sent, as with the
        // library's own limits (5 s against 128 s).
        auto& limits = lirex::limits::time_limits();
        limits.serial_read_ms = 100;
        limits.hid_ms = 100;
        ASSERT_EQ(LirexSim_Install(), 0);
        ASSERT_EQ(LirexSim_Reset(), 0);
        ASSERT_EQ(LirexSim_SetCalibration(m_blob.data(), m_blob.size()), 0);
        // No drain wait before a command unless one lost its reply: each
        // case then costs only the waits its fault causes.
        ASSERT_EQ(Lirex_GetReplyDrain(&m_drainMs), LIREX_RC_SUCCESS);
        ASSERT_EQ(Lirex_SetReplyDrain(0), LIREX_RC_SUCCESS);
        ASSERT_EQ(Lirex_OpenLibrary(&m_lib), LIREX_RC_SUCCESS);
        Connect();
    }

    void TearDown() override
    {
        if (m_lib != nullptr) {
            EXPECT_EQ(Lirex_CloseLibrary(m_lib), LIREX_RC_SUCCESS);
        }
        LirexSim_CloseSerial();
        LirexSim_SetFault(LIREX_SIM_FAULT_NONE, 0);
        LirexSim_Uninstall();
        Lirex_SetReplyDrain(m_drainMs);
    }

    Face face() const
    {
        if constexpr (std::is_same_v<Param, Face>) {
            return this->GetParam();
        } else {
            return std::get<0>(this->GetParam());
        }
    }

    void Connect()
    {
        switch (face()) {
        case Face::Serial: {
            char path[128] = {};
            ASSERT_EQ(LirexSim_OpenSerial(path, sizeof path), 0);
            ASSERT_EQ(Lirex_OpenConnectionRs232(m_lib, {path, 115200, 0, 1}, &m_conn), LIREX_RC_SUCCESS);
            break;
        }
        case Face::UsbBulk:
            ASSERT_EQ(Lirex_OpenConnectionUsb(m_lib, {4, "campaign"}, &m_conn), LIREX_RC_SUCCESS);
            break;
        case Face::Hid:
            // Without the bulk face the USB open falls back to HID; the
            // open link stays when the face comes back.
            ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_NO_BULK_FACE, 1), 0);
            ASSERT_EQ(Lirex_OpenConnectionUsb(m_lib, {4, "campaign"}, &m_conn), LIREX_RC_SUCCESS);
            ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_NO_BULK_FACE, 0), 0);
            break;
        }
    }

    // A link the module dropped is closed and opened again, as an
    // application would.
    void Reconnect()
    {
        EXPECT_EQ(Lirex_CloseConnection(m_conn), LIREX_RC_SUCCESS);
        m_conn = nullptr;
        if (face() == Face::Serial) {
            LirexSim_CloseSerial();
        }
        Connect();
    }

    LIREX_RC ReadCalibration(std::vector<uint8_t>* out)
    {
        out->assign(65536, 0);
        uint32_t size = 0;
        const LIREX_RC rc = Lirex_GetCalData(m_conn, &size, out->data());
        if (rc == LIREX_RC_SUCCESS) {
            EXPECT_EQ(size, kCalibrationBytes);
            out->resize(size);
        }
        return rc;
    }

    lirex::limits::test::ScopedShortLimits m_limits{20, 6};
    std::vector<uint8_t> m_blob = Calibration();
    void* m_lib = nullptr;
    void* m_conn = nullptr;
    uint32_t m_drainMs = 0;
};

using FaultCampaign = OnFace<std::tuple<Face, FaultCase>>;
using LateReplies = OnFace<Face>;

TEST_P(FaultCampaign, ReadGivesTheDataOrAnErrorAndTheNextCommandSucceeds)
{
    FaultCase fault = std::get<1>(GetParam());
    if (fault.serialDelivers && face() == Face::Serial) {
        fault.outcome = Outcome::Delivers;
    }
    ASSERT_EQ(LirexSim_SetFault(fault.kind, fault.value), 0);
    std::vector<uint8_t> data;
    const LIREX_RC rc = ReadCalibration(&data);
    ASSERT_EQ(LirexSim_SetFault(fault.kind, 0), 0);

    if (rc == LIREX_RC_SUCCESS) {
        EXPECT_NE(fault.outcome, Outcome::Fails) << "expected " << fault.code;
        EXPECT_NE(fault.outcome, Outcome::Refuses);
        EXPECT_TRUE(data == m_blob) << "0 with wrong data";
    } else {
        EXPECT_NE(fault.outcome, Outcome::Delivers) << "returned " << rc;
        if (fault.outcome == Outcome::Fails) {
            EXPECT_EQ(rc, fault.code);
        }
    }

    if (fault.kind == LIREX_SIM_FAULT_LINK_LOSS) {
        Reconnect();
    }
    ASSERT_EQ(ReadCalibration(&data), LIREX_RC_SUCCESS) << "first healthy command after the fault";
    EXPECT_TRUE(data == m_blob);
}

// A reply that comes after its command gave up, while the next command's
// drain still waits for it (the full queue wait after a lost reply, though
// the drain is set to 0): it is discarded, not taken for the next reply.
// Longer waits than the table's keep the reply well inside that window.
TEST_P(LateReplies, AReplyAfterItsCommandGaveUpIsNotTakenForTheNext)
{
    auto& limits = lirex::limits::time_limits();
    limits.queue_wait_ms = 200;
    limits.reply_attempts = 3;  // the command gives up after 600 ms
    for (const int32_t kind : {LIREX_SIM_FAULT_LATE_REPLY_MS, LIREX_SIM_FAULT_DELAY_MS}) {
        ASSERT_EQ(LirexSim_SetFault(kind, 700), 0);
        std::vector<uint8_t> data;
        EXPECT_EQ(ReadCalibration(&data), LIREX_RC_TIMEOUT) << kind;
        ASSERT_EQ(LirexSim_SetFault(kind, 0), 0);
        ASSERT_EQ(ReadCalibration(&data), LIREX_RC_SUCCESS) << kind;
        EXPECT_TRUE(data == m_blob);
    }
}

const char* FaceName(Face face)
{
    static const char* const kFaces[] = {"Serial", "UsbBulk", "Hid"};
    return kFaces[static_cast<int>(face)];
}

std::string CaseName(const testing::TestParamInfo<FaultCampaign::ParamType>& info)
{
    return std::string(FaceName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(EveryFaceEveryFault, FaultCampaign,
                         testing::Combine(testing::Values(Face::Serial, Face::UsbBulk, Face::Hid),
                                          testing::ValuesIn(kCases)),
                         CaseName);

INSTANTIATE_TEST_SUITE_P(EveryFace, LateReplies, testing::Values(Face::Serial, Face::UsbBulk, Face::Hid),
                         [](const auto& info) { return std::string(FaceName(info.param)); });

}  // namespace
