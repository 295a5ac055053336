#pragma once
// What a relaunch sets in the new instance's environment: the id of the process
// that is ending, so the new one waits for that one's single-instance lock rather
// than refusing to start beside it.

#include <string_view>

namespace quavel {

inline constexpr std::string_view relaunchOfVariable = "QUAVEL_RELAUNCH_OF";

}  // namespace quavel
