// Finding the camera's device and nodes in a real graph: two devices with one UID, a node of the
// same name, a PipeWire that never answers.
#include "camera_live.hpp"

namespace camlive {
namespace {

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

// A PipeWire that takes connections and never reads or answers, in a runtime folder of its own that
// PIPEWIRE_RUNTIME_DIR names for the life of the object.
class DeafPipeWire {
 public:
  DeafPipeWire() : dir_(testproc::make_temp_dir("vantorel-silent-pipewire")) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir_ / "pipewire-0").c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    for (const char* name : {"PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE"}) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
    }
    setenv("PIPEWIRE_RUNTIME_DIR", dir_.c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
  }
  ~DeafPipeWire() {
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }
  DeafPipeWire(const DeafPipeWire&) = delete;
  DeafPipeWire& operator=(const DeafPipeWire&) = delete;

 private:
  std::filesystem::path dir_;
  int listener_ = -1;
  std::map<std::string, std::string> saved_;
};

// With a PipeWire that takes the connection and never answers, the device is not there, and
// asking does not wait for an answer.
TEST(CameraSink, APipeWireThatNeverAnswersHasNoDeviceAndAskingDoesNotWait) {
  DeafPipeWire deaf;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(vcam::device_present());
  EXPECT_FALSE(vcam::open_pipewire_writer(cam::DEVICE_UID, 1280, 720));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 100ms);
}

// While the camera's and the microphone's sinks try to open writers on a PipeWire that never
// answers, the relay goes on: the persona's leaving reaches an observer at once.
TEST(CameraSink, APipeWireThatNeverAnswersDoesNotHoldTheRelay) {
  DeafPipeWire deaf;
  vcam::rt::Runtime runtime(2);
  auto client = std::make_shared<vcam::test::FakeRoomClient>();
  auto sink = vcam::platform_sink();
  ASSERT_TRUE(sink);
  vcam::Vcam relay =
      vcam::local_vcam(client, std::move(*sink), std::make_shared<vcam::rt::SteadyClock>(),
                       vcam::platform_audio_sink());
  std::mutex mutex;
  std::vector<std::pair<vcam::VcamStatus, std::chrono::steady_clock::time_point>> seen;
  relay.tap_status([&](const vcam::VcamStatus& status) {
    std::lock_guard lock(mutex);
    seen.emplace_back(status, std::chrono::steady_clock::now());
  });
  auto seen_at = [&](const vcam::VcamStatus& status) {
    std::lock_guard lock(mutex);
    // The last time: "waiting for persona" also comes once the room is joined.
    auto it =
        std::ranges::find(seen | std::views::reverse, status, &decltype(seen)::value_type::first);
    return it == seen.rend() ? std::nullopt : std::optional(it->second);
  };
  ASSERT_TRUE(runtime.block_on(relay.start("ws://127.0.0.1:9", "token")));

  auto room = client->rooms.back();
  auto video = room->new_video_track();
  auto audio = std::make_shared<vcam::test::FakeAudioTrack>();
  room->emit(vcam::test::video_subscribed(video, "TR_V", vcam::test::persona()));
  room->emit(vcam::room::TrackSubscribed{
      {vcam::room::TrackKind::Audio, nullptr, audio}, {"TR_A"}, vcam::test::persona()});
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    while (feeding) {
      (void)video->deliver_solid(640, 480);
      (void)audio->deliver(std::vector<std::int16_t>(480, 1000));
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_TRUE(
      eventually([&] { return seen_at(vcam::VcamStatus::streaming(640, 480)).has_value(); }, 5s))
      << "the persona's pictures were never relayed";
  std::this_thread::sleep_for(500ms);  // pictures and sound keep asking for writers meanwhile
  const auto gone = std::chrono::steady_clock::now();
  room->emit(vcam::room::TrackUnpublished{{"TR_V"}, vcam::test::persona()});
  EXPECT_TRUE(eventually(
      [&] {
        auto at = seen_at(vcam::VcamStatus::waiting_for_persona());
        return at && *at >= gone;
      },
      5s))
      << "the persona's leaving was never published";
  feeding = false;
  feeder.join();
  if (auto at = seen_at(vcam::VcamStatus::waiting_for_persona())) {
    EXPECT_LT(*at - gone, 100ms) << "the relay waited for PipeWire";
  }
  runtime.block_on(relay.stop());
  runtime.shutdown();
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
}  // namespace camlive
