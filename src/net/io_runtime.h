#pragma once
// One io_context and the threads that run it.

#include <memory>

namespace boost::asio {
class io_context;
}

namespace net {

class IoRuntime {
 public:
  // `threads` 0: one per processor (at least one).
  explicit IoRuntime(unsigned threads = 0);
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& context();
  // Runs the context on the calling thread and threads()-1 more until it is
  // out of work or stopped.
  void run();
  // Starts threads() threads in the background; stop() or the destructor
  // ends them.
  void start();
  void stop();
  unsigned threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
