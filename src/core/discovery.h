// Discovery: the scan that brings the registry up to date with the readers present.
#pragma once

namespace td {

// Enumerates the readers, enters the new ones, probes the closed ones and
// takes out those that are gone; then recounts.
void ScanDevices();

}  // namespace td
