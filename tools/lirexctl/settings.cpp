/*
 * Turns a setting's name and its text arguments into an operation that runs later on an open
 * control link, and renders the outcome as text or JSON. prepare_read and prepare_write check the
 * name, the argument count and the ranges first and return a lambda holding the parsed values, so
 * a usage error comes up before the module is touched. A read operation yields a Reading. A write
 * operation first reads the old value with the same formatting as a read, then writes, and yields
 * a Change whose new side is built from the values sent, not read back.
 */
#include "settings.h"

#include <array>
#include <cstdio>
#include <map>

#include "command_line.h"
#include "lirex/lirex.h"
#include "output.h"
#include "tool_error.h"

namespace lirexctl {

namespace {

// Reading accepts one selector more than writing: 2 passes prepare_read but is refused by
// prepare_write.
constexpr uint32_t kSelectorMaxRead = 2;
constexpr uint32_t kSelectorMaxWrite = 1;

// The value may come from the module, so anything besides 0 and 1 is shown as a bare number
// instead of being labelled on or off.
std::string on_off(uint32_t state)
{
    switch (state) {
    case 0: return "0 (off)";
    case 1: return "1 (on)";
    default: return std::to_string(state);
    }
}

// The one field has to be called "value": add_value looks for exactly that shape to write a plain
// number instead of an object.
Reading single(const std::string& name, uint32_t value, std::string text)
{
    return Reading{name, std::move(text), {{"value", value}}};
}

std::string pulsing_text(const Lirex_TofPulsingConfig& c)
{
    return "mode " + std::to_string(c.mode) + ", " + std::to_string(c.pulsesPerLine) + " pulses per line, interleave " +
           std::to_string(c.interleave) + ", param " + std::to_string(c.pulsingParam) + ", extra1 " +
           std::to_string(c.extra1) + ", extra2 " + std::to_string(c.extra2);
}

// The field names are the same keys parse_pulsing_changes accepts, so what the JSON output shows
// can be given back as NAME=VALUE. Rename a key in both places.
std::vector<std::pair<std::string, int64_t>> pulsing_fields(const Lirex_TofPulsingConfig& c)
{
    return {{"mode", c.mode},           {"pulses", c.pulsesPerLine}, {"interleave", c.interleave},
            {"param", c.pulsingParam},  {"extra1", c.extra1},        {"extra2", c.extra2}};
}

// Two lower-case digits per byte with a space between: the bytes 10 and 255 give "0a ff". With n
// of 0 the text is empty.
std::string hex_bytes(const uint8_t* data, size_t n)
{
    std::string text;
    // Room for two hex digits and the terminating zero; a uint8_t never needs more.
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        if (i > 0)
            text += ' ';
        text += buf;
    }
    return text;
}

// Both bounds are inclusive, so equal lo and hi demand an exact count. The callers index args
// without further checks once this has returned.
void expect_args(const std::vector<std::string>& args, size_t lo, size_t hi, const char* usage)
{
    if (args.size() < lo || args.size() > hi)
        throw usage_error(std::string("usage: ") + usage);
}

// The frame pipeline folds 1, 2 or 4 raw lines into an output line.
uint32_t parse_interleave(const std::string& text)
{
    // The range alone would let 3 through, hence the separate test after it.
    const auto v = static_cast<uint32_t>(parse_unsigned(text, "interleave", 1, 4));
    if (v == 3)
        throw usage_error("interleave must be 1, 2 or 4 (got '" + text + "')");
    return v;
}

// The caller must have made sure that there are 4 or 6 values, as the first four are indexed
// unchecked.
Lirex_TofPulsingConfig parse_pulsing_positional(const std::vector<std::string>& a)
{
    // Zeroed so that the extras are 0 when only four values are given: "1 40 2 8" becomes mode 1,
    // 40 pulses, interleave 2, param 8, extra1 0 and extra2 0. The extras the module held are not
    // kept in this form.
    Lirex_TofPulsingConfig c{};
    c.mode = static_cast<uint32_t>(parse_unsigned(a[0], "pulsing mode", 0, 2));
    c.pulsesPerLine = static_cast<uint16_t>(parse_unsigned(a[1], "pulses per line", 1, 150));
    c.interleave = parse_interleave(a[2]);
    c.pulsingParam = static_cast<uint32_t>(parse_unsigned(a[3], "pulsing param", 0, 64));
    if (a.size() == 6) {
        c.extra1 = static_cast<int32_t>(parse_signed(a[4], "extra1", 0, INT32_MAX));
        c.extra2 = static_cast<int32_t>(parse_signed(a[5], "extra2", 0, INT32_MAX));
    }
    return c;
}

// NAME=VALUE pairs change only the named fields of the module's current
// configuration.
std::function<void(Lirex_TofPulsingConfig&)> parse_pulsing_changes(const std::vector<std::string>& a)
{
    // Holds values already parsed and range-checked, and doubles as the record of which names were
    // seen.
    std::map<std::string, int64_t> changes;
    for (const auto& arg : a) {
        const auto eq = arg.find('=');
        // The caller picks this form by looking at the first argument only, so a plain value
        // further on is caught here.
        if (eq == std::string::npos)
            throw usage_error("pulsing: mix of NAME=VALUE and plain values ('" + arg + "')");
        // Splits at the first equals sign; a second one stays in the value, so "param=1=2" hands
        // "1=2" to the number parser.
        const std::string key = arg.substr(0, eq);
        const std::string value = arg.substr(eq + 1);
        // Tested before storing, so "mode=1 mode=2" is an error and not a silent win for the last
        // one.
        if (changes.count(key) != 0)
            throw usage_error("pulsing: " + key + "= given twice");
        if (key == "mode")
            changes[key] = static_cast<int64_t>(parse_unsigned(value, "pulsing mode", 0, 2));
        else if (key == "pulses")
            changes[key] = static_cast<int64_t>(parse_unsigned(value, "pulses per line", 1, 150));
        else if (key == "interleave")
            changes[key] = static_cast<int64_t>(parse_interleave(value));
        else if (key == "param")
            changes[key] = static_cast<int64_t>(parse_unsigned(value, "pulsing param", 0, 64));
        else if (key == "extra1" || key == "extra2")
            changes[key] = parse_signed(value, key, 0, INT32_MAX);
        else
            throw usage_error("pulsing has no field '" + key + "' (mode, pulses, interleave, param, extra1, extra2)");
    }
    // The map is copied into the lambda because the lambda outlives this call. The order of the
    // changes does not matter, since each key sets a different field, and the casts lose nothing
    // because the ranges were checked above.
    return [changes](Lirex_TofPulsingConfig& c) {
        for (const auto& [key, v] : changes) {
            if (key == "mode") c.mode = static_cast<uint32_t>(v);
            else if (key == "pulses") c.pulsesPerLine = static_cast<uint16_t>(v);
            else if (key == "interleave") c.interleave = static_cast<uint32_t>(v);
            else if (key == "param") c.pulsingParam = static_cast<uint32_t>(v);
            else if (key == "extra1") c.extra1 = static_cast<int32_t>(v);
            else if (key == "extra2") c.extra2 = static_cast<int32_t>(v);
        }
    };
}

// Used both by the plain read and by the write, where the result is the old value and the base for
// partial changes.
Lirex_TofPulsingConfig read_pulsing(void* link, uint32_t selector)
{
    Lirex_TofPulsingConfig c{};
    check_rc("reading pulsing", Lirex_GetTofPulsingConfig(link, &c, selector));
    return c;
}

Reading pulsing_reading(const Lirex_TofPulsingConfig& c) { return Reading{"pulsing", pulsing_text(c), pulsing_fields(c)}; }

Reading fall_rise_reading(uint32_t fall, uint32_t rise)
{
    return Reading{"tx-fall-rise", "fall " + std::to_string(fall) + ", rise " + std::to_string(rise),
                   {{"fall", fall}, {"rise", rise}}};
}

// The text shows the bytes in hex, the fields hold them as numbers. Device 1, address 16 with
// bytes 10 and 255 gives "device 1, address 16: 0a ff" and the fields device=1, address=16,
// count=2, byte0=10, byte1=255.
Reading spi_reading(uint32_t device, uint16_t address, const uint8_t* data, size_t count)
{
    Reading r{"spi", "device " + std::to_string(device) + ", address " + std::to_string(address) + ": " +
                         hex_bytes(data, count),
              {{"device", device}, {"address", address}, {"count", static_cast<int64_t>(count)}}};
    for (size_t i = 0; i < count; ++i)
        r.fields.emplace_back("byte" + std::to_string(i), data[i]);
    return r;
}

// The value a setting has now, read with the selector it is written with.
Reading read_now(const std::string& name, const std::vector<std::string>& args, uint32_t selector, void* link)
{
    // Builds a read operation and runs it at once, so the argument checks of prepare_read apply
    // here too, and the old value in a Change looks just like the output of a read.
    return prepare_read(name, args, selector)(link);
}

// Being noreturn lets prepare_read and prepare_write end with this call without returning an
// operation.
[[noreturn]] void unknown_setting(const std::string& name)
{
    throw usage_error("unknown setting '" + name +
                      "' (settings: sensing-state, data-interface, pulsing, data-format, tx-fall-rise, "
                      "dout-b-scale, spi)");
}

}  // namespace

// Used for values read from the module as well as for values to be written, so numbers outside
// 0..5 need a text too: 6 gives "6 (unknown format)".
std::string data_format_text(uint32_t format)
{
    switch (format) {
    case 0:
    case 1:
    case 2: return std::to_string(format) + " (two values per pixel, point clouds allowed)";
    case 3:
    case 4: return std::to_string(format) + " (two values per pixel, no point clouds)";
    case 5: return "5 (four values per pixel, no point clouds)";
    default: return std::to_string(format) + " (unknown format)";
    }
}

// The name is padded to 15 columns so that the values line up; the longest setting name,
// data-interface, has 14 characters.
void print_reading(const Reading& r) { print("%-15s %s\n", r.name.c_str(), r.text.c_str()); }

namespace {

void add_value(Json& json, const Reading& r)
{
    // Both tests count: a reading with several fields, or with one field of another name, becomes
    // an object that keeps its names.
    if (r.fields.size() == 1 && r.fields[0].first == "value") {
        json.value(r.fields[0].second);
        return;
    }
    json.begin_object();
    for (const auto& [key, v] : r.fields)
        json.key(key).value(v);
    json.end_object();
}

}  // namespace

// Writes a key and its value, so the caller must have a JSON object open.
void add_reading(Json& json, const Reading& r)
{
    json.key(r.name);
    add_value(json, r);
}

void print_change(const Change& c)
{
    print("%s set to %s, was %s\n", c.after.name.c_str(), c.after.text.c_str(), c.before.text.c_str());
}

// A data-format change from 2 to 5 gives setting "data-format", old 2 and new 5. For pulsing,
// tx-fall-rise and spi, old and new are objects.
void add_change(Json& json, const Change& c)
{
    json.begin_object().key("setting").value(c.after.name).key("old");
    add_value(json, c.before);
    json.key("new");
    add_value(json, c.after);
    json.end_object();
}

// Leaves out spi, which cannot be read without a device and an address. Every name listed here can
// go to prepare_read with no arguments.
const std::vector<std::string>& all_setting_names()
{
    static const std::vector<std::string> names = {"sensing-state", "data-format", "pulsing",
                                                   "data-interface", "tx-fall-rise", "dout-b-scale"};
    return names;
}

std::string settings_help()
{
    // These ranges are written out by hand and repeat the limits in the parsing code, so a changed
    // limit has to be changed in both places.
    return "  sensing-state STATE          0..1\n"
           "  data-interface N             0..2\n"
           "  pulsing MODE PULSES INTERLEAVE PARAM [EXTRA1 EXTRA2]\n"
           "                               mode 0..2, pulses per line 1..150, interleave 1, 2 or 4,\n"
           "                               param 0..64, extras 0 or more (default 0)\n"
           "  pulsing NAME=VALUE...        change only some fields: mode= pulses= interleave=\n"
           "                               param= extra1= extra2=, each once (reads the others first)\n"
           "  data-format N                0..5 (0-2 two values per pixel with point clouds,\n"
           "                               3-4 two values without, 5 four values)\n"
           "  tx-fall-rise FALL RISE       each 0..15\n"
           "  dout-b-scale SCALE           0..4096\n"
           "  spi DEVICE ADDRESS [COUNT]   get: device 0..7, address 0..65535, count 1..7 (default 7)\n"
           "  spi DEVICE ADDRESS BYTE...   set: 1 to 7 bytes (0..255, decimal or 0x..)\n";
}

// The returned lambdas capture their values by copy, because they run after this function has
// returned and its parameters may be gone. The link is passed in only when the operation runs.
ReadOperation prepare_read(const std::string& name, const std::vector<std::string>& args, uint32_t selector)
{
    // Applies to spi as well, although the spi operation makes no use of the selector.
    if (selector > kSelectorMaxRead)
        throw usage_error("--selector must be 0..2 when reading (got " + std::to_string(selector) + ")");
    if (name != "spi" && !args.empty())
        throw usage_error("get " + name + " takes no values (did you mean 'set'?)");

    if (name == "sensing-state")
        return [selector](void* link) {
            uint32_t v = 0;
            check_rc("reading sensing-state", Lirex_GetSensingState(link, &v, selector));
            return single("sensing-state", v, on_off(v));
        };
    if (name == "data-interface")
        return [selector](void* link) {
            uint32_t v = 0;
            check_rc("reading data-interface", Lirex_GetSensingDataInterface(link, &v, selector));
            return single("data-interface", v, std::to_string(v));
        };
    if (name == "pulsing")
        return [selector](void* link) {
            return pulsing_reading(read_pulsing(link, selector));
        };
    if (name == "data-format")
        return [selector](void* link) {
            uint32_t v = 0;
            check_rc("reading data-format", Lirex_GetTofDataFormat(link, &v, selector));
            return single("data-format", v, data_format_text(v));
        };
    if (name == "tx-fall-rise")
        return [selector](void* link) {
            uint32_t fall = 0, rise = 0;
            check_rc("reading tx-fall-rise", Lirex_GetTxFallRise(link, &fall, &rise, selector));
            return fall_rise_reading(fall, rise);
        };
    if (name == "dout-b-scale")
        return [selector](void* link) {
            uint32_t v = 0;
            check_rc("reading dout-b-scale", Lirex_GetDOutBScale(link, &v, selector));
            return single("dout-b-scale", v, std::to_string(v));
        };
    if (name == "spi") {
        expect_args(args, 2, 3, "lirexctl get spi DEVICE ADDRESS [COUNT]");
        const auto device = static_cast<uint32_t>(parse_unsigned(args[0], "spi device", 0, 7));
        const auto address = static_cast<uint16_t>(parse_unsigned(args[1], "spi address", 0, 65535));
        // Without COUNT seven bytes are read. The upper limit must not exceed the size of the data
        // buffer in the lambda below.
        const auto count = args.size() == 3 ? static_cast<uint8_t>(parse_unsigned(args[2], "spi count", 1, 7)) : 7;
        return [device, address, count](void* link) {
            uint8_t data[7] = {};
            check_rc("reading spi", Lirex_SpiPeek(link, device, address, count, data));
            return spi_reading(device, address, data, count);
        };
    }
    unknown_setting(name);
}

// Values are parsed here and not in the lambdas, so a malformed number is reported without a link.
// Each lambda reads the old value before its set call, since afterwards it could no longer be read
// back.
WriteOperation prepare_write(const std::string& name, const std::vector<std::string>& a, uint32_t selector)
{
    // The spi write takes no selector, so its value is not looked at for spi.
    if (name != "spi" && selector > kSelectorMaxWrite)
        throw usage_error("--selector must be 0..1 when setting (got " + std::to_string(selector) + ")");

    if (name == "sensing-state") {
        expect_args(a, 1, 1, "lirexctl set sensing-state 0..1");
        const auto v = static_cast<uint32_t>(parse_unsigned(a[0], "sensing-state", 0, 1));
        return [v, selector](void* link) {
            // The old value is read with the selector used for writing, so both sides of the
            // Change refer to the same place.
            Change c{read_now("sensing-state", {}, selector, link), single("sensing-state", v, on_off(v))};
            check_rc("setting sensing-state", Lirex_SetSensingState(link, v, selector));
            return c;
        };
    }
    if (name == "data-interface") {
        expect_args(a, 1, 1, "lirexctl set data-interface 0..2");
        const auto v = static_cast<uint32_t>(parse_unsigned(a[0], "data-interface", 0, 2));
        return [v, selector](void* link) {
            Change c{read_now("data-interface", {}, selector, link), single("data-interface", v, std::to_string(v))};
            check_rc("setting data-interface", Lirex_SetSensingDataInterface(link, v, selector));
            return c;
        };
    }
    if (name == "pulsing") {
        if (a.empty())
            throw usage_error("usage: lirexctl set pulsing MODE PULSES INTERLEAVE PARAM [EXTRA1 EXTRA2], or "
                              "NAME=VALUE...");
        // NAME=VALUE changes the named fields of the configuration read
        // back first, which is also the old value.
        std::function<void(Lirex_TofPulsingConfig&)> apply;
        // The first argument alone decides between the two forms.
        if (a[0].find('=') != std::string::npos) {
            apply = parse_pulsing_changes(a);
        } else {
            // The extras come as a pair, so five values are refused.
            if (a.size() != 4 && a.size() != 6)
                throw usage_error("usage: lirexctl set pulsing MODE PULSES INTERLEAVE PARAM [EXTRA1 EXTRA2]");
            const auto given = parse_pulsing_positional(a);
            // Replaces the whole configuration; the one read back then serves only as the old
            // value.
            apply = [given](Lirex_TofPulsingConfig& c) { c = given; };
        }
        return [apply, selector](void* link) {
            const auto before = read_pulsing(link, selector);
            // A copy, so that before still holds the old values for the report. With "pulses=40"
            // on a module at mode 1, 20 pulses, interleave 2, only the pulses change to 40 and the
            // other fields are sent back as read.
            auto after = before;
            apply(after);
            check_rc("setting pulsing", Lirex_SetTofPulsingConfig(link, &after, selector));
            return Change{pulsing_reading(before), pulsing_reading(after)};
        };
    }
    if (name == "data-format") {
        expect_args(a, 1, 1, "lirexctl set data-format 0..5");
        const auto v = static_cast<uint32_t>(parse_unsigned(a[0], "data-format", 0, 5));
        return [v, selector](void* link) {
            Change c{read_now("data-format", {}, selector, link), single("data-format", v, data_format_text(v))};
            check_rc("setting data-format", Lirex_SetTofDataFormat(link, v, selector));
            return c;
        };
    }
    if (name == "tx-fall-rise") {
        expect_args(a, 2, 2, "lirexctl set tx-fall-rise FALL RISE (each 0..15)");
        const auto fall = static_cast<uint32_t>(parse_unsigned(a[0], "fall", 0, 15));
        const auto rise = static_cast<uint32_t>(parse_unsigned(a[1], "rise", 0, 15));
        return [fall, rise, selector](void* link) {
            // Both numbers go out in one call, so fall and rise cannot be set separately: the user
            // has to give the two together.
            Change c{read_now("tx-fall-rise", {}, selector, link), fall_rise_reading(fall, rise)};
            check_rc("setting tx-fall-rise", Lirex_SetTxFallRise(link, fall, rise, selector));
            return c;
        };
    }
    if (name == "dout-b-scale") {
        expect_args(a, 1, 1, "lirexctl set dout-b-scale 0..4096");
        const auto v = static_cast<uint32_t>(parse_unsigned(a[0], "dout-b-scale", 0, 4096));
        return [v, selector](void* link) {
            Change c{read_now("dout-b-scale", {}, selector, link), single("dout-b-scale", v, std::to_string(v))};
            check_rc("setting dout-b-scale", Lirex_SetDOutBScale(link, v, selector));
            return c;
        };
    }
    if (name == "spi") {
        // Device and address plus 1 to 7 bytes make 3 to 9 arguments.
        expect_args(a, 3, 9, "lirexctl set spi DEVICE ADDRESS BYTE... (1 to 7 bytes)");
        const auto device = static_cast<uint32_t>(parse_unsigned(a[0], "spi device", 0, 7));
        const auto address = static_cast<uint16_t>(parse_unsigned(a[1], "spi address", 0, 65535));
        // "1 16 0x0a 255" has four arguments, so count is 2 and data starts with 10 and 255.
        const size_t count = a.size() - 2;
        if (count > 7)
            throw usage_error("spi writes at most 7 bytes (got " + std::to_string(count) + ")");
        // The lambda gets its own copy of the array. The entries past count stay zero, and count
        // tells the library and spi_reading how many are in use.
        std::array<uint8_t, 7> data{};
        for (size_t i = 0; i < count; ++i)
            data[i] = static_cast<uint8_t>(parse_unsigned(a[2 + i], "spi byte", 0, 255));
        return [device, address, count, data](void* link) {
            // The numbers go back to text because read_now takes the arguments as a user would
            // type them. Passing count makes the old reading cover the same number of bytes as the
            // write; the 0 merely satisfies the selector check.
            Change c{read_now("spi", {std::to_string(device), std::to_string(address), std::to_string(count)}, 0, link),
                     spi_reading(device, address, data.data(), count)};
            check_rc("writing spi", Lirex_SpiPoke(link, device, address, static_cast<uint8_t>(count), data.data()));
            return c;
        };
    }
    unknown_setting(name);
}

}  // namespace lirexctl
