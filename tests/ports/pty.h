#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/link_fd.h"

// A pseudo-terminal pair: the port under test opens the slave by its path,
// the test plays the module on the master.
class Pty {
public:
    Pty();
    const std::string& SlavePath() const { return m_slavePath; }
    int Master() const { return m_master.get(); }
    void CloseMaster() { m_master.reset(); }

    void Write(const std::vector<uint8_t>& bytes) const;
    // Reads exactly n bytes from the master, or fewer when `timeoutMs` passes.
    std::vector<uint8_t> Read(size_t n, int timeoutMs = 2000) const;

private:
    lirex::platform::LinkFd m_master;
    std::string m_slavePath;
};

// The line settings of the terminal behind `fd` (termios2, so any speed).
struct LineState {
    uint32_t cflag = 0;
    uint32_t iflag = 0;
    uint32_t ospeed = 0;
    uint32_t baudCode = 0;  // CBAUD bits of cflag
};
LineState ReadLineState(int fd);
