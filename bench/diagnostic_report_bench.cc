// Scrubbing cost of one diagnostic-report line against its length, for the line
// shapes that make a backtracking search rescan the line from every start. The
// time per byte should stay flat from 1 KB to 128 KB (linear matching).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "host/diagnostic_report.h"

namespace {

std::string repeated(const std::string& unit, std::size_t length) {
  std::string s;
  while (s.size() < length) s += unit;
  s.resize(length);
  return s;
}

const std::vector<std::string>& shapes() {
  static const std::vector<std::string> units = {
      "(1",                // number-list openings without a comma
      "( +.",              // the same with blanks and a sign
      "quavel_session",    // cookie names without "=" and a value
      "x ",                // coordinate keys without ":" or "="
      "token ",            // credential keywords without an assignment
      "123456 ",           // six-digit words (all masked)
      "log line text ",    // an ordinary line
  };
  return units;
}

void BM_ScrubLine(benchmark::State& state) {
  const auto& unit = shapes()[static_cast<std::size_t>(state.range(0))];
  const auto line = repeated(unit, static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(quavel::sanitizeDiagnosticText(line, {}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
  state.SetLabel(unit);
}

BENCHMARK(BM_ScrubLine)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {1024, 32 * 1024, 128 * 1024}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
