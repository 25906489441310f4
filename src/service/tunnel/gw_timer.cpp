// The gateway watcher's debounce timer on the program's runtime.
#include <boost/asio/steady_timer.hpp>

#include "base/lock_guarded.h"
#include "net/asio_io.h"
#include "service/tunnel/manager.h"

namespace service {
namespace {

// Calls `fn` once a quiet period has passed: each arm() restarts the wait.
class RuntimeDebounceTimer : public DebounceTimer {
 public:
  explicit RuntimeDebounceTimer(net::RuntimePtr rt) : rt_(std::move(rt)), timer_(rt_->context()) {}
  ~RuntimeDebounceTimer() override { stop(); }
  void arm(std::chrono::milliseconds after, std::function<void()> fn) override {
    auto timer = timer_.lock();
    // Moving the expiry cancels the pending wait, whose handler then gets an error code and skips
    // its `fn`.
    timer->expires_after(after);
    timer->async_wait([fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  }
  void stop() override { timer_.lock()->cancel(); }

 private:
  // Declared before `timer_`, so destroyed after it: the timer needs the context.
  net::RuntimePtr rt_;
  base::LockGuarded<boost::asio::steady_timer> timer_;
};

}  // namespace

DebounceTimerPtr runtimeDebounceTimer(const net::RuntimePtr& rt) { return std::make_shared<RuntimeDebounceTimer>(rt); }

}  // namespace service
