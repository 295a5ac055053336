#pragma once
// What the program hands the model: the real slot pieces, the permission probe
// on a display of our own, the system's network, displays, display recovery,
// settings and log. The windowed run mode builds the model from these.

#include <memory>

#include "app/app_model.h"
#include "app/xvfb_permission_probe.h"

namespace quavel {

struct ProgramModelParts {
  AppModel::Options options;
  // The probe behind options.permissions; "quavel --check" asks the same one.
  std::shared_ptr<CachedPermissionProbe> permissionProbe;
};

// `executor` is the model's; the first permission probe starts at once beside it.
ProgramModelParts programModelParts(Executor executor, HostConfiguration configuration, ResourceBundle bundle,
                                    HostInfo hostInfo);

}  // namespace quavel
