// The FFI layer's checks that stand between outside data and the library: loading, received frame
// buffers, and the buffer descriptors we send (a malformed one would abort the process inside the
// library).
#include <gtest/gtest.h>

#include "livekit/livekit_room_client.hpp"
#include "livekit/publisher.hpp"

namespace {

// Both failures must come back as an error value with a readable message, and each ASSERT_FALSE
// guards the error() call after it, which has a meaning only on a failed result.
TEST(FfiLibrary, AMissingOrForeignLibraryIsAnErrorNotACrash) {
  auto missing = lk::FfiApi::load("/nonexistent/liblivekit_ffi.so");
  ASSERT_FALSE(missing);
  // Only the prefix is compared, because what follows the colon is the dynamic loader's own
  // wording and varies between systems.
  EXPECT_TRUE(missing.error().message.starts_with(
      "could not load the LiveKit client library /nonexistent/liblivekit_ffi.so: "));

  // The maths library loads without trouble, so this case gets past loading and fails at the
  // symbol lookup. That message is wholly our own and can be compared in full.
  auto foreign = lk::FfiApi::load("libm.so.6");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(
      foreign.error().message,
      "the LiveKit client library libm.so.6 is incompatible: it lacks livekit_ffi_initialize");

  EXPECT_TRUE(lk::FfiApi::load("liblivekit_ffi.so")) << "the build puts the core on the run path";
}

// Describes three planes laid end to end in one buffer. The size of the Y plane is passed apart
// from its stride, so that a case can claim fewer bytes than its rows need. For 33x17 with strides
// 33 and 17 the sizes are 561, 153 and 153, at offsets 0, 561 and 714.
lk::proto::VideoBufferInfo i420_info(std::uint32_t w, std::uint32_t h, std::uint32_t sy,
                                     std::uint32_t sc, std::uint64_t y_size) {
  // Static, because the descriptors hold raw addresses into it and are used after this function
  // has returned. All of them share the same bytes.
  static std::vector<std::uint8_t> memory(8 << 20);
  lk::proto::VideoBufferInfo info;
  info.set_type(lk::proto::I420);
  info.set_width(w);
  info.set_height(h);
  // Chroma has half the rows, rounded up: 17 rows of luma need 9 of chroma, not 8.
  const std::uint32_t ch = (h + 1) / 2;
  const std::uint64_t sizes[3] = {y_size, std::uint64_t{sc} * ch, std::uint64_t{sc} * ch};
  std::uint64_t offset = 0;
  for (int i = 0; i < 3; ++i) {
    auto* c = info.add_components();
    c->set_data_ptr(reinterpret_cast<std::uint64_t>(memory.data() + offset));
    c->set_stride(i == 0 ? sy : sc);
    c->set_size(static_cast<std::uint32_t>(sizes[i]));
    offset += sizes[i];
  }
  return info;
}

TEST(ReceivedFrames, OnlyConsistentI420BuffersBecomePictures) {
  struct Case {
    const char* name;
    lk::proto::VideoBufferInfo info;
    bool accepted;
  };
  // The refused variants start from the accepted 64x48 layout and change one thing each, so a
  // refusal can be put down to that change.
  auto not_i420 = i420_info(64, 48, 64, 32, 64 * 48);
  not_i420.set_type(lk::proto::NV12);
  auto two_planes = i420_info(64, 48, 64, 32, 64 * 48);
  two_planes.mutable_components()->RemoveLast();
  auto null_plane = i420_info(64, 48, 64, 32, 64 * 48);
  null_plane.mutable_components(1)->set_data_ptr(0);
  // The two size cases miss narrowly: a stride of 60 for rows of 64 bytes, and 64 * 47 = 3008
  // bytes where 48 rows need 3072.
  const Case cases[] = {
      {"packed 64x48", i420_info(64, 48, 64, 32, 64 * 48), true},
      {"odd 33x17", i420_info(33, 17, 33, 17, 33 * 17), true},
      {"padded rows", i420_info(64, 48, 80, 48, 80 * 48), true},
      {"not I420", not_i420, false},
      {"two planes", two_planes, false},
      {"null plane", null_plane, false},
      {"stride shorter than a row", i420_info(64, 48, 60, 32, 64 * 48), false},
      {"plane shorter than its rows", i420_info(64, 48, 64, 32, 64 * 47), false},
      {"zero size", i420_info(0, 48, 64, 32, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handle is an empty one, so the cases need no buffer that the library has handed out.
    auto picture = lk::wrap_i420(c.info, lk::OwnedHandle());
    EXPECT_EQ(picture.has_value(), c.accepted);
    if (picture) {
      EXPECT_EQ(picture->width(), c.info.width());
      EXPECT_EQ(picture->y().stride, static_cast<int>(c.info.components(0).stride()));
    }
  }
}

// Received frames take a short cut past the walk over the message; it must find what the walk does.
TEST(EventHandles, AFrameYieldsWhatTheWalkOverTheMessageFinds) {
  struct Case {
    const char* name;
    lk::proto::FfiEvent event;
  };
  // The setter decides what the buffer's handle looks like, which lets the same frame carry a real
  // id, id 0, an empty handle message or none at all.
  auto frame = [](auto set_handle) {
    lk::proto::FfiEvent event;
    auto* received = event.mutable_video_stream_event()->mutable_frame_received();
    *received->mutable_buffer()->mutable_info() = i420_info(64, 48, 64, 32, 64 * 48);
    set_handle(*received->mutable_buffer());
    // The stream handle is not among the handles an event yields: the first case expects 42 alone,
    // without this 7.
    event.mutable_video_stream_event()->set_stream_handle(7);
    return event;
  };
  auto audio = [](auto set_handle) {
    lk::proto::FfiEvent event;
    auto* received = event.mutable_audio_stream_event()->mutable_frame_received();
    received->mutable_frame()->mutable_info()->set_samples_per_channel(480);
    set_handle(*received->mutable_frame());
    return event;
  };
  lk::proto::FfiEvent end;
  end.mutable_video_stream_event()->mutable_eos();
  lk::proto::FfiEvent joined;
  auto* connected = joined.mutable_connect()->mutable_result();
  connected->mutable_room()->mutable_handle()->set_id(11);
  connected->mutable_local_participant()->mutable_handle()->set_id(12);
  lk::proto::FfiEvent stranger;
  auto* info = stranger.mutable_room_event()->mutable_participant_connected()->mutable_info();
  info->mutable_handle()->set_id(0);
  // The checks after the loop pick cases by index (0, 1, 5, 6 and 8), so a new case belongs at the
  // end.
  const Case cases[] = {
      {"frame", frame([](auto& b) { b.mutable_handle()->set_id(42); })},
      {"frame, handle 0", frame([](auto& b) { b.mutable_handle()->set_id(0); })},
      {"frame, empty handle", frame([](auto& b) { b.mutable_handle(); })},
      {"frame, no handle", frame([](auto&) {})},
      {"end of stream", end},
      {"connected room", joined},
      {"audio frame", audio([](auto& b) { b.mutable_handle()->set_id(43); })},
      {"audio frame, no handle", audio([](auto&) {})},
      {"participant with handle 0", stranger},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lk::event_handles(c.event), lk::owned_handles(c.event));
  }
  // Agreement alone would also hold if both functions found nothing, so a few results are pinned
  // to literal ids.
  EXPECT_EQ(lk::event_handles(cases[0].event), std::vector<std::uint64_t>{42});
  EXPECT_EQ(lk::event_handles(cases[5].event), (std::vector<std::uint64_t>{11, 12}));
  EXPECT_EQ(lk::frame_handle(cases[6].event), std::optional<std::uint64_t>{43});
  // Id 0 names no handle: nothing to drop, whether or not the event is a frame.
  EXPECT_TRUE(lk::event_handles(cases[1].event).empty());
  EXPECT_TRUE(lk::owned_handles(cases[8].event).empty());
}

TEST(SentFrames, DescriptorsCarryExactPlaneSizesAndRefuseBadFrames) {
  // Odd sizes show the rounding: 33x17 luma has chroma of 17x9, so the planes hold 561, 153 and
  // 153 bytes.
  std::vector<std::uint8_t> y(33 * 17), u(17 * 9), v(17 * 9);
  lk::I420Frame good{33, 17, y.data(), u.data(), v.data(), 33, 17, 17};
  auto info = lk::describe_i420(good);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->components_size(), 3);
  EXPECT_EQ(info->components(0).size(), 33u * 17);
  EXPECT_EQ(info->components(1).size(), 17u * 9);
  EXPECT_EQ(info->data_ptr(), reinterpret_cast<std::uint64_t>(y.data()));

  // Each copy breaks one rule: a plane without memory, a U stride one byte short of the 17 a row
  // needs, and a picture without rows.
  auto missing = good;
  missing.v = nullptr;
  auto short_stride = good;
  short_stride.stride_u = 16;
  auto empty = good;
  empty.height = 0;
  for (const auto& bad : {missing, short_stride, empty}) EXPECT_FALSE(lk::describe_i420(bad));
}

}  // namespace
