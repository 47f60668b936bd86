// vantorel-persona-sim: joins a LiveKit room as the persona and publishes a synthetic video, or
// mints tokens for a development server.
//
//   vantorel-persona-sim token --room R --identity I [--publish] [--metadata M]
//   vantorel-persona-sim run --room R [--url U] [--identity I] [--metadata M] [--size WxH] [--fps
//   N]
//       [--switch-size-after S:WxH] [--unpublish-after S] [--republish-after S] [--audio-only]
//       [--leave-after S] [--ice URL]
// Common: --api-key K --api-secret S (default: the development server's devkey / secret).
// `run` prints one line per step ("joined", "published {sid} {w}x{h}", "size {w}x{h}",
// "unpublished", "left") on standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "livekit/publisher.hpp"
#include "livekit/token.hpp"
#include "pattern.hpp"
#include "vcam/log/log.hpp"
#include "vcam/runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Size {
  std::uint32_t w = 1280, h = 720;
};

std::optional<Size> parse_size(const std::string& text) {
  unsigned w = 0, h = 0;
  if (std::sscanf(text.c_str(), "%ux%u", &w, &h) != 2 || w < 2 || h < 2 || w > 7680 || h > 4320) {
    return std::nullopt;
  }
  return Size{w, h};
}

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
  std::vector<std::string> ice;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "vantorel-persona-sim: %s\n(see the comment at the top of main.cpp)\n", why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  if (argc < 2) usage("missing command: token or run");
  Options o;
  o.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--url")
      o.url = value();
    else if (a == "--room")
      o.room = value();
    else if (a == "--identity")
      o.identity = value();
    else if (a == "--metadata")
      o.metadata = value();
    else if (a == "--api-key")
      o.api_key = value();
    else if (a == "--api-secret")
      o.api_secret = value();
    else if (a == "--publish")
      o.publish = true;
    else if (a == "--audio-only")
      o.audio_only = true;
    else if (a == "--ice")
      o.ice.push_back(value());
    else if (a == "--fps")
      o.fps = std::max(1, std::atoi(value().c_str()));
    else if (a == "--size") {
      auto s = parse_size(value());
      if (!s) usage("--size takes WIDTHxHEIGHT");
      o.size = *s;
    } else if (a == "--switch-size-after") {
      auto v = value();
      auto colon = v.find(':');
      auto s = colon == std::string::npos ? std::nullopt : parse_size(v.substr(colon + 1));
      if (!s) usage("--switch-size-after takes SECONDS:WIDTHxHEIGHT");
      o.switch_after = std::atof(v.substr(0, colon).c_str());
      o.switch_to = *s;
    } else if (a == "--unpublish-after")
      o.unpublish_after = std::atof(value().c_str());
    else if (a == "--republish-after")
      o.republish_after = std::atof(value().c_str());
    else if (a == "--leave-after")
      o.leave_after = std::atof(value().c_str());
    else
      usage(("unknown option " + a).c_str());
  }
  if (o.room.empty()) usage("--room is required");
  return o;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int run(const Options& o) {
  vcam::log::init_from_env();
  auto ffi = lk::FfiClient::start();
  if (!ffi) {
    std::fprintf(stderr, "vantorel-persona-sim: %s\n", ffi.error().message.c_str());
    return 1;
  }
  vcam::rt::Runtime runtime(1);
  lk::TokenSpec spec{o.api_key,
                     o.api_secret,
                     o.identity,
                     o.room,
                     true,
                     false,
                     o.metadata.value_or(R"({"role":"persona"})")};
  lk::LiveKitRoomClient::Settings settings{o.ice, 0, 5000};
  auto joined = runtime.block_on(lk::LocalRoom::join(*ffi, o.url, lk::mint_token(spec), settings));
  if (!joined) {
    std::fprintf(stderr, "vantorel-persona-sim: could not join: %s\n",
                 joined.error().message.c_str());
    return 1;
  }
  auto& room = **joined;
  say("joined");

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

  const auto start = Clock::now();
  const auto period = std::chrono::microseconds(1'000'000 / o.fps);
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  Size size = o.size;
  bool switched = false, unpublished = false, unpublish_done = false, republished = false;
  persona::Picture picture;
  auto next = Clock::now();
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
    if (o.republish_after && unpublished && !republished && elapsed() >= *o.republish_after) {
      republished = true;
      sid = publish();
      if (!sid) return 1;
      unpublished = false;
    }
    if (!o.audio_only && !unpublished) {
      persona::draw(picture, size.w, size.h, frame, persona::now_stamp_ms());
      lk::I420Frame f{size.w,           size.h, picture.y.data(), picture.u.data(),
                      picture.v.data(), size.w, (size.w + 1) / 2, (size.w + 1) / 2};
      if (auto sent = room.capture(f); !sent) {
        std::fprintf(stderr, "vantorel-persona-sim: capture failed: %s\n",
                     sent.error().message.c_str());
      }
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  runtime.block_on(room.leave());
  say("left");
  joined->reset();
  runtime.shutdown();
  ffi->reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto o = parse(argc, argv);
  if (o.command == "token") {
    lk::TokenSpec spec{o.api_key, o.api_secret, o.identity, o.room, o.publish, true, o.metadata};
    std::printf("%s\n", lk::mint_token(spec).c_str());
    return 0;
  }
  if (o.command == "run") return run(o);
  usage("unknown command");
}
