// Operations one module offers another by name at run time, so that a module below may call one
// above it without a build-time dependency (the update's hand-over asks the launcher to let go of
// the single-instance name). The offering module fills the registry when it starts; a name no one
// offered answers false.
//
// Threads: any thread may offer or call; the registry sits under one lock, never held while an
// operation runs.
#pragma once

#include <functional>
#include <string_view>

namespace pelorin::core {

using NamedOp = std::function<bool()>;

// Offers `op` under `name`, replacing what was offered before; an empty op withdraws the name.
void offer_operation(std::string_view name, NamedOp op);
// Runs the operation offered under `name`: false when none is, or when it raises. Never raises.
bool call_operation(std::string_view name) noexcept;

}  // namespace pelorin::core
