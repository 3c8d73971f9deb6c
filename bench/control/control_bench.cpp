// The control path against the virtual module with the short drain: one
// command's round trip over the USB and serial faces, next to a ping-pong
// of a command-sized message between two threads over a socketpair (the
// floor any request and reply between threads of one machine pays) and
// over a pseudo-terminal (the floor of the serial face, whose bytes pass
// the kernel's terminal layer both ways), and Lirex_OpenLibrary with its
// startup reads.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"

namespace {

// Payload dumps would measure the terminal.
void Quiet()
{
    Lirex_SetLogLevel(LIREX_LOG_OFF);
    Lirex_SetReplyDrain(0);
}

// A command packet and its reply are about a dozen bytes each.
constexpr size_t kBytes = 12;

// Writes kBytes on `near` and reads them back while a thread echoes them
// on `far`; `hang_up` ends the echo's read.
template <typename HangUp>
void PingPong(benchmark::State& state, int near, int far, HangUp&& hang_up)
{
    std::thread echo([fd = far] {
        std::array<uint8_t, kBytes> buf{};
        for (;;) {
            size_t got = 0;
            while (got < kBytes) {
                const ssize_t n = ::read(fd, buf.data() + got, kBytes - got);
                if (n <= 0) {
                    return;
                }
                got += static_cast<size_t>(n);
            }
            if (::write(fd, buf.data(), kBytes) != static_cast<ssize_t>(kBytes)) {
                return;
            }
        }
    });
    std::array<uint8_t, kBytes> buf{};
    for (auto _ : state) {
        if (::write(near, buf.data(), kBytes) != static_cast<ssize_t>(kBytes)) {
            state.SkipWithError("write failed");
            break;
        }
        size_t got = 0;
        while (got < kBytes) {
            const ssize_t n = ::read(near, buf.data() + got, kBytes - got);
            if (n <= 0) {
                state.SkipWithError("read failed");
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    hang_up();
    echo.join();
}

void BM_SocketpairPingPong(benchmark::State& state)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("no socketpair");
        return;
    }
    PingPong(state, fds[0], fds[1], [&] { ::shutdown(fds[0], SHUT_RDWR); });
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_SocketpairPingPong)->UseRealTime();

void BM_PtyPingPong(benchmark::State& state)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    int slave = -1;
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    termios tio{};
    if (slave < 0 || ::tcgetattr(slave, &tio) != 0) {
        state.SkipWithError("no pseudo-terminal");
    } else {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
        // Hanging up the terminal ends the echo's read.
        PingPong(state, slave, master, [&] {
            ::close(slave);
            slave = -1;
        });
    }
    if (slave >= 0) {
        ::close(slave);
    }
    if (master >= 0) {
        ::close(master);
    }
}
BENCHMARK(BM_PtyPingPong)->UseRealTime();

enum class Face { Usb, Serial };

void BM_CommandRoundTrip(benchmark::State& state, Face face)
{
    Quiet();
    LirexSim_Install();
    LirexSim_Reset();
    void* lib = nullptr;
    void* conn = nullptr;
    char path[128] = {};
    if (Lirex_OpenLibrary(&lib) != LIREX_RC_SUCCESS) {
        state.SkipWithError("library did not open");
        return;
    }
    LIREX_RC rc = LIREX_RC_FAILURE;
    if (face == Face::Usb) {
        rc = Lirex_OpenConnectionUsb(lib, Lirex_USBInfo{4, "bench"}, &conn);
    } else if (LirexSim_OpenSerial(path, sizeof path) == 0) {
        rc = Lirex_OpenConnectionRs232(lib, Lirex_SerialInfo{path, 115200, 0, 1}, &conn);
    }
    if (rc != LIREX_RC_SUCCESS) {
        state.SkipWithError("no connection");
    } else {
        uint32_t scale = 0;
        for (auto _ : state) {
            if (Lirex_GetDOutBScale(conn, &scale, 0) != LIREX_RC_SUCCESS) {
                state.SkipWithError("command failed");
                break;
            }
        }
    }
    Lirex_CloseLibrary(lib);
    if (face == Face::Serial) {
        LirexSim_CloseSerial();
    }
    LirexSim_Uninstall();
}
BENCHMARK_CAPTURE(BM_CommandRoundTrip, usb, Face::Usb)->UseRealTime();
BENCHMARK_CAPTURE(BM_CommandRoundTrip, serial, Face::Serial)->UseRealTime();

// Open and close: the open reads the calibration block, the pulsing
// configuration and the data format over a temporary USB link.
void BM_OpenLibrary(benchmark::State& state)
{
    Quiet();
    LirexSim_Install();
    LirexSim_Reset();
    for (auto _ : state) {
        void* lib = nullptr;
        if (Lirex_OpenLibrary(&lib) != LIREX_RC_SUCCESS) {
            state.SkipWithError("library did not open");
            break;
        }
        state.PauseTiming();
        Lirex_CloseLibrary(lib);
        state.ResumeTiming();
    }
    LirexSim_Uninstall();
}
BENCHMARK(BM_OpenLibrary)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
