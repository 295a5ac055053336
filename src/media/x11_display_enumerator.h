#pragma once
// Lists our displays that are online: every recorded Xvfb server that is running,
// answers with its recorded cookie and carries our identity property, including
// those an earlier run left behind. Never throws; anything unreadable is left out.

#include "media/capture_contracts.h"

namespace quavel {

class X11DisplayEnumerator final : public DisplayEnumerating {
 public:
  std::vector<DisplayIdentity> onlineDisplays() const override;
};

}  // namespace quavel
