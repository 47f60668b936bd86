// vantorel-persona-sim: joins a LiveKit room as the persona and publishes a synthetic video, or
// mints tokens for a development server.
//
//   vantorel-persona-sim token --room R --identity I [--publish] [--metadata M]
//   vantorel-persona-sim run --room R [--url U] [--identity I] [--metadata M] [--size WxH] [--fps
//   N]
//       [--switch-size-after S:WxH] [--unpublish-after S] [--republish-after S] [--audio-only]
//       [--leave-after S] [--more-video-tracks N] [--tone] [--stream NAME] [--ice URL]
// Common: --api-key K --api-secret S (default: the development server's devkey / secret). --help
// lists every option.
// `run` prints one line per step ("joined", "published {sid} {w}x{h}", "size {w}x{h}",
// "unpublished", "published {n} more video tracks", "published {sid} tone", "left") on standard
// output.
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "livekit/publisher.hpp"
#include "livekit/token.hpp"
#include "support/pattern.hpp"
#include "vcam/log/log.hpp"
#include "vcam/runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A picture size in pixels, 1280 x 720 unless the command line says otherwise. The sizes that come
// from the command line pass through parse_size, so both sides lie within its limits.
struct Size {
  std::uint32_t w = 1280, h = 720;
};

// What the command line asked for, with the defaults both commands share. An optional that stays
// empty means the step was not asked for, which differs from 0: `--leave-after 0` leaves at the
// first pass of the loop, no option at all stays in the room.
struct Options {
  std::string command;
  std::string url = "ws://127.0.0.1:7880";
  std::string room;
  std::string identity = "persona";
  std::optional<std::string> metadata;
  std::string api_key = "devkey";
  std::string api_secret = "secret";
  bool publish = false;
  Size size;
  int fps = 30;
  std::optional<double> switch_after;
  Size switch_to;
  std::optional<double> unpublish_after, republish_after, leave_after;
  bool audio_only = false;
  bool tone = false;
  std::string stream;
  int more_video_tracks = 0;
  std::vector<std::string> ice;
};

// WIDTHxHEIGHT, each 2 to the 8K limits.
std::optional<Size> parse_size(const std::string& text);

// CLI11's check for a WIDTHxHEIGHT value.
const CLI::Validator SIZE_CHECK(
    [](std::string& text) {
      // CLI11 takes an empty string as a pass and any other text as the error to show.
      return parse_size(text) ? std::string() : "expected WIDTHxHEIGHT, each 2 to 7680 x 4320";
    },
    "WIDTHxHEIGHT");

// Fills Options, or ends the process when the arguments are wrong or only help was asked for.
// Sizes are read as text into locals and converted once CLI11 has checked them. The callbacks hold
// references to `o`, so parsing has to happen while this function runs.
Options parse(int argc, char** argv) {
  Options o;
  CLI::App cli{
      "Joins a LiveKit room as the persona and publishes a synthetic video, or mints tokens "
      "for a development server.",
      "vantorel-persona-sim"};
  cli.require_subcommand(1);
  cli.add_option("--url", o.url, "the LiveKit server")->capture_default_str();
  cli.add_option("--room", o.room, "the room")->required();
  cli.add_option("--identity", o.identity, "the participant's identity")->capture_default_str();
  cli.add_option_function<std::string>(
      "--metadata", [&o](const std::string& m) { o.metadata = m; },
      "the participant's metadata (default {\"role\":\"persona\"})");
  cli.add_option("--api-key", o.api_key, "the server's API key")->capture_default_str();
  cli.add_option("--api-secret", o.api_secret, "the server's API secret")->capture_default_str();

  auto* token = cli.add_subcommand("token", "print an access token");
  // Lets the options of the main command, such as --room, also stand after the subcommand's name.
  token->fallthrough();
  token->add_flag("--publish", o.publish, "allow publishing");

  auto* run = cli.add_subcommand("run", "join and publish (prints one line per step)");
  run->fallthrough();
  std::string size = "1280x720";
  run->add_option("--size", size, "the picture size")->check(SIZE_CHECK)->capture_default_str();
  run->add_option("--fps", o.fps, "pictures a second")
      ->check(CLI::Range(1, 240))
      ->capture_default_str();
  std::string size_switch;
  run->add_option("--switch-size-after", size_switch, "SECONDS:WIDTHxHEIGHT")
      ->check(CLI::Validator(
          [](std::string& text) {
            const auto colon = text.find(':');
            char* end = nullptr;
            // The number must end exactly at the colon: in "5:640x480" strtod stops at index 1,
            // where the colon is, while "5s:640x480" stops before the "s" and is refused. Without
            // a colon `end` stays null, but the first test below already refuses the text.
            const double seconds =
                colon == std::string::npos ? -1 : std::strtod(text.c_str(), &end);
            if (colon == std::string::npos || end != text.c_str() + colon || seconds < 0 ||
                !parse_size(text.substr(colon + 1))) {
              return std::string("expected SECONDS:WIDTHxHEIGHT");
            }
            return std::string();
          },
          "SECONDS:WIDTHxHEIGHT"));
  // Adds an option in seconds that fills `target` only when it is given, so an absent option
  // leaves the optional empty. The callback keeps a reference to the field itself, not to this
  // lambda's parameter.
  auto after = [&](const char* name, std::optional<double>& target, const char* what) {
    run->add_option_function<double>(
           name, [&target](double v) { target = v; }, what)
        ->check(CLI::NonNegativeNumber);
  };
  after("--unpublish-after", o.unpublish_after, "unpublish the track after S seconds");
  after("--republish-after", o.republish_after, "publish it again after S seconds");
  after("--leave-after", o.leave_after, "leave the room after S seconds");
  run->add_flag("--audio-only", o.audio_only, "publish an audio track instead");
  run->add_flag("--tone", o.tone,
                "also publish a microphone track with a 1 kHz tone, silent for the first 100 ms of "
                "every second");
  run->add_option("--more-video-tracks", o.more_video_tracks,
                  "publish this many more video tracks of the same picture")
      ->check(CLI::Range(0, 100));
  run->add_option("--ice", o.ice, "an ICE server URL (repeatable)");
  run->add_option("--stream", o.stream,
                  "publish the picture and the tone as one stream of this name (a server that "
                  "syncs streams lets receivers keep them in step)");

  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help arrives here as a ParseError too; cli.exit prints the fitting text and gives the exit
    // code, 0 for help.
    std::exit(cli.exit(e));
  }
  o.command = token->parsed() ? "token" : "run";
  // Safe to dereference: the text is either the default or has passed SIZE_CHECK.
  o.size = *parse_size(size);
  if (!size_switch.empty()) {
    const auto colon = size_switch.find(':');
    // strtod stops at the colon by itself, so the seconds need no substring.
    o.switch_after = std::strtod(size_switch.c_str(), nullptr);
    o.switch_to = *parse_size(size_switch.substr(colon + 1));
  }
  return o;
}

// The trailing %c catches anything after the height: "1280x720" converts two values and passes,
// "1280x720p" converts three and "1280x" only one, and both give nullopt.
std::optional<Size> parse_size(const std::string& text) {
  unsigned w = 0, h = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%ux%u%c", &w, &h, &tail) != 2 || w < 2 || h < 2 || w > 7680 ||
      h > 4320) {
    return std::nullopt;
  }
  return Size{w, h};
}

// Flushes after each line, since standard output to a pipe is buffered in blocks and a program
// waiting for "joined" would otherwise see it late.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Joins, publishes, then feeds pictures from this thread until --leave-after, while the tone runs
// on a second thread. Without --leave-after the loop has no end of its own. Returns 1 when joining
// or publishing fails; a failed capture is only reported.
int run(const Options& o) {
  vcam::log::init_from_env();
  auto ffi = lk::FfiClient::start();
  if (!ffi) {
    std::fprintf(stderr, "vantorel-persona-sim: %s\n", ffi.error().message.c_str());
    return 1;
  }
  vcam::rt::Runtime runtime(1);
  // The fifth value is the one `token` fills from --publish; it is fixed to true here because this
  // command always publishes. The default metadata also applies only here: `token` passes an
  // absent value on as absent.
  lk::TokenRequest request{o.api_key,
                           o.api_secret,
                           o.identity,
                           o.room,
                           true,
                           false,
                           o.metadata.value_or(R"({"role":"persona"})")};
  lk::LiveKitRoomClient::Settings settings{o.ice, 0, 5000};
  auto joined =
      runtime.block_on(lk::LocalRoom::join(*ffi, o.url, lk::mint_token(request), settings));
  if (!joined) {
    std::fprintf(stderr, "vantorel-persona-sim: could not join: %s\n",
                 joined.error().message.c_str());
    return 1;
  }
  // A reference into what `joined` owns, valid until joined->reset() at the end.
  auto& room = **joined;
  // Set before the first track is published, so that it is in place for all of them.
  room.set_stream(o.stream);
  say("joined");

  // Serves the first publication and the one after --republish-after. On failure it has already
  // written the reason, so callers only need to return.
  auto publish = [&]() -> std::optional<std::string> {
    auto sid = o.audio_only ? runtime.block_on(room.publish_audio())
                            : runtime.block_on(room.publish_video(o.size.w, o.size.h));
    if (!sid) {
      std::fprintf(stderr, "vantorel-persona-sim: could not publish: %s\n",
                   sid.error().message.c_str());
      return std::nullopt;
    }
    say("published " + *sid + " " +
        (o.audio_only ? "audio" : std::to_string(o.size.w) + "x" + std::to_string(o.size.h)));
    return *sid;
  };
  auto sid = publish();
  if (!sid) return 1;
  if (o.more_video_tracks > 0 && !o.audio_only) {
    for (int i = 0; i < o.more_video_tracks; ++i) {
      if (auto more = runtime.block_on(room.publish_another_video()); !more) {
        std::fprintf(stderr, "vantorel-persona-sim: could not publish another track: %s\n",
                     more.error().message.c_str());
        return 1;
      }
    }
    say("published " + std::to_string(o.more_video_tracks) + " more video tracks");
  }

  // The tone, 10 ms at a time and in time, on a thread of its own.
  std::atomic<bool> leaving = false;
  std::thread sound;
  // Destroying a thread that is still joinable ends the process, so early returns need this. It is
  // declared after `leaving` and `sound`, and therefore destroyed before them and before the room
  // and runtime the thread uses.
  struct StopSound {  // on every way out of here
    std::atomic<bool>& leaving;
    std::thread& sound;
    ~StopSound() {
      leaving = true;
      if (sound.joinable()) sound.join();
    }
  } stop_sound{leaving, sound};
  if (o.tone && !o.audio_only) {
    auto tone_sid = runtime.block_on(room.publish_audio());
    if (!tone_sid) {
      std::fprintf(stderr, "vantorel-persona-sim: could not publish the tone: %s\n",
                   tone_sid.error().message.c_str());
      return 1;
    }
    say("published " + *tone_sid + " tone");
    sound = std::thread([&] {
      constexpr std::uint32_t CHUNK = persona::TONE_RATE / 100;
      std::vector<std::int16_t> samples(CHUNK);
      // Wall-clock time sets where in the second each sample falls; the steady clock below sets
      // the pace, so a change of the system time does not disturb it.
      const std::int64_t first_us = persona::now_unix_us();
      const auto began = Clock::now();
      for (std::int64_t sent = 0; !leaving; sent += CHUNK) {
        persona::tone(samples, first_us + sent * 1'000'000 / persona::TONE_RATE);
        if (auto done = runtime.block_on(room.capture_audio(samples)); !done) {
          std::fprintf(stderr, "vantorel-persona-sim: audio capture failed: %s\n",
                       done.error().message.c_str());
        }
        // The deadline comes from the count of samples sent, so delays do not add up: the third
        // chunk is followed by a wait until 30 ms after `began`. A late pass finds its deadline
        // gone and goes on at once.
        std::this_thread::sleep_until(
            began + std::chrono::microseconds((sent + CHUNK) * 1'000'000 / persona::TONE_RATE));
      }
    });
  }

  const auto start = Clock::now();
  // Whole microseconds: 30 pictures a second give 33333. The option's range of 1 to 240 keeps the
  // divisor from being zero.
  const auto period = std::chrono::microseconds(1'000'000 / o.fps);
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  Size size = o.size;
  // Each step happens once. `unpublished` falls back to false on republishing, while
  // `unpublish_done` stays true so that the track is not taken down again.
  bool switched = false, unpublished = false, unpublish_done = false, republished = false;
  persona::Picture picture;
  auto next = Clock::now();
  // Steps are checked once per picture, so they can come up to about one period late. With
  // --audio-only the loop still runs at this pace, just to check the times.
  for (std::uint32_t frame = 0;; ++frame) {
    if (o.leave_after && elapsed() >= *o.leave_after) break;
    if (o.switch_after && !switched && elapsed() >= *o.switch_after) {
      size = o.switch_to;
      switched = true;
      say("size " + std::to_string(size.w) + "x" + std::to_string(size.h));
    }
    if (o.unpublish_after && !unpublish_done && elapsed() >= *o.unpublish_after) {
      auto done = runtime.block_on(room.unpublish(*sid));
      unpublished = unpublish_done = true;
      say(done ? "unpublished" : "unpublish failed: " + done.error().message);
    }
    // Waits for the unpublishing whatever the times say: with --unpublish-after 5 and
    // --republish-after 3, both happen in the same pass at 5 seconds.
    if (o.republish_after && unpublished && !republished && elapsed() >= *o.republish_after) {
      republished = true;
      sid = publish();
      if (!sid) return 1;
      unpublished = false;
    }
    if (!o.audio_only && !unpublished) {
      // Chroma planes are half as wide, rounded up, so a width of 641 has a chroma stride of 321.
      persona::draw(picture, size.w, size.h, frame, persona::now_stamp_ms());
      lk::I420Frame f{size.w,           size.h, picture.y.data(), picture.u.data(),
                      picture.v.data(), size.w, (size.w + 1) / 2, (size.w + 1) / 2};
      if (auto sent = room.capture(f); !sent) {
        std::fprintf(stderr, "vantorel-persona-sim: capture failed: %s\n",
                     sent.error().message.c_str());
      }
    }
    // Counted from the previous deadline rather than from now, so the time spent drawing does not
    // slow the rate.
    next += period;
    std::this_thread::sleep_until(next);
  }
  // The sound thread must end before the room is left and released, since it captures into it. The
  // room then goes before the runtime, and the FFI client last.
  leaving = true;
  if (sound.joinable()) sound.join();
  runtime.block_on(room.leave());
  say("left");
  joined->reset();
  runtime.shutdown();
  ffi->reset();
  return 0;
}

// Publishes as a user's program would: without the right to real-time scheduling. Run as root (the
// tests are), the LiveKit core gives its video encoders real-time threads, which encoding 720p on
// a two-core machine take both cores whole and starve the relay they feed.
void give_up_realtime_scheduling() {
  // Zero as the hard limit too, so the soft limit cannot simply be raised again.
  const rlimit none{0, 0};
  (void)setrlimit(RLIMIT_RTPRIO, &none);
  // Pid 0 means the calling thread. Version 3 splits the capabilities over two 32-bit words, hence
  // the array of two.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  if (syscall(SYS_capget, &header, caps) != 0) return;
  // CAP_SYS_NICE is 23, so this is bit 23 of word 0.
  const unsigned bit = 1u << (CAP_SYS_NICE % 32);
  auto& word = caps[CAP_SYS_NICE / 32];
  word.effective &= ~bit;
  word.permitted &= ~bit;
  word.inheritable &= ~bit;
  (void)syscall(SYS_capset, &header, caps);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before any thread starts: capabilities belong to a thread, and new threads inherit
  // them from the one that creates them.
  give_up_realtime_scheduling();
  auto o = parse(argc, argv);
  if (o.command == "token") {
    lk::TokenRequest request{o.api_key, o.api_secret, o.identity, o.room,
                             o.publish, true,         o.metadata};
    std::printf("%s\n", lk::mint_token(request).c_str());
    return 0;
  }
  return run(o);  // the parser knows no third command
}
