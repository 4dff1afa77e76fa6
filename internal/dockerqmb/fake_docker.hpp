#pragma once
// A stand-in for the Docker Engine API in tests: HTTP/1.1 on a Unix socket,
// answering each request from a function of its method and target.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dockerqmb {

class FakeDocker {
public:
    struct Answer {
        int status = 200;
        std::string body;
        bool stall = false;  // never answer, until the fake goes
    };
    using Handler = std::function<Answer(const std::string& method, const std::string& target)>;

    FakeDocker(std::string socketPath, Handler h);
    ~FakeDocker();
    FakeDocker(const FakeDocker&) = delete;
    FakeDocker& operator=(const FakeDocker&) = delete;

    // "GET /networks", one entry per request seen, in order.
    std::vector<std::string> requests() const;

    // A container list entry and a network list entry as the daemon writes them.
    static std::string container(const std::string& project, const std::string& appID, const std::string& state,
                                 const std::string& status, long long created);
    static std::string network(const std::string& name, const std::string& project, const std::string& bridge);

private:
    void serve();
    void conn(int fd);

    std::string path_;
    Handler handler_;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<std::string> requests_;
    std::vector<int> conns_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace dockerqmb
