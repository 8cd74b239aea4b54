#pragma once

// The backups page's view model and the dashboard's backup card, built from the
// backup Manager's full status. The Build functions are templates over the status
// record so that the pages and their tests need only its fields, not the Manager.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "web/funcmap.h"
#include "web/pages.h"
#include "web/views.h"

namespace norvak::web {

struct BackupsView {
  LayoutView layout;
  bool present = false;  // false: only the "not set up" notice
  bool running = false;

  // Status cards.
  std::string localIcon = "–", localText = "Helyi mentés", localClass = "";
  int64_t dbCount = 0;   // dumps saved by the last run
  int64_t dbFailed = 0;  // dumps of the last run that failed
  std::string repoSize = "–";  // "1.3 GB (lemezen 54 MB)": restored size and space on disk
  bool hasRepoStats = false;
  int64_t repoSnapshots = 0;

  // Schedule.
  std::string dbDumpSchedule, dbDumpNext, resticSchedule, resticNext, pruneLabel, pruneNext;
  bool hasLast = false;  // a successful run is known
  std::string lastTime, lastAgo, lastDuration;
  // The last run, when it did not succeed: when, and why (or "megszakítva").
  bool hasLastProblem = false;
  std::string lastProblemTime, lastProblemText;
  std::string retention;

  // checkTitle and statusTitle hold the error text behind a "Hiba" and stay empty otherwise.
  struct DBRow {
    std::string stack, kind, kindLabel, size, time, check, checkTitle, status, statusTitle;
  };
  std::vector<DBRow> dbRows;
  bool hasDBTable = false;

  struct SnapRow {
    std::string id, time, added, filesNew, filesChanged;
  };
  std::vector<SnapRow> snapshots;

  std::string repoPath;
  std::string integrity;
  std::string integrityError;  // restic's reason when the last check failed
  std::vector<std::string> backupPaths;

  // The off-site copy card ("Távoli másolat"), when a remote is configured.
  struct RemoteCard {
    std::string repo;
    std::string state;       // "ok", "fail", "never", "running"
    std::string stateText;   // the line under the title
    std::string lastSuccess = "–", lastAttempt = "–";
    std::string lastError;   // empty: no error line
    std::string snapshots = "–", size = "–";
    std::string check = "–";
    std::string icon = "–", cardClass = "status-card-gray";
  };
  std::optional<RemoteCard> remote;
  bool keyNotSaved = false;  // the recovery key has never been shown

  template <class FullStatus>
  static BackupsView Build(LayoutView layout, const FullStatus* st, util::TimePoint now = util::Clock::now());
  void Fill(ctemplate::TemplateDictionary* d) const;
};

// The recovery key page: the key (or why it cannot be shown) and the command that
// restores the newest snapshot on a new machine.
struct RecoveryKeyView {
  LayoutView layout;
  std::string error;  // non-empty: only this
  std::string password, localRepo, remoteRepo, remotePassword, command;
  std::string passwordFile, configPath;  // where the new machine's configuration expects them
  std::vector<std::string> env;
  void Fill(ctemplate::TemplateDictionary* d) const;
};

// "2 mentve", "1 mentve, 1 hibás", "megszakítva" for a run stopped by shutdown.
template <class DumpStatus>
std::string dumpCountText(const DumpStatus& d) {
  if (d.Cancelled) return "megszakítva";
  std::string text = std::to_string(d.OKCount()) + " mentve";
  if (d.FailedCount() > 0) text += ", " + std::to_string(d.FailedCount()) + " hibás";
  return text;
}

// The dashboard's backup card from the same status (enabled: backup.enabled). With
// an off-site copy it warns when the last successful copy is older than maxAgeHours
// (monitoring.thresholds.backup_max_age_hours), or when copies were tried since
// start and none succeeded.
template <class FullStatus>
BackupSummaryView BuildBackupSummary(bool enabled, const FullStatus* st, int64_t maxAgeHours = 0,
                                     util::TimePoint now = util::Clock::now()) {
  BackupSummaryView v;
  v.enabled = enabled;
  if (!st) return v;
  if (st->RemoteEnabled && st->Remote) {
    const auto& r = *st->Remote;
    if (!util::IsZeroTime(r.LastSuccess)) {
      if (maxAgeHours > 0 && now - r.LastSuccess > std::chrono::hours(maxAgeHours))
        v.remoteWarning = "A távoli másolat régi: utoljára " + fmtTime(r.LastSuccess);
    } else if (!util::IsZeroTime(r.LastAttempt)) {
      v.remoteWarning = "A távoli másolat sikertelen";
    }
  }
  v.haveStatus = true;
  v.running = st->Running;
  if (st->LastBackup) {
    if (st->LastBackup->Success) {
      v.lastText = fmtTime(st->LastBackup->LastRun);
      v.lastClass = "backup-status-ok";
    } else {
      v.lastText = "Sikertelen";
      v.lastClass = "backup-status-fail";
    }
    if (st->LastBackup->RepoStats) {
      v.hasRepo = true;
      v.repoText = st->LastBackup->RepoStats->TotalSize + " (" +
                   std::to_string(st->LastBackup->RepoStats->SnapshotCount) + " pillanatkép)";
    }
  }
  if (st->LastDBDump) {
    v.hasDBs = true;
    v.dbText = dumpCountText(*st->LastDBDump);
  }
  return v;
}

template <class FullStatus>
BackupsView BackupsView::Build(LayoutView layout, const FullStatus* st, util::TimePoint now) {
  BackupsView v;
  v.layout = std::move(layout);
  if (!st) return v;
  v.present = true;
  v.running = st->Running;
  if (st->LastBackup) {
    const auto& last = *st->LastBackup;
    if (last.Cancelled) {
      v.localIcon = "–";
      v.localText = "Helyi mentés megszakítva";
      v.localClass = "status-card-gray";
    } else {
      v.localIcon = last.Success ? "✓" : "✗";
      v.localText = last.Success ? "Helyi mentés aktív" : "Helyi mentés sikertelen";
      v.localClass = last.Success ? "status-card-green" : "status-card-red";
    }
    if (!last.Success) {
      v.hasLastProblem = true;
      v.lastProblemTime = fmtTime(last.LastRun);
      v.lastProblemText = last.Cancelled ? "megszakítva" : (last.Error.empty() ? "sikertelen" : last.Error);
    }
  }
  // Only a run that succeeded counts as the last backup; its duration is unknown
  // (0) when it was made up from the repository's newest snapshot.
  if (st->LastSuccessfulBackup) {
    v.hasLast = true;
    v.lastTime = fmtTime(st->LastSuccessfulBackup->LastRun);
    v.lastAgo = timeAgo(st->LastSuccessfulBackup->LastRun, now);
    v.lastDuration =
        st->LastSuccessfulBackup->Duration.count() > 0 ? fmtDuration(st->LastSuccessfulBackup->Duration) : "–";
  }
  if (st->LastDBDump) {
    v.dbCount = static_cast<int64_t>(st->LastDBDump->OKCount());
    v.dbFailed = static_cast<int64_t>(st->LastDBDump->FailedCount());
  } else {
    v.dbCount = static_cast<int64_t>(st->DumpFiles.size());
  }
  if (st->RemoteEnabled && st->Remote) {
    const auto& r = *st->Remote;
    RemoteCard c;
    c.repo = r.Repo;
    const bool never = util::IsZeroTime(r.LastAttempt);
    if (r.Running) {
      c.state = "running";
      c.stateText = "Másolás folyamatban…";
    } else if (never) {
      c.state = "never";
      c.stateText = "Még nem készült másolat";
    } else if (r.LastError.empty()) {
      c.state = "ok";
      c.stateText = "A legutóbbi másolat sikeres";
      c.icon = "✓";
      c.cardClass = "status-card-green";
    } else {
      c.state = "fail";
      c.stateText = "A legutóbbi másolat sikertelen";
      c.icon = "✗";
      c.cardClass = "status-card-red";
    }
    if (!util::IsZeroTime(r.LastSuccess)) c.lastSuccess = fmtTime(r.LastSuccess) + " (" + timeAgo(r.LastSuccess, now) + ")";
    if (!never) c.lastAttempt = fmtTime(r.LastAttempt);
    c.lastError = r.LastError;
    if (!never) {
      c.snapshots = std::to_string(r.SnapshotCount);
      if (!r.TotalSize.empty()) c.size = r.TotalSize;
    }
    if (!util::IsZeroTime(r.LastCheckTime))
      c.check = (r.LastCheckOK ? "Rendben (" : "Hiba (") + fmtTime(r.LastCheckTime) + ")";
    v.remote = std::move(c);
  }
  if (st->RepoStats) {
    v.hasRepoStats = true;
    v.repoSize = st->RepoStats->TotalSize.empty() ? "–" : st->RepoStats->TotalSize;
    if (!st->RepoStats->TotalSize.empty() && !st->RepoStats->DiskSize.empty())
      v.repoSize += " (lemezen " + st->RepoStats->DiskSize + ")";
    v.repoSnapshots = st->RepoStats->SnapshotCount;
  }
  v.dbDumpSchedule = st->DBDumpSchedule;
  v.dbDumpNext = nextRunLabel(st->NextDBDump, now);
  v.resticSchedule = st->ResticSchedule;
  v.resticNext = nextRunLabel(st->NextBackup, now);
  v.pruneLabel = web::pruneLabel(st->PruneSchedule);
  v.pruneNext = nextPruneLabel(st->PruneSchedule, now);
  v.retention = fmt::format("{} napi · {} heti · {} havi", st->Retention.KeepDaily, st->Retention.KeepWeekly,
                            st->Retention.KeepMonthly);

  v.hasDBTable = !st->DumpFiles.empty() || !st->DiscoveredDBs.empty();
  if (st->LastDBDump) {
    for (const auto& r : st->LastDBDump->Results) {
      DBRow row;
      row.stack = r.DB.StackName;
      row.kind = std::string(r.DB.Type);
      row.kindLabel = dbTypeLabel(row.kind);
      if (r.Error) {
        row.size = row.time = row.check = "–";
        row.status = st->LastDBDump->Cancelled ? "megszakítva" : "Hiba";
        row.statusTitle = r.Error->text();
      } else {
        row.size = util::FormatBytes(r.Size);
        row.time = fmtTimeShort(st->LastDBDump->LastRun, now);
        if (r.Validation.Valid) {
          row.check = std::to_string(r.Validation.TableCount) + " tábla";
        } else if (!r.Validation.Error.empty()) {
          row.check = "Hiba";
          row.checkTitle = r.Validation.Error;
        } else {
          row.check = "–";  // a file of neither type: nothing to check
        }
        row.status = "OK";
      }
      v.dbRows.push_back(std::move(row));
    }
  } else {
    for (const auto& f : st->DumpFiles) {
      DBRow row;
      row.stack = f.StackName;
      row.kind = std::string(f.Type);
      row.kindLabel = dbTypeLabel(row.kind);
      row.size = util::FormatBytes(f.Size);
      row.time = fmtTimeShort(f.ModTime, now);
      if (f.Validation.Valid) {
        row.check = std::to_string(f.Validation.TableCount) + " tábla";
      } else if (!f.Validation.Error.empty()) {
        row.check = "Hiba";
        row.checkTitle = f.Validation.Error;
      } else {
        row.check = "–";
      }
      row.status = "OK";
      v.dbRows.push_back(std::move(row));
    }
  }
  for (const auto& rec : st->SnapshotHistory) {
    SnapRow row{shortID(rec.SnapshotID), fmtTime(rec.Time), "–", "–", "–"};
    if (rec.HasStats) {
      row.added = "+" + rec.DataAdded;
      row.filesNew = std::to_string(rec.FilesNew);
      row.filesChanged = std::to_string(rec.FilesChanged);
    }
    v.snapshots.push_back(std::move(row));
  }
  v.repoPath = st->RepoPath;
  if (util::IsZeroTime(st->LastCheckTime))
    v.integrity = "Még nem ellenőrzött";
  else
    v.integrity = std::string(st->LastCheckOK ? "Rendben" : "Hiba") + " (" + fmtTime(st->LastCheckTime) + ")";
  if (!util::IsZeroTime(st->LastCheckTime) && !st->LastCheckOK) v.integrityError = st->LastCheckError;
  v.backupPaths = st->BackupPaths;
  return v;
}

}  // namespace norvak::web
