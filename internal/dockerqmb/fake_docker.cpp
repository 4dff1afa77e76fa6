/*
 * One acceptor thread polls the listening socket together with a wake pipe and starts a thread per
 * connection, which reads request heads, records them, asks the handler and writes the reply. The
 * handler runs on those threads outside the lock, so several calls may overlap, and what it
 * captures must outlive this object. Destruction ends and joins all threads. Two static builders
 * make the JSON entries an answer body can be put together from.
 */
#include "dockerqmb/fake_docker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "base/json.hpp"

namespace dockerqmb {

// The socket already listens when this returns, so a client may connect at once. A socket file
// left at the path would make bind fail, hence the unlink first.
FakeDocker::FakeDocker(std::string socketPath, Handler h) : path_(std::move(socketPath)), handler_(std::move(h)) {
    ::unlink(path_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The longest path that fits is one byte shorter than sun_path; the zeroed addr then supplies
    // the closing NUL.
    if (path_.size() >= sizeof(addr.sun_path))
        throw std::runtime_error("socket path too long: " + path_);
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listenFd_, 16) != 0)
        throw std::runtime_error("fake docker: cannot listen on " + path_);
    if (::pipe2(wakeFd_, O_CLOEXEC) != 0)
        throw std::runtime_error("fake docker: pipe");
    acceptor_ = std::thread([this] { serve(); });
}

FakeDocker::~FakeDocker() {
    {
        // The flag changes under the lock so that a stalled connection cannot miss the notify
        // between its check and its sleep. The shutdown wakes threads blocked in read, which close
        // their descriptors themselves. The lock must be free again before the joins, since conn()
        // takes it on its way out.
        std::lock_guard lk(mu_);
        stopping_ = true;
        for (int fd : conns_)
            ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    (void)!::write(wakeFd_[1], "x", 1);
    // Only the acceptor adds to threads_, so once it is joined the list no longer changes and can
    // be walked without the lock.
    acceptor_.join();
    for (auto& t : threads_)
        t.join();
    ::close(listenFd_);
    ::close(wakeFd_[0]);
    ::close(wakeFd_[1]);
    ::unlink(path_.c_str());
}

std::vector<std::string> FakeDocker::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

void FakeDocker::serve() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lk(mu_);
        conns_.push_back(fd);
        threads_.emplace_back([this, fd] { conn(fd); });
    }
}

void FakeDocker::conn(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
        auto end = buf.find("\r\n\r\n");
        if (end == std::string::npos) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buf.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        std::string head = buf.substr(0, end);
        // Bytes after the blank line stay in buf as the start of the next request on this
        // connection.
        buf.erase(0, end + 4);
        std::string line = head.substr(0, head.find("\r\n"));
        // For "GET /networks HTTP/1.1" the blanks are at 3 and 13, so the target is the 9
        // characters from 4 on.
        auto sp1 = line.find(' ');
        auto sp2 = line.find(' ', sp1 + 1);
        std::string method = line.substr(0, sp1);
        std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        {
            std::lock_guard lk(mu_);
            requests_.push_back(method + " " + target);
        }
        Answer a = handler_(method, target);
        if (a.stall) {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return stopping_; });
            break;
        }
        std::string reason = a.status == 200 ? "OK" : a.status == 500 ? "Internal Server Error" : "Status";
        std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size()) +
                          "\r\n\r\n" + a.body;
        std::size_t off = 0;
        while (off < out.size()) {
            // MSG_NOSIGNAL turns a client that has hung up into an error here instead of a SIGPIPE
            // that would end the test process.
            ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += static_cast<std::size_t>(n);
        }
        if (off < out.size())
            break;
    }
    // The descriptor leaves conns_ before it is closed, so the destructor cannot shut down a
    // reused number.
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end(); ++it)
        if (*it == fd) {
            conns_.erase(it);
            break;
        }
    ::close(fd);
}

std::string FakeDocker::container(const std::string& project, const std::string& appID, const std::string& state,
                                  const std::string& status, long long created) {
    base::Json labels = base::Json::object();
    if (!project.empty())
        labels["com.docker.compose.project"] = project;
    if (!appID.empty())
        labels["qmbapp.app-id"] = appID;
    // Project "web" created at 5 gets the Id "c-web-5", so containers of one project need
    // different creation times to be told apart.
    base::Json c = {{"Id", "c-" + project + "-" + std::to_string(created)},
                    {"Names", {"/" + project + "-1"}},
                    {"Image", "example/app:latest"},
                    {"Labels", labels},
                    {"State", state},
                    {"Status", status},
                    {"Created", created},
                    {"Ports", base::Json::array()}};
    return c.dump();
}

std::string FakeDocker::network(const std::string& name, const std::string& project, const std::string& bridge) {
    base::Json labels = base::Json::object();
    if (!project.empty())
        labels["com.docker.compose.project"] = project;
    base::Json options = base::Json::object();
    if (!bridge.empty())
        options["com.docker.network.bridge.name"] = bridge;
    base::Json n = {
        {"Id", "n-" + name}, {"Name", name}, {"Driver", "bridge"}, {"Labels", labels}, {"Options", options}};
    return n.dump();
}

}  // namespace dockerqmb
