// A participant's metadata as any client of the room may set it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "relay/room_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vcam::room::Participant participant{"persona",
                                      std::string(reinterpret_cast<const char*>(data), size)};
  (void)vcam::is_persona(participant);
  return 0;
}
