// Letterboxer cost per frame, against references measured in the same run: a plain copy of the
// canvas, the letterboxer's first form (convert into a scratch picture, then copy its rows into the
// canvas), and libswscale (area filter, converting straight into the canvas), which is what one
// would otherwise pick.
//
// Google Benchmark times every case in repetitions; the table at the end takes each case's median
// and divides it by the references' medians. Ratios are what to compare between machines. Google
// Benchmark's own flags apply (`--benchmark_repetitions=N`,
// `--benchmark_filter=`).
//   letterbox_bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vantorel/camera_contract.hpp>
#include <vector>

#include "reference/scratch_letterboxer.hpp"
#include "relay/letterboxer.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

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

// As the relay does with a free camera buffer: straight into memory that holds anything, so the
// bars are painted every time.
void fit_into(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  const Source source(w, h);
  vcam::Letterboxer box(camera_contract::OUTPUT_WIDTH, camera_contract::OUTPUT_HEIGHT);
  std::vector<std::uint8_t> buffer(camera_contract::CANVAS_BYTES);
  for (auto _ : state) {
    box.fit_into(source.picture(), buffer.data(), camera_contract::OUTPUT_WIDTH * 4);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
}

void fit_scratch(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  const Source source(w, h);
  vcam::reference::ScratchLetterboxer box(camera_contract::OUTPUT_WIDTH,
                                          camera_contract::OUTPUT_HEIGHT);
  const auto picture = source.picture();
  for (auto _ : state) {
    auto out = box.fit(picture);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

// libswscale's area filter from the I420 source straight into the content rectangle of a BGRA
// canvas (bars painted once), as a caller of that library would write it.
void fit_swscale(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  const Source source(w, h);
  const auto placed =
      vcam::Letterboxer::place(w, h, camera_contract::OUTPUT_WIDTH, camera_contract::OUTPUT_HEIGHT);
  std::vector<std::uint8_t> canvas(camera_contract::CANVAS_BYTES, 0);
  SwsContext* context = sws_getContext(
      static_cast<int>(w), static_cast<int>(h), AV_PIX_FMT_YUV420P, static_cast<int>(placed.width),
      static_cast<int>(placed.height), AV_PIX_FMT_BGRA, SWS_AREA, nullptr, nullptr, nullptr);
  if (context == nullptr) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const std::uint8_t* const planes[3] = {source.y.data(), source.u.data(), source.v.data()};
  const int chroma = static_cast<int>(vcam::room::I420Picture::chroma_width(w));
  const int strides[3] = {static_cast<int>(w), chroma, chroma};
  std::uint8_t* const out[1] = {canvas.data() +
                                std::size_t{placed.top} * camera_contract::CANVAS_STRIDE +
                                std::size_t{placed.left} * 4};
  const int out_strides[1] = {static_cast<int>(camera_contract::CANVAS_STRIDE)};
  for (auto _ : state) {
    sws_scale(context, planes, strides, 0, static_cast<int>(h), out, out_strides);
    benchmark::DoNotOptimize(canvas.data());
    benchmark::ClobberMemory();
  }
  sws_freeContext(context);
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
  const Size sizes[] = {{1920, 1080}, {3840, 2160}, {1280, 720}, {640, 480}, {720, 1280}};
  std::vector<std::string> names;
  benchmark::RegisterBenchmark(COPY, canvas_copy)
      ->Unit(benchmark::kMicrosecond)
      ->DisplayAggregatesOnly(true);
  for (auto [w, h] : sizes) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    names.push_back(size);
    benchmark::RegisterBenchmark(("fit/" + size).c_str(),
                                 [w = w, h = h](benchmark::State& state) { fit(state, w, h); })
        ->Unit(benchmark::kMicrosecond)
        ->DisplayAggregatesOnly(true);
    benchmark::RegisterBenchmark(("into/" + size).c_str(),
                                 [w = w, h = h](benchmark::State& state) { fit_into(state, w, h); })
        ->Unit(benchmark::kMicrosecond)
        ->DisplayAggregatesOnly(true);
    benchmark::RegisterBenchmark(
        ("scratch/" + size).c_str(),
        [w = w, h = h](benchmark::State& state) { fit_scratch(state, w, h); })
        ->Unit(benchmark::kMicrosecond)
        ->DisplayAggregatesOnly(true);
    benchmark::RegisterBenchmark(
        ("swscale/" + size).c_str(),
        [w = w, h = h](benchmark::State& state) { fit_swscale(state, w, h); })
        ->Unit(benchmark::kMicrosecond)
        ->DisplayAggregatesOnly(true);
  }
  // Medians of several repetitions unless the command line says otherwise, the repetitions of
  // every case shuffled together: a machine that slows down for a while then weighs on every case
  // alike instead of on whichever ran in that while.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=15";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool asked = false, asked_interleave = false;
  for (int i = 1; i < argc; ++i) {
    asked |= std::strstr(argv[i], "--benchmark_repetitions") != nullptr;
    asked_interleave |= std::strstr(argv[i], "--benchmark_enable_random_interleaving") != nullptr;
  }
  if (!asked) args.push_back(repetitions.data());
  if (!asked_interleave) args.push_back(interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto copy = reporter.medians.find(COPY);
  const double copy_ns = copy == reporter.medians.end() ? 0 : copy->second.ns;
  auto median = [&](const std::string& name) {
    auto it = reporter.medians.find(name);
    return it == reporter.medians.end() ? 0.0 : it->second.ns;
  };
  auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
  std::printf(
      "\n| source | content | ours, ns | into a buffer, ns | scratch path, ns | libswscale, ns | "
      "ours "
      "/ scratch | ours / libswscale | ours / canvas copy |\n"
      "|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
  std::printf("| (plain copy of the %zu-byte canvas) | | %.0f | | | | | | 1.00 |\n",
              camera_contract::CANVAS_BYTES, copy_ns);
  for (const auto& size : names) {
    auto ours = reporter.medians.find("fit/" + size);
    if (ours == reporter.medians.end()) continue;
    const double scratch = median("scratch/" + size);
    const double swscale = median("swscale/" + size);
    std::printf("| %s | %s | %.0f | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f |\n", size.c_str(),
                ours->second.label.c_str(), ours->second.ns, median("into/" + size), scratch,
                swscale, ratio(ours->second.ns, scratch), ratio(ours->second.ns, swscale),
                ratio(ours->second.ns, copy_ns));
  }
  return 0;
}
