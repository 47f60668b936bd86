/*
 * Finds the handle ids carried by the library's messages and hands held ids back through
 * call_drop_handle. A message is searched by a recursive walk over its fields, but a received
 * frame's handle is read straight from its known place. A HandleBag holds ids until take moves one
 * out into an OwnedHandle; those nobody takes are dropped with the bag.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <algorithm>

#include "livekit/ffi.hpp"

namespace lk {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Depth first, so ids come out in the order the fields are listed; an id met twice is kept twice.
void collect(const Message& message, std::vector<std::uint64_t>& ids) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  if (descriptor->full_name() == "livekit.proto.FfiOwnedHandle") {
    const auto* field = descriptor->FindFieldByName("id");
    // Id 0 names no handle (the library never gives it out): there is nothing to own or drop.
    if (field != nullptr && reflection->HasField(message, field)) {
      if (const auto id = reflection->GetUInt64(message, field); id != 0) ids.push_back(id);
    }
    return;
  }
  std::vector<const FieldDescriptor*> fields;
  // Lists only fields that are set, so the recursion follows the data present and ends even for a
  // message type that contains itself.
  reflection->ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0, n = reflection->FieldSize(message, field); i < n; ++i) {
        collect(reflection->GetRepeatedMessage(message, field, i), ids);
      }
    } else {
      collect(reflection->GetMessage(message, field), ids);
    }
  }
}

}  // namespace

std::uint64_t async_id_of(const proto::FfiEvent& event) {
  const auto* descriptor = event.GetDescriptor();
  const auto* reflection = event.GetReflection();
  const auto* oneof = descriptor->FindOneofByName("message");
  if (oneof == nullptr) return 0;
  const auto* field = reflection->GetOneofFieldDescriptor(event, oneof);
  if (field == nullptr || field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return 0;
  const auto& inner = reflection->GetMessage(event, field);
  const auto* id = inner.GetDescriptor()->FindFieldByName("async_id");
  // The type is checked first because reflection aborts on a getter of the wrong type. An unset id
  // reads as the field's default.
  if (id == nullptr || id->cpp_type() != FieldDescriptor::CPPTYPE_UINT64) return 0;
  return inner.GetReflection()->GetUInt64(inner, id);
}

std::vector<std::uint64_t> owned_handles(const Message& message) {
  std::vector<std::uint64_t> ids;
  collect(message, ids);
  return ids;
}

namespace {

// The handle field of a received frame's buffer (30 events a second per video stream, 100 per audio
// stream, each with exactly that one handle); nothing for any other event.
const proto::FfiOwnedHandle* received_frame_handle(const proto::FfiEvent& event, bool& frame) {
  frame = true;
  if (event.has_video_stream_event() && event.video_stream_event().has_frame_received()) {
    const auto& buffer = event.video_stream_event().frame_received().buffer();
    return buffer.has_handle() ? &buffer.handle() : nullptr;
  }
  if (event.has_audio_stream_event() && event.audio_stream_event().has_frame_received()) {
    const auto& buffer = event.audio_stream_event().frame_received().frame();
    return buffer.has_handle() ? &buffer.handle() : nullptr;
  }
  frame = false;
  return nullptr;
}

}  // namespace

// Three answers: nullopt for an event that is no received frame, 0 for a frame without a usable
// handle, otherwise the id.
std::optional<std::uint64_t> frame_handle(const proto::FfiEvent& event) {
  bool frame = false;
  const auto* handle = received_frame_handle(event, frame);
  if (!frame) return std::nullopt;
  return handle != nullptr && handle->has_id() ? handle->id() : 0;
}

std::vector<std::uint64_t> event_handles(const proto::FfiEvent& event) {
  bool frame = false;
  const auto* handle = received_frame_handle(event, frame);
  if (!frame) return owned_handles(event);
  if (handle == nullptr || !handle->has_id() || handle->id() == 0) return {};
  return {handle->id()};
}

// Zeroing id_ makes a second reset do nothing, so live_ goes down once per handle.
void OwnedHandle::reset() {
  if (id_ != 0) --live_;
  if (id_ != 0 && api_) api_->call_drop_handle(id_);
  id_ = 0;
  api_.reset();
}

// Self-assignment is skipped, since drop_all would give up the very ids to be kept. Assigning an
// empty bag drops everything at once, which Delivery's destructor relies on.
HandleBag& HandleBag::operator=(HandleBag&& other) noexcept {
  if (this != &other) {
    drop_all();
    api_ = std::move(other.api_);
    one_ = std::exchange(other.one_, 0);
    ids_ = std::move(other.ids_);
  }
  return *this;
}

HandleBag::~HandleBag() {
  drop_all();
}

// The id leaves the bag as it is handed out, so it is not dropped twice. With ids 7 and 9 held,
// take(7) leaves 9, and another take(7) gives an empty handle.
OwnedHandle HandleBag::take(std::uint64_t id) {
  if (id != 0 && id == one_) {
    one_ = 0;
    return OwnedHandle(api_, id);
  }
  auto it = std::find(ids_.begin(), ids_.end(), id);
  if (id == 0 || it == ids_.end()) return {};
  ids_.erase(it);
  return OwnedHandle(api_, id);
}

void HandleBag::drop_all() {
  if (api_) {
    if (one_ != 0) api_->call_drop_handle(one_);
    for (auto id : ids_) api_->call_drop_handle(id);
  }
  one_ = 0;
  ids_.clear();
}

}  // namespace lk
