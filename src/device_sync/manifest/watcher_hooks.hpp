// Plugs the manifest scanner into the vault watcher's manifest hooks, so live
// changes and rescans of the device-sync folder reach the sync manifest.
// Start-up calls it once, before the watcher starts, whether or not device
// sync is switched on.
#pragma once

namespace device_sync::manifest {

void install_watcher_hooks();

}  // namespace device_sync::manifest
