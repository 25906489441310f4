#pragma once
// The program's one runtime: an io_context run by a few I/O threads (all
// network I/O and the DNS proxy's query path; they never block) and an
// elastic pool for calls that may block (BlockingPool).
//
// Lifetime: made by main (or the function main calls) and passed down; it
// outlives everything that uses it. stop() and the destructor must not run
// on one of its own threads: they abort there rather than join themselves.

#include <chrono>
#include <cstddef>
#include <memory>

#include "net/blocking_pool.h"

namespace boost::asio {
class io_context;
}

namespace net {

struct RuntimeSettings {
  unsigned ioThreads = 0;  // 0: one per processor, two at least
  size_t blockingMinThreads = 2;
  size_t blockingMaxThreads = 512;
  std::chrono::milliseconds blockingIdleTime = std::chrono::seconds(30);
  std::chrono::milliseconds starvationDelay = std::chrono::milliseconds(20);
};

class Runtime {
 public:
  // Starts the I/O threads; blocking threads start on demand.
  explicit Runtime(RuntimeSettings settings = {});
  ~Runtime();  // stop()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context();
  BlockingPool& blocking();
  unsigned ioThreads() const;
  // Ends the I/O threads, then runs the queued blocking tasks and joins the
  // pool, then drops the handlers still queued (so that what they hold is
  // released here). Idempotent.
  void stop();
  // Whether the calling thread is one of this runtime's (I/O or blocking).
  bool onOwnThread() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
using RuntimePtr = std::shared_ptr<Runtime>;

// Whether the calling thread is an I/O thread of a runtime (and so must
// not block).
bool OnIoThread();

}  // namespace net
