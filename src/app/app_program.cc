/*
 * Assembles the options that connect the model to the real system. One permission probe is created
 * first and shared by the permission controller, the slot factory and the returned parts, so all
 * of them hold the same object.
 */
#include "app/app_program.h"

#include "app/real_slot_components.h"
#include "async/runtime_clock.h"
#include "media/created_display_registry.h"
#include "media/x11_display_enumerator.h"
#include "media/xvfb_display_recovery.h"

namespace quavel {

ProgramModelParts programModelParts(Executor executor, HostConfiguration configuration, ResourceBundle bundle,
                                    HostInfo hostInfo) {
  ProgramModelParts parts;
  parts.permissionProbe = CachedPermissionProbe::create();
  parts.permissionProbe->prepare();
  AppModel::Options& o = parts.options;
  o.configuration = std::move(configuration);
  // Copied, not moved like its neighbours, because the slot factory below needs the bundle again.
  o.bundle = bundle;
  o.hostInfo = std::move(hostInfo);
  o.network = std::make_shared<SystemNetworkObserver>();
  o.permissions = PermissionController::make(executor, parts.permissionProbe,
                                             std::make_shared<FreshPermissionProbe>(parts.permissionProbe));
  o.factory = std::make_shared<RealSlotComponentFactory>(RealSlotComponentFactory::Options{bundle, parts.permissionProbe});
  o.settings = std::make_shared<AppSettings>();
  o.displayEnumerator = std::make_shared<X11DisplayEnumerator>();
  // The callback reads the registry each time it is called, so displays registered after this
  // point are included.
  o.displayRecovery = std::make_shared<XvfbDisplayRecovery>(6.0, makeSystemClock(),
                                                            [] { return CreatedDisplayRegistry::shared().ids(); });
  return parts;
}

}  // namespace quavel
