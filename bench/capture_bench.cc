// Capture cost per frame (median and p95, ms) at three display sizes, and the CPU
// share of one stream paced at 60 frames per second, on real Xvfb displays.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>
#include <vector>

#include "media/x11_capture_stream.h"
#include "media/xvfb_display_provider.h"

namespace {

using quavel::DisplaySpec;

// Picks by rounded rank, without interpolating, from its own copy, so the caller's order stays.
// With 10 values, p 0.5 gives 4.5 + 0.5 = 5, the sixth smallest, and p 0.95 gives 8.55 + 0.5, cut
// to 9, the largest.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  // For p up to 1 the index already fits; the clamp matters only for a larger p.
  return values[std::min(index, values.size() - 1)];
}

// User plus system time since the process started, so a share needs the difference of two calls.
double processCpuSeconds(pid_t pid) {
  const std::string stat = quavel::readProcessFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold blanks or ')', so counting starts
  // after the last one.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips ") ", which makes the first word read field 3.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    // Fields 14 and 15 are user and system time in clock ticks: 250 + 50 ticks at 100 per second
    // make 3 s.
    if (index == 14 || index == 15) ticks += std::strtod(field.c_str(), nullptr);
    if (index == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// RUSAGE_SELF sums all threads of the process, so the capture thread's work is counted along with
// the main thread's.
double selfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Times grab() alone with its own clock; making the display and the grabber stays outside the
// loop.
void BM_GrabFrame(benchmark::State& state) {
  const DisplaySpec spec(static_cast<double>(state.range(0)), static_cast<double>(state.range(1)), 1);
  auto display = quavel::XvfbDisplayProvider().makeDisplay("Quavel Bench", spec);
  quavel::X11FrameGrabber grabber(display->displayID(), spec, quavel::X11CaptureStreamProvider::queueDepth);
  std::vector<double> ms;
  for (auto _ : state) {
    quavel::PixelBufferRef frame;
    auto begin = std::chrono::steady_clock::now();
    auto outcome = grabber.grab(&frame);
    auto end = std::chrono::steady_clock::now();
    if (outcome != quavel::X11FrameGrabber::Outcome::grabbed) {
      // SkipWithError does not leave the loop by itself, hence the break. The counters then cover
      // the frames grabbed so far, or are 0 without one.
      state.SkipWithError("grab failed");
      break;
    }
    // Uses the frame's last byte after the clock has stopped, so the read is not part of the cost.
    benchmark::DoNotOptimize(frame->data()[frame->byteSize() - 1]);
    ms.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
  }
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  display->invalidate();
}
BENCHMARK(BM_GrabFrame)->Args({1280, 720})->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMillisecond);

// One stream at 60 fps for 3 s: frames per second reached and CPU used, by this
// process (the capture thread) and by the display's Xvfb server.
void BM_StreamAt60Fps(benchmark::State& state) {
  const DisplaySpec spec(static_cast<double>(state.range(0)), static_cast<double>(state.range(1)), 1);
  auto display = quavel::XvfbDisplayProvider().makeDisplay("Quavel Bench", spec);
  auto record = quavel::findDisplayRecord(display->displayID());
  for (auto _ : state) {
    std::atomic<int> frames{0};
    quavel::X11CaptureStream stream(
        std::make_unique<quavel::X11FrameGrabber>(display->displayID(), spec, quavel::X11CaptureStreamProvider::queueDepth),
        60, [&](quavel::RawCaptureSample) { ++frames; }, nullptr);
    // Both CPU readings and the clock start before start() and end after stop(), so the shares
    // include starting and stopping the stream.
    const double cpu0 = selfCpuSeconds();
    const double server0 = record ? processCpuSeconds(record->serverPid) : 0;
    auto begin = std::chrono::steady_clock::now();
    {
      // run() returns once the spawned start() has finished; the context is not needed while
      // frames arrive.
      quavel::asio::io_context io;
      quavel::asio::co_spawn(io, stream.start(), quavel::asio::detached);
      io.run();
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    {
      quavel::asio::io_context io;
      quavel::asio::co_spawn(io, stream.stop(), quavel::asio::detached);
      io.run();
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Divides by the measured time, not by 3: 180 frames in 3.1 s count as about 58 per second.
    state.counters["fps"] = frames.load() / wall;
    state.counters["client_cpu_share"] = (selfCpuSeconds() - cpu0) / wall;
    state.counters["server_cpu_share"] = record ? (processCpuSeconds(record->serverPid) - server0) / wall : 0;
  }
  display->invalidate();
}
// One iteration is already a full 3 s run. Real time is reported because the main thread mostly
// sleeps, which CPU time would hide.
BENCHMARK(BM_StreamAt60Fps)->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/quavel-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  // Has to come before the benchmarks run, as they create displays and look up their records.
  // mkdtemp has by now replaced the X's in pattern with the real name.
  quavel::setDisplayRecordDirectoryForTesting(std::string(pattern));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(pattern);
  return 0;
}
