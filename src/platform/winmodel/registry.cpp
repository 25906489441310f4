/*
 * Answers registry and group-policy calls from a map held in the machine, and tells watchers what
 * changed. The calls of SimRegistry go through `call`, which resolves the host, lets an injected
 * fault answer first and then works on the SimMachine. The helpers that alter the tree add the
 * touched paths to the machine's pending list instead of waking watchers themselves.
 * SimWatchNotifier takes batches of such paths, and its own thread matches them against the
 * subscriptions and runs the callbacks without holding its lock. syncTcpipKeys writes through the
 * same helpers, so adapter changes are recorded the same way.
 */
#include "platform/winmodel/registry.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/strings.h"
#include "platform/winmodel/machine.h"

namespace platform::winmodel {

namespace {

constexpr const char* kNotFound = "The system cannot find the file specified.";
constexpr const char* kAccessDenied = "Access is denied.";

// "HKLM\\SOFTWARE" gives "HKLM"; a path without a backslash gives an empty string.
std::string parentOf(const std::string& full) {
  auto pos = full.rfind('\\');
  return pos == std::string::npos ? std::string() : full.substr(0, pos);
}

// Lower-cases the path because NotifyChange subscribes with lower-cased paths and the notifier
// compares them byte by byte.
void changed(SimMachine& m, const std::string& full) { m.pending.registryKeys.push_back(base::lower(full)); }

// Creates the key and every missing key above it.
SimRegKey& ensureKey(SimMachine& m, const std::string& full) {
  auto& tree = m.registry;
  if (auto* k = tree.find(full)) return *k;
  // The recursion ends below the hive: the parent of "HKLM\\SOFTWARE" is "HKLM", which has no
  // backslash, so no entry is made for the hive on the way up.
  if (auto parent = parentOf(full); parent.find('\\') != std::string::npos) ensureKey(m, parent);
  // The map key is lower-cased while `path` keeps the caller's spelling, which subKeys later
  // returns. The reference stays good when more keys are added, since std::map does not move its
  // elements.
  auto& k = tree.keys[base::lower(full)];
  k.path = full;
  changed(m, parentOf(full));
  changed(m, full);
  return k;
}

// Creates the key if it is missing, which syncTcpipKeys relies on; SimRegistry::SetValue has to
// check for the key beforehand. An existing name keeps its place and its first spelling, and a new
// one goes to the end.
void setValue(SimMachine& m, const std::string& full, const std::string& name, const RegValue& v) {
  auto& k = ensureKey(m, full);
  for (auto& [n, have] : k.values) {
    if (!base::iequals(n, name)) continue;
    // Writing an equal value records no change, so syncTcpipKeys can rewrite everything without
    // waking watchers for nothing.
    if (have == v) return;
    have = v;
    changed(m, full);
    return;
  }
  k.values.emplace_back(name, v);
  changed(m, full);
}

// A missing key or value is no error here, unlike in SimRegistry::DeleteValue, and records no
// change.
void removeValue(SimMachine& m, const std::string& full, const std::string& name) {
  auto* k = m.registry.find(full);
  if (!k) return;
  if (std::erase_if(k->values, [&](const auto& nv) { return base::iequals(nv.first, name); }) != 0) changed(m, full);
}

}  // namespace

// Gives the one form the tree is addressed by: "\\SOFTWARE\\Foo\\" under LocalMachine becomes
// "HKLM\\SOFTWARE\\Foo", and an empty path becomes the bare hive name. Backslashes are trimmed at
// the ends only, not collapsed inside.
std::string SimRegistryTree::fullPath(Hive hive, const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '\\') p.pop_back();
  while (!p.empty() && p.front() == '\\') p.erase(0, 1);
  return std::string(hive == Hive::LocalMachine ? "HKLM" : "HKCU") + (p.empty() ? "" : "\\" + p);
}

const SimRegKey* SimRegistryTree::find(const std::string& full) const {
  auto it = keys.find(base::lower(full));
  return it == keys.end() ? nullptr : &it->second;
}

SimRegKey* SimRegistryTree::find(const std::string& full) {
  auto it = keys.find(base::lower(full));
  return it == keys.end() ? nullptr : &it->second;
}

std::vector<std::string> SimRegistryTree::subKeys(const std::string& full) const {
  std::string prefix = base::lower(full) + "\\";
  std::vector<std::string> out;
  // The sorted map keeps everything below the key in one run that starts at the prefix. For
  // "HKLM\\A" the prefix is "hklm\\a\\": "hklm\\a\\b" is taken, while "hklm\\a\\b\\c" has another
  // backslash after the prefix and is skipped as a deeper level.
  for (auto it = keys.lower_bound(prefix); it != keys.end() && it->first.starts_with(prefix); ++it) {
    if (it->first.find('\\', prefix.size()) != std::string::npos) continue;
    out.push_back(it->second.path.substr(prefix.size()));
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return base::lower(a) < base::lower(b); });
  return out;
}

// The pointer leads into the key's vector, so it must not be kept across a change to the key's
// values; GetValue copies the value out before it returns.
const RegValue* SimRegistryTree::value(const std::string& full, const std::string& name) const {
  const auto* k = find(full);
  if (!k) return nullptr;
  for (const auto& [n, v] : k->values)
    if (base::iequals(n, name)) return &v;
  return nullptr;
}

std::string regTypeName(const RegValue& v) {
  // The numbers are positions of the alternatives in RegValue, so reordering that variant changes
  // the names given here.
  switch (v.index()) {
    case 0: return "REG_SZ";
    case 1: return "REG_MULTI_SZ";
    case 2: return "REG_DWORD";
    case 3: return "REG_QWORD";
    default: return "REG_BINARY";
  }
}

std::string regValueText(const RegValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* l = std::get_if<std::vector<std::string>>(&v)) return fmt::format("{}", fmt::join(*l, " "));
  if (auto* d = std::get_if<uint32_t>(&v)) return std::to_string(*d);
  if (auto* q = std::get_if<uint64_t>(&v)) return std::to_string(*q);
  std::string hex;
  // Two digits for each byte without separators: the bytes 10 and 255 give "0aff".
  for (auto b : std::get<RegBinary>(v).bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Works in two passes: it writes the values of each adapter and notes its key in `live`, then
// removes the keys below the interfaces key that are not in `live`. Running it again with
// unchanged adapters records nothing, because setValue and removeValue report real changes only.
void syncTcpipKeys(SimMachine& m) {
  std::string base = SimRegistryTree::fullPath(Hive::LocalMachine, kTcpipInterfacesKey);
  std::vector<std::string> live;
  for (const auto& [luid, a] : m.adapters) {
    if (a.ifType == IfTypeSoftwareLoopback) continue;
    std::string key = base + "\\" + a.guid.str();
    live.push_back(base::lower(key));
    std::vector<std::string> stat, dhcp;
    for (const auto& ip : a.staticDns) stat.push_back(ip.str());
    for (const auto& ip : a.dhcpDns) dhcp.push_back(ip.str());
    setValue(m, key, "EnableDHCP", uint32_t{a.dhcpEnabled ? 1u : 0u});
    setValue(m, key, "NameServer", a.dnsFromDhcp ? std::string() : fmt::format("{}", fmt::join(stat, ",")));
    // Windows writes the DHCP values with a lease: an interface that never
    // had one (configured statically from the start) has none of them.
    if (!a.dhcpEnabled && a.dhcpDns.empty() && a.dhcpDomain.empty()) {
      removeValue(m, key, "DhcpNameServer");
      removeValue(m, key, "DhcpDomain");
    } else {
      setValue(m, key, "DhcpNameServer", fmt::format("{}", fmt::join(dhcp, " ")));
      setValue(m, key, "DhcpDomain", a.dhcpDomain);
    }
    setValue(m, key, "SearchList", fmt::format("{}", fmt::join(a.searchList, ",")));
  }
  // The keys of adapters that went away go with them.
  std::string prefix = base::lower(base) + "\\";
  // Collected first and erased afterwards, because erasing the current element would invalidate
  // the iterator of the scan.
  std::vector<std::string> gone;
  for (auto it = m.registry.keys.lower_bound(prefix); it != m.registry.keys.end() && it->first.starts_with(prefix);
       ++it)
    if (std::find(live.begin(), live.end(), it->first) == live.end()) gone.push_back(it->first);
  for (const auto& k : gone) {
    // The path must be read before the erase; afterwards `operator[]` would insert an empty key
    // again.
    changed(m, parentOf(m.registry.keys[k].path));
    changed(m, k);
    m.registry.keys.erase(k);
  }
}

// ---- notifications ----------------------------------------------------------

struct SimWatchNotifier::Core {
  struct Sub {
    std::string topic;
    base::Signal stop;
    std::function<void()> cb;
    uint64_t since = 0;  // hears only of changes posted after it began
  };
  // Plain: `cv` waits on it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Sub>> subs;
  // One batch per change of the machine: a watch is called once for it.
  std::deque<std::pair<uint64_t, std::vector<std::string>>> queue;
  // `posted` numbers the batches as they arrive and `delivered` counts those whose callbacks have
  // returned. One thread takes them in order, so delivered >= n means that batch n is done.
  uint64_t posted = 0;
  uint64_t delivered = 0;
  bool stopping = false;
  std::thread thread;

  void loop() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stopping || !queue.empty(); });
      // Stopping wins over a filled queue: batches still waiting at shutdown are not delivered.
      if (stopping) return;
      auto [seq, topics] = std::move(queue.front());
      queue.pop_front();
      // Ended watches are dropped here, when the next batch comes; until then a closed
      // subscription stays in the list.
      std::erase_if(subs, [](const auto& s) { return s->stop.closed(); });
      // The callbacks run from a copy with the lock released, so a callback may subscribe or post
      // without deadlock. The shared pointers keep each Sub alive meanwhile.
      auto now = subs;
      lk.unlock();
      for (const auto& s : now) {
        bool hit = false;
        // A topic hits its own key and the keys below it. The backslash test keeps siblings apart:
        // "hklm\\soft" hears of "hklm\\soft\\a" but not of "hklm\\software". Folding the topics
        // into one flag gives at most one call per batch.
        for (const auto& topic : topics)
          hit = hit || topic == s->topic ||
                (topic.size() > s->topic.size() && topic.starts_with(s->topic) && topic[s->topic.size()] == '\\');
        if (hit && seq > s->since && !s->stop.closed()) s->cb();
      }
      lk.lock();
      // Counted after the callbacks, so that drain waits for their end and not just for the batch
      // to be taken. A callback must therefore not call drain, as it would wait for itself.
      ++delivered;
      cv.notify_all();
    }
  }
};

SimWatchNotifier::SimWatchNotifier() : core_(std::make_shared<Core>()) {
  // The thread holds a plain pointer; the join in the destructor keeps the Core alive for as long
  // as the loop runs.
  core_->thread = std::thread([c = core_.get()] { c->loop(); });
}

SimWatchNotifier::~SimWatchNotifier() {
  {
    std::lock_guard lk(core_->mu);
    core_->stopping = true;
  }
  core_->cv.notify_all();
  core_->thread.join();
}

void SimWatchNotifier::subscribe(std::string topic, base::Signal stop, std::function<void()> cb) {
  auto s = std::make_shared<Core::Sub>(Core::Sub{std::move(topic), std::move(stop), std::move(cb), 0});
  std::lock_guard lk(core_->mu);
  // Read under the same lock that post takes, so the border is exact: with posted at 4, batch 4 is
  // not heard and batch 5 is, even if batch 4 is still in the queue.
  s->since = core_->posted;
  core_->subs.push_back(std::move(s));
}

void SimWatchNotifier::post(std::vector<std::string> topics) {
  if (topics.empty()) return;
  std::lock_guard lk(core_->mu);
  core_->queue.emplace_back(++core_->posted, std::move(topics));
  core_->cv.notify_all();
}

void SimWatchNotifier::drain() {
  std::unique_lock lk(core_->mu);
  // The target is fixed on entry, so batches posted during the wait do not prolong it.
  uint64_t target = core_->posted;
  core_->cv.wait(lk, [&] { return core_->delivered >= target || core_->stopping; });
}

// ---- the registry -----------------------------------------------------------

template <typename R, typename F>
R SimRegistry::call(const char* op, F&& fn) {
  // The locked pointer keeps the host alive for the length of the call; once the host is gone,
  // each operation fails here.
  auto h = host_.lock();
  if (!h) return base::fail("the machine is gone");
  return h->with([&](SimMachine& m) -> R {
    // The fault is taken before `fn` runs, so a call that fails this way leaves the registry
    // untouched.
    if (auto f = m.takeFault(std::string("reg.") + op)) return std::unexpected(*f);
    return fn(m);
  });
}

base::Status SimRegistry::CreateKey(Hive hive, const std::string& path) {
  return call<base::Status>("CreateKey", [&](SimMachine& m) -> base::Status {
    // Creating a key that exists succeeds and records no change.
    ensureKey(m, SimRegistryTree::fullPath(hive, path));
    return {};
  });
}

base::Status SimRegistry::DeleteKey(Hive hive, const std::string& path) {
  return call<base::Status>("DeleteKey", [&](SimMachine& m) -> base::Status {
    auto full = SimRegistryTree::fullPath(hive, path);
    if (!m.registry.find(full)) return base::fail(kNotFound);
    if (!m.registry.subKeys(full).empty()) return base::fail(kAccessDenied);
    m.registry.keys.erase(base::lower(full));
    changed(m, parentOf(full));
    changed(m, full);
    return {};
  });
}

base::Result<bool> SimRegistry::KeyExists(Hive hive, const std::string& path) {
  return call<base::Result<bool>>("KeyExists", [&](SimMachine& m) -> base::Result<bool> {
    // A missing key is the answer false and not an error; an error means a fault or a lost host.
    return m.registry.find(SimRegistryTree::fullPath(hive, path)) != nullptr;
  });
}

base::Result<RegKeyInfo> SimRegistry::KeyInfo(Hive hive, const std::string& path) {
  return call<base::Result<RegKeyInfo>>("KeyInfo", [&](SimMachine& m) -> base::Result<RegKeyInfo> {
    auto full = SimRegistryTree::fullPath(hive, path);
    const auto* k = m.registry.find(full);
    if (!k) return base::fail(kNotFound);
    return RegKeyInfo{static_cast<uint32_t>(m.registry.subKeys(full).size()), static_cast<uint32_t>(k->values.size())};
  });
}

base::Result<std::vector<std::string>> SimRegistry::SubKeyNames(Hive hive, const std::string& path) {
  using R = base::Result<std::vector<std::string>>;
  return call<R>("SubKeyNames", [&](SimMachine& m) -> R {
    auto full = SimRegistryTree::fullPath(hive, path);
    if (!m.registry.find(full)) return base::fail(kNotFound);
    return m.registry.subKeys(full);
  });
}

base::Result<std::vector<std::string>> SimRegistry::ValueNames(Hive hive, const std::string& path) {
  using R = base::Result<std::vector<std::string>>;
  return call<R>("ValueNames", [&](SimMachine& m) -> R {
    const auto* k = m.registry.find(SimRegistryTree::fullPath(hive, path));
    if (!k) return base::fail(kNotFound);
    std::vector<std::string> out;
    for (const auto& [n, v] : k->values) out.push_back(n);
    return out;
  });
}

base::Result<RegValue> SimRegistry::GetValue(Hive hive, const std::string& path, const std::string& name) {
  return call<base::Result<RegValue>>("GetValue", [&](SimMachine& m) -> base::Result<RegValue> {
    const auto* v = m.registry.value(SimRegistryTree::fullPath(hive, path), name);
    if (!v) return base::fail(kNotFound);
    return *v;
  });
}

base::Status SimRegistry::SetValue(Hive hive, const std::string& path, const std::string& name, const RegValue& v) {
  return call<base::Status>("SetValue", [&](SimMachine& m) -> base::Status {
    auto full = SimRegistryTree::fullPath(hive, path);
    // Needed because setValue would otherwise create the missing key.
    if (!m.registry.find(full)) return base::fail(kNotFound);
    setValue(m, full, name, v);
    return {};
  });
}

base::Status SimRegistry::DeleteValue(Hive hive, const std::string& path, const std::string& name) {
  return call<base::Status>("DeleteValue", [&](SimMachine& m) -> base::Status {
    auto full = SimRegistryTree::fullPath(hive, path);
    auto* k = m.registry.find(full);
    if (!k) return base::fail(kNotFound);
    auto it = std::find_if(k->values.begin(), k->values.end(),
                           [&](const auto& nv) { return base::iequals(nv.first, name); });
    if (it == k->values.end()) return base::fail(kNotFound);
    k->values.erase(it);
    changed(m, full);
    return {};
  });
}

base::Status SimRegistry::NotifyChange(Hive hive, const std::string& path, base::Signal stop,
                                       std::function<void()> onChange) {
  auto full = SimRegistryTree::fullPath(hive, path);
  // Goes through `call` for the fault and the existence check alone; on failure nothing is
  // subscribed and `onChange` is dropped.
  auto r = call<base::Status>("NotifyChange", [&](SimMachine& m) -> base::Status {
    if (!m.registry.find(full)) return base::fail(kNotFound);
    return {};
  });
  if (!r) return r;
  notifier_->subscribe(base::lower(full), std::move(stop), std::move(onChange));
  return {};
}

// ---- group policy -----------------------------------------------------------

base::Status SimGroupPolicy::RefreshPolicy(bool) {
  auto h = host_.lock();
  if (!h) return base::fail("the machine is gone");
  return h->with([&](SimMachine& m) -> base::Status {
    if (auto f = m.takeFault("gp.RefreshPolicy")) return std::unexpected(*f);
    ++m.policyRefreshes;
    // The policy topic shares the list with the registry paths. It cannot match a key watch, whose
    // topic begins with "hklm" or "hkcu".
    m.pending.registryKeys.push_back(SimWatchNotifier::kPolicyTopic);
    return {};
  });
}

base::Status SimGroupPolicy::NotifyChange(base::Signal stop, std::function<void()> onChange) {
  auto h = host_.lock();
  if (!h) return base::fail("the machine is gone");
  if (auto f = h->with([](SimMachine& m) { return m.takeFault("gp.NotifyChange"); })) return std::unexpected(*f);
  notifier_->subscribe(SimWatchNotifier::kPolicyTopic, std::move(stop), std::move(onChange));
  return {};
}

}  // namespace platform::winmodel
