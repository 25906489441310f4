#pragma once
// Loopback peers for the proxy tool's tests: free ports, a TCP echo server,
// a tiny HTTP server that plays the desktop application, daemons started
// from installed programs (killed by pid on every way out), and
// certificates made with the openssl command.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace testsupport {

// The full path of an installed program, or empty.
inline std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t c = p.find(':', start);
    std::string dir = p.substr(start, c - start);
    if (!dir.empty()) {
      std::string f = dir + "/" + name;
      if (::access(f.c_str(), X_OK) == 0) return f;
    }
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return {};
}

inline void writeText(const std::filesystem::path& p, const std::string& text, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

inline int listenLoopback(uint16_t port = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A loopback port nobody listens on at the moment.
inline uint16_t freePort() {
  int fd = listenLoopback(0);
  uint16_t p = boundPort(fd);
  ::close(fd);
  return p;
}

// A connected loopback TCP socket, or -1.
inline int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool waitForPort(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return eventually(
      [&] {
        int fd = connectLoopback(port);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      },
      limit);
}

inline bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer ends its stream (or an error/time-out).
inline std::string recvAll(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads until `want` bytes arrived (or the stream ends).
inline std::string recvN(int fd, size_t want) {
  std::string out;
  char buf[16384];
  while (out.size() < want) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads up to and including the blank line of an HTTP head.
inline std::string recvHead(int fd) {
  std::string out;
  char c;
  while (out.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) break;
    out += c;
  }
  return out;
}

// Runs `handle(fd)` on a thread per accepted loopback connection.
class ThreadServer {
 public:
  explicit ThreadServer(std::function<void(int)> handle) : handle_(std::move(handle)) {
    // A peer that already left must show as a write error, whoever writes.
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = listenLoopback(0);
    port_ = boundPort(fd_);
    loop_ = std::thread([this] { run(); });
  }
  ~ThreadServer() {
    stop_ = true;
    loop_.join();
    ::close(fd_);
    std::lock_guard lk(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      timeval tv{20, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::lock_guard lk(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] {
        handle_(c);
        ::close(c);
      });
    }
  }
  std::function<void(int)> handle_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread loop_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// Echoes every byte; when the client ends its side, ends its own.
inline std::unique_ptr<ThreadServer> startEchoServer() {
  return std::make_unique<ThreadServer>([](int c) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!sendAll(c, std::string(buf, static_cast<size_t>(n)))) break;
    }
    ::shutdown(c, SHUT_WR);
  });
}

// Plays the desktop application's loopback API: answers every request with
// the status and body chosen by `answer(requestHead)` and records the heads.
class HttpStub {
 public:
  using Answer = std::function<std::pair<int, std::string>(const std::string& head)>;
  explicit HttpStub(Answer answer)
      : server_([this, answer = std::move(answer)](int c) {
          std::string head = recvHead(c);
          {
            std::lock_guard lk(mu_);
            heads_.push_back(head);
          }
          auto [status, body] = answer(head);
          sendAll(c, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
        }) {}
  uint16_t port() const { return server_.port(); }
  // Whether a request whose head starts with `prefix` came.
  bool hasHead(const std::string& prefix) {
    for (const auto& h : heads())
      if (h.starts_with(prefix)) return true;
    return false;
  }
  std::vector<std::string> heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> heads_;
  ThreadServer server_;
};

// An installed program run as a daemon in its own folder; killed by pid
// when the object goes.
class Daemon {
 public:
  Daemon(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& dir,
         const std::map<std::string, std::string>& env = {})
      : log_(dir / (std::filesystem::path(program).filename().string() + ".out")) {
    const ExecImage image(program, args, env);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int o = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(o, 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      image.exec();
    }
  }
  ~Daemon() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(2))) {
      pid_ = -1;
      return;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string output() const { return readFile(log_); }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

// Runs a command to its end (bounded); returns its exit status.
inline int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  TempDir d;
  auto out = d.path() / "out";
  const ExecImage image(argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()), {});
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(o, 2);
    image.execPath();
  }
  int st = 0;
  if (!eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    if (output) *output = readFile(out);
    return -1;
  }
  if (output) *output = readFile(out);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A CA, a server certificate for localhost/127.0.0.1 and a client
// certificate, made with the openssl command in `dir`.
struct TestPki {
  std::filesystem::path dir;
  std::string caCert, caKey, serverCert, serverKey, clientCert, clientKey;

  // Empty when openssl failed.
  static std::optional<TestPki> make(const std::filesystem::path& dir) {
    TestPki p;
    p.dir = dir;
    auto f = [&](const char* n) { return (dir / n).string(); };
    p.caCert = f("ca.pem");
    p.caKey = f("ca.key");
    p.serverCert = f("server.pem");
    p.serverKey = f("server.key");
    p.clientCert = f("client.pem");
    p.clientKey = f("client.key");
    writeText(dir / "san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         p.caKey, "-out", p.caCert, "-days", "2", "-subj", "/CN=Corvel Test CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", p.serverKey,
         "-out", f("server.csr"), "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", f("server.csr"), "-CA", p.caCert, "-CAkey", p.caKey, "-CAcreateserial",
         "-out", p.serverCert, "-days", "2", "-extfile", f("san.ext")},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", p.clientKey,
         "-out", f("client.csr"), "-subj", "/CN=user@example.com"},
        {"openssl", "x509", "-req", "-in", f("client.csr"), "-CA", p.caCert, "-CAkey", p.caKey, "-CAcreateserial",
         "-out", p.clientCert, "-days", "2"},
    };
    for (const auto& s : steps)
      if (runCommand(s) != 0) return std::nullopt;
    return p;
  }

  // Puts the client's files where the desktop application leaves them.
  void installLogin(const std::filesystem::path& configFolder) const {
    std::filesystem::create_directories(configFolder);
    ::chmod(configFolder.c_str(), 0700);
    std::filesystem::copy_file(clientKey, configFolder / "login-key.pem",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(clientCert, configFolder / "login-cert.pem",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(caCert, configFolder / "login-cacert.pem",
                               std::filesystem::copy_options::overwrite_existing);
  }
};

// An access tier: stunnel accepting TLS on `port`, demanding a client
// certificate of the test CA, and connecting each session to `backendPort`.
inline std::string stunnelServerConfig(const TestPki& pki, uint16_t port, uint16_t backendPort) {
  return "foreground = yes\npid =\ndebug = 5\n[tier]\naccept = 127.0.0.1:" + std::to_string(port) +
         "\nconnect = 127.0.0.1:" + std::to_string(backendPort) + "\ncert = " + pki.serverCert +
         "\nkey = " + pki.serverKey + "\nCAfile = " + pki.caCert + "\nverifyChain = yes\nrequireCert = yes\n";
}

}  // namespace testsupport
