// Placeholder until the installation runs land: both modes fail clearly.
#include "zuvoutils/update_packages/updater.hpp"

namespace zuvo::utils::update_packages {

void ZuvoPackageUpdater::processUpdates() { throw NotImplementedError("Installing updates is not available yet"); }
void ZuvoPackageUpdater::downloadPackages() { throw NotImplementedError("Downloading packages is not available yet"); }

}  // namespace zuvo::utils::update_packages
