// Cost of the logging hot path: formatting one record, and handing records
// to a filter whose writer discards them.
#include <benchmark/benchmark.h>

#include "base/log.h"
#include "base/logfiles.h"

namespace {

base::log::Record sampleRecord() {
  base::log::Record r;
  r.level = base::log::Level::Info;
  r.created = std::chrono::system_clock::now();
  r.source = "service.SetupTunnels:123";
  r.message = "service tunnel endpoints are map[at1.example.com:192.0.2.10:51820]";
  return r;
}

void BM_FormatRecord(benchmark::State& state) {
  // Built once ahead of the loop, so the clock read and the string set-up stay out of the timing.
  auto r = sampleRecord();
  for (auto _ : state) benchmark::DoNotOptimize(base::log::formatRecord(base::log::kFileLogFormat, r));
}
BENCHMARK(BM_FormatRecord);

class Discard : public base::log::LogWriter {
 public:
  // Touching the message size keeps the compiler from treating the record as unused, at almost no
  // cost of its own.
  void LogWrite(const base::log::Record& r) override { benchmark::DoNotOptimize(r.message.size()); }
  void Close() override {}
};

void BM_LogThroughFilter(benchmark::State& state) {
  base::log::Logger logger;
  logger.AddFilter("discard", base::log::Level::Info, std::make_shared<Discard>());
  for (auto _ : state) CLOG_AT(logger, base::log::Level::Info, "request {} took {} ms", 42, 7);
  // Closing comes after the timed loop, so the shutdown is not counted.
  logger.Close();
}
BENCHMARK(BM_LogThroughFilter);

// Logs at Debug against a filter added at Info, where BM_LogThroughFilter logs at Info; comparing
// the two shows what a record below the threshold costs.
void BM_LogBelowLevel(benchmark::State& state) {
  base::log::Logger logger;
  logger.AddFilter("discard", base::log::Level::Info, std::make_shared<Discard>());
  for (auto _ : state) CLOG_AT(logger, base::log::Level::Debug, "request {} took {} ms", 42, 7);
  logger.Close();
}
BENCHMARK(BM_LogBelowLevel);

}  // namespace
