// The whole chain, measured: the persona simulator stamps its capture time into every picture; the
// installed app relays it into "Vantorel Camera"; a GStreamer camera client reads the stamps back
// from the camera, and a bare LiveKit subscriber (this program in another process: connect,
// subscribe, decode, nothing else) reads them from the same track. Their difference is what the
// relay and the camera add. Also: CPU of the app, the camera daemon and the bare subscriber, the
// client's frame rate and the app's resident memory. Writes the samples as CSV and a plot (gnuplot)
// into <build>/e2e-bench/.
// First, the quiet: the app on the development page and its camera daemon with no client, nothing
// relayed, for --idle-seconds (0 skips it; --sizes "" measures only that).
// Another camera daemon build (an older one, to compare) can stand in for the bundled one.
// With --sync 1 the persona also sends its tone, and a microphone client (GStreamer again) times
// the tone's gaps: how much later the sound arrives than the picture of the same instant.
// With --publisher sdk the persona is published by the official LiveKit Python SDK instead of the
// simulator (tools/sdk-persona: the same picture and tone, through the SDK's own sources).
//   vantorel_e2e_bench [--minutes M] [--sizes 640x480,1920x1080] [--idle-seconds S]
//                      [--camera-daemon PATH] [--sync 1] [--stream NAME] [--publisher sim|sdk]
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <thread>

#include "livekit/livekit_room_client.hpp"
#include "livekit/token.hpp"
#include "relay/letterboxer.hpp"
#include "shell/harness.hpp"
#include "support/livekit_server.hpp"
#include "support/pattern.hpp"
#include "support/pipewire_env.hpp"
#include "sync_clients.hpp"
#include "vcam/log/log.hpp"
#include "vcam/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::CameraReader;
using e2e::Clock;
using e2e::GapFinder;
using e2e::MicrophoneReader;
using e2e::percentile;
using e2e::Sample;
using shelltest::json;

// The picture rate asked of the simulator and printed in the report; the rate the camera client
// really gets is counted separately.
constexpr int FPS = 30;

// The capture time in the top strip of an I420 picture (luma: white above the middle, black below).
std::uint32_t read_stamp_i420(const vcam::room::I420Picture& p) {
  // A sixteenth of the height, rounded down to an even number: 1080 / 16 is 67, so the strip is 66
  // rows high and row 33, its middle, is read. At 480 rows it is 30 high and row 15 is read.
  const std::uint32_t strip = (p.height() / 16) & ~1u;
  std::uint32_t value = 0;
  for (int i = 0; i < persona::STAMP_BITS; ++i) {
    // The middle of cell i, as far as possible from its neighbours, where scaling and compression
    // blur the edges. The odd numerator does it: cell 0 is read at half a cell's width, cell 1 at
    // one and a half. The product comes before the division, so the rounding does not add up from
    // cell to cell.
    const std::uint32_t x = (p.width() * std::uint32_t(2 * i + 1) / (2 * persona::STAMP_BITS));
    const std::uint8_t luma = p.y().data[std::size_t(strip / 2) * std::size_t(p.y().stride) + x];
    // The leftmost cell is the highest bit: white, black, white builds up 1, 2, 5.
    value = (value << 1) | (luma > 128 ? 1u : 0u);
  }
  return value;
}

// --- the bare subscriber (a process of its own, so its CPU can be told apart) -------------------

// "<stamp> <arrival stamp>" for each picture. The stream lasts as long as its track is held.
asio::awaitable<void> print_stamps(std::shared_ptr<vcam::room::RemoteVideoTrack> track) {
  auto stream = track->open_stream();
  for (;;) {
    auto next_frame = stream.next();
    auto frame = co_await std::move(next_frame);
    if (!frame) co_return;
    const auto picture = std::move(*frame).to_i420();
    // The arrival is taken after the picture was decoded and converted, so the delay covers both.
    // Each line is one call, which keeps it whole when the coroutine for the sound prints from
    // another thread.
    std::printf("%u %u\n", read_stamp_i420(picture), persona::now_stamp_ms());
    // Standard output is not a terminal here and would be buffered in blocks; the benchmark reads
    // these lines while this process runs.
    std::fflush(stdout);
  }
}

// "g <second> <delay>" for each gap of the tone.
asio::awaitable<void> print_gaps(std::shared_ptr<vcam::room::RemoteAudioTrack> track) {
  auto sound = track->open_stream(48000, 1);
  // One finder for the whole stream, because a gap can begin in one audio frame and end in
  // another.
  GapFinder finder;
  for (;;) {
    auto next_frame = sound.next();
    auto frame = co_await std::move(next_frame);
    if (!frame) co_return;
    // 32768 is the full scale of a 16-bit sample. The time passed is that of the frame's arrival
    // here, on the Unix clock.
    finder.feed(std::span<const std::int16_t>(frame->samples), 32768.0, persona::now_unix_us(),
                [](std::int64_t second, int delay_ms) {
                  std::printf("g %lld %d\n", static_cast<long long>(second), delay_ms);
                  std::fflush(stdout);
                });
  }
}

// The other role of this program: joins the room and prints what arrives until the events end.
// Every way out returns 1, since it is meant to run until the benchmark is done with it.
int subscribe(const std::string& url, const std::string& token) {
  vcam::log::configure(vcam::log::Filter::parse("warn"), {});
  auto ffi = lk::FfiClient::start();
  if (!ffi) return 1;
  vcam::rt::Runtime runtime(2);
  lk::LiveKitRoomClient client(*ffi, {{"stun:127.0.0.1:3478"}, 0, 3000});
  auto run = [&]() -> asio::awaitable<int> {
    auto connecting = client.connect(url, token, client.default_options());
    auto connected = co_await std::move(connecting);
    if (!connected) co_return 1;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto next_event = connected->events.next();
      auto event = co_await std::move(next_event);
      if (!event) co_return 1;
      auto* subscribed = std::get_if<vcam::room::TrackSubscribed>(&*event);
      if (subscribed == nullptr) continue;
      if (subscribed->track.kind == vcam::room::TrackKind::Audio && subscribed->track.audio) {
        // Spawned, not awaited: the loop must go on reading events, as the other track is
        // announced by a later one.
        asio::co_spawn(executor, print_gaps(subscribed->track.audio), asio::detached);
        continue;
      }
      if (subscribed->track.kind != vcam::room::TrackKind::Video) continue;
      asio::co_spawn(executor, print_stamps(subscribed->track.video), asio::detached);
    }
  };
  return runtime.block_on(run());
}

// --- measuring ----------------------------------------------------------------------------------

// The processes below `root` (its web engine's, the camera daemon if the app started it), by pid.
std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text{std::istreambuf_iterator<char>(in), {}};
    // The second field is the program's name in parentheses and may itself hold spaces and
    // parentheses, so the fields are counted from the last one. A process that ended meanwhile
    // gives an empty text and is skipped.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parent) {
    // Stops at pid 1, or at 0 when a parent is not in the map. The lookup is guarded by `count`,
    // since indexing a missing pid would insert it into the map being walked.
    for (pid_t up = ppid; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// The processor time a process has used since it started, in user and in kernel mode. Callers take
// the difference of two readings. A process that cannot be read gives 0.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text{std::istreambuf_iterator<char>(in), {}};
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Counting starts at 3 because the pid and the name lie before the cut. Fields 14 and 15 are the
  // user and system time in clock ticks: at 100 ticks a second, 250 and 50 make 3 seconds.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The kernel gives this value in kB, so 204800 becomes 200 MiB. `stod` skips the blanks before
    // the number and stops at the unit.
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The overload for samples, beside the one for plain numbers from `e2e`. It sorts its own copy, so
// the caller's samples stay in order of time. The index is rounded down: of 10 samples the median
// is the one at 4, and of 21 the 95th percentile is the one at 19. No samples give -1.
int percentile(std::vector<Sample> samples, double p) {
  if (samples.empty()) return -1;
  std::sort(samples.begin(), samples.end(),
            [](const Sample& a, const Sample& b) { return a.delay_ms < b.delay_ms; });
  return samples[std::size_t(p * double(samples.size() - 1))].delay_ms;
}

// What one picture size yielded. It is filled while the size is measured and read only after all
// sizes are done, when the report and the files are written. CPU values are percentages of one
// core, so a process busy on two cores shows 200.
struct Run {
  std::string size;
  std::vector<Sample> camera, bare;
  std::vector<MicrophoneReader::Gap> gaps, bare_gaps;
  double camera_fps = 0, app_cpu = 0, daemon_cpu = 0, bare_cpu = 0;
  double relay_cpu = 0;  // the relay process's part of app_cpu
  // One reading about every ten seconds: `t` counts from the start of this size, the CPU values
  // cover the time since the reading before, and the memory is that of the moment.
  struct CpuSample {
    double t, app, daemon, bare, app_rss_mib;
  };
  std::vector<CpuSample> cpu;
  std::vector<std::string> holds;  // what the app logged of the picture's hold
  // The app's hold at each second of the Unix time it logged one (the picture's, or less than 0
  // the sound's).
  std::map<std::int64_t, int> hold_at;
};

// The Unix second of an app log line ("[2026-12-17T21:54:01.374Z ..."), if it has one.
std::optional<std::int64_t> log_second(const std::string& line) {
  std::tm tm{};
  // The bracket and the time up to the seconds take 20 characters. A line without them, such as
  // the continuation of a longer message, has no second.
  if (line.size() < 21 || line[0] != '[' ||
      strptime(line.c_str() + 1, "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) {
    return std::nullopt;
  }
  // The log's time is in UTC, so `timegm` and not `mktime`, which would shift it by the local time
  // zone. The gaps of the tone are matched to it by Unix second.
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "subscribe") return subscribe(argv[2], argv[3]);
  double minutes = 1, idle_seconds = 60;
  std::vector<std::string> sizes{"640x480", "1920x1080"};
  std::string other_daemon;
  bool sync = false;
  std::string stream;  // the persona's stream name: its sound and picture synced by the room
  std::string publisher = "sim";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--minutes") {
      minutes = std::stod(argv[i + 1]);
    } else if (option == "--sizes") {
      sizes.clear();
      std::istringstream list(argv[i + 1]);
      for (std::string s; std::getline(list, s, ',');) sizes.push_back(s);
    } else if (option == "--idle-seconds") {
      idle_seconds = std::stod(argv[i + 1]);
    } else if (option == "--camera-daemon") {
      other_daemon = argv[i + 1];
    } else if (option == "--sync") {
      sync = std::string(argv[i + 1]) != "0";
    } else if (option == "--stream") {
      stream = argv[i + 1];
    } else if (option == "--publisher") {
      publisher = argv[i + 1];
      if (publisher != "sim" && publisher != "sdk") {
        std::fprintf(stderr, "--publisher: sim or sdk, not %s\n", publisher.c_str());
        return 2;
      }
    }
  }
  const auto window = std::chrono::duration<double>(minutes * 60);
  const fs::path out_dir = fs::path(ARTEFACT_DIR).parent_path() / "e2e-bench";
  fs::create_directories(out_dir);

  QCoreApplication qt(argc, argv);
  vcam::log::configure(vcam::log::Filter::parse("warn"), {});
  shelltest::Display screen;
  shelltest::display = &screen;
  if (testproc::accepts(3000)) {
    std::fprintf(stderr, "port 3000 is taken; the development front end is served there\n");
    return 1;
  }
  const auto home = shelltest::fresh_home("e2e-bench");
  shelltest::StaticServer web(3000, WEB_DEV_DIR, home / "web.log");
  testproc::PipeWireEnv pipewire;
  testproc::LiveKitServer server(LIVEKIT_SERVER_BIN);
  const auto installed = home / "Applications/Vantorel.app";
  fs::create_directories(installed.parent_path());
  fs::copy(BUNDLE_DIR, installed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const auto app_exe = installed / "Contents/MacOS/vantorel-desktop";
  const auto daemon_exe =
      installed / "Contents/Library/SystemExtensions/io.vantorel.desktop.camera";
  const auto relay_exe = installed / "Contents/MacOS/vantorel-relay";
  if (!other_daemon.empty()) {
    fs::copy_file(other_daemon, daemon_exe, fs::copy_options::overwrite_existing);
  }

  std::vector<Run> runs;
  double rss_start = 0, rss_end = 0, idle_app = -1, idle_app_total = -1, idle_daemon = -1;
  std::size_t idle_engine_processes = 0;
  {
    shelltest::AppOptions options;
    options.web_url = "http://localhost:3000/";
    options.executable = app_exe.string();
    options.env = {"XDG_RUNTIME_DIR=" + pipewire.dir().string(),
                   "VANTOREL_LOG=info,vcam_core::sync=debug"};
    shelltest::App app(screen, home, std::move(options));
    auto& page = app.page();
    const bool ready = testproc::eventually(
        [&] {
          return json::parse(page.invoke("vcam_status")["value"].get<std::string>())["driver"] ==
                 "ready";
        },
        60s, 200ms);
    if (!ready) {
      std::fprintf(stderr, "the camera did not become ready:\n%s\n", app.log().c_str());
      return 1;
    }
    const pid_t app_pid = app.process().pid();
    rss_start = rss_mib(app_pid);

    if (idle_seconds > 0) {
      std::this_thread::sleep_for(5s);  // the page has drawn, start-up work is done
      const pid_t daemon_pid = shelltest::pid_running(daemon_exe);
      // The app with its web engine's processes (the page's renderer draws and runs its timers
      // there), without the camera daemon.
      auto engine = descendants(app_pid);
      std::erase(engine, daemon_pid);
      auto app_total = [&] {
        double sum = cpu_seconds(app_pid);
        for (const pid_t p : engine) sum += cpu_seconds(p);
        return sum;
      };
      const double app0 = cpu_seconds(app_pid), total0 = app_total(),
                   daemon0 = cpu_seconds(daemon_pid);
      const auto from = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
      const double wall = std::chrono::duration<double>(Clock::now() - from).count();
      idle_app = 100 * (cpu_seconds(app_pid) - app0) / wall;
      idle_app_total = 100 * (app_total() - total0) / wall;
      idle_engine_processes = engine.size();
      idle_daemon = 100 * (cpu_seconds(daemon_pid) - daemon0) / wall;
    }

    for (const auto& size : sizes) {
      unsigned w = 0, h = 0;
      std::sscanf(size.c_str(), "%ux%u", &w, &h);
      std::vector<std::string> sim_argv{PERSONA_SIM_BIN, "run",   "--url", server.url(),
                                        "--room",        "bench", "--ice", "stun:127.0.0.1:3478",
                                        "--size",        size,    "--fps", std::to_string(FPS)};
      if (publisher == "sdk") sim_argv = e2e::sdk_persona_argv(server.url(), "bench", size, FPS);
      if (sync) sim_argv.push_back("--tone");
      if (!stream.empty()) sim_argv.insert(sim_argv.end(), {"--stream", stream});
      testproc::Process sim(sim_argv, (home / ("sim-" + size + ".log")).string());
      const auto relay_token =
          lk::mint_token({"devkey", "secret", "vantorel-desktop", "bench", false, true, {}});
      page.invoke("vcam_start", json{{"wsUrl", server.url()}, {"token", relay_token}}.dump());
      const bool streaming = testproc::eventually(
          [&] {
            return json::parse(
                       page.invoke("vcam_status")["value"].get<std::string>())["vcam"]["state"] ==
                   "streaming";
          },
          30s, 200ms);
      if (!streaming) {
        std::fprintf(stderr, "the relay did not stream %s\n", size.c_str());
        return 1;
      }
      const auto bare_token =
          lk::mint_token({"devkey", "secret", "bare-subscriber", "bench", false, true, {}});
      testproc::Process bare({argv[0], "subscribe", server.url(), bare_token},
                             (home / ("bare-" + size + ".log")).string(),
                             std::vector<std::string>{}, testproc::Output::StdoutOnly);
      const auto start = Clock::now();
      const std::uint32_t start_stamp = persona::now_stamp_ms();
      CameraReader camera(home, vcam::Letterboxer::place(w, h, 1280, 720), start);
      std::optional<MicrophoneReader> microphone;
      if (sync) microphone.emplace(home);
      std::this_thread::sleep_for(5s);  // encoders settle, the subscriber joins
      (void)camera.stamps.take();
      if (microphone) (void)microphone->take();
      const auto bare_skip = bare.output().size();

      const pid_t daemon_pid = shelltest::pid_running(daemon_exe);
      // The app's side of relaying: the app and the relay process it started for the session.
      const pid_t relay_pid = shelltest::pid_running(relay_exe);
      auto app_cpu = [&] {
        return cpu_seconds(app_pid) + (relay_pid ? cpu_seconds(relay_pid) : 0);
      };
      Run run{size, {}, {}, {}, {}, 0, 0, 0, 0, {}};
      const auto measure_from = Clock::now();
      auto last = measure_from;
      double app0 = app_cpu(), daemon0 = cpu_seconds(daemon_pid), bare0 = cpu_seconds(bare.pid());
      const double relay_first = relay_pid ? cpu_seconds(relay_pid) : 0;
      const double app_first = app0, daemon_first = daemon0, bare_first = bare0;
      long frames = 0;
      while (Clock::now() - measure_from < window) {
        std::this_thread::sleep_for(10s);
        const auto now = Clock::now();
        const double span = std::chrono::duration<double>(now - last).count();
        const double a = app_cpu(), d = cpu_seconds(daemon_pid), b = cpu_seconds(bare.pid());
        run.cpu.push_back({std::chrono::duration<double>(now - start).count(),
                           100 * (a - app0) / span, 100 * (d - daemon0) / span,
                           100 * (b - bare0) / span, rss_mib(app_pid)});
        app0 = a, daemon0 = d, bare0 = b, last = now;
        auto [samples, n] = camera.stamps.take();
        frames += n;
        run.camera.insert(run.camera.end(), samples.begin(), samples.end());
      }
      const double wall = std::chrono::duration<double>(Clock::now() - measure_from).count();
      if (microphone) run.gaps = microphone->take();
      run.camera_fps = double(frames) / wall;
      run.app_cpu = 100 * (app_cpu() - app_first) / wall;
      run.relay_cpu = relay_pid ? 100 * (cpu_seconds(relay_pid) - relay_first) / wall : 0;
      run.daemon_cpu = 100 * (cpu_seconds(daemon_pid) - daemon_first) / wall;
      run.bare_cpu = 100 * (cpu_seconds(bare.pid()) - bare_first) / wall;
      // The bare subscriber's lines: "<stamp> <arrival stamp>", inside the measuring window.
      std::istringstream lines(bare.output().substr(bare_skip));
      const double measured_at = std::chrono::duration<double>(measure_from - start).count();
      std::uint32_t previous = 0;
      for (std::string line; std::getline(lines, line);) {
        long long second = 0;
        int gap_delay = 0;
        if (std::sscanf(line.c_str(), "g %lld %d", &second, &gap_delay) == 2) {
          run.bare_gaps.push_back({second, gap_delay});
          continue;
        }
        std::uint32_t stamp = 0, arrived = 0;
        if (std::sscanf(line.c_str(), "%u %u", &stamp, &arrived) != 2) continue;
        const auto delay = static_cast<std::int32_t>(arrived - stamp);
        if (stamp == previous || delay < 0 || delay > 5000) continue;
        previous = stamp;
        const double t = static_cast<std::int32_t>(arrived - start_stamp) / 1000.0;
        if (t >= measured_at && t <= measured_at + wall) run.bare.push_back({t, stamp, delay});
      }
      std::istringstream app_log(app.log());
      for (std::string line; std::getline(app_log, line);) {
        if (const auto at = line.find("the picture is held"); at != std::string::npos) {
          run.holds.push_back(line.substr(at));
        }
        int picture_ms = 0, sound_ms = 0;
        const auto at = line.find("vcam: sync: ");
        const auto second = log_second(line);
        if (at != std::string::npos && second &&
            std::sscanf(line.c_str() + at, "vcam: sync: picture held %d ms, sound held %d ms",
                        &picture_ms, &sound_ms) == 2) {
          run.hold_at[*second] = picture_ms - sound_ms;
        }
      }
      runs.push_back(std::move(run));
      page.invoke("vcam_stop");
      testproc::eventually(
          [&] {
            return json::parse(
                       page.invoke("vcam_status")["value"].get<std::string>())["vcam"]["state"] ==
                   "idle";
          },
          20s, 200ms);
    }
    rss_end = rss_mib(app_pid);
  }
  shelltest::stop_running_from(home);  // the camera daemon outlives the app

  // --- what the run found ---
  std::ofstream csv(out_dir / "latency.csv");
  csv << "size,t_s,source,delay_ms\n";
  std::ofstream cpu_csv(out_dir / "cpu.csv");
  cpu_csv << "size,t_s,app_pct,daemon_pct,bare_subscriber_pct,app_rss_mib\n";
  // Per second of the tone: how much later the sound came than the picture at the clients and at
  // the bare subscriber (empty where one of them had nothing that second).
  std::ofstream sync_csv(out_dir / "sync.csv");
  sync_csv << "size,second,clients_ms,bare_subscriber_ms,hold_ms\n";
  std::printf("end-to-end benchmark, %.1f min per size, %d fps, the persona published by %s\n",
              minutes, FPS,
              publisher == "sdk" ? "the official LiveKit Python SDK" : "the persona simulator");
  if (idle_app >= 0) {
    std::printf(
        "\nidle for %.0f s (the window on the page, nothing relayed, no camera client)\n"
        "  CPU, %% of one core: app %.2f, with its %zu web engine processes %.2f; camera daemon "
        "%.2f\n",
        idle_seconds, idle_app, idle_engine_processes, idle_app_total, idle_daemon);
  }
  for (const auto& run : runs) {
    for (const auto& s : run.camera)
      csv << run.size << ',' << s.t << ",camera," << s.delay_ms << '\n';
    for (const auto& s : run.bare) csv << run.size << ',' << s.t << ",bare," << s.delay_ms << '\n';
    for (const auto& c : run.cpu) {
      cpu_csv << run.size << ',' << c.t << ',' << c.app << ',' << c.daemon << ',' << c.bare << ','
              << c.app_rss_mib << '\n';
    }
    const int cam50 = percentile(run.camera, 0.5), cam95 = percentile(run.camera, 0.95);
    const int bare50 = percentile(run.bare, 0.5), bare95 = percentile(run.bare, 0.95);
    std::printf("\n%s\n", run.size.c_str());
    std::printf("  capture -> camera client:   median %3d ms, p95 %3d ms (%zu pictures)\n", cam50,
                cam95, run.camera.size());
    std::printf("  capture -> bare subscriber: median %3d ms, p95 %3d ms (%zu pictures)\n", bare50,
                bare95, run.bare.size());
    // Per picture: what the camera client saw later than the bare subscriber did.
    std::map<std::uint32_t, int> bare_delay;
    for (const auto& s : run.bare) bare_delay.emplace(s.stamp, s.delay_ms);
    std::vector<int> added;
    for (const auto& s : run.camera) {
      if (auto it = bare_delay.find(s.stamp); it != bare_delay.end()) {
        added.push_back(s.delay_ms - it->second);
      }
    }
    std::printf(
        "  added by relay and camera:  median %3d ms, p95 %3d ms (per picture, %zu seen by both)\n",
        percentile(added, 0.5), percentile(added, 0.95), added.size());
    std::printf(
        "  CPU, %% of one core: app with its relay %.1f (the relay %.1f), camera daemon %.1f, bare "
        "subscriber %.1f; app with its relay / bare subscriber = %.2f\n",
        run.app_cpu, run.relay_cpu, run.daemon_cpu, run.bare_cpu,
        run.bare_cpu > 0 ? run.app_cpu / run.bare_cpu : 0.0);
    std::printf("  camera client: %.1f frames a second\n", run.camera_fps);
    if (!run.gaps.empty()) {
      // Each gap against the pictures captured in the same second: how much later the microphone
      // client heard the sound than the camera client saw the picture (negative: the sound came
      // first).
      std::vector<int> heard;
      for (const auto& gap : run.gaps) heard.push_back(gap.delay_ms);
      const auto offsets = e2e::sound_later_than_picture(run.gaps, run.camera);
      std::printf("  capture -> microphone client: median %3d ms, p95 %3d ms (%zu gaps)\n",
                  percentile(heard, 0.5), percentile(heard, 0.95), heard.size());
      std::map<std::int64_t, int> bare_heard;
      for (const auto& gap : run.bare_gaps) bare_heard.emplace(gap.second, gap.delay_ms);
      std::vector<int> bare_all, added_sound;
      for (const auto& gap : run.gaps) {
        if (auto it = bare_heard.find(gap.second); it != bare_heard.end()) {
          bare_all.push_back(it->second);
          added_sound.push_back(gap.delay_ms - it->second);
        }
      }
      if (!bare_all.empty()) {
        std::printf(
            "  capture -> bare subscriber's sound: median %3d ms, p95 %3d ms; added by relay and "
            "microphone: median %3d ms, p95 %3d ms (%zu gaps heard by both)\n",
            percentile(bare_all, 0.5), percentile(bare_all, 0.95), percentile(added_sound, 0.5),
            percentile(added_sound, 0.95), added_sound.size());
      }
      std::vector<int> bare_offsets, holds;
      for (const auto& gap : run.gaps) {
        const auto hold = run.hold_at.find(gap.second);
        if (hold != run.hold_at.end()) holds.push_back(hold->second);
        const auto clients = e2e::sound_later_than_picture({gap}, run.camera);
        std::vector<MicrophoneReader::Gap> bare_gap;
        for (const auto& g : run.bare_gaps) {
          if (g.second == gap.second) bare_gap.push_back(g);
        }
        const auto at_bare = e2e::sound_later_than_picture(bare_gap, run.bare);
        if (!at_bare.empty()) bare_offsets.push_back(at_bare.front());
        sync_csv << run.size << ',' << gap.second << ','
                 << (clients.empty() ? "" : std::to_string(clients.front())) << ','
                 << (at_bare.empty() ? "" : std::to_string(at_bare.front())) << ','
                 << (hold == run.hold_at.end() ? "" : std::to_string(hold->second)) << '\n';
      }
      if (!holds.empty()) {
        std::printf(
            "  the app's hold (picture; below 0 the sound): median %3d ms, p5 %3d ms, p95 %3d ms, "
            "range %d to %d ms (%zu seconds)\n",
            percentile(holds, 0.5), percentile(holds, 0.05), percentile(holds, 0.95),
            *std::ranges::min_element(holds), *std::ranges::max_element(holds), holds.size());
      }
      if (!bare_offsets.empty()) {
        std::printf(
            "  the room's own sound later than its picture (bare subscriber): median %3d ms, p5 "
            "%3d ms, p95 %3d ms (%zu seconds)\n",
            percentile(bare_offsets, 0.5), percentile(bare_offsets, 0.05),
            percentile(bare_offsets, 0.95), bare_offsets.size());
      }
      if (!offsets.empty()) {
        std::printf(
            "  sound later than picture:  median %3d ms, p5 %3d ms, p95 %3d ms, range %d to %d ms "
            "(%zu seconds)\n",
            percentile(offsets, 0.5), percentile(offsets, 0.05), percentile(offsets, 0.95),
            *std::ranges::min_element(offsets), *std::ranges::max_element(offsets), offsets.size());
      }
    }
    for (const auto& hold : run.holds) std::printf("  app: %s\n", hold.c_str());
    if (run.cpu.size() >= 2) {
      // Least squares over the 10-second samples.
      double st = 0, sm = 0, stt = 0, stm = 0;
      const double n = double(run.cpu.size());
      for (const auto& c : run.cpu) {
        st += c.t, sm += c.app_rss_mib, stt += c.t * c.t, stm += c.t * c.app_rss_mib;
      }
      const double slope = (n * stm - st * sm) / (n * stt - st * st);
      std::printf("  app resident memory: %.0f -> %.0f MiB over the window, slope %.2f MiB/min\n",
                  run.cpu.front().app_rss_mib, run.cpu.back().app_rss_mib, slope * 60);
    }
  }
  std::printf("\napp resident memory: %.0f MiB at the start, %.0f MiB at the end\n", rss_start,
              rss_end);
  csv.close();
  cpu_csv.close();

  if (runs.empty()) {
    shelltest::display = nullptr;
    return 0;
  }
  // The plot: latency of both readers over time, and CPU over time, one column per size.
  std::ofstream plot(out_dir / "plot.gp");
  plot << "set terminal pngcairo size 1400,800 font 'Inter,10'\n"
       << "set output '" << (out_dir / "e2e-bench.png").string() << "'\n"
       << "set datafile separator ','\nset key top left\nset grid\n"
       << "set multiplot layout 2," << runs.size() << "\n";
  for (const auto& run : runs) {
    plot << "set title 'latency, " << run.size << "'\nset xlabel 's'\nset ylabel 'ms'\n"
         << "plot '" << (out_dir / "latency.csv").string() << "' using (strcol(1) eq '" << run.size
         << "' && strcol(3) eq 'camera' ? $2 : 1/0):4 "
         << "with points pt 7 ps 0.3 title 'camera client', '' using (strcol(1) eq '" << run.size
         << "' && strcol(3) eq 'bare' ? $2 : 1/0):4 with points pt 7 ps 0.3 title 'bare "
            "subscriber'\n";
  }
  for (const auto& run : runs) {
    plot << "set title 'CPU, " << run.size << "'\nset ylabel '% of one core'\n"
         << "plot '" << (out_dir / "cpu.csv").string() << "' using (strcol(1) eq '" << run.size
         << "' ? $2 : 1/0):3 with linespoints title 'app', '' using (strcol(1) eq '" << run.size
         << "' ? $2 : 1/0):4 with linespoints title 'camera daemon', '' using (strcol(1) eq '"
         << run.size << "' ? $2 : 1/0):5 with linespoints title 'bare subscriber'\n";
  }
  plot << "unset multiplot\n";
  plot.close();
  if (std::system(("gnuplot '" + (out_dir / "plot.gp").string() + "' 2>/dev/null").c_str()) == 0) {
    std::printf("per second of the tone: %s\n", (out_dir / "sync.csv").c_str());
    std::printf("samples: %s, %s; plot: %s\n", (out_dir / "latency.csv").c_str(),
                (out_dir / "cpu.csv").c_str(), (out_dir / "e2e-bench.png").c_str());
  } else {
    std::printf("samples: %s, %s (no gnuplot: no plot)\n", (out_dir / "latency.csv").c_str(),
                (out_dir / "cpu.csv").c_str());
  }
  shelltest::display = nullptr;
  return 0;
}
