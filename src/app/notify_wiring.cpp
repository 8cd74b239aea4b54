/*
 * Translates what the stack manager, the backups, the restores, the updates and the health check
 * report into calls on the Notifier. The callbacks set here hold plain pointers to the Notifier
 * and, where a display name is needed, to the stack manager, so both must outlive every component
 * that may still call them.
 */
#include "app/notify_wiring.h"

namespace norvak::app {

namespace {

// Looked up when the event happens, not at wiring time; a stack the manager doesn't find gives an
// empty name.
std::string displayName(stacks::Manager& m, const std::string& name) {
  auto s = m.GetStack(name);
  return s ? s->Meta.DisplayName : "";
}

}  // namespace

void ConnectStacks(stacks::Manager& stacks, notify::Notifier& notifier) {
  notify::Notifier* n = &notifier;
  stacks::Manager* m = &stacks;
  stacks.SetStatusObserver([n](const std::vector<stacks::StatusObservation>& seen) {
    std::vector<notify::AppState> apps;
    apps.reserve(seen.size());
    for (const auto& s : seen) {
      // Any state outside these four counts as not down.
      const bool down = s.state == stacks::kStateStopped || s.state == stacks::kStateExited ||
                        s.state == stacks::kStateRestarting || s.state == stacks::kStateUnhealthy;
      apps.push_back({s.name, s.displayName, s.state, down, s.byAction, s.stoppedByAction});
    }
    n->ObserveApps(apps);
  });
  stacks.OnUpdated = [n, m](const std::string& name) { n->UpdateDone(name, displayName(*m, name)); };
}

void ConnectBackups(backup::Manager& backups, notify::Notifier& notifier) {
  notify::Notifier* n = &notifier;
  // The run's name is put before the reason, as in "backup: restic backup failed"; the drill has
  // its own event and passes the reason alone.
  backups.OnRunFailed = [n](const std::string& run, const std::string& reason) {
    if (run == "restore-drill")
      n->RestoreDrillFailed(reason);
    else
      n->BackupFailed(run + ": " + reason);
  };
}

backup::RestoreOptions RestoreNotifications(stacks::Manager& stacks, notify::Notifier& notifier) {
  backup::RestoreOptions opts;
  notify::Notifier* n = &notifier;
  stacks::Manager* m = &stacks;
  // The error text is read only when ok() is false.
  opts.afterRestore = [n, m](const std::string& name, const backup::RestoreOutcome& out) {
    n->RestoreFinished(name, displayName(*m, name), out.ok(), out.ok() ? "restored from snapshot" : out.Error->text());
  };
  return opts;
}

// A roll-back reports the error text if there is one, else Reason; the last argument is true when
// the roll-back itself failed.
void TellUpdate(stacks::Manager& stacks, notify::Notifier& notifier, const updates::UpdateOutcome& out) {
  if (out.Outcome == updates::kUpdateHeld)
    notifier.UpdateDone(out.Stack, displayName(stacks, out.Stack));
  else if (out.Outcome == updates::kUpdateRolledBack || out.Outcome == updates::kUpdateRollbackFailed)
    notifier.UpdateRolledBack(out.Stack, displayName(stacks, out.Stack), out.Error ? out.Error->text() : out.Reason,
                              out.Outcome == updates::kUpdateRollbackFailed);
}

updates::TransactionOptions UpdateNotifications(stacks::Manager& stacks, notify::Notifier& notifier) {
  updates::TransactionOptions opts;
  notify::Notifier* n = &notifier;
  stacks::Manager* m = &stacks;
  opts.afterUpdate = [n, m](const updates::UpdateOutcome& out) { TellUpdate(*m, *n, out); };
  return opts;
}

// The values are matched by position, so their order must follow HostReading.
notify::HostReading HostReadingOf(const monitor::HealthReport& report) {
  const auto& r = report.Reading;
  return {r.DiskPercent, r.HDDPercent, r.MemPercent, r.TemperatureCelsius, r.HDDConfigured};
}

}  // namespace norvak::app
