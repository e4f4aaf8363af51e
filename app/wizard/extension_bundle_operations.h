#pragma once

// The operations of the agent's own extension bundle in the permissions catalog. Installing the
// extension and preauthorising its network filter go to the daemon's own SysextService over the
// daemon socket, each call on a connection of its own; the filter's approval is read from the
// stored network-filter settings.

#include "app/wizard/permissions_catalog.h"
#include "app/wizard/wizard_messages.h"
#include "common/config/network_filter_settings.h"

namespace tarvelon::app {

// InstallSysext with a default request: the reply as an ExtensionInstallResult (its bundleID is the
// request's, empty). Throws the connection's failure (DaemonConnection::Error, FileError) or the
// call's (DaemonCallError).
ExtensionInstallResult installViaDaemon();

// PreauthorizeNetworkFilter: `denied` with the reply's error text when it carries one (even empty),
// else `approved`. Throws as installViaDaemon.
FilterApprovalStatus preauthorizeViaDaemon();

// The stored filter preauthorisation: notRequested is needsApproval, approved approved, failed
// declined. Never fails.
ApprovalStatus storedFilterApproval();
ApprovalStatus storedFilterApproval(const common::Settings& settings);

}  // namespace tarvelon::app
