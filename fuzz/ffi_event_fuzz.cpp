// Arbitrary bytes as an event from the LiveKit FFI core, through the client's real dispatcher
// (over stand-in entry points), and a received frame's buffer description through the check that
// turns it into a picture.
//
// Checked besides the sanitizers: the handles found without walking the message are those the walk
// finds; every handle of an event nobody takes is dropped, exactly once; a buffer the check lets
// through lies inside the memory its description gives, which the letterboxer then reads whole.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "livekit/ffi.hpp"
#include "livekit/livekit_room_client.hpp"
#include "relay/letterboxer.hpp"
#include "vcam/log/log.hpp"

namespace {

namespace proto = lk::proto;

// A room handle of our own whose events mark the end of one input in the dispatcher's queue.
constexpr std::uint64_t SENTINEL_ROOM = 0xFFFF'FFFF'FFFF'FF01;

std::mutex mutex;
std::condition_variable changed;
lk::FfiApi::Callback callback = nullptr;
std::vector<std::uint64_t> dropped;
std::string sentinel_seen;

struct Harness {
  Harness() {
    vcam::log::configure(vcam::log::Filter::parse("off"), {});
    auto api = std::make_shared<lk::FfiApi>();
    api->initialize = [](lk::FfiApi::Callback cb, bool, const char*, const char*) {
      callback = cb;
    };
    api->request = [](const std::uint8_t*, std::size_t, const std::uint8_t**,
                      std::size_t*) -> std::uint64_t { return 0; };
    api->drop_handle = [](std::uint64_t id) {
      std::lock_guard lock(mutex);
      dropped.push_back(id);
      return true;
    };
    api->dispose = [] {};
    client = *lk::FfiClient::start(std::move(api));
    client->route_room(SENTINEL_ROOM, [](lk::Delivery& d) {
      const auto& e = d.event().room_event();
      if (!e.has_participant_disconnected()) return;
      std::lock_guard lock(mutex);
      sentinel_seen = e.participant_disconnected().participant_identity();
      changed.notify_all();
    });
  }
  std::shared_ptr<lk::FfiClient> client;
  vcam::Letterboxer letterboxer{1280, 720};
  std::uint64_t inputs = 0;
};

void send(const std::string& bytes) {
  callback(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Lets a frame's buffer description point at real memory of the sizes it gives, and letterboxes
// the picture when the check accepts it.
void check_frame(Harness& harness, proto::VideoBufferInfo info) {
  constexpr std::uint64_t MAX_BYTES = 64u << 20;
  std::uint64_t total = 0;
  for (const auto& c : info.components()) total += std::min<std::uint64_t>(c.size(), MAX_BYTES + 1);
  if (total > MAX_BYTES) {
    (void)lk::wrap_i420(info, {});
    return;
  }
  std::vector<std::unique_ptr<std::uint8_t[]>> planes;
  for (auto& c : *info.mutable_components()) {
    planes.push_back(std::make_unique<std::uint8_t[]>(c.size()));
    if (c.data_ptr() != 0) c.set_data_ptr(reinterpret_cast<std::uintptr_t>(planes.back().get()));
  }
  auto picture = lk::wrap_i420(info, {});
  if (!picture || std::uint64_t{picture->width()} * picture->height() > 8192u * 8192u) return;
  (void)harness.letterboxer.fit(std::move(*picture));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  proto::FfiEvent event;
  std::vector<std::uint64_t> handles;
  if (event.ParsePartialFromArray(data, static_cast<int>(size))) {
    if (event.has_room_event() && event.room_event().room_handle() == SENTINEL_ROOM) return 0;
    handles = lk::event_handles(event);
    auto walked = lk::owned_handles(event);
    std::ranges::sort(handles);
    std::ranges::sort(walked);
    if (handles != walked) __builtin_trap();
    if (event.has_video_stream_event() && event.video_stream_event().has_frame_received()) {
      check_frame(harness, event.video_stream_event().frame_received().buffer().info());
    }
  }
  {
    std::lock_guard lock(mutex);
    dropped.clear();
  }
  send(std::string(reinterpret_cast<const char*>(data), size));

  proto::FfiEvent sentinel;
  sentinel.mutable_room_event()->set_room_handle(SENTINEL_ROOM);
  const std::string marker = "end of input " + std::to_string(++harness.inputs);
  sentinel.mutable_room_event()->mutable_participant_disconnected()->set_participant_identity(
      marker);
  send(sentinel.SerializePartialAsString());
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return sentinel_seen == marker; });
  std::ranges::sort(dropped);
  if (dropped != handles) __builtin_trap();
  return 0;
}
