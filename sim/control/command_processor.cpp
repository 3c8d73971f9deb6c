/*
 * Carries out the control commands of the simulated module: it decodes the little-endian
 * parameters, checks them, reads or changes the settings and builds the reply. execute_command()
 * obtains the settings from the module and dispatch() picks the handler. A handler reads its
 * parameters through ParamReader in wire order and checks them before it stores anything, so a
 * refused command leaves the module's settings as they were. Bytes after the expected parameters
 * are ignored. A calibration write spans several commands, and CalibrationUpload carries its
 * progress from one to the next.
 */
#include "sim/control/command_processor.h"

#include <algorithm>
#include <optional>

#include "sim/control/setting_limits.h"
#include "sim/tof_settings.h"

namespace lirex::sim {
namespace {

// Highest selectors accepted by writing and by reading commands. The selector is only
// range-checked; its value does not change what is read or stored.
constexpr uint32_t kMaxSetSelector = 1;
constexpr uint32_t kMaxGetSelector = 2;

// Reads little-endian parameters; any read past the end spoils the list.
class ParamReader {
public:
    // Keeps a view, not a copy: the parameter bytes must outlive the reader and the spans that
    // bytes() returns.
    explicit ParamReader(std::span<const uint8_t> params) : m_params(params) {}

    uint32_t u8() { return take(1); }
    uint32_t u16() { return take(2); }
    uint32_t u32() { return take(4); }
    std::span<const uint8_t> bytes(size_t count)
    {
        // m_pos never exceeds the size, so the subtraction cannot wrap. A failed read does not
        // move m_pos, and a shorter read after it may still succeed, but m_ok stays false.
        // Handlers can therefore read several values and test ok() once.
        if (m_params.size() - m_pos < count) {
            m_ok = false;
            return {};
        }
        const auto out = m_params.subspan(m_pos, count);
        m_pos += count;
        return out;
    }
    bool ok() const { return m_ok; }

private:
    uint32_t take(size_t width)
    {
        // A read past the end gives an empty span and so the value 0, which is meaningless until
        // ok() has been tested.
        const auto raw = bytes(width);
        uint32_t value = 0;
        for (size_t i = 0; i < raw.size(); ++i) {
            // The first byte is the lowest: 34 12 (hex) reads as 0x1234.
            value |= static_cast<uint32_t>(raw[i]) << (8 * i);
        }
        return value;
    }

    std::span<const uint8_t> m_params;
    size_t m_pos = 0;
    bool m_ok = true;
};

// The counterpart of ParamReader. The calls chain and append in wire order; take() moves the bytes
// out and therefore comes last.
class ReplyWriter {
public:
    ReplyWriter& u16(uint32_t value) { return put(value, 2); }
    ReplyWriter& u32(uint32_t value) { return put(value, 4); }
    ReplyWriter& bytes(std::span<const uint8_t> raw)
    {
        m_data.insert(m_data.end(), raw.begin(), raw.end());
        return *this;
    }
    std::vector<uint8_t> take() { return std::move(m_data); }

private:
    ReplyWriter& put(uint32_t value, int width)
    {
        for (int i = 0; i < width; ++i) {
            // The cast keeps one byte at a time, lowest first, and bits above the given width are
            // dropped: u16(0x1234) appends 34 12 (hex).
            m_data.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
        return *this;
    }
    std::vector<uint8_t> m_data;
};

CommandResult refused() { return {kStatusInvalidArgument, {}}; }
CommandResult done(std::vector<uint8_t> data = {}) { return {0, std::move(data)}; }

// Reads one 32-bit value and the selector of a reading command.
std::optional<uint32_t> read_get_selector(ParamReader& in)
{
    // Takes a single byte. Callers test only whether the result holds a value, so a valid selector
    // of 0 counts as present.
    const uint32_t selector = in.u8();
    if (!in.ok() || selector > kMaxGetSelector) {
        return std::nullopt;
    }
    return selector;
}

// To be called after the command's values were read, since the selector follows them. As ok()
// remembers earlier failures, this test covers those reads too.
bool set_selector_ok(ParamReader& in)
{
    const uint32_t selector = in.u8();
    return in.ok() && selector <= kMaxSetSelector;
}

// The caller has already fetched the value; a bad selector only keeps it out of the reply.
CommandResult get_u32(ParamReader& in, uint32_t value)
{
    if (!read_get_selector(in)) {
        return refused();
    }
    return done(ReplyWriter().u32(value).take());
}

// A 32-bit setting with an accepted maximum, followed by the selector.
template <typename Apply>
CommandResult set_u32(ParamReader& in, uint32_t maximum, Apply apply)
{
    const uint32_t value = in.u32();
    if (!set_selector_ok(in) || value > maximum) {
        return refused();
    }
    // Runs only after both checks, so apply can store the value as it is.
    apply(value);
    return done();
}

CommandResult spi_peek(ModuleSettings& settings, ParamReader& in)
{
    const uint32_t device = in.u32();
    const uint32_t address = in.u16();
    const uint32_t count = in.u8();
    // count is checked although the reply does not depend on it: 0 or more than kSpiPeekBytes is
    // refused.
    if (!in.ok() || device >= kSpiDevices || count < 1 || count > kSpiPeekBytes) {
        return refused();
    }
    // The module always answers with seven registers, however many matter.
    std::vector<uint8_t> data(kSpiPeekBytes);
    for (uint32_t i = 0; i < kSpiPeekBytes; ++i) {
        data[i] = spi_register(settings, device, address + i);
    }
    return done(std::move(data));
}

CommandResult spi_poke(ModuleSettings& settings, ParamReader& in)
{
    const uint32_t device = in.u32();
    const uint32_t address = in.u16();
    const uint32_t count = in.u8();
    // The count has to be valid before it is used to read the values.
    if (!in.ok() || device >= kSpiDevices || count < 1 || count > kSpiPeekBytes) {
        return refused();
    }
    const auto values = in.bytes(count);
    // A second test, for the values themselves. With all of them present before the first register
    // is set, a short command cannot write half its registers.
    if (!in.ok()) {
        return refused();
    }
    for (uint32_t i = 0; i < count; ++i) {
        set_spi_register(settings, device, address + i, values[i]);
    }
    return done();
}

CommandResult set_pulsing(VirtualModule& module, ParamReader& in)
{
    Lirex_TofPulsingConfig config{};
    config.mode = in.u32();
    config.pulsesPerLine = static_cast<uint16_t>(in.u16());
    config.interleave = in.u32();
    config.pulsingParam = in.u32();
    // The parameters are read unsigned and turned into signed values here: FFFFFFFF (hex) becomes
    // -1, which the check below refuses.
    config.extra1 = static_cast<int32_t>(in.u32());
    config.extra2 = static_cast<int32_t>(in.u32());
    if (!set_selector_ok(in) || config.mode > limits::kPulsingModeMax ||
        config.pulsesPerLine < limits::kPulsesPerLineMin || config.pulsesPerLine > limits::kPulsesPerLineMax ||
        config.interleave < limits::kInterleaveMin || config.interleave > limits::kInterleaveMax ||
        config.pulsingParam > limits::kPulsingParamMax || config.extra1 < 0 || config.extra2 < 0) {
        return refused();
    }
    // Pulsing, like the data format, is set through the module, while the other settings are
    // stored in ModuleSettings directly.
    module.set_tof_pulsing(config);
    return done();
}

CommandResult get_pulsing(const VirtualModule& module, ParamReader& in)
{
    if (!read_get_selector(in)) {
        return refused();
    }
    const Lirex_TofPulsingConfig config = module.tof().pulsing;
    // The same fields, order and widths as set_pulsing() reads, 4 + 2 + 4 + 4 + 4 + 4 = 22 bytes;
    // the two must be changed together.
    return done(ReplyWriter()
                    .u32(config.mode)
                    .u16(config.pulsesPerLine)
                    .u32(config.interleave)
                    .u32(config.pulsingParam)
                    .u32(static_cast<uint32_t>(config.extra1))
                    .u32(static_cast<uint32_t>(config.extra2))
                    .take());
}

CommandResult set_fall_rise(ModuleSettings& settings, ParamReader& in)
{
    const uint32_t fall = in.u32();
    const uint32_t rise = in.u32();
    // Both edges are checked before either is stored, so a bad rise time does not leave a new fall
    // time behind.
    if (!set_selector_ok(in) || fall > limits::kTxEdgeMax || rise > limits::kTxEdgeMax) {
        return refused();
    }
    settings.txFall = fall;
    settings.txRise = rise;
    return done();
}

CommandResult get_fall_rise(const ModuleSettings& settings, ParamReader& in)
{
    if (!read_get_selector(in)) {
        return refused();
    }
    return done(ReplyWriter().u32(settings.txFall).u32(settings.txRise).take());
}

// One chunk of a calibration write: start, end, total, then the chunk's
// bytes (the host pads them to a 4000-byte block).
CommandResult set_calibration_chunk(ModuleSettings& settings, CalibrationUpload& upload, ParamReader& in)
{
    const uint32_t start = in.u32();
    const uint32_t end = in.u32();
    const uint32_t total = in.u32();
    // The order matters: start < end is established before end - start is computed, which would
    // wrap otherwise. end <= total also keeps the later copy inside the block.
    if (!in.ok() || total < 1 || total > kCalibrationMaxBytes || start >= end || end > total ||
        end - start > kCalibrationChunkBytes) {
        return refused();
    }
    // Takes just the chunk's own bytes, so padding after them does no harm. A chunk that is too
    // short is refused without touching the upload, which can go on with the same chunk.
    const auto chunk = in.bytes(end - start);
    if (!in.ok()) {
        return refused();
    }
    // A chunk at 0 begins a new upload and discards an unfinished one. With 4000-byte chunks a
    // block of 10000 comes as 0-4000, 4000-8000 and 8000-10000, and next moves through 4000 and
    // 8000. Sending 4000-8000 twice fails, because next is 8000 by then.
    if (start == 0) {
        upload = CalibrationUpload{true, total, 0, std::vector<uint8_t>(total, 0)};
    } else if (!upload.active || upload.total != total || upload.next != start) {
        // A chunk out of order spoils the whole block.
        upload = CalibrationUpload{};
        return refused();
    }
    std::copy(chunk.begin(), chunk.end(), upload.block.begin() + start);
    upload.next = end;
    // The stored calibration is replaced only now, so reads during an upload still give the
    // previous block.
    if (end == total) {
        settings.calibration = std::move(upload.block);
        upload = CalibrationUpload{};
    }
    return done();
}

// A read may reach past the stored block (the host's first read is always a
// whole chunk): those bytes read as zeros.
CommandResult get_calibration_chunk(const ModuleSettings& settings, ParamReader& in)
{
    const uint32_t start = in.u32();
    const uint32_t end = in.u32();
    if (!in.ok() || start >= end || end > kCalibrationMaxBytes || end - start > kCalibrationChunkBytes) {
        return refused();
    }
    const auto& block = settings.calibration;
    std::vector<uint8_t> chunk(end - start, 0);
    // Without this test a start past the end of the block would make the subtraction wrap. For a
    // block of 5000 bytes, a read of 4000-8000 copies min(8000, 5000) - 4000 = 1000 bytes and
    // leaves 3000 zeros.
    if (start < block.size()) {
        const size_t available = std::min<size_t>(end, block.size()) - start;
        std::copy_n(block.begin() + start, available, chunk.begin());
    }
    // The block's real size comes first, so the host can tell stored bytes from the zeros after
    // them and knows how much is left to read.
    return done(ReplyWriter().u32(static_cast<uint32_t>(block.size())).bytes(chunk).take());
}

CommandResult dispatch(VirtualModule& module, ModuleSettings& settings, CalibrationUpload& upload, uint8_t command,
                       ParamReader& in)
{
    // There is no default case: a byte that matches no command leaves the switch and gets the
    // unknown-command status, which differs from that for bad parameters.
    switch (static_cast<ModuleCommand>(command)) {
    case ModuleCommand::SpiPeek:
        return spi_peek(settings, in);
    case ModuleCommand::SpiPoke:
        return spi_poke(settings, in);
    case ModuleCommand::SetSensingState:
        return set_u32(in, limits::kSensingStateMax, [&](uint32_t v) { settings.sensingState = v; });
    case ModuleCommand::GetSensingState:
        return get_u32(in, settings.sensingState);
    case ModuleCommand::SetSensingDataInterface:
        return set_u32(in, limits::kDataInterfaceMax, [&](uint32_t v) { settings.dataInterface = v; });
    case ModuleCommand::GetSensingDataInterface:
        return get_u32(in, settings.dataInterface);
    case ModuleCommand::SetTofPulsingConfig:
        return set_pulsing(module, in);
    case ModuleCommand::GetTofPulsingConfig:
        return get_pulsing(module, in);
    case ModuleCommand::SetTofDataFormat:
        return set_u32(in, limits::kDataFormatMax, [&](uint32_t v) { module.set_tof_data_format(v); });
    case ModuleCommand::GetTofDataFormat:
        return get_u32(in, module.tof().dataFormat);
    case ModuleCommand::SetTxFallRise:
        return set_fall_rise(settings, in);
    case ModuleCommand::GetTxFallRise:
        return get_fall_rise(settings, in);
    case ModuleCommand::SetDOutBScale:
        return set_u32(in, limits::kDOutBScaleMax, [&](uint32_t v) { settings.dOutBScale = v; });
    case ModuleCommand::GetDOutBScale:
        return get_u32(in, settings.dOutBScale);
    case ModuleCommand::SetCalData:
        return set_calibration_chunk(settings, upload, in);
    case ModuleCommand::GetCalData:
        return get_calibration_chunk(settings, in);
    }
    return {kStatusUnknownCommand, {}};
}

}  // namespace

// The caller owns upload and must pass the same one for successive commands, or a calibration
// write in several chunks is refused at its second chunk. The result owns its data and does not
// refer to params.
CommandResult execute_command(VirtualModule& module, CalibrationUpload& upload, uint8_t command,
                              std::span<const uint8_t> params)
{
    ParamReader in(params);
    return module.with_settings(
        [&](ModuleSettings& settings) { return dispatch(module, settings, upload, command, in); });
}

}  // namespace lirex::sim
