#pragma once

// How the components tell the Notifier what happened: each gets one callback at
// assembly, set here.

#include "backup/manager.h"
#include "backup/restore.h"
#include "monitor/healthcheck.h"
#include "notify/notifier.h"
#include "stacks/manager.h"
#include "updates/transaction.h"

namespace norvak::app {

// Status refreshes become app_down / app_recovered (a stack stopped, exited,
// restarting or unhealthy is down); a successful update becomes update_done.
void ConnectStacks(stacks::Manager& stacks, notify::Notifier& notifier);
// Failed dump and backup runs become backup_failed, a failed drill
// restore_drill_failed.
void ConnectBackups(backup::Manager& backups, notify::Notifier& notifier);
// Restore options whose afterRestore tells restore_done / restore_failed.
backup::RestoreOptions RestoreNotifications(stacks::Manager& stacks, notify::Notifier& notifier);
// Transaction options whose afterUpdate tells update_done (the new version held)
// and update_rolled_back (rolled back, or its roll-back failed).
updates::TransactionOptions UpdateNotifications(stacks::Manager& stacks, notify::Notifier& notifier);
// The event of one update's outcome, if it has one (nothing changed, or a safety
// point that stopped it, tells nothing).
void TellUpdate(stacks::Manager& stacks, notify::Notifier& notifier, const updates::UpdateOutcome& out);
// The readings of a health report, for ObserveHost.
notify::HostReading HostReadingOf(const monitor::HealthReport& report);

}  // namespace norvak::app
