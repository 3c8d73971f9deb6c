// The cost of a module's frame when several modules stream at once. Four
// virtual modules are opened by serial number; each streams 30 frames a
// second, and a reader thread a module takes every frame and converts it to
// metric points. Three phases in one run, side by side: module 1 alone,
// all four, module 1 alone again. The figure is the CPU time of the whole
// process (library, virtual modules and readers) per frame taken; the one
// module figure is the mean of the two single phases. Exits 1 when four
// modules cost more than 1.1 times the one module figure a frame, or a
// module delivered less than 90 % of its frames.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"

namespace {

constexpr uint32_t kModules = 4;
constexpr uint32_t kPreset = 20;          // 4 x 120 pulses, 30 frames a second
constexpr double kFramesPerSecond = 30.0;
constexpr double kAllowedRatio = 1.1;

double process_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string serial_of(uint32_t k)
{
    char text[16];
    std::snprintf(text, sizeof text, "LXV-%04u", k);
    return text;
}

struct Phase {
    const char* name;
    uint32_t modules;
    double seconds = 0;
    double cpu_seconds = 0;
    uint64_t frames = 0;
    std::vector<uint64_t> per_module;
    double cpu_ms_per_frame() const { return frames == 0 ? 0 : 1000.0 * cpu_seconds / static_cast<double>(frames); }
};

// Takes the module's frames and converts each to points until `stop`.
void read_and_convert(Lirex_Module* module, std::atomic<uint64_t>& frames, std::atomic<int>& failures,
                      const std::atomic<bool>& stop)
{
    std::vector<float> points;
    while (!stop.load(std::memory_order_relaxed)) {
        Lirex_Frame* frame = nullptr;
        const LIREX_RC rc = Lirex_ModuleAcquireFrame(module, 250, &frame);
        if (rc == LIREX_RC_TIMEOUT) {
            continue;
        }
        Lirex_FrameInfo info{};
        if (rc != LIREX_RC_SUCCESS || Lirex_FrameGetInfo(frame, &info) != LIREX_RC_SUCCESS) {
            ++failures;
            Lirex_ReleaseFrame(frame);
            return;
        }
        points.resize(4 * size_t{info.pixels});
        if (Lirex_FrameGetPoints(frame, points.data(), info.pixels) != LIREX_RC_SUCCESS) {
            ++failures;
        }
        Lirex_ReleaseFrame(frame);
        frames.fetch_add(1, std::memory_order_relaxed);
    }
}

// Opens the first `phase.modules` modules, streams them for `seconds` and
// fills in what the phase cost; the modules close again afterwards, so
// that a phase pays for no module it does not stream. The streams start
// before the measured window and stop after it.
bool run_phase(void* lib, Phase& phase, double seconds)
{
    struct Opened {
        std::vector<Lirex_Module*> modules;
        ~Opened()
        {
            for (Lirex_Module* module : modules) {
                Lirex_CloseModule(module);
            }
        }
    } opened;
    for (uint32_t k = 1; k <= phase.modules; ++k) {
        Lirex_Module* module = nullptr;
        if (Lirex_OpenModule(lib, serial_of(k).c_str(), &module) != LIREX_RC_SUCCESS) {
            std::fprintf(stderr, "modules_bench: module %s does not open\n", serial_of(k).c_str());
            return false;
        }
        opened.modules.push_back(module);
    }
    const std::vector<Lirex_Module*>& modules = opened.modules;
    for (uint32_t i = 0; i < phase.modules; ++i) {
        if (const LIREX_RC rc = Lirex_ModuleStartStreaming(modules[i], kPreset); rc != LIREX_RC_SUCCESS) {
            std::fprintf(stderr, "modules_bench: module %s does not stream (%d)\n", serial_of(i + 1).c_str(), rc);
            return false;
        }
    }
    std::vector<std::atomic<uint64_t>> frames(phase.modules);
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (uint32_t i = 0; i < phase.modules; ++i) {
        readers.emplace_back(read_and_convert, modules[i], std::ref(frames[i]), std::ref(failures), std::cref(stop));
    }
    // Warm-up: the first frames of every stream arrive and the conversion
    // tables are made.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<uint64_t> before(phase.modules);
    for (uint32_t i = 0; i < phase.modules; ++i) {
        before[i] = frames[i].load();
    }
    const double cpu_before = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu_after = process_cpu_seconds();
    phase.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (uint32_t i = 0; i < phase.modules; ++i) {
        phase.per_module.push_back(frames[i].load() - before[i]);
        phase.frames += phase.per_module.back();
    }
    phase.cpu_seconds = cpu_after - cpu_before;
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
    for (uint32_t i = 0; i < phase.modules; ++i) {
        Lirex_ModuleStopStreaming(modules[i]);
    }
    if (failures.load() != 0) {
        std::fprintf(stderr, "modules_bench: %d frames failed in phase %s\n", failures.load(), phase.name);
        return false;
    }
    return true;
}

void print_phase(const Phase& phase)
{
    std::printf("%-22s %u module%s  %6.2f s  %5llu frames (", phase.name, phase.modules, phase.modules == 1 ? " " : "s",
                phase.seconds, static_cast<unsigned long long>(phase.frames));
    for (size_t i = 0; i < phase.per_module.size(); ++i) {
        std::printf("%s%.1f/s", i == 0 ? "" : " ", static_cast<double>(phase.per_module[i]) / phase.seconds);
    }
    std::printf(")  CPU %.3f s  %.3f ms a frame\n", phase.cpu_seconds, phase.cpu_ms_per_frame());
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
            return 2;
        }
    }
    if (seconds <= 0) {
        std::fprintf(stderr, "modules_bench: --seconds must be positive\n");
        return 2;
    }
    if (LirexSim_InstallModules(kModules) != 0) {
        std::fprintf(stderr, "modules_bench: the virtual modules do not install\n");
        return 1;
    }
    Lirex_SetReplyDrain(0);  // the virtual modules never answer late
    Lirex_SetLogLevel(LIREX_LOG_OFF);
    void* lib = nullptr;
    if (Lirex_OpenLibrary(&lib) != LIREX_RC_SUCCESS) {
        std::fprintf(stderr, "modules_bench: the library does not open\n");
        return 1;
    }
    int status = 0;
    Phase phases[] = {{"one module", 1}, {"four modules at once", kModules}, {"one module again", 1}};
    for (Phase& phase : phases) {
        if (status == 0 && !run_phase(lib, phase, seconds)) {
            status = 1;
        }
    }
    if (status == 0) {
        for (const Phase& phase : phases) {
            print_phase(phase);
        }
        const double one = (phases[0].cpu_ms_per_frame() + phases[2].cpu_ms_per_frame()) / 2;
        const double four = phases[1].cpu_ms_per_frame();
        const double ratio = one > 0 ? four / one : 0;
        std::printf("CPU a frame: one module %.3f ms, each of four %.3f ms: %.2f x (at most %.2f x)\n", one, four,
                    ratio, kAllowedRatio);
        if (ratio > kAllowedRatio) {
            status = 1;
        }
        for (const Phase& phase : phases) {
            for (size_t i = 0; i < phase.per_module.size(); ++i) {
                const double rate = static_cast<double>(phase.per_module[i]) / phase.seconds;
                if (rate < 0.9 * kFramesPerSecond) {
                    std::printf("module %s delivered %.1f frames a second in phase \"%s\"\n",
                                serial_of(static_cast<uint32_t>(i + 1)).c_str(), rate, phase.name);
                    status = 1;
                }
            }
        }
        std::printf("%s\n", status == 0 ? "PASS" : "FAIL");
    }
    Lirex_CloseLibrary(lib);
    LirexSim_Uninstall();
    return status;
}
