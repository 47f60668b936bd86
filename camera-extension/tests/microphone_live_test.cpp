// "Vantorel Microphone" for real: what call apps list and hear, the app's writer and where it may
// be linked, and the default input.
#include "camera_live.hpp"

namespace camlive {
namespace {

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

}  // namespace
}  // namespace camlive
