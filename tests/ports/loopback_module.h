/*
 * Plays the module's end of a UDP link on the loopback interface. The constructor binds a socket
 * to a random address, which the test passes on through Address(). Receive() takes one datagram
 * and notes its sender, and Send() answers that sender, so a Receive() has to succeed before the
 * first Send().
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/link_fd.h"

// The module's UDP service on a loopback address of its own (127.x.y.z,
// port 38507), so parallel test runs never share a socket.
class LoopbackModule {
public:
    LoopbackModule()
    {
        std::random_device rd;
        // 1 to 254 keeps 0 and 255 out of each octet, and with them the network and broadcast
        // addresses.
        std::uniform_int_distribution<int> octet(1, 254);
        // The port is fixed, so only the address can give way: if bind fails because another run
        // holds it, the next round draws a new one.
        for (int attempt = 0; attempt < 20 && !m_socket; ++attempt) {
            m_address = "127." + std::to_string(octet(rd)) + "." + std::to_string(octet(rd)) + "." +
                        std::to_string(octet(rd));
            lirex::platform::LinkFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const int big = 4 << 20;
            ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            // After 2 s of silence recvfrom fails, which Receive() turns into an empty vector.
            timeval tv{2, 0};
            ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(38507);
            ::inet_pton(AF_INET, m_address.c_str(), &addr.sin_addr);
            if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                m_socket = std::move(sock);
            }
        }
        if (!m_socket) {
            throw std::runtime_error("no loopback address free");
        }
    }

    const char* Address() const { return m_address.c_str(); }

    // One datagram from the host; remembers where it came from. Empty on
    // time-out.
    std::vector<uint8_t> Receive()
    {
        // Larger than any UDP datagram (under 65536 bytes), so none is cut short.
        std::vector<uint8_t> buf(70000);
        socklen_t len = sizeof m_peer;
        const ssize_t n = ::recvfrom(m_socket.get(), buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr*>(&m_peer), &len);
        // A time-out also forgets the peer, and Send() throws until the next datagram. An empty
        // datagram gives n = 0 and still counts as heard.
        m_knowPeer = n >= 0;
        buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return buf;
    }

    // Sends to the host last heard from.
    void Send(const std::vector<uint8_t>& bytes)
    {
        if (!m_knowPeer) {
            throw std::runtime_error("host not heard yet");
        }
        ::sendto(m_socket.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&m_peer),
                 sizeof m_peer);
    }

private:
    lirex::platform::LinkFd m_socket;
    std::string m_address;
    sockaddr_in m_peer{};
    bool m_knowPeer = false;
};
