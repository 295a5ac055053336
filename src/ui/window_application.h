#pragma once
// The window mode of the program: the application model on the program's asio
// threads, the delegate and the windows on the Qt main thread.

#include "host/host_configuration.h"

namespace quavel {

// Runs until the quit handshake lets the application end; returns its status.
// Throws when the installation's files or the model cannot be set up.
int runWindowApplication(const HostConfiguration& configuration);

}  // namespace quavel
