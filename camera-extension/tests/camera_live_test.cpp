// "Vantorel Camera" for real: the daemon on a private PipeWire + WirePlumber, GStreamer's
// pipewiresrc as the camera client, and the desktop side's camera sink writing into it.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vantorel/camera_contract.hpp>

#include "camera/placeholder.hpp"
#include "support/microphone_client.hpp"
#include "support/picture.hpp"
#include "support/pipewire_env.hpp"
#include "support/pipewire_stand_ins.hpp"
#include "support/relay_seams.hpp"
#include "support/sound.hpp"
#include "vcam/runtime/runtime.hpp"
#include "vcam/sink/activation.hpp"
#include "vcam/sink/extension_sink.hpp"
#include "vcam/sink/pipewire/platform_sink.hpp"

namespace {

using namespace std::chrono_literals;
using testproc::eventually;
namespace cam = camera_contract;

constexpr std::size_t BGRA_FRAME = cam::CANVAS_BYTES;
constexpr std::size_t I420_FRAME = 1280 * 720 * 3 / 2;

using testpic::Rgb;

// One frame read back from a client's capture, in either format.
struct Frame {
  std::string format;
  std::vector<std::uint8_t> bytes;

  Rgb at(int x, int y) const {
    if (format == "BGRA") return testpic::bgra_at(bytes, 1280, x, y);
    const int Y = bytes[std::size_t(y) * 1280 + x];
    const int U = bytes[1280 * 720 + std::size_t(y / 2) * 640 + x / 2];
    const int V = bytes[1280 * 720 + 640 * 360 + std::size_t(y / 2) * 640 + x / 2];
    const double c = 1.164 * (Y - 16), d = U - 128, e = V - 128;
    auto clamp = [](double v) { return int(std::max(0.0, std::min(255.0, v))); };
    return {clamp(c + 1.596 * e), clamp(c - 0.392 * d - 0.813 * e), clamp(c + 2.017 * d)};
  }
};

using testpic::near;
using testpw::StandInNode;
using testpw::TestStream;
using testpw::TestWriter;

Rgb rgb8(camera::Rgb c) {
  return {int(std::lround(c.r * 255)), int(std::lround(c.g * 255)), int(std::lround(c.b * 255))};
}

class Camera : public ::testing::Test {
 protected:
  void start_daemon() {
    daemon = std::make_unique<testproc::Process>(std::vector<std::string>{CAMERA_DAEMON_BIN},
                                                 (env.dir() / "daemon.log").string());
    ASSERT_TRUE(eventually([] { return vcam::device_present(); }, 10s)) << daemon->output();
  }

  // Reads `count` frames as a camera client would; returns them and how long it took.
  std::pair<std::vector<Frame>, double> grab(const std::string& format, int count) {
    const auto file = (env.dir() / ("grab-" + std::to_string(grabs++) + ".raw")).string();
    const auto begin = std::chrono::steady_clock::now();
    testproc::Process client({"gst-launch-1.0", "-q", "pipewiresrc",
                              std::string("target-object=") + cam::OUTPUT_NODE_NAME,
                              "num-buffers=" + std::to_string(count), "!",
                              "video/x-raw,format=" + format + ",width=1280,height=720", "!",
                              "filesink", "location=" + file},
                             file + ".log");
    EXPECT_EQ(client.wait_exit(30s), 0) << client.output();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Read frame by frame in one call each: hundreds of megabytes a byte at a time take minutes
    // in the sanitizer build.
    std::ifstream in(file, std::ios::binary);
    const std::size_t size = format == "BGRA" ? BGRA_FRAME : I420_FRAME;
    std::vector<Frame> frames;
    for (;;) {
      Frame frame{format, std::vector<std::uint8_t>(size)};
      if (!in.read(reinterpret_cast<char*>(frame.bytes.data()), std::streamsize(size))) break;
      frames.push_back(std::move(frame));
    }
    std::filesystem::remove(file);
    return {std::move(frames), took};
  }

  // The blue value of the centre pixel of each of `count` BGRA frames a client reads. Only that
  // pixel leaves the client: whole frames written out make it hold the camera's buffers whenever
  // the disk lags, and the camera then skips ticks for want of a free buffer.
  std::vector<int> centre_blues(int count) {
    const auto file = (env.dir() / ("centre-" + std::to_string(grabs++) + ".raw")).string();
    testproc::Process client(
        {"gst-launch-1.0", "-q", "pipewiresrc",
         std::string("target-object=") + cam::OUTPUT_NODE_NAME,
         "num-buffers=" + std::to_string(count), "!",
         "video/x-raw,format=BGRA,width=1280,height=720", "!", "videocrop", "top=360", "bottom=359",
         "left=640", "right=639", "!", "filesink", "location=" + file},
        file + ".log");
    EXPECT_EQ(client.wait_exit(30s), 0) << client.output();
    std::ifstream in(file, std::ios::binary);
    std::vector<int> blues;
    for (std::uint8_t pixel[4]; in.read(reinterpret_cast<char*>(pixel), sizeof pixel);) {
      blues.push_back(pixel[0]);
    }
    std::filesystem::remove(file);
    return blues;
  }

  // The node of that name in the live graph as pw-dump prints it; null when there is none.
  static nlohmann::json node_named(std::string_view name) {
    for (auto& node : testproc::PipeWireEnv::nodes()) {
      if (node["info"]["props"].value("node.name", "") == name) return node;
    }
    return nlohmann::json();
  }

  // The node of that name once it is there (a test failure, and null, when it never comes).
  static nlohmann::json await_node(std::string_view name) {
    nlohmann::json node;
    EXPECT_TRUE(eventually([&] { return !(node = node_named(name)).is_null(); }, 10s))
        << "no node " << name;
    return node;
  }

  testproc::PipeWireEnv env;
  std::unique_ptr<testproc::Process> daemon;
  int grabs = 0;
};

std::vector<std::uint8_t> quadrants() {
  return testpic::quadrant_canvas(1280, 720);
}

bool shows_quadrants(const Frame& f) {
  return testpic::shows_quadrants([&f](std::uint32_t x, std::uint32_t y) { return f.at(x, y); },
                                  1280, 720, 24);
}

bool shows_placeholder(const Frame& f) {
  return near(f.at(20, 20), rgb8(camera::BACKGROUND), 6) &&
         near(f.at(640, 290), rgb8(camera::ACCENT), 12);
}

TEST_F(Camera, PublishesNodesThatCameraClientsAndThePortalAccept) {
  start_daemon();
  nlohmann::json output, input;
  for (auto& node : testproc::PipeWireEnv::nodes()) {
    auto name = node["info"]["props"].value("node.name", "");
    if (name == cam::OUTPUT_NODE_NAME) output = node;
    if (name == cam::INPUT_NODE_NAME) input = node;
  }
  ASSERT_FALSE(output.is_null());
  ASSERT_FALSE(input.is_null());
  EXPECT_LT(output["id"].get<int>(), input["id"].get<int>()) << "the output node comes first";
  const std::pair<const char*, std::string> output_props[] = {
      {"media.class", "Video/Source"},
      {"media.role", "Camera"},
      {"node.description", "Vantorel Camera"},
      {"device.vendor.name", "Vantorel"},
      {"device.product.name", "Vantorel Camera"},
      {cam::PROP_DEVICE_UID, std::string(cam::DEVICE_UID)},
      {cam::PROP_STREAM_ID, std::string(cam::OUTPUT_STREAM_ID)},
  };
  for (auto& [key, value] : output_props) {
    EXPECT_EQ(output["info"]["props"].value(key, ""), value) << key;
  }
  const std::pair<const char*, std::string> input_props[] = {
      {"media.class", "Video/Sink"},
      {"node.description", "Vantorel Camera Input"},
      {cam::PROP_DEVICE_UID, std::string(cam::DEVICE_UID)},
      {cam::PROP_STREAM_ID, std::string(cam::INPUT_STREAM_ID)},
  };
  for (auto& [key, value] : input_props) {
    EXPECT_EQ(input["info"]["props"].value(key, ""), value) << key;
  }
  // Both formats are offered at 1280 x 720, 30/1, BGRA first.
  auto formats = output["info"]["params"]["EnumFormat"];
  ASSERT_GE(formats.size(), 2u);
  EXPECT_EQ(formats[0].value("format", ""), "BGRA");
  EXPECT_EQ(formats[1].value("format", ""), "I420");
  for (auto& f : formats) {
    EXPECT_EQ(f["size"]["width"], 1280);
    EXPECT_EQ(f["size"]["height"], 720);
    EXPECT_EQ(f["framerate"]["num"], 30);
    EXPECT_EQ(f["framerate"]["denom"], 1);
  }
}

// A relay's sound as the app's audio sink gets it: a `hz` tone at a quarter of full scale, 10 ms
// at a time in real time, from a thread of its own, until it goes.
class ToneFeeder {
 public:
  ToneFeeder(vcam::AudioSink& sink, double hz)
      : thread_([&sink, hz](std::stop_token stop) {
          std::vector<float> chunk(cam::MICROPHONE_QUANTUM);
          std::uint64_t n = 0;
          auto next = std::chrono::steady_clock::now();
          while (!stop.stop_requested()) {
            for (float& sample : chunk) {
              sample = 0.25f * static_cast<float>(std::sin(2 * M_PI * hz * double(n++) / 48000));
            }
            sink.push(chunk);
            next += 10ms;
            std::this_thread::sleep_until(next);
          }
        }) {}

 private:
  std::jthread thread_;
};

// "Vantorel Microphone" is an audio source as call apps list them, at the contract's rate and
// channels, below real microphones in the session's order, and a recording of it while nothing
// feeds it is silence. The daemon itself records nothing: while no app relays, no program is
// listed as using a microphone.
TEST_F(Camera, PublishesAMicrophoneThatIsSilentAndRecordsNothingWhileNothingFeedsIt) {
  env.start_pulse();
  start_daemon();
  const nlohmann::json microphone = await_node(cam::MICROPHONE_NODE_NAME);
  ASSERT_FALSE(microphone.is_null());
  const auto& props = microphone["info"]["props"];
  EXPECT_EQ(props.value("media.class", ""), "Audio/Source/Virtual");
  EXPECT_EQ(props.value("node.description", ""), "Vantorel Microphone");
  EXPECT_EQ(props.value("priority.session", -1), std::atoi(cam::SESSION_PRIORITY));
  auto formats = microphone["info"]["params"]["EnumFormat"];
  ASSERT_EQ(formats.size(), 1u) << formats.dump();
  EXPECT_NE(formats[0]["format"].dump().find("F32LE"), std::string::npos) << formats.dump();
  EXPECT_EQ(formats[0].value("rate", 0), 48000);
  EXPECT_EQ(formats[0].value("channels", 0), 1);
  EXPECT_EQ(testsound::recording_streams(), std::vector<std::string>{}) << "the daemon alone";
  EXPECT_EQ(testproc::capture({"pactl", "list", "short", "source-outputs"}), "");

  const auto heard = testsound::record_microphone(env.dir(), 50);
  EXPECT_GE(heard.size(), 4800u) << "a tenth of a second at least";
  EXPECT_EQ(std::count(heard.begin(), heard.end(), 0.0f), std::ptrdiff_t(heard.size()));
}

// What the app's audio sink is given is what call apps hear from the microphone: a 1 kHz tone
// stands out there against its neighbours. While it plays and a client records, the one recording
// stream is the client's; the app's writer is a playback stream of the app's, linked to the
// microphone only. Once the sink is idle (the relay stopped), the writer is gone, the microphone
// silent again, and nothing records.
TEST_F(Camera, TheMicrophoneSaysWhatTheAppsSinkGetsThenFallsSilent) {
  env.start_pulse();
  start_daemon();
  ASSERT_FALSE(await_node(cam::MICROPHONE_NODE_NAME).is_null());
  auto sink = vcam::platform_audio_sink();
  {
    ToneFeeder feeder(*sink, 1000);
    ASSERT_TRUE(eventually([] { return testsound::writer_links().peers.size() == 1; }, 10s));
    EXPECT_EQ(testsound::writer_links().peers, std::vector<std::string>{"Audio/Source/Virtual"});
    EXPECT_EQ(testsound::recording_streams(), std::vector<std::string>{})
        << "the writer records nothing";

    std::optional<std::vector<std::string>> while_recording;
    std::jthread look([&] {
      std::this_thread::sleep_for(500ms);
      while_recording = testsound::recording_streams();
    });
    const auto heard = testsound::record_microphone(env.dir(), 100);
    look.join();
    ASSERT_GE(heard.size(), 9600u) << "a fifth of a second at least";
    const double tone = testsound::strength(heard, 1000);
    for (double other : {500.0, 1500.0, 3000.0}) {
      EXPECT_GT(tone, 20 * testsound::strength(heard, other)) << other << " Hz";
    }
    EXPECT_GT(tone, 0.05) << "the tone's amplitude is a quarter of full scale";
    ASSERT_TRUE(while_recording.has_value());
    EXPECT_EQ(while_recording->size(), 1u) << testing::PrintToString(*while_recording);
  }
  sink->idle();
  EXPECT_TRUE(eventually([] { return testsound::writer_links().node == 0; }, 5s))
      << "the writer stayed";
  const auto after = testsound::record_microphone(env.dir(), 50);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(std::count(after.begin(), after.end(), 0.0f), std::ptrdiff_t(after.size()));
  EXPECT_EQ(testsound::recording_streams(), std::vector<std::string>{});
  EXPECT_EQ(testproc::capture({"pactl", "list", "short", "source-outputs"}), "");
}

// The sound held for a picture that comes later: the hold comes as one silence in the tone as the
// microphone's clients hear it, and the tone goes on after it.
TEST_F(Camera, AHoldOfTheSoundIsOneSilenceInTheTone) {
  start_daemon();
  ASSERT_FALSE(await_node(cam::MICROPHONE_NODE_NAME).is_null());
  auto sink = vcam::platform_audio_sink();
  ToneFeeder feeder(*sink, 1000);
  ASSERT_TRUE(eventually([] { return testsound::writer_links().peers.size() == 1; }, 10s));
  std::jthread hold([&] {
    std::this_thread::sleep_for(700ms);
    sink->hold(60ms);
  });
  const auto heard = testsound::record_microphone(env.dir(), 400);  // 256 frames each
  hold.join();
  const auto first = std::ranges::find_if(heard, [](float s) { return std::abs(s) > 0.01f; });
  std::size_t longest = 0, run = 0;
  for (auto it = first; it != heard.end(); ++it) {
    run = std::abs(*it) < 1e-6f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_GE(longest, 48u * 55) << "samples of the longest silence";
  EXPECT_LE(longest, 48u * 90);
  ASSERT_GE(heard.end() - first, 48 * 1200) << "the recording holds 1.2 s of the tone and more";
  const std::vector<float> after(heard.end() - 48 * 200, heard.end());
  EXPECT_GT(testsound::strength(after, 1000), 0.05) << "the tone goes on after the hold";
}

// The persona's voice never reaches a speaker: with a speaker as the default output, the app's
// writer is linked to Vantorel Microphone or to nothing, whether the microphone was missing when
// the writer came, went while it was linked, or came back; and a mixer cannot move it.
TEST_F(Camera, TheMicrophonesWriterIsNeverLinkedToASpeaker) {
  env.start_pulse();
  testproc::capture({"pw-cli", "create-node", "adapter",
                     "{ factory.name=support.null-audio-sink node.name=speaker "
                     "media.class=Audio/Sink audio.position=[FL FR] priority.session=2000 "
                     "object.linger=true }"});
  ASSERT_TRUE(eventually(
      [] {
        return testproc::capture({"pw-metadata", "0", "default.audio.sink"}).find("speaker") !=
               std::string::npos;
      },
      10s));
  auto sink = vcam::platform_audio_sink();
  ToneFeeder feeder(*sink, 1000);
  // Long enough for a session manager to link a stream it would link.
  const auto stays_unlinked = [] {
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(200ms);
      const auto links = testsound::writer_links();
      if (links.node == 0 || !links.peers.empty()) return false;
    }
    return true;
  };
  const auto linked_to_the_microphone = [] {
    return eventually(
        [] {
          return testsound::writer_links().peers ==
                 std::vector<std::string>{"Audio/Source/Virtual"};
        },
        10s);
  };

  {
    SCOPED_TRACE("the microphone missing when the writer came");
    ASSERT_TRUE(eventually([] { return testsound::writer_links().node != 0; }, 10s));
    EXPECT_TRUE(stays_unlinked()) << testing::PrintToString(testsound::writer_links().peers);
  }
  {
    SCOPED_TRACE("the microphone came");
    start_daemon();
    EXPECT_TRUE(linked_to_the_microphone())
        << testing::PrintToString(testsound::writer_links().peers);
  }
  {
    SCOPED_TRACE("a mixer moves the writer to the speaker");
    const auto inputs = testproc::capture({"pactl", "list", "short", "sink-inputs"});
    const auto index = inputs.substr(0, inputs.find('\t'));
    ASSERT_FALSE(index.empty()) << inputs;
    testproc::capture({"pactl", "move-sink-input", index, "speaker"});
    testproc::capture({"pw-metadata", std::to_string(testsound::writer_links().node),
                       "target.object", "speaker"});
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(testsound::writer_links().peers, std::vector<std::string>{"Audio/Source/Virtual"});
  }
  {
    SCOPED_TRACE("the microphone went while linked");
    daemon.reset();
    EXPECT_TRUE(stays_unlinked()) << testing::PrintToString(testsound::writer_links().peers);
  }
  {
    SCOPED_TRACE("the microphone came back");
    start_daemon();
    EXPECT_TRUE(linked_to_the_microphone())
        << testing::PrintToString(testsound::writer_links().peers);
  }
}

// A real microphone (a stand-in at the priority the session manager gives sound cards' inputs)
// stays the default input whether it came before the daemon or after it.
TEST_F(Camera, TheMicrophoneNeverTakesTheDefaultInputFromARealOne) {
  auto default_input = [] {
    return testproc::capture({"pw-metadata", "0", "default.audio.source"});
  };
  auto add_real_microphone = [](const std::string& name) {
    testproc::capture({"pw-cli", "create-node", "adapter",
                       "{ factory.name=support.null-audio-sink node.name=" + name +
                           " media.class=Audio/Source/Virtual audio.position=MONO "
                           "priority.session=2000 object.linger=true }"});
  };
  add_real_microphone("real-microphone-before");
  ASSERT_TRUE(eventually(
      [&] { return default_input().find("real-microphone-before") != std::string::npos; }, 10s))
      << default_input();
  start_daemon();
  ASSERT_FALSE(await_node(cam::MICROPHONE_NODE_NAME).is_null());
  std::this_thread::sleep_for(1s);  // the session manager's rescan
  EXPECT_NE(default_input().find("real-microphone-before"), std::string::npos) << default_input();

  testproc::capture({"pw-cli", "destroy", "real-microphone-before"});
  ASSERT_TRUE(eventually(
      [&] { return default_input().find("real-microphone-before") == std::string::npos; }, 10s));
  add_real_microphone("real-microphone-after");
  EXPECT_TRUE(eventually(
      [&] { return default_input().find("real-microphone-after") != std::string::npos; }, 10s))
      << default_input();
}

// Tests whose meaning is a rate or a delay (suites named ...Timing) run in the optimised build.
class CameraTiming : public Camera {};

TEST_F(CameraTiming, ShowsThePlaceholderAt30FramesASecondWithNobodyWriting) {
  start_daemon();
  auto [frames, took] = grab("BGRA", 150);
  ASSERT_EQ(frames.size(), 150u);
  EXPECT_GT(took, 150 / 33.0) << "faster than 30 per second";
  EXPECT_LT(took, 150 / 27.0 + 0.8) << "slower than 30 per second";
  const auto& f = frames.back();
  EXPECT_TRUE(near(f.at(20, 20), rgb8(camera::BACKGROUND), 2));
  EXPECT_TRUE(near(f.at(1270, 710), rgb8(camera::BACKGROUND), 2));
  EXPECT_TRUE(near(f.at(640, 290), rgb8(camera::ACCENT), 3)) << "the dot";
  EXPECT_TRUE(near(f.at(640, 290 - 44), rgb8(camera::ACCENT), 3)) << "the ring";
  EXPECT_TRUE(near(f.at(640 + 44, 290), rgb8(camera::ACCENT), 3)) << "the ring";
  EXPECT_TRUE(near(f.at(640, 290 - 30), rgb8(camera::BACKGROUND), 2)) << "between dot and ring";

  // Keep the picture a camera client saw.
  const auto artefact = std::filesystem::path(ARTEFACT_DIR) / "placeholder-as-seen-by-a-client.png";
  std::filesystem::create_directories(artefact.parent_path());
  auto* surface = cairo_image_surface_create_for_data(const_cast<std::uint8_t*>(f.bytes.data()),
                                                      CAIRO_FORMAT_ARGB32, 1280, 720, 5120);
  EXPECT_EQ(cairo_surface_write_to_png(surface, artefact.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
}

// A client that negotiates I420 gets the same picture, converted. (A fresh graph: the format is
// fixed by whichever client comes first while the node is awake.)
TEST_F(Camera, OffersThePlaceholderInI420Too) {
  start_daemon();
  auto [i420, unused] = grab("I420", 3);
  ASSERT_EQ(i420.size(), 3u);
  EXPECT_TRUE(shows_placeholder(i420.back()));
}

TEST_F(Camera, RelaysWhatTheSinkWritesThenFallsBackToThePlaceholder) {
  start_daemon();
  vcam::ExtensionSink sink(vcam::open_pipewire_writer, std::make_shared<vcam::rt::SteadyClock>());
  const auto canvas = quadrants();
  std::atomic<bool> writing = true;
  std::atomic<int> failures = 0;
  std::thread writer([&] {
    while (writing) {
      if (!sink.push_bgra(canvas, 5120)) ++failures;
      std::this_thread::sleep_for(33ms);
    }
  });
  for (const char* format : {"BGRA", "I420"}) {
    SCOPED_TRACE(format);
    auto [frames, took] = grab(format, 30);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(shows_quadrants(frames.back())) << "no red/blue swap, no offset";
  }
  writing = false;
  writer.join();
  EXPECT_EQ(failures, 0);

  // Nothing new for more than 1.0 s: the placeholder is back, the input still open.
  std::this_thread::sleep_for(1200ms);
  auto [stale, t1] = grab("BGRA", 2);
  ASSERT_FALSE(stale.empty());
  EXPECT_TRUE(shows_placeholder(stale.front()));

  // Closing the input discards the newest picture at once.
  ASSERT_TRUE(sink.push_bgra(canvas, 5120));
  sink.idle();
  ASSERT_TRUE(
      eventually([&] { return daemon->output().find("sink stopped") != std::string::npos; }, 5s));
  auto [after, t2] = grab("BGRA", 1);
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(shows_placeholder(after.front()));
}

// The daemon's wall clock steps by an hour (libfaketime, told through a file it rereads; the
// monotonic clock is left alone), as after an NTP correction or a resume. Back an hour: a picture
// that stops coming still gives way to the placeholder a second later, not an hour later. Ahead an
// hour: the pictures that keep coming are never taken for stale.
TEST_F(Camera, FreshnessHoldsAcrossAStepOfTheWallClock) {
  for (const char* step : {"-1h", "+1h"}) {
    SCOPED_TRACE(step);
    const auto offset = env.dir() / "faketime";
    std::ofstream(offset) << "+0\n";
    daemon = std::make_unique<testproc::Process>(
        std::vector<std::string>{"env", "LD_PRELOAD=" FAKETIME_LIBRARY,
                                 "FAKETIME_TIMESTAMP_FILE=" + offset.string(),
                                 "FAKETIME_NO_CACHE=1", "DONT_FAKE_MONOTONIC=1",
                                 "ASAN_OPTIONS=verify_asan_link_order=0", CAMERA_DAEMON_BIN},
        (env.dir() / "daemon.log").string());
    ASSERT_TRUE(eventually([] { return vcam::device_present(); }, 10s)) << daemon->output();
    vcam::ExtensionSink sink(vcam::open_pipewire_writer, std::make_shared<vcam::rt::SteadyClock>());
    const auto canvas = quadrants();
    std::atomic<bool> writing = true;
    std::thread writer([&] {
      while (writing) {
        (void)sink.push_bgra(canvas, 5120);
        std::this_thread::sleep_for(33ms);
      }
    });
    auto [before, t0] = grab("BGRA", 5);
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(shows_quadrants(before.back()));
    std::ofstream(offset) << step << "\n";
    auto [after, t1] = grab("BGRA", 30);
    ASSERT_EQ(after.size(), 30u);
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_TRUE(shows_quadrants(after[i])) << "frame " << i << " after the step";
    }
    writing = false;
    writer.join();
    std::this_thread::sleep_for(1500ms);
    auto [stale, t2] = grab("BGRA", 2);
    ASSERT_FALSE(stale.empty());
    EXPECT_TRUE(shows_placeholder(stale.back())) << "the last picture did not go stale";
    sink.idle();
    daemon.reset();
    ASSERT_TRUE(eventually([] { return !vcam::device_present(); }, 10s));
  }
}

// A writer at 30 pictures a second loses none on the way to a client reading at 30 frames a second
// (the daemon keeps the picture it shows without taking a buffer from the writer's queue).
TEST_F(CameraTiming, EveryPictureOfAWriterAt30ASecondReachesTheClient) {
  start_daemon();
  vcam::ExtensionSink sink(vcam::open_pipewire_writer, std::make_shared<vcam::rt::SteadyClock>());
  std::vector<std::uint8_t> canvas(BGRA_FRAME);
  std::thread writer([&] {
    auto next = std::chrono::steady_clock::now();
    for (int k = 1; k <= 240; ++k) {  // picture k: every pixel blue = k
      for (std::size_t i = 0; i < canvas.size(); i += 4) {
        canvas[i] = std::uint8_t(k);
        canvas[i + 3] = 255;
      }
      (void)sink.push_bgra(canvas, 5120);
      next += std::chrono::duration_cast<std::chrono::nanoseconds>(cam::FRAME_DURATION);
      std::this_thread::sleep_until(next);
    }
  });
  // The client reads once the writer's stream is linked to the daemon's input.
  EXPECT_TRUE(daemon->wait_for_output("sink started", 10s)) << daemon->output();
  const auto blues = centre_blues(120);
  writer.join();
  EXPECT_EQ(blues.size(), 120u);
  std::set<int> seen;
  for (const int k : blues) {
    if (k > 0) seen.insert(k);
  }
  ASSERT_GE(seen.size(), 2u);
  const int span = *seen.rbegin() - *seen.begin() + 1;
  EXPECT_GE(double(seen.size()), 0.9 * span)
      << seen.size() << " of the " << span << " pictures written while the client read";
}

TEST_F(Camera, TwoClientsReadAtOnceAndTheClockStopsWhenBothLeave) {
  start_daemon();
  std::vector<Frame> a, b;
  std::thread first([&] { a = grab("BGRA", 60).first; });
  std::thread second([&] { b = grab("BGRA", 90).first; });  // the format is fixed by the first
  first.join();
  second.join();
  EXPECT_EQ(a.size(), 60u);
  EXPECT_EQ(b.size(), 90u);
  ASSERT_TRUE(
      eventually([&] { return daemon->output().find("source stopped") != std::string::npos; }, 5s));
  const auto log = daemon->output();
  auto count = [&](const std::string& line) {
    std::size_t n = 0;
    for (auto pos = log.find(line); pos != std::string::npos; pos = log.find(line, pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("source started"), count("source stopped"));
}

// Desktops light a camera-in-use indicator for running nodes with the Camera role: with nobody
// reading, the output node is not running (before any client and after the last one left), and
// the input node never carries that role.
TEST_F(Camera, NoNodeRunsAsACameraWhileNobodyReads) {
  start_daemon();
  auto state = [](const char* name) { return node_named(name)["info"].value("state", "(gone)"); };
  std::this_thread::sleep_for(1s);
  EXPECT_NE(state(cam::OUTPUT_NODE_NAME), "running");
  EXPECT_FALSE(node_named(cam::INPUT_NODE_NAME)["info"]["props"].contains("media.role"))
      << node_named(cam::INPUT_NODE_NAME).dump();
  auto [frames, took] = grab("BGRA", 10);
  EXPECT_EQ(frames.size(), 10u);
  EXPECT_TRUE(eventually([&] { return state(cam::OUTPUT_NODE_NAME) != "running"; }, 10s))
      << state(cam::OUTPUT_NODE_NAME);
}

TEST_F(Camera, SinkReportsAMissingDaemonThrottlesAndRecovers) {
  auto clock = std::make_shared<vcam::rt::ManualClock>();
  vcam::ExtensionSink sink(vcam::open_pipewire_writer, clock);
  const auto canvas = quadrants();
  auto push = [&] {
    auto r = sink.push_bgra(canvas, 5120);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(push(), "Vantorel Camera is not installed or not approved yet");
  clock->advance(1999ms);
  EXPECT_EQ(push(), "camera extension not available yet");
  clock->advance(1ms);
  EXPECT_EQ(push(), "Vantorel Camera is not installed or not approved yet");

  start_daemon();
  clock->advance(2s);
  EXPECT_EQ(push(), "ok");

  // The daemon goes away while writing: pushes fail with fixed texts, then recover.
  daemon->kill_now();
  std::set<std::string> texts;
  ASSERT_TRUE(eventually(
      [&] {
        clock->advance(100ms);
        auto r = push();
        if (r != "ok") texts.insert(r);
        return texts.count("Vantorel Camera is not installed or not approved yet") > 0;
      },
      15s))
      << "never noticed the daemon was gone";
  start_daemon();
  EXPECT_TRUE(eventually(
      [&] {
        clock->advance(2s);
        return push() == "ok";
      },
      15s));
}

pid_t lock_holder() {
  std::ifstream in(cam::daemon_lock_path().value());
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Starts `count` activations at once and waits for all their outcomes.
std::vector<vcam::Activation> activate(int count,
                                       const std::filesystem::path& daemon = CAMERA_DAEMON_BIN) {
  vcam::rt::Runtime runtime(2);
  std::vector<std::future<vcam::Activation>> pending;
  for (int i = 0; i < count; ++i) {
    pending.push_back(
        asio::co_spawn(runtime.executor(), vcam::activate_extension(daemon), asio::use_future));
  }
  std::vector<vcam::Activation> got;
  for (auto& outcome : pending) {
    const bool ready = outcome.wait_for(15s) == std::future_status::ready;
    EXPECT_TRUE(ready) << "an activation took longer than 15 s";
    got.push_back(ready ? outcome.get() : vcam::Activation{});
  }
  return got;
}

TEST_F(Camera, ActivationStartsOneDaemonAndReplacesAnotherBuild) {
  auto activate = [] { return ::activate(1)[0]; };

  // A copy of another build is running (another bundle's program of the same name).
  const auto other_build = env.dir() / "other-build" / "io.vantorel.desktop.camera";
  std::filesystem::create_directories(other_build.parent_path());
  std::filesystem::copy_file(CAMERA_DAEMON_BIN, other_build);
  testproc::Process other({other_build.string()}, (env.dir() / "other.log").string());
  ASSERT_TRUE(eventually([] { return vcam::device_present(); }, 10s)) << other.output();

  // A log past its cap, from the daemons of months: kept as the older file, a fresh one begun.
  const auto log = cam::daemon_log_path().value();
  const std::string months(vcam::DAEMON_LOG_LIMIT + 1, 'x');
  std::ofstream(log) << months;
  std::ofstream(log.string() + ".1") << "older still";

  auto first = activate();
  EXPECT_EQ(first.kind, vcam::Activation::Kind::Activated);
  EXPECT_EQ(first.message, "ok");
  EXPECT_EQ(std::filesystem::file_size(log.string() + ".1"), months.size());
  EXPECT_LT(std::filesystem::file_size(log), vcam::DAEMON_LOG_LIMIT);
  EXPECT_GE(other.wait_exit(5s), 0) << "the other build was not stopped";
  ASSERT_TRUE(eventually([] { return vcam::device_present(); }, 10s));
  const pid_t ours = lock_holder();
  ASSERT_GT(ours, 0);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(ours) + "/exe"),
            std::filesystem::canonical(CAMERA_DAEMON_BIN));

  auto second = activate();
  EXPECT_EQ(second.kind, vcam::Activation::Kind::Activated);
  EXPECT_EQ(lock_holder(), ours) << "a second activation started a second daemon";

  // The daemon outlives whoever started it; this test ends it.
  kill(ours, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !vcam::device_present(); }, 10s));
}

// What sits where the daemon's lock belongs decides nothing it should not: a lock held by a process
// that is no camera daemon (whatever process id the file names) is never signalled, and a pipe or
// a link in its place neither blocks activation nor lets the daemon write through it.
TEST_F(Camera, ActivationSignalsOnlyCameraDaemonsAndOpensOnlyARegularLock) {
  const auto lock_path = cam::daemon_lock_path().value();
  testproc::Process bystander({"/bin/sleep", "60"}, (env.dir() / "bystander.log").string());
  enum class Holder { RecordLock, FlockNamingABystander };
  for (auto how : {Holder::RecordLock, Holder::FlockNamingABystander}) {
    SCOPED_TRACE(how == Holder::RecordLock ? "record lock" : "flock naming a bystander");
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::unique_ptr<testproc::Process> stranger;
    if (how == Holder::RecordLock) {
      // Another process (a record lock of this one would go with any close of the file here).
      stranger = std::make_unique<testproc::Process>(
          std::vector<std::string>{"python3", "-c",
                                   "import fcntl, sys, time\n"
                                   "f = open(sys.argv[1], 'r+')\n"
                                   "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                                   "print('locked', flush=True)\n"
                                   "time.sleep(60)\n",
                                   lock_path.string()},
          (env.dir() / "stranger.log").string());
      ASSERT_TRUE(
          eventually([&] { return stranger->output().find("locked") != std::string::npos; }, 10s));
    } else {
      ASSERT_EQ(flock(fd, LOCK_EX), 0);
      ASSERT_GT(dprintf(fd, "%d\n", bystander.pid()), 0);
    }
    const auto got = activate(1)[0];
    EXPECT_EQ(got.kind, vcam::Activation::Kind::Failed);
    EXPECT_EQ(got.message,
              "the camera daemon's lock is held by a process that is not a camera daemon of yours");
    ::close(fd);
    EXPECT_TRUE(bystander.running()) << "a bystander was signalled";
  }
  std::filesystem::remove(lock_path);

  // A pipe: nothing waits on it, and no daemon runs with it as its lock.
  ASSERT_EQ(mkfifo(lock_path.c_str(), 0600), 0);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(activate(1)[0].kind, vcam::Activation::Kind::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  std::filesystem::remove(lock_path);

  // A link to a file of the user: the file is left as it was.
  const auto victim = env.dir() / "victim.txt";
  std::ofstream(victim) << "precious\n";
  std::filesystem::create_symlink(victim, lock_path);
  EXPECT_EQ(activate(1)[0].kind, vcam::Activation::Kind::Failed);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious\n");
  EXPECT_FALSE(vcam::device_present());
}

// The daemon outlives the app and keeps nothing of it (the web engine's sockets, open files): it
// starts with its standard input, output and error only.
TEST_F(Camera, TheDaemonStartsWithNothingButItsStandardStreams) {
  const auto fake = env.dir() / "bundle" / "io.vantorel.desktop.camera";
  std::filesystem::create_directories(fake.parent_path());
  std::ofstream(fake) << "#!/usr/bin/python3\n"
                         "import os, sys\n"
                         "fds = []\n"
                         "for name in os.listdir('/proc/self/fd'):\n"
                         "    try:\n"
                         "        os.fstat(int(name)); fds.append(int(name))\n"
                         "    except OSError:\n"
                         "        pass\n"
                         "open(sys.argv[0] + '.fds', 'w').write(' '.join(map(str, sorted(fds))))\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const int leaked = ::open(env.dir().c_str(), O_RDONLY | O_DIRECTORY);  // inheritable
  ASSERT_GE(leaked, 3);
  (void)activate(1, fake);  // it never takes the lock: "did not start"
  ::close(leaked);
  std::ifstream in(fake.string() + ".fds");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0 1 2");
}

TEST_F(Camera, AStalledReaderMakesPushesDropWithoutBlocking) {
  StandInNode input;
  ASSERT_TRUE(eventually([] { return vcam::device_present(); }, 10s));
  auto writer = vcam::open_pipewire_writer(cam::DEVICE_UID, 1280, 720);
  ASSERT_TRUE(writer) << std::to_underlying(writer.error());
  const auto canvas = quadrants();
  std::vector<vcam::PushResult> results;
  auto slowest = std::chrono::nanoseconds(0);
  for (int i = 0; i < 40; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    results.push_back((*writer)->push(canvas.data(), 5120));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - begin);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(input.held(), 0u);
  EXPECT_EQ(results.back(), vcam::PushResult::Dropped)
      << "once the reader holds every buffer, frames are dropped";
  for (auto r : results) {
    EXPECT_TRUE(r == vcam::PushResult::Queued || r == vcam::PushResult::Dropped)
        << std::to_underlying(r);
  }
  EXPECT_LT(slowest, 100ms) << "a push waited for the reader";

  // Through the camera sink the same drops are successes.
  vcam::ExtensionSink sink(vcam::open_pipewire_writer, std::make_shared<vcam::rt::SteadyClock>());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(sink.push_bgra(canvas, 5120));
}

// An input that never links (no session manager to link it) costs the relay nothing: pushes are
// dropped frames for the link's grace period, then fail with their own code, and no push or idle
// waits for the session manager.
TEST_F(Camera, AnInputThatNeverLinksNeverHoldsUpPushesOrIdle) {
  StandInNode input;
  ASSERT_TRUE(eventually([] { return vcam::device_present(); }, 10s));
  env.stop_session_manager();
  vcam::ExtensionSink sink(vcam::open_pipewire_writer, std::make_shared<vcam::rt::SteadyClock>());
  const auto canvas = quadrants();
  std::set<std::string> results;
  auto slowest = std::chrono::nanoseconds(0);
  const auto begin = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - begin < 3s) {  // 30 pushes a second, as the pump does
    const auto t = std::chrono::steady_clock::now();
    auto r = sink.push_bgra(canvas, 5120);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t);
    results.insert(r ? "ok" : r.error().message);
    std::this_thread::sleep_for(33ms);
  }
  EXPECT_LT(slowest, 100ms) << "a push waited for the link";
  EXPECT_EQ(results, (std::set<std::string>{"ok", "camera extension rejected frame (code -3)",
                                            "camera extension not available yet"}));
  const auto t = std::chrono::steady_clock::now();
  sink.idle();
  EXPECT_LT(std::chrono::steady_clock::now() - t, 100ms);
}

// Whether PipeWire lists a node of this name, within 10 s.
bool node_listed(const std::string& name) {
  return eventually(
      [&] {
        return testproc::capture({"pw-cli", "ls", "Node"}).find(name) != std::string::npos;
      },
      10s, 200ms);
}

// Two devices publish the same UID: the one that came first is the camera; the other is ignored,
// whatever its nodes say.
TEST_F(Camera, OfTwoDevicesWithOneUidTheFirstWins) {
  StandInNode first({.name = "first-device", .direction_property = nullptr});
  ASSERT_TRUE(eventually([] { return vcam::device_present(); }, 10s));
  StandInNode second({.name = "second-device", .direction_property = nullptr});
  ASSERT_TRUE(node_listed("second-device"));
  auto writer = vcam::open_pipewire_writer(cam::DEVICE_UID, 1280, 720);
  ASSERT_TRUE(writer) << std::to_underlying(writer.error());
  const auto canvas = quadrants();
  EXPECT_TRUE(eventually(
      [&] {
        (void)(*writer)->push(canvas.data(), 5120);
        return first.held() > 0;
      },
      10s));
  EXPECT_EQ(second.held(), 0u) << "the writer went to the second device";
}

// Every daemon names its input alike: the writer links to the node it found, not to whichever node
// carries that name (here one that came first).
TEST_F(Camera, TheWriterLinksToTheInputItFoundNotToANodeOfTheSameName) {
  StandInNode impostor({.name = cam::INPUT_NODE_NAME, .carries_uid = false});
  ASSERT_TRUE(node_listed(cam::INPUT_NODE_NAME));
  StandInNode device({.name = cam::INPUT_NODE_NAME});
  ASSERT_TRUE(eventually([] { return vcam::device_present(); }, 10s));
  auto writer = vcam::open_pipewire_writer(cam::DEVICE_UID, 1280, 720);
  ASSERT_TRUE(writer) << std::to_underlying(writer.error());
  const auto canvas = quadrants();
  EXPECT_TRUE(eventually(
      [&] {
        (void)(*writer)->push(canvas.data(), 5120);
        return device.held() > 0 || impostor.held() > 0;
      },
      10s));
  EXPECT_GT(device.held(), 0u);
  EXPECT_EQ(impostor.held(), 0u) << "the writer went to a node that only has the input's name";
}

// A PipeWire that takes the connection and never answers holds a device search only until its
// deadline.
TEST(CameraSink, ADeviceSearchWithoutAnAnswerEndsAtItsDeadline) {
  const auto dir = testproc::make_temp_dir("vantorel-silent-pipewire");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir / "pipewire-0").c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // takes connections, never reads or answers
  const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
  const std::string saved = runtime != nullptr ? runtime : "";
  setenv("PIPEWIRE_RUNTIME_DIR", dir.c_str(), 1);
  unsetenv("PIPEWIRE_REMOTE");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(vcam::device_present());
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, 10s);
  EXPECT_GE(took, 2s) << "it did not wait for an answer at all";
  if (runtime != nullptr) {
    setenv("PIPEWIRE_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    unsetenv("PIPEWIRE_RUNTIME_DIR");
  }
  ::close(listener);
  std::filesystem::remove_all(dir);
}

TEST_F(Camera, EmptyCorruptedOrMalformedBuffersNeitherReplaceNorRefreshThePicture) {
  start_daemon();
  TestWriter writer;
  ASSERT_TRUE(eventually([&] { return writer.linked(); }, 10s));
  const auto canvas = quadrants();
  ASSERT_TRUE(eventually([&] { return writer.queue(TestWriter::Buffer::Picture, canvas); }, 5s));
  auto [fresh, t0] = grab("BGRA", 1);
  ASSERT_FALSE(fresh.empty());
  EXPECT_TRUE(shows_quadrants(fresh.front()));

  std::vector<std::uint8_t> green(canvas.size());
  for (std::size_t i = 0; i < green.size(); i += 4) green[i + 1] = 255, green[i + 3] = 255;
  const auto bytes = static_cast<std::uint32_t>(green.size());
  using Chunk = TestWriter::Chunk;
  const Chunk malformed[] = {
      Chunk{{}, {}, 0u, {}},                                       // empty
      Chunk{{}, {}, {}, std::uint32_t{SPA_CHUNK_FLAG_CORRUPTED}},  // corrupted
      Chunk{{}, 5116u, {}, {}},                                    // stride shorter than a row
      Chunk{{}, 8192u, {}, {}},                                    // rows past the buffer's end
      Chunk{{}, 0x7fffffffu, {}, {}},                              // a stride of 2 GiB
      Chunk{{}, {}, bytes - 1, {}},                                // one byte short
      Chunk{4u, {}, {}, {}},                                       // runs 4 bytes past the end
      Chunk{0xfffffff0u, {}, {}, {}},                              // offset wraps around
  };
  // A client reads all along: no frame may show the malformed pictures, and the last ones, well
  // over 1 s after the real picture, show the placeholder.
  std::vector<Frame> seen;
  std::thread client([&] { seen = grab("BGRA", 90).first; });
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - begin < 3500ms; ++i) {
    (void)writer.queue(malformed[i % std::size(malformed)], green);
    std::this_thread::sleep_for(33ms);
  }
  client.join();
  ASSERT_GE(seen.size(), 60u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_FALSE(near(seen[i].at(640, 360), {0, 255, 0}, 8)) << "frame " << i << " shows one";
  }
  EXPECT_TRUE(shows_placeholder(seen.back()))
      << "an empty, corrupted or malformed buffer kept the picture fresh";
  EXPECT_TRUE(daemon->running()) << daemon->output();
}

// Two activations at once start one daemon, and both report it activated; a daemon that holds its
// lock but has not written its process id yet is waited for, not taken for a stranger.
TEST_F(Camera, ConcurrentActivationsAgreeOnOneDaemon) {
  for (const auto& a : activate(2)) {
    EXPECT_EQ(a.kind, vcam::Activation::Kind::Activated) << a.message;
  }
  const pid_t ours = lock_holder();
  ASSERT_GT(ours, 0);

  // The lock is held and the process id not there yet, as right after a daemon starts.
  const auto lock_path = cam::daemon_lock_path().value();
  std::filesystem::resize_file(lock_path, 0);
  std::thread writes_pid([&] {
    std::this_thread::sleep_for(300ms);
    std::ofstream(lock_path) << ours << "\n";
  });
  auto got = activate(1);
  writes_pid.join();
  EXPECT_EQ(got[0].kind, vcam::Activation::Kind::Activated) << got[0].message;
  EXPECT_EQ(lock_holder(), ours);
  kill(ours, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !vcam::device_present(); }, 10s));
}

// At login the daemon may start before the user's PipeWire: it says so, keeps running, and
// publishes the camera once PipeWire comes up, so nothing has to start it again.
TEST(CameraDaemon, WaitsForAPipeWireThatComesUpLater) {
  testproc::PipeWireEnv env;
  env.stop();
  testproc::Process daemon({CAMERA_DAEMON_BIN}, (env.dir() / "daemon.log").string());
  ASSERT_TRUE(daemon.wait_for_output("no PipeWire yet (could not connect to PipeWire: ", 10s))
      << daemon.output();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(daemon.running()) << daemon.output();
  env.start();
  EXPECT_TRUE(eventually([] { return vcam::device_present(); }, 10s)) << daemon.output();
  EXPECT_TRUE(daemon.wait_for_output("io.vantorel.desktop.camera: connected to PipeWire", 10s))
      << daemon.output();
}

}  // namespace
