#include "relay/room_session.hpp"

#include <gtest/gtest.h>

#include "support/relay_seams.hpp"
#include "vcam/runtime/task.hpp"

namespace vcam {
namespace {

using test::SinkCall;

TEST(IsPersona, ReadsOnlyARoleStringOfExactlyPersona) {
  struct Case {
    const char* metadata;
    bool persona;
  };
  const Case cases[] = {
      {R"({"role":"persona"})", true},
      {R"({"role":"persona","name":"Ada","extra":{"x":1}})", true},
      {R"(  {"role" : "persona"}  )", true},
      {"", false},
      {"not json", false},
      {R"({"role":"persona")", false},
      {R"("persona")", false},
      {"42", false},
      {R"(["persona"])", false},
      {R"({"role":"Persona"})", false},
      {R"({"role":"persona "})", false},
      {R"({"role":["persona"]})", false},
      {R"({"role":null})", false},
      {R"({"Role":"persona"})", false},
      {R"({"kind":"persona"})", false},
      {R"({"role":"host"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    EXPECT_EQ(is_persona({"p", c.metadata}), c.persona);
  }
}

// Metadata is whatever a participant sets: huge or nested a million levels deep, it is read (or
// refused) without exhausting the stack.
TEST(IsPersona, HugeOrDeeplyNestedMetadataIsReadWithoutHarm) {
  const std::size_t depth = 1'000'000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_TRUE(is_persona({"p", R"({"x":)" + nested + R"(,"role":"persona"})"}));
  EXPECT_FALSE(is_persona({"p", R"({"x":)" + std::string(depth, '[') + R"(,"role":"persona"})"}));
  EXPECT_FALSE(is_persona({"p", std::string(depth, '{')}));
  const std::string big(16 << 20, 'a');
  EXPECT_TRUE(is_persona({"p", R"({"name":")" + big + R"(","role":"persona"})"}));
}

// A room session on a test-driven io_context with a scripted room.
struct SessionRig {
  asio::io_context context;
  std::shared_ptr<test::FakeRoom> room = std::make_shared<test::FakeRoom>("room");
  std::shared_ptr<test::SinkRecord> record = std::make_shared<test::SinkRecord>();
  std::shared_ptr<SinkSlot> sink =
      std::make_shared<SinkSlot>(std::make_unique<test::RecordingSink>(record));
  std::shared_ptr<test::AudioRecord> audio = std::make_shared<test::AudioRecord>();
  std::shared_ptr<StatusPublisher> status =
      std::make_shared<StatusPublisher>(VcamStatus::waiting_for_persona());
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::vector<VcamStatus> published;
  rt::CancelSource cancel;
  rt::Task task;
  test::LogCapture logs;

  SessionRig() {
    status->add_tap([this](const VcamStatus& s) { published.push_back(s); });
    task = rt::spawn(
        context.get_executor(),
        run_room(room, room->take_events(), sink, std::make_shared<test::RecordingAudioSink>(audio),
                 status, clock, cancel.token()),
        cancel);
    test::settle(context);
  }
  ~SessionRig() {
    room->end();
    test::settle(context);
  }

  void emit(room::RoomEvent event) {
    room->emit(std::move(event));
    test::settle(context);
  }
  // Subscribes a persona video track and lets its pump convert one frame.
  std::shared_ptr<test::FakeVideoTrack> persona_video(std::string sid,
                                                      room::Participant who = test::persona()) {
    auto track = room->new_video_track();
    emit(test::video_subscribed(track, std::move(sid), std::move(who)));
    frame(*track);
    return track;
  }
  // Delivers a frame well after the previous one, so pacing lets it through.
  bool frame(test::FakeVideoTrack& track) {
    clock->advance(std::chrono::milliseconds(40));
    bool delivered = track.deliver_solid(640, 480);
    test::settle(context);
    return delivered;
  }
  std::shared_ptr<test::FakeAudioTrack> persona_audio(std::string sid,
                                                      room::Participant who = test::persona()) {
    auto track = std::make_shared<test::FakeAudioTrack>();
    emit(room::TrackSubscribed{
        {room::TrackKind::Audio, nullptr, track}, {std::move(sid)}, std::move(who)});
    return track;
  }
  // Delivers 10 ms of audio at full scale / 2 and lets the pump pass it on.
  bool sound(test::FakeAudioTrack& track, std::uint32_t rate = 48000) {
    bool delivered = track.deliver(std::vector<std::int16_t>(rate / 100, 16384), rate);
    test::settle(context);
    return delivered;
  }
  std::size_t audio_pushes() {
    std::lock_guard lock(audio->mutex);
    return audio->pushes.size();
  }
  int audio_idles() {
    std::lock_guard lock(audio->mutex);
    return audio->idles;
  }
  std::size_t pushes() { return record->count(SinkCall::Kind::Push); }
  std::size_t idles() { return record->count(SinkCall::Kind::Idle); }
};

TEST(RoomSession, RelaysOnlyVideoOfThePersona) {
  SessionRig rig;
  // Video of a participant that is not the persona, and audio of the persona.
  auto other = rig.room->new_video_track();
  rig.emit(test::video_subscribed(other, "TR_other", {"guest", R"({"role":"guest"})"}));
  rig.emit(room::TrackSubscribed{{room::TrackKind::Audio, nullptr}, {"TR_audio"}, test::persona()});
  rig.emit(room::OtherEvent{"participant_connected"});
  EXPECT_EQ(other->opened(), 0);
  EXPECT_TRUE(rig.published.empty());
  EXPECT_TRUE(rig.logs->lines().empty());

  auto video = rig.persona_video("TR_persona");
  EXPECT_EQ(video->opened(), 1);
  EXPECT_EQ(rig.pushes(), 1u);
  EXPECT_EQ(rig.published, std::vector{VcamStatus::streaming(640, 480)});
  EXPECT_EQ(rig.logs->texts(spdlog::level::info)[0], "vcam: persona video subscribed (TR_persona)");
}

TEST(RoomSession, ASecondPersonaVideoReplacesTheFirstAndStaleSidsAreIgnored) {
  SessionRig rig;
  auto first = rig.persona_video("TR_1");
  auto second = rig.persona_video("TR_2", test::persona("second"));
  EXPECT_EQ(first->dropped(), 1) << "the first pump was cancelled";
  EXPECT_EQ(rig.published,
            (std::vector{VcamStatus::streaming(640, 480), VcamStatus::streaming(640, 480)}));
  EXPECT_FALSE(first->deliver_solid(640, 480)) << "nobody reads the first track any more";

  rig.emit(room::TrackUnsubscribed{{"TR_1"}, test::persona()});
  rig.emit(room::TrackUnpublished{{"TR_1"}, test::persona()});
  EXPECT_EQ(rig.idles(), 0u);
  EXPECT_EQ(rig.published.size(), 2u);

  EXPECT_TRUE(rig.frame(*second));
  EXPECT_EQ(rig.pushes(), 3u) << "the second feed still runs";
  auto infos = rig.logs->texts(spdlog::level::info);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "vcam: persona video gone"), 0);
}

TEST(RoomSession, GoneVideoIdlesTheSinkAndWaitsForThePersonaAgain) {
  for (bool unpublish : {true, false}) {
    SCOPED_TRACE(unpublish ? "unpublished" : "unsubscribed");
    SessionRig rig;
    auto video = rig.persona_video("TR_1");
    if (unpublish) {
      rig.emit(room::TrackUnpublished{{"TR_1"}, {"someone-else", ""}});  // only the sid counts
    } else {
      rig.emit(room::TrackUnsubscribed{{"TR_1"}, test::persona()});
    }
    EXPECT_EQ(video->dropped(), 1);
    EXPECT_EQ(rig.idles(), 1u);
    EXPECT_EQ(rig.published.back(), VcamStatus::waiting_for_persona());
    EXPECT_EQ(rig.logs->texts(spdlog::level::info).back(), "vcam: persona video gone");

    // A frame still in flight reaches nobody; a republish relays again.
    EXPECT_FALSE(video->deliver_solid(640, 480));
    rig.persona_video("TR_2");
    EXPECT_EQ(rig.published.back(), VcamStatus::streaming(640, 480));
    EXPECT_EQ(rig.pushes(), 2u);
  }
}

TEST(RoomSession, EndsWithIdleWhenTheRoomDisconnectsOrItsStreamEnds) {
  for (bool disconnect : {true, false}) {
    SCOPED_TRACE(disconnect ? "disconnected" : "end of stream");
    SessionRig rig;
    auto video = rig.persona_video("TR_1");
    if (disconnect) {
      rig.emit(room::Disconnected{"ROOM_DELETED"});
    } else {
      rig.room->end();
      test::settle(rig.context);
    }
    EXPECT_TRUE(rig.task.finished());
    EXPECT_EQ(video->dropped(), 1);
    EXPECT_EQ(rig.idles(), 1u);
    EXPECT_EQ(rig.published.back(), VcamStatus::idle());
    auto warnings = rig.logs->texts(spdlog::level::warn);
    if (disconnect) {
      EXPECT_EQ(warnings, std::vector<std::string>{"vcam: disconnected: ROOM_DELETED"});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// The persona's sound goes with its picture: the first audio track of the participant whose video
// is relayed, asked for in the microphone's format, from the video's start to its end; the next
// audio track of the persona takes over when the first goes.
TEST(RoomSession, ThePersonasFirstAudioTrackGoesWithItsVideo) {
  SessionRig rig;
  auto guest = rig.persona_audio("TR_guest", {"guest", R"({"role":"guest"})"});
  auto first = rig.persona_audio("TR_a1");
  auto second = rig.persona_audio("TR_a2");
  auto other_persona = rig.persona_audio("TR_other", test::persona("another"));
  EXPECT_EQ(first->opened(), 0) << "no sound without a picture";

  auto video = rig.persona_video("TR_v");
  EXPECT_EQ(first->opened(), 1);
  EXPECT_EQ(first->asked(), (std::pair<std::uint32_t, std::uint32_t>{48000, 1}));
  for (auto* track : {guest.get(), second.get(), other_persona.get()}) {
    EXPECT_EQ(track->opened(), 0);
  }
  ASSERT_TRUE(rig.sound(*first));
  ASSERT_EQ(rig.audio_pushes(), 1u);
  EXPECT_EQ(rig.audio->pushes[0], std::vector<float>(480, 0.5f));

  // Sound in another shape than asked for is dropped, with one warning.
  ASSERT_TRUE(rig.sound(*first, 44100));
  ASSERT_TRUE(rig.sound(*first, 44100));
  EXPECT_EQ(rig.audio_pushes(), 1u);
  EXPECT_EQ(rig.logs->texts(spdlog::level::warn).size(), 1u);

  // The first audio goes: silence, then the persona's next audio track.
  const int idles = rig.audio_idles();
  rig.emit(room::TrackUnpublished{{"TR_a1"}, test::persona()});
  EXPECT_EQ(first->dropped(), 1);
  EXPECT_EQ(rig.audio_idles(), idles + 1);
  EXPECT_EQ(second->opened(), 1);
  ASSERT_TRUE(rig.sound(*second));
  EXPECT_EQ(rig.audio_pushes(), 2u);

  // The video goes: so does its sound.
  rig.emit(room::TrackUnsubscribed{{"TR_v"}, test::persona()});
  EXPECT_EQ(second->dropped(), 1);
  EXPECT_EQ(rig.audio_idles(), idles + 2);
  EXPECT_FALSE(rig.sound(*second)) << "nobody reads it any more";
  EXPECT_EQ(rig.published.back(), VcamStatus::waiting_for_persona());
}

// A persona with more audio tracks than are kept: the later ones are let go, with a warning, and
// never feed the microphone even once the kept ones are gone.
TEST(RoomSession, APersonasAudioTracksPastTheBoundAreLetGo) {
  SessionRig rig;
  std::vector<std::shared_ptr<test::FakeAudioTrack>> tracks;
  for (std::size_t i = 0; i <= MAX_PERSONA_AUDIO_TRACKS; ++i) {
    tracks.push_back(rig.persona_audio("TR_a" + std::to_string(i)));
  }
  auto video = rig.persona_video("TR_v");
  for (std::size_t i = 0; i < MAX_PERSONA_AUDIO_TRACKS; ++i) {
    EXPECT_EQ(tracks[i]->opened(), 1) << i;
    rig.emit(room::TrackUnpublished{{"TR_a" + std::to_string(i)}, test::persona()});
  }
  EXPECT_EQ(tracks.back()->opened(), 0);
  EXPECT_EQ(rig.logs->texts(spdlog::level::warn),
            std::vector<std::string>{"vcam: persona audio TR_a8 not kept: 8 tracks are already"});
}

TEST(RoomSession, CancelledSessionDoesNoneOfItsOwnSteps) {
  SessionRig rig;
  auto video = rig.persona_video("TR_1");
  rig.published.clear();
  rig.logs->clear();
  rig.cancel.cancel();
  video->deliver_solid(640, 480);  // arrives after cancellation: never pushed
  test::settle(rig.context);
  EXPECT_TRUE(rig.task.finished());
  EXPECT_EQ(video->dropped(), 1);
  EXPECT_EQ(rig.pushes(), 1u);
  EXPECT_EQ(rig.idles(), 0u);
  EXPECT_TRUE(rig.published.empty());
  EXPECT_TRUE(rig.logs->lines().empty());
}

}  // namespace
}  // namespace vcam
