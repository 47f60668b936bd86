// What the PipeWire writers know of the graph: the nodes published now, and the camera device among
// them. A search of the graph that gets no answer within 3 s finds nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vcam {

struct NodeInfo {
  std::uint32_t id = 0;
  std::string uid, direction, name, client, serial;
};

// Initialises the PipeWire library for this process, once; any thread.
void start_pipewire();

// The nodes published now, in registry order. Empty when PipeWire cannot be reached.
[[nodiscard]] std::vector<NodeInfo> list_nodes();

// The nodes of the first device with this UID (exact comparison): those of the client that
// published the first such node.
[[nodiscard]] std::vector<NodeInfo> find_device(std::string_view uid);

}  // namespace vcam
