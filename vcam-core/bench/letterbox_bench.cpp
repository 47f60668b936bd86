// Letterboxer cost per frame, against a plain copy of the canvas measured in the same run.
//
// Google Benchmark times every case in repetitions; the table at the end takes each case's median
// and divides it by the median of the plain canvas copy. Ratios are what to compare between
// machines. Google Benchmark's own flags apply (`--benchmark_repetitions=N`,
// `--benchmark_filter=`).
//   letterbox_bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vantorel/camera_contract.hpp>
#include <vector>

#include "vcam/convert/letterboxer.hpp"

namespace {

constexpr const char* COPY = "canvas_copy";

// A source picture with some texture, so scaling is not trivially uniform.
struct Source {
  std::uint32_t width, height;
  std::vector<std::uint8_t> y, u, v;

  Source(std::uint32_t w, std::uint32_t h) : width(w), height(h) {
    const std::uint32_t cw = vcam::room::I420Picture::chroma_width(w);
    const std::uint32_t ch = vcam::room::I420Picture::chroma_height(h);
    y.resize(std::size_t{w} * h);
    u.resize(std::size_t{cw} * ch);
    v.resize(u.size());
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(16 + (i * 7) % 219);
    for (std::size_t i = 0; i < u.size(); ++i) {
      u[i] = static_cast<std::uint8_t>(16 + (i * 3) % 224);
      v[i] = static_cast<std::uint8_t>(16 + (i * 5) % 224);
    }
  }

  [[nodiscard]] vcam::room::I420Picture picture() const {
    auto cw = static_cast<int>(vcam::room::I420Picture::chroma_width(width));
    return vcam::room::I420Picture(width, height, {y.data(), static_cast<int>(width)},
                                   {u.data(), cw}, {v.data(), cw}, nullptr);
  }
};

void canvas_copy(benchmark::State& state) {
  std::vector<std::uint8_t> canvas(camera_contract::CANVAS_BYTES, 0x7f);
  std::vector<std::uint8_t> copy(canvas.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), canvas.data(), canvas.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}

void fit(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  const Source source(w, h);
  vcam::Letterboxer box(camera_contract::OUTPUT_WIDTH, camera_contract::OUTPUT_HEIGHT);
  for (auto _ : state) {
    auto out = box.fit(source.picture());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const auto placed = *box.placement();
  state.SetLabel(std::to_string(placed.width) + " x " + std::to_string(placed.height));
}

// Prints Google Benchmark's usual console output, and keeps each case's median (and label) for the
// ratio table.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  struct Median {
    double ns;
    std::string label;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        const double ns =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
        medians[run.run_name.function_name] = {ns, label_of(run)};
      } else if (run.run_type == Run::RT_Iteration && !run.report_label.empty()) {
        labels[run.run_name.function_name] = run.report_label;
      }
    }
  }

  std::map<std::string, Median> medians;

 private:
  std::string label_of(const Run& run) {
    auto it = labels.find(run.run_name.function_name);
    return it == labels.end() ? run.report_label : it->second;
  }
  std::map<std::string, std::string> labels;
};

}  // namespace

int main(int argc, char** argv) {
  struct Size {
    std::uint32_t w, h;
  };
  const Size sizes[] = {{1920, 1080}, {1280, 720}, {640, 480}, {3840, 2160}, {720, 1280}};
  std::vector<std::string> names;
  benchmark::RegisterBenchmark(COPY, canvas_copy)
      ->Unit(benchmark::kMicrosecond)
      ->DisplayAggregatesOnly(true);
  for (auto [w, h] : sizes) {
    names.push_back("fit/" + std::to_string(w) + "x" + std::to_string(h));
    benchmark::RegisterBenchmark(names.back().c_str(),
                                 [w = w, h = h](benchmark::State& state) { fit(state, w, h); })
        ->Unit(benchmark::kMicrosecond)
        ->DisplayAggregatesOnly(true);
  }
  // Medians of several repetitions unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=15";
  bool asked = false;
  for (int i = 1; i < argc; ++i)
    asked |= std::strstr(argv[i], "--benchmark_repetitions") != nullptr;
  if (!asked) args.push_back(repetitions.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto copy = reporter.medians.find(COPY);
  if (copy == reporter.medians.end()) return 0;  // filtered out: no reference, no table
  std::printf(
      "\n| source | content | ns per frame | ratio to canvas copy |\n|---|---|---:|---:|\n");
  std::printf("| (plain copy of the %zu-byte canvas) | | %.0f | 1.00 |\n",
              camera_contract::CANVAS_BYTES, copy->second.ns);
  for (const auto& name : names) {
    auto it = reporter.medians.find(name);
    if (it == reporter.medians.end()) continue;
    std::printf("| %s | %s | %.0f | %.2f |\n", name.substr(4).c_str(), it->second.label.c_str(),
                it->second.ns, it->second.ns / copy->second.ns);
  }
  return 0;
}
