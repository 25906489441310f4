#pragma once
// The tracked access-tier names, resolved in the background and saved to a file.

#include "tracker/fqdn_tracker.h"

namespace tracker {

class FileResolveFQDNStore : public ResolveFQDNStore {
 public:
  // `flog` null: the process log. `storeToFile`: the resolved file path.
  FileResolveFQDNStore(base::log::LoggerPtr flog, std::shared_ptr<platform::Resolver> resolver,
                       std::string storeToFile);
  ~FileResolveFQDNStore() override;  // stops and joins the resolution task
  void FQDNHandler(const std::vector<std::string>& list) override;
  bool MatchFQDNWithResolvedFQDNIPs(const std::string& name) override;
  base::Status RestoreFQDNsFromFile() override;

  // What a test may look at: the tracked names, the unresolved ones, the
  // match set and the listed addresses.
  struct Snapshot {
    std::map<std::string, FQDNData> fqdnData;
    std::set<std::string> unresolved, resolvedIPs, acIPs;
  };
  Snapshot snapshotForTest() const;
  // Waits until no resolution task runs.
  void waitIdleForTest();

 private:
  struct State {
    std::map<std::string, FQDNData> fqdnData;
    std::set<std::string> unresolved;
    std::set<std::string> resolvedIPs;
    std::set<std::string> acIPs;
    std::optional<base::Signal> stopChan;
  };
  void lockedHandle(State& s, const std::vector<std::string>& list);
  void lockedUpdate(State& s, const std::vector<std::string>& names, base::Signal stop);
  void initialResolution(std::vector<std::string> names, base::Signal stop);
  void updateResolution(base::Signal stop);
  void addEntry(const std::string& name, const std::vector<std::string>& ips);
  base::Result<std::vector<std::string>> resolve(const std::string& name, base::Signal cancel);
  void startTask(std::function<void(base::Signal)> fn);
  base::log::Logger& flog() const;

  base::log::LoggerPtr flog_;
  std::shared_ptr<platform::Resolver> resolver_;
  const std::string storeToFile_;
  base::SharedLockGuarded<State> state_;
  // A plain mutex: `runCv_` waits on it for running lookups to end.
  std::mutex runMu_;
  std::condition_variable runCv_;
  int running_ = 0;
  base::TaskGroup tasks_;
};

}  // namespace tracker
