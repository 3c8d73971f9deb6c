/*
 * Writes a module's settings as text, one named setting per line, and reads that text back. Saving
 * copies the settings first and formats the copies. Loading parses every line into a separate
 * Parsed value, checking names, counts and ranges, and touches the module only once the whole text
 * has passed, so a rejected text changes nothing. Both directions must agree on the names, the
 * order of values and the limits.
 */
#include "sim/control/module_snapshot.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/control/setting_limits.h"
#include "sim/control/virtual_module.h"
#include "sim/tof_settings.h"

namespace lirex::sim {
namespace {

constexpr std::string_view kFirstLine = "lirex-virtual-module 1";

// Splits at spaces only; runs of them count as one and trailing ones add no word. The words are
// views into the caller's text and must not outlive it.
std::vector<std::string_view> words_of(std::string_view line)
{
    std::vector<std::string_view> words;
    while (!line.empty()) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        line.remove_prefix(start);
        const size_t end = line.find(' ');
        words.push_back(line.substr(0, end));
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return words;
}

// The whole word must be decimal digits: "12x", "-1" and a number too large for 64 bits fail. out
// may already be changed when the result is false.
bool number(std::string_view word, uint64_t max, uint64_t& out)
{
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
    return ec == std::errc() && end == word.data() + word.size() && out <= max;
}

// Accepts the lower-case digits that saving writes; 'A' gives -1.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

struct Parsed {
    ModuleSettings settings;
    TofSettings tof;
};

}  // namespace

std::string save_module_snapshot(VirtualModule& module)
{
    // Settings and time-of-flight values are copied by two separate calls.
    const ModuleSettings s = module.with_settings([](ModuleSettings& m) { return m; });
    const TofSettings tof = module.tof();
    const auto& p = tof.pulsing;
    std::string text(kFirstLine);
    // Each line break is written ahead of the next setting, so the calibration line needs its own
    // at the end; loading rejects text without it.
    text += "\nsensing-state " + std::to_string(s.sensingState);
    text += "\ndata-interface " + std::to_string(s.dataInterface);
    text += "\ntx-fall-rise " + std::to_string(s.txFall) + " " + std::to_string(s.txRise);
    text += "\ndout-b-scale " + std::to_string(s.dOutBScale);
    text += "\npulsing " + std::to_string(p.mode) + " " + std::to_string(p.pulsesPerLine) + " " +
            std::to_string(p.interleave) + " " + std::to_string(p.pulsingParam) + " " + std::to_string(p.extra1) +
            " " + std::to_string(p.extra2);
    text += "\ndata-format " + std::to_string(tof.dataFormat);
    // In key order, so that the same state always gives the same text.
    const std::map<uint32_t, uint8_t> registers(s.spiRegisters.begin(), s.spiRegisters.end());
    // The key holds the device above bit 16 and the address below: 0x00020010 with value 7 becomes
    // "spi 2 16 7". Zero registers are left out, which keeps the text short.
    for (const auto& [key, value] : registers)
        if (value != 0)
            text += "\nspi " + std::to_string(key >> 16) + " " + std::to_string(key & 0xFFFF) + " " +
                    std::to_string(value);
    // With no calibration bytes the line is the name and a space, which loading reads as an empty
    // block.
    text += "\ncalibration ";
    static const char kHex[] = "0123456789abcdef";
    for (const uint8_t byte : s.calibration) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    text += '\n';
    return text;
}

std::optional<SnapshotError> load_module_snapshot(VirtualModule& module, std::string_view text)
{
    Parsed parsed;
    // Only registers named in the text may end up in the result, whatever a new ModuleSettings
    // starts with.
    parsed.settings.spiRegisters.clear();
    std::map<std::string, int> seen;
    int line_number = 0;
    // Captures line_number by reference, so each error carries the line being read at that moment.
    const auto fail = [&line_number](std::string reason) {
        return std::optional<SnapshotError>(SnapshotError{line_number, std::move(reason)});
    };
    while (!text.empty()) {
        ++line_number;
        const size_t end = text.find('\n');
        // A missing line end marks a cut text; without this test a calibration line cut after an
        // even number of digits would pass as a shorter block.
        if (end == std::string_view::npos)
            return fail("the last line has no end: the text is cut short");
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line_number == 1) {
            if (line != kFirstLine)
                return fail("not a virtual-module state (first line \"" + std::string(kFirstLine) + "\" expected)");
            continue;
        }
        const auto words = words_of(line);
        if (words.empty())
            return fail("empty line");
        const std::string name(words[0]);
        const size_t values = words.size() - 1;
        std::vector<uint64_t> v(values);
        // Demands exactly as many values as there are maxima and stores them in v in order. After
        // a false result v may be partly filled or too short to index.
        const auto numbers = [&](std::initializer_list<uint64_t> maxima) {
            if (values != maxima.size())
                return false;
            size_t i = 0;
            for (const uint64_t max : maxima) {
                if (!number(words[i + 1], max, v[i]))
                    return false;
                ++i;
            }
            return true;
        };
        bool ok = true;
        // Registers take one line each, so "spi" may repeat; any other name may appear once.
        if (name != "spi" && seen[name]++ > 0)
            return fail(name + " given twice");
        // Each value within what the module accepts: a state it could never
        // have been set to is damage, not a setting.
        if (name == "sensing-state" || name == "data-interface" || name == "dout-b-scale" || name == "data-format") {
            const uint64_t max = name == "sensing-state"    ? limits::kSensingStateMax
                                 : name == "data-interface" ? limits::kDataInterfaceMax
                                 : name == "dout-b-scale"   ? limits::kDOutBScaleMax
                                                            : limits::kDataFormatMax;
            ok = numbers({max});
            if (ok) {
                const auto value = static_cast<uint32_t>(v[0]);
                if (name == "sensing-state")
                    parsed.settings.sensingState = value;
                else if (name == "data-interface")
                    parsed.settings.dataInterface = value;
                else if (name == "dout-b-scale")
                    parsed.settings.dOutBScale = value;
                else
                    parsed.tof.dataFormat = value;
            }
        } else if (name == "tx-fall-rise") {
            ok = numbers({limits::kTxEdgeMax, limits::kTxEdgeMax});
            if (ok) {
                parsed.settings.txFall = static_cast<uint32_t>(v[0]);
                parsed.settings.txRise = static_cast<uint32_t>(v[1]);
            }
        } else if (name == "pulsing") {
            // The minima are tested behind the &&, as v is sure to have these elements only when
            // numbers succeeded. INT32_MAX keeps the last two casts in range.
            ok = numbers({limits::kPulsingModeMax, limits::kPulsesPerLineMax, limits::kInterleaveMax,
                          limits::kPulsingParamMax, INT32_MAX, INT32_MAX}) &&
                 v[1] >= limits::kPulsesPerLineMin && v[2] >= limits::kInterleaveMin;
            if (ok)
                parsed.tof.pulsing = {static_cast<uint32_t>(v[0]), static_cast<uint16_t>(v[1]),
                                      static_cast<uint32_t>(v[2]), static_cast<uint32_t>(v[3]),
                                      static_cast<int32_t>(v[4]), static_cast<int32_t>(v[5])};
        } else if (name == "spi") {
            // The address limit matches the 16 bits the key has for it, so an address cannot spill
            // into the device part.
            ok = numbers({kSpiDevices - 1, 0xFFFF, 0xFF});
            if (ok)
                set_spi_register(parsed.settings, static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]),
                                 static_cast<uint8_t>(v[2]));
        } else if (name == "calibration") {
            const std::string_view hex = values == 1 ? words[1] : std::string_view();
            // Length is checked before any digit is read: the even count makes hex[i + 1] valid,
            // and the size limit bounds the block.
            ok = values <= 1 && hex.size() % 2 == 0 && hex.size() / 2 <= kCalibrationMaxBytes;
            for (size_t i = 0; ok && i < hex.size(); i += 2) {
                const int high = hex_digit(hex[i]);
                const int low = hex_digit(hex[i + 1]);
                ok = high >= 0 && low >= 0;
                // A bad digit still appends one byte, but ok then ends the loop and the whole
                // parsed state is discarded.
                parsed.settings.calibration.push_back(static_cast<uint8_t>(high << 4 | low));
            }
        } else {
            return fail("unknown setting '" + name + "'");
        }
        if (!ok)
            return fail("bad values for " + name);
    }
    line_number = 0;
    // Registers are not in this list: a text without "spi" lines is complete.
    for (const char* name : {"sensing-state", "data-interface", "tx-fall-rise", "dout-b-scale", "pulsing",
                             "data-format", "calibration"})
        if (seen[name] == 0)
            return fail(std::string("no ") + name);

    // Replaces the whole structure, so a field the text does not cover gets its default value. The
    // three calls are separate steps: a reader between them can meet new settings with the old
    // pulsing.
    module.with_settings([&parsed](ModuleSettings& m) { m = std::move(parsed.settings); });
    module.set_tof_pulsing(parsed.tof.pulsing);
    module.set_tof_data_format(parsed.tof.dataFormat);
    return std::nullopt;
}

std::string save_module_snapshot() { return save_module_snapshot(virtual_module()); }

std::optional<SnapshotError> load_module_snapshot(std::string_view text)
{
    return load_module_snapshot(virtual_module(), text);
}

}  // namespace lirex::sim
