// Runs a fuzz target's LLVMFuzzerTestOneInput on saved inputs, so that every
// target builds with any compiler and its corpus replays under ctest.
//
//   replay [-prefixes] PATH...   (a folder means every file in it)
//
// With -prefixes every prefix of each input (up to kMaxPrefixInput bytes)
// runs too: the cut-off messages a stream delivers. With -mutations=N each
// input also runs N times changed a little (bytes flipped, inserted,
// dropped, repeated), from a fixed seed: a brief, repeatable fuzz run that
// needs no libFuzzer. Other options that start with '-' are libFuzzer's and
// are ignored, so that a libFuzzer command line replays unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxPrefixInput = 4096;

bool readFile(const fs::path& p, std::vector<uint8_t>& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// A buffer of exactly `size` bytes, so that AddressSanitizer sees a read
// past the end of the input.
void runOne(const uint8_t* data, size_t size) {
  auto copy = std::make_unique<uint8_t[]>(size);
  if (size) std::memcpy(copy.get(), data, size);
  LLVMFuzzerTestOneInput(copy.get(), size);
}

// xorshift64*: the same sequence on every run and machine.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed ? seed : 1) {}
  uint64_t next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 2685821657736338717ULL;
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }

 private:
  uint64_t s_;
};

// Interesting bytes for text formats: quotes, separators, digits, ends.
constexpr uint8_t kSpecial[] = {'"', '\\', ',', '=', ':', '{', '}', '[', ']', ' ', '0', '9', '-', '\r', '\n', 0, 0xff};

std::vector<uint8_t> mutate(const std::vector<uint8_t>& in, Rng& rng) {
  std::vector<uint8_t> out = in;
  const size_t edits = 1 + rng.below(4);
  for (size_t e = 0; e < edits; ++e) {
    const size_t at = rng.below(out.size() + 1);
    switch (rng.below(5)) {
      case 0:  // flip bits
        if (at < out.size()) out[at] ^= static_cast<uint8_t>(1u << rng.below(8));
        break;
      case 1:  // insert a special byte
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), kSpecial[rng.below(sizeof kSpecial)]);
        break;
      case 2:  // drop a run
        if (at < out.size())
          out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                    out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), at + 1 + rng.below(8))));
        break;
      case 3: {  // repeat a run
        if (at >= out.size()) break;
        const size_t len = std::min(out.size() - at, 1 + rng.below(16));
        std::vector<uint8_t> run(out.begin() + static_cast<std::ptrdiff_t>(at),
                                 out.begin() + static_cast<std::ptrdiff_t>(at + len));
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
        break;
      }
      default:  // overwrite with a random byte
        if (at < out.size()) out[at] = static_cast<uint8_t>(rng.next());
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  bool prefixes = false;
  size_t mutations = 0;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-prefixes") {
      prefixes = true;
      continue;
    }
    if (arg.starts_with("-mutations=")) {
      mutations = std::stoul(arg.substr(11));
      continue;
    }
    if (arg.starts_with("-")) continue;
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const auto& e : fs::directory_iterator(arg, ec))
        if (e.is_regular_file()) files.push_back(e.path());
      if (ec) {
        std::fprintf(stderr, "replay: %s: %s\n", arg.c_str(), ec.message().c_str());
        return 2;
      }
    } else {
      files.push_back(arg);
    }
  }
  // A wrong path must not pass as an empty corpus.
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  std::sort(files.begin(), files.end());
  size_t runs = 0;
  for (const auto& f : files) {
    std::vector<uint8_t> data;
    if (!readFile(f, data)) {
      std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
      return 2;
    }
    // Named before running, so that a crash report points at the input.
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", f.c_str(), data.size());
    runOne(data.data(), data.size());
    ++runs;
    if (prefixes && data.size() <= kMaxPrefixInput) {
      for (size_t n = 0; n < data.size(); ++n, ++runs) runOne(data.data(), n);
    }
    Rng rng(std::hash<std::string>{}(f.filename().string()));
    for (size_t m = 0; m < mutations; ++m, ++runs) {
      const auto changed = mutate(data, rng);
      runOne(changed.data(), changed.size());
    }
  }
  std::fprintf(stderr, "replay: %zu inputs from %zu files, no failure\n", runs, files.size());
  return 0;
}
