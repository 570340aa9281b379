// Clients of the metrics endpoint as a test meets them on a bad network: idle
// ones that take a connection and never ask, coming back a while after each
// drop or at once in a loop, on a thread of their own (one poll(2) loop for
// all) so that the test scrapes meanwhile; and a scraper that asks as
// Prometheus does, with a time-out of its own.
#pragma once

#include "loopback_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace hostile {

using Clock = std::chrono::steady_clock;

// A non-blocking TCP socket connecting to 127.0.0.1:port; -1 if none.
inline int startConnecting(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = loopback::address(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class IdleClients {
public:
    // backAfterMs: how long each waits after a drop before it connects again.
    IdleClients(quint16 port, int count, int backAfterMs)
        : port_(port), backAfter_(backAfterMs), clients_(std::size_t(count))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~IdleClients()
    {
        stop_ = true;
        thread_.join();
        for (const Client &c : clients_)
            if (c.fd >= 0)
                ::close(c.fd);
    }
    int connections() const { return connections_; }
    int drops() const { return drops_; }

private:
    struct Client {
        int fd = -1;
        Clock::time_point back{};   // when to connect again, while fd < 0
    };

    void run()
    {
        std::vector<pollfd> polled;
        std::vector<Client *> owners;
        while (!stop_) {
            const Clock::time_point now = Clock::now();
            polled.clear();
            owners.clear();
            for (Client &c : clients_) {
                if (c.fd < 0 && now >= c.back) {
                    c.fd = startConnecting(port_);
                    connections_ += c.fd >= 0;
                    if (c.fd < 0)
                        c.back = now + std::chrono::milliseconds(10);
                }
                if (c.fd >= 0) {
                    polled.push_back({c.fd, POLLIN, 0});
                    owners.push_back(&c);
                }
            }
            if (::poll(polled.data(), nfds_t(polled.size()), 5) <= 0)
                continue;
            for (std::size_t i = 0; i < polled.size(); ++i) {
                if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char sink[4096];
                const ssize_t k = ::recv(polled[i].fd, sink, sizeof sink, 0);
                if (k > 0 || (k < 0 && (errno == EAGAIN || errno == EINTR)))
                    continue;
                ::close(polled[i].fd);
                owners[i]->fd = -1;
                owners[i]->back = Clock::now() + std::chrono::milliseconds(backAfter_);
                ++drops_;
            }
        }
    }

    const quint16 port_;
    const int backAfter_;
    std::vector<Client> clients_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0}, drops_{0};
    std::thread thread_;
};

// One GET /metrics within timeoutMs, on the kept-alive connection `fd` if
// there is one (and on a new one if the endpoint closed that meanwhile, as
// an HTTP client does), else on a new one. True for a whole 200 answer; fd
// stays open for the next one when keepAlive.
inline bool scrape(quint16 port, int &fd, bool keepAlive, int timeoutMs = 1000)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto msLeft = [&] {
        return int(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    };
    const auto closeIt = [&fd] {
        ::close(fd);
        fd = -1;
    };
    const QByteArray request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: scraper\r\n"
                               "Accept: text/plain\r\n"
                               + QByteArray(keepAlive ? "" : "Connection: close\r\n") + "\r\n";
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool reused = fd >= 0;
        if (fd < 0) {
            fd = startConnecting(port);
            pollfd p{fd, POLLOUT, 0};
            if (fd < 0 || ::poll(&p, 1, msLeft()) != 1 || (p.revents & (POLLERR | POLLHUP))) {
                if (fd >= 0)
                    closeIt();
                return false;
            }
        }
        if (::send(fd, request.constData(), std::size_t(request.size()), MSG_NOSIGNAL) != request.size()) {
            closeIt();
            if (reused)
                continue;
            return false;
        }
        QByteArray reply;
        for (;;) {
            const qsizetype end = reply.indexOf("\r\n\r\n");
            const qsizetype length = reply.indexOf("\r\nContent-Length: ");
            if (end >= 0 && length >= 0 && length < end
                && reply.size() >= end + 4 + std::atoll(reply.constData() + length + 18)) {
                if (!keepAlive)
                    closeIt();
                return reply.startsWith("HTTP/1.1 200 ");
            }
            pollfd p{fd, POLLIN, 0};
            char buffer[8192];
            const ssize_t k = ::poll(&p, 1, msLeft()) == 1 ? ::recv(fd, buffer, sizeof buffer, 0) : -1;
            if (k <= 0)
                break;
            reply.append(buffer, k);
        }
        closeIt();
        // Closed by the endpoint before the request was read: asked again.
        if (!(reused && reply.isEmpty() && msLeft() > 0))
            return false;
    }
    return false;
}

}  // namespace hostile
