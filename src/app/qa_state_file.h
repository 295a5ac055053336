#pragma once
// The QA state file of "--qa-state PATH": one JSON object with exactly
// "endpoint" (origin or null), "pairingCode" (or null) and "phase". It holds the
// pairing code, so it is made 0600 before anything is written into it, and it is
// replaced atomically (a temporary file beside it, then a rename), so a reader
// never sees half a file nor a file another user could read.

#include <optional>
#include <string>

namespace quavel {

std::string qaStateJSON(const std::optional<std::string>& endpointOrigin, const std::optional<std::string>& pairingCode,
                        const std::string& phase);

// False when the file could not be replaced (the old one then stays as it was).
bool writeQAStateFile(const std::string& path, const std::string& contents);

}  // namespace quavel
