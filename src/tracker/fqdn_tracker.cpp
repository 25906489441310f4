/*
 * Tracks the addresses behind a configured list of names and tells whether another name resolves
 * to one of them. A new list, from FQDNHandler or from the saved file, goes through lockedHandle,
 * which ends the previous round, saves the list, sets literal addresses aside and starts a
 * background task for the names. The task feeds its answers to addEntry, which fills the set that
 * MatchFQDNWithResolvedFQDNIPs searches. state_ guards this data but is not held during lookups,
 * so a slow resolver does not block callers; runMu_ guards just the count of running tasks.
 */
#include "tracker/fqdn_tracker.h"
#include "tracker/file_resolve_fqdn_store.h"

#include <arpa/inet.h>

#include <fmt/ranges.h>

#include "base/crash.h"
#include "base/files.h"

namespace tracker {

using base::json::Json;
namespace lg = base::log;

void to_json(Json& j, const FQDNStore& v) {
  j = Json::object();
  j["fqdns"] = v.Fqdns;
}

void from_json(const Json& j, FQDNStore& v) {
  if (!base::json::isRecord(j, "FQDNStore")) return;
  base::json::readField(j, "FQDNStore", "fqdns", v.Fqdns);
}

namespace {

// inet_pton accepts nothing but a complete literal, so an address with brackets or a port counts
// as a name. The 16 bytes fit an IPv6 address, the larger of the two.
bool isIPAddress(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string quotedList(const std::vector<std::string>& l) {
  std::vector<std::string> q;
  for (const auto& s : l) q.push_back(fmt::format("\"{}\"", s));
  return fmt::format("[{}]", fmt::join(q, " "));
}

std::string dataText(const FQDNData& d) {
  return fmt::format("{{IPs:map[{}] Updated:{}}}", fmt::join(d.IPs, " "),
                     std::chrono::duration_cast<std::chrono::seconds>(d.Updated.time_since_epoch()).count());
}

}  // namespace

FileResolveFQDNStore::FileResolveFQDNStore(lg::LoggerPtr flog, std::shared_ptr<platform::Resolver> resolver,
                                           std::string storeToFile)
    : flog_(std::move(flog)), resolver_(std::move(resolver)), storeToFile_(std::move(storeToFile)) {}

// The tasks use `this`, so they have to end before the members are destroyed.
FileResolveFQDNStore::~FileResolveFQDNStore() { (void)tasks_.stop(); }

lg::Logger& FileResolveFQDNStore::flog() const { return flog_ ? *flog_ : lg::Global(); }

base::Result<std::vector<std::string>> FileResolveFQDNStore::resolve(const std::string& name, base::Signal cancel) {
  if (!resolver_) return base::fail("no system resolver");
  // Access tiers are reached over either family.
  return resolver_->LookupIP(name, cancel);
}

void FileResolveFQDNStore::startTask(std::function<void(base::Signal)> fn) {
  tasks_.reap();
  {
    std::lock_guard lk(runMu_);
    // Counted before the spawn, so waitIdleForTest cannot see zero between the request and the
    // task's first step.
    ++running_;
  }
  auto body = [this, fn = std::move(fn)](base::Signal groupStop) {
    base::panicCrashFatal([&] { fn(groupStop); });
    std::lock_guard lk(runMu_);
    --running_;
    runCv_.notify_all();
  };
  if (auto r = tasks_.spawn("access-tier FQDN resolution", body); !r) {
    // The body will not run, so its decrement is made here; otherwise waitIdleForTest would wait
    // forever.
    std::lock_guard lk(runMu_);
    --running_;
    runCv_.notify_all();
  }
}

void FileResolveFQDNStore::waitIdleForTest() {
  std::unique_lock lk(runMu_);
  runCv_.wait(lk, [&] { return running_ == 0; });
}

// The lock is held across the file write too, so two lists cannot interleave. The locked* methods
// take the State and do not lock state_ themselves, which lets RestoreFQDNsFromFile call
// lockedHandle under its own lock.
void FileResolveFQDNStore::FQDNHandler(const std::vector<std::string>& list) {
  auto s = state_.lock();
  lockedHandle(*s, list);
}

void FileResolveFQDNStore::lockedHandle(State& s, const std::vector<std::string>& list) {
  CLOG_AT(flog(), lg::Level::Info, "FQDNs in the configuration :{}", quotedList(list));
  // The previous round's task looks at its signal after storing an answer, so it may still finish
  // the name in hand.
  if (s.stopChan) s.stopChan->close();
  base::Signal stop;
  s.stopChan = stop;

  LOG_INFO("storing fqdns to fqdn store");
  std::string text;
  base::Status saved;
  try {
    text = base::json::dump(Json(FQDNStore{list}), 1);
  } catch (const std::exception& e) {
    saved = std::unexpected(base::errorf("failed to marshal fqdns, err:{}", e.what()));
  }
  // Skipped when the dump failed, so the old file is not replaced by empty text. A failed save is
  // only logged, and the new list takes effect in memory all the same.
  if (saved) {
    if (auto w = base::writeFileAtomic(storeToFile_, text, kFQDNsFileMode); !w)
      saved = std::unexpected(base::errorf("failed to write fqdns to fqdn store, err:{}", w.error().text()));
  }
  if (!saved) CLOG_AT(flog(), lg::Level::Error, "failed to save the fqdns to file, err:{}", saved.error().text());

  std::vector<std::string> names;
  s.acIPs.clear();
  for (const auto& e : list) {
    if (isIPAddress(e))
      s.acIPs.insert(e);
    else
      names.push_back(e);
  }
  // Entries from an earlier round exist, so their addresses are kept and just the differences
  // applied.
  if (!s.fqdnData.empty()) {
    lockedUpdate(s, names, stop);
    CLOG_AT(flog(), lg::Level::Info, "Done with FQDNHandler config updation");
    return;
  }
  // Nothing tracked yet: every name is unresolved until its first answer.
  s.unresolved.clear();
  startTask([this, names, stop](base::Signal) { initialResolution(names, stop); });
  CLOG_AT(flog(), lg::Level::Info, "Done with FQDNHandler initial config");
}

// Brings the tracked names in line with the new list. With a and b tracked and the list b, c: c
// gets an empty entry and is marked unresolved, a is erased, and b keeps the addresses it has.
void FileResolveFQDNStore::lockedUpdate(State& s, const std::vector<std::string>& names, base::Signal stop) {
  s.unresolved.clear();
  std::set<std::string> wanted(names.begin(), names.end());
  for (const auto& n : names) {
    if (!s.fqdnData.contains(n)) {
      s.fqdnData[n] = FQDNData{};
      s.unresolved.insert(n);
    }
  }
  bool removed = false;
  for (auto it = s.fqdnData.begin(); it != s.fqdnData.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    s.unresolved.erase(it->first);
    it = s.fqdnData.erase(it);
    removed = true;
  }
  if (removed) {
    // Built afresh from the remaining names instead of deleting the removed name's addresses,
    // since another name may share them.
    s.resolvedIPs.clear();
    for (const auto& [n, d] : s.fqdnData) s.resolvedIPs.insert(d.IPs.begin(), d.IPs.end());
    CLOG_AT(flog(), lg::Level::Info, "created new set of resolved IPs list: [{}]", fmt::join(s.resolvedIPs, " "));
  }
  startTask([this, stop](base::Signal) { updateResolution(stop); });
}

void FileResolveFQDNStore::initialResolution(std::vector<std::string> names, base::Signal stop) {
  for (const auto& n : names) {
    // The lookup is cancelled by the group's stop, that is on destruction; `stop`, which marks
    // this round as replaced, is tested between names.
    auto ips = resolve(n, tasks_.stopSignal());
    if (!ips) {
      CLOG_AT(flog(), lg::Level::Warning, "failed to resolve {}, err:{}", n, ips.error().text());
      // The lock lasts for this one statement; addEntry takes it again right after.
      state_.lock()->unresolved.insert(n);
    }
    // Called with no addresses after a failure as well: the name then has an entry, and a later
    // update will try it again.
    addEntry(n, ips ? *ips : std::vector<std::string>{});
    if (stop.closed()) {
      CLOG_AT(flog(), lg::Level::Info, "stopped on-going access-tier FQDN resolution");
      return;
    }
  }
}

// Looks up the unresolved names first, so new ones can match early, then refreshes every tracked
// name. The second pass also retries names that failed before. Both lists are copied under the
// read lock and worked through without it.
void FileResolveFQDNStore::updateResolution(base::Signal stop) {
  std::vector<std::string> unresolved;
  {
    auto s = state_.readLock();
    unresolved.assign(s->unresolved.begin(), s->unresolved.end());
  }
  CLOG_AT(flog(), lg::Level::Info, "FQDNs unresolved list, {}", quotedList(unresolved));
  for (const auto& n : unresolved) {
    auto ips = resolve(n, tasks_.stopSignal());
    if (!ips) {
      CLOG_AT(flog(), lg::Level::Warning, "failed to resolve {}, err:{}", n, ips.error().text());
      continue;
    }
    addEntry(n, *ips);
    state_.lock()->unresolved.erase(n);
    if (stop.closed()) return;
  }
  std::vector<std::string> all;
  {
    auto s = state_.readLock();
    for (const auto& [n, d] : s->fqdnData) all.push_back(n);
  }
  for (const auto& n : all) {
    auto ips = resolve(n, tasks_.stopSignal());
    if (!ips) {
      CLOG_AT(flog(), lg::Level::Warning, "failed to resolve {}, err:{}", n, ips.error().text());
      // A failed refresh leaves the addresses from earlier answers in place.
      continue;
    }
    addEntry(n, *ips);
    if (stop.closed()) return;
  }
}

// Addresses are added and not replaced, so one from an earlier answer keeps matching until its
// name leaves the configuration.
void FileResolveFQDNStore::addEntry(const std::string& name, const std::vector<std::string>& ips) {
  auto s = state_.lock();
  FQDNData& d = s->fqdnData[name];
  for (const auto& ip : ips) {
    d.IPs.insert(ip);
    s->resolvedIPs.insert(ip);
  }
  d.Updated = std::chrono::system_clock::now();
  CLOG_AT(flog(), lg::Level::Info, "add FQDN entry, fqdn:{}, data:{}", name, dataText(d));
}

bool FileResolveFQDNStore::MatchFQDNWithResolvedFQDNIPs(const std::string& name) {
  // Done before the lock is taken. The signal is a fresh one that nobody closes, so this lookup is
  // not cancelled from here.
  auto ips = resolve(name, base::Signal{});
  if (!ips) {
    CLOG_AT(flog(), lg::Level::Error, "failed to resolve FQDN:{} to match", name);
    return false;
  }
  CLOG_AT(flog(), lg::Level::Info, "match FQDN:{} with ips:[{}] to current resolved ips", name, fmt::join(*ips, " "));
  auto s = state_.lock();
  // One common address is enough. They are compared as text, against looked-up addresses and the
  // literals from the configuration.
  for (const auto& ip : *ips) {
    if (s->resolvedIPs.contains(ip)) {
      CLOG_AT(flog(), lg::Level::Info, "FQDN:{} matched to fqdn resolved ip:{}", name, ip);
      return true;
    }
    if (s->acIPs.contains(ip)) {
      CLOG_AT(flog(), lg::Level::Info, "FQDN:{} matched to access-tier ip:{}", name, ip);
      return true;
    }
  }
  return false;
}

base::Status FileResolveFQDNStore::RestoreFQDNsFromFile() {
  auto s = state_.lock();
  auto content = base::readFile(storeToFile_);
  if (!content) {
    // A missing file, like an empty one below, counts as success with nothing to restore; other
    // read errors and bad JSON are returned.
    if (base::isNotExist(content.error())) {
      LOG_INFO("config file not present");
      return {};
    }
    return std::unexpected(base::errorf("failed to read config file {}", content.error().text()));
  }
  if (content->empty()) {
    LOG_INFO("no configs in the file");
    return {};
  }
  auto stored = base::json::decode<FQDNStore>(*content);
  if (!stored) {
    LOG_ERROR("failed to unmarshal fqdn configurations {}", stored.error().text());
    return std::unexpected(stored.error());
  }
  LOG_INFO("retrieved fqdns from file, fqdns:{{Fqdns:[{}]}}", fmt::join(stored->Fqdns, " "));
  // Takes the same path as a new configuration, so the list is also written back to the file and
  // its lookups start.
  lockedHandle(*s, stored->Fqdns);
  return {};
}

FileResolveFQDNStore::Snapshot FileResolveFQDNStore::snapshotForTest() const {
  auto s = state_.readLock();
  return Snapshot{s->fqdnData, s->unresolved, s->resolvedIPs, s->acIPs};
}

}  // namespace tracker
