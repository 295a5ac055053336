#pragma once
// The program's slot pieces: the real signaling server, WebRTC transport, Xvfb
// display factory, XShm capture (acknowledged frame by frame), XTest injector and
// the runtime coordinator over them.

#include <memory>
#include <optional>

#include "app/slot_components.h"
#include "signaling/native_resources.h"

namespace quavel {

class RealSlotComponentFactory final : public SlotComponentFactory {
 public:
  struct Options {
    std::optional<ResourceBundle> bundle;  // the web client; none: the module's own
    // Asked by each slot's injector before it posts (cheap: it remembers).
    std::shared_ptr<const PermissionProbing> injectorProbe;
  };
  explicit RealSlotComponentFactory(Options options) : options_(std::move(options)) {}
  std::shared_ptr<SlotCoordinator> makeCoordinator(Executor executor, const SlotWiring& wiring) override;

 private:
  Options options_;
};

}  // namespace quavel
