#pragma once
// One window-mode Quavel per user. A second one would adopt the first one's
// network alias record and remove an alias that is still in use, and start
// displays and servers beside it: it says so and ends instead. The lock is an
// flock on $XDG_RUNTIME_DIR/quavel/instance.lock (without a runtime folder, in the
// log's folder), held until the process ends; it names the holder's process id.

#include <filesystem>

namespace quavel {

std::filesystem::path singleInstanceLockPath();

// Takes the lock for the rest of the process's life, or throws
// std::runtime_error saying that Quavel already runs (and as which process).
// Started by a relaunch (relaunchOfVariable set), it first waits up to `relaunchWaitSeconds` for the
// ending instance to let go.
void holdSingleInstanceLock(double relaunchWaitSeconds = 30);

}  // namespace quavel
