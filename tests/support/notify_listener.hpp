// The service manager's end of the notify protocol for tests: an AF_UNIX
// datagram socket that the test listens on, with the sender's credentials
// of each message.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarvo_test {

class NotifyListener {
 public:
  struct Message {
    std::string text;
    pid_t pid = 0;  // of the process that sent it
  };

  // A socket file {dir}/notify, or with `abstract` a name in the abstract
  // namespace made unique to this process.
  explicit NotifyListener(const std::string& dir, bool abstract = false) {
    static std::atomic<int> count{0};
    address_ = abstract ? "@tarvo-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count)
                        : dir + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (address_.size() > sizeof a.sun_path) throw std::runtime_error("address too long: " + address_);
    std::memcpy(a.sun_path, address_.data(), address_.size());
    if (abstract) a.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind " + address_);
    }
  }
  ~NotifyListener() {
    ::close(fd_);
    if (address_[0] == '/') ::unlink(address_.c_str());
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  // The value of NOTIFY_SOCKET that names this socket.
  const std::string& address() const { return address_; }

  // The next message, waiting at most `timeout`; none when nothing came.
  std::optional<Message> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char data[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) return std::nullopt;
    Message m{std::string(data, static_cast<std::size_t>(n)), 0};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        m.pid = cred.pid;
      }
    return m;
  }

 private:
  std::string address_;
  int fd_ = -1;
};

}  // namespace tarvo_test
