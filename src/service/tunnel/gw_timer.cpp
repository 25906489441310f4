// The gateway watcher's debounce timer on the program's runtime.
#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "net/asio_io.h"
#include "service/tunnel/manager.h"

namespace service {
namespace {

class RuntimeDebounceTimer : public DebounceTimer {
 public:
  explicit RuntimeDebounceTimer(net::RuntimePtr rt) : rt_(std::move(rt)), timer_(rt_->context()) {}
  ~RuntimeDebounceTimer() override { stop(); }
  void arm(std::chrono::milliseconds after, std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    timer_.expires_after(after);
    timer_.async_wait([fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  }
  void stop() override {
    std::lock_guard lk(mu_);
    timer_.cancel();
  }

 private:
  net::RuntimePtr rt_;
  std::mutex mu_;
  boost::asio::steady_timer timer_;
};

}  // namespace

DebounceTimerPtr runtimeDebounceTimer(const net::RuntimePtr& rt) { return std::make_shared<RuntimeDebounceTimer>(rt); }

}  // namespace service
