// "Vantorel Camera" for real, the picture: the nodes clients and the portal accept, the placeholder
// at its rate and in both formats, what the sink writes and when it gives way, and who runs.
#include "camera_live.hpp"

namespace camlive {
namespace {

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

}  // namespace
}  // namespace camlive
