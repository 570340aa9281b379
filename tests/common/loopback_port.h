// Ports on 127.0.0.1 for the tests' and the benchmarks' servers and peers.
//
// A port on 127.0.0.1 that nothing listens on at this moment, for a server
// a test or a benchmark starts a moment later; 0 when there is none. The
// kernel picks it, so callers side by side get ports of their own; a server
// that finds it taken after all should be given another.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace loopback {

inline int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
                       && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    ::close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

// A socket listening on 127.0.0.1, at a port the kernel picks, with the
// listen queue given; -1 when there is none.
inline int listening(int backlog, int &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(fd, backlog) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

inline sockaddr_in address(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    return a;
}

// A loopback port whose listen queue is full: the kernel drops each further
// connection attempt (SYN), as a firewall or a host gone from the network
// does, and a blocking connect() waits for minutes.
class DroppingPort {
public:
    DroppingPort()
    {
        listener_ = listening(0, port_);
        // Never accepted: one fills the queue, the rest wait on their SYN.
        const sockaddr_in to = address(port_);
        for (int &filler : fillers_) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(filler, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~DroppingPort()
    {
        for (const int filler : fillers_)
            ::close(filler);
        ::close(listener_);
    }
    DroppingPort(const DroppingPort &) = delete;
    DroppingPort &operator=(const DroppingPort &) = delete;

    int port() const { return port_; }
    // Whether a connection attempt to it is really left unanswered.
    bool drops() const
    {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_in to = address(port_);
        ::connect(probe, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(probe, SOL_SOCKET, SO_ERROR, &error, &length);
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const bool connected = ::getpeername(probe, reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0;
        ::close(probe);
        return !connected && error == 0;
    }

private:
    int listener_ = -1, port_ = 0;
    int fillers_[3] = {-1, -1, -1};
};

}  // namespace loopback
