#pragma once
// The peers the agent's probes meet, played on 127.0.0.1: an HTTP server whose paths answer as
// scripted (status, body size, delay, a peer that never answers, a redirect), and a small DNS
// resolver that answers, refuses or stays silent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ferrowave::test {

struct HttpScript {
    int status = 200;
    std::size_t bodyBytes = 0;
    std::chrono::milliseconds delay{0};  // before the answer
    bool neverAnswer = false;            // read the request, then say nothing
    std::string location;                // a Location header when set
    bool bodyFromQuery = false;          // as many bytes as "bytes=" in the query asks for
    bool withoutLength = false;          // no Content-Length: the body ends with the connection
};

struct HttpSeen {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::size_t bodyBytes = 0;
    std::size_t answerBytesSent = 0;  // body bytes the peer got out before the client left
    bool clientLeftEarly = false;     // the client closed before the whole body was sent
};

class HttpPeer {
public:
    HttpPeer();
    ~HttpPeer();
    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void script(const std::string& path, HttpScript s);
    // The requests so far, once every connection accepted until now has been handled (a client
    // can have its whole answer a moment before the peer has noted it).
    std::vector<HttpSeen> seen();
    // Waits until `count` requests have been handled completely.
    bool waitHandled(std::size_t count, std::chrono::milliseconds timeout);

private:
    void acceptLoop();
    void serve(int fd);
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, HttpScript> scripts_;
    std::vector<HttpSeen> seen_;
    std::size_t handled_ = 0;
    std::size_t accepted_ = 0;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

class DnsPeer {
public:
    enum class Mode { answer, nxdomain, silent, wrongIdThenAnswer };
    explicit DnsPeer(Mode mode, std::string address = "127.0.0.1");
    ~DnsPeer();
    std::string server() const { return address_ + ":" + std::to_string(port_); }
    int queries() const { return queries_.load(); }

private:
    void loop();
    int fd_ = -1;
    std::string address_;
    std::uint16_t port_ = 0;
    Mode mode_;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

}  // namespace ferrowave::test
