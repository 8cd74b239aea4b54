/*
 * Runs one stack update through its steps and undoes it on failure. Transaction::Run refuses when
 * other work conflicts, takes the stack's lock and hands over to an UpdateRun, whose outcome it
 * then records and passes to the afterUpdate hook. UpdateRun keeps its progress in state_, which
 * begin writes to disk ahead of each step, so RecoverInterrupted can rebuild the run from that
 * file after a crash. A failure before the recreation ends in notStarted, a later one in rollBack.
 * The state file goes once the end is settled and stays after a failed roll-back.
 */
#include "updates/transaction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/manager.h"
#include "backup/restic.h"
#include "backup/restore.h"
#include "engine/engine.h"
#include "stacks/manager.h"
#include "util/elapsed.h"
#include "util/fs.h"
#include "util/rfc3339.h"
#include "util/strings.h"

namespace norvak::updates {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// Json is the ordered variant, so the keys are written in the order given here. The key names must
// match those imagesFrom reads.
Json imagesJson(const std::vector<ImageRecord>& images) {
  Json a = Json::array();
  for (const auto& i : images)
    a.push_back({{"service", i.Service}, {"container", i.Container}, {"reference", i.Reference}, {"image_id", i.ImageID}});
  return a;
}

// A missing key and a value of another type both read as an empty string, so a damaged field never
// throws and the callers test for emptiness alone.
std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Elements that are not objects are dropped; an object that lacks a field is kept with that field
// empty.
std::vector<ImageRecord> imagesFrom(const nlohmann::json& j, const char* key) {
  std::vector<ImageRecord> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    out.push_back({text(e, "service"), text(e, "container"), text(e, "reference"), text(e, "image_id")});
  }
  return out;
}

// A missing or unreadable time becomes the zero TimePoint and does not reject the entry.
util::TimePoint timeFrom(const nlohmann::json& j, const char* key) {
  auto t = util::ParseRFC3339(text(j, key));
  return t ? *t : util::TimePoint{};
}

// Compact output, closed by a newline. The replace handler matters because error texts can hold
// bytes that are not valid UTF-8: with the default handler dump would throw on them, here they
// become the replacement character.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"; }

// The first line of an error text (compose's output follows on later lines).
std::string firstLine(const std::string& s) {
  // For "pull failed\ndetails" this gives "pull failed"; a text without a newline comes back
  // whole.
  const size_t nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl);
}

// Sleeps for d but wakes at once when the context's stop token is triggered. The predicate is
// constantly false, so a spurious wake-up does not shorten the wait. Callers look at ctx.Done()
// afterwards to tell the two ends apart.
void pause(const util::Context& ctx, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, ctx.stop, d, [] { return false; });
}

// The engine reports the zero time, "0001-01-01T00:00:00Z", for a container that was created but
// not started.
bool neverStarted(const std::string& startedAt) { return startedAt.empty() || startedAt.starts_with("0001-01-01"); }

}  // namespace

// Only the total duration is written, cut to whole milliseconds (1.9996 s gives 1999). The times
// of the safety point, the watch and the roll-back are not stored and read as zero after a
// restart. Of an error only its text is kept, not its kind.
std::string encodeOutcomes(const std::map<std::string, UpdateOutcome>& outcomes) {
  Json all = Json::object();
  for (const auto& [name, o] : outcomes) {
    all[name] = {{"stack", o.Stack},
                 {"time", util::FormatRFC3339Nano(o.Time)},
                 {"outcome", o.Outcome},
                 {"reason", o.Reason},
                 {"failed_step", o.FailedStep},
                 {"before", imagesJson(o.Before)},
                 {"after", imagesJson(o.After)},
                 {"safety_snapshot", o.SafetySnapshot},
                 {"failed_images", o.FailedImages},
                 {"message", o.Error ? o.Error->text() : ""},
                 {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(o.Duration).count()}};
  }
  return dump(all);
}

// Parsing runs without exceptions: broken input gives a discarded value, which is not an object,
// so the result is an empty map.
std::map<std::string, UpdateOutcome> decodeOutcomes(std::string_view in) {
  std::map<std::string, UpdateOutcome> out;
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [name, e] : j.items()) {
    if (!e.is_object()) continue;
    UpdateOutcome o;
    o.Stack = text(e, "stack");
    // The map's key stands in when an entry does not name its stack.
    if (o.Stack.empty()) o.Stack = name;
    o.Time = timeFrom(e, "time");
    o.Outcome = text(e, "outcome");
    // An entry without an outcome word says nothing usable and is skipped; other missing fields
    // merely stay at their defaults.
    if (o.Outcome.empty()) continue;
    o.Reason = text(e, "reason");
    o.FailedStep = text(e, "failed_step");
    o.Before = imagesFrom(e, "before");
    o.After = imagesFrom(e, "after");
    o.SafetySnapshot = text(e, "safety_snapshot");
    if (auto it = e.find("failed_images"); it != e.end() && it->is_array())
      for (const auto& id : *it)
        if (id.is_string()) o.FailedImages.push_back(id.get<std::string>());
    // An empty message means there was no error, so ok() gives the same answer before and after a
    // round trip through the file.
    if (std::string m = text(e, "message"); !m.empty()) o.Error = util::Error(m);
    if (auto it = e.find("duration_ms"); it != e.end() && it->is_number_integer())
      o.Duration = std::chrono::milliseconds(it->get<int64_t>());
    out[name] = std::move(o);
  }
  return out;
}

// Of each database only what finds the dump and its target again is written. The password is not
// among these fields; a roll-back gets it from the target that waitForDatabase returns.
std::string formatUpdateState(const UpdateState& s) {
  Json j;
  j["stack"] = s.Stack;
  j["step"] = s.Step;
  j["time"] = util::FormatRFC3339Nano(s.Time);
  j["images"] = imagesJson(s.Images);
  Json dumps = Json::array();
  for (const auto& d : s.Dumps)
    dumps.push_back({{"file", d.File},
                     {"container", d.DB.ContainerName},
                     {"type", d.DB.Type},
                     {"user", d.DB.DBUser},
                     {"database", d.DB.DBName}});
  j["dumps"] = dumps;
  j["safety_snapshot"] = s.SafetySnapshot;
  return dump(j);
}

std::optional<UpdateState> parseUpdateState(std::string_view in) {
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  UpdateState s;
  s.Stack = text(j, "stack");
  s.Step = text(j, "step");
  // Without a stack or a step there is nothing to resume, so the whole file counts as unreadable.
  // The step's word itself is not checked: Recover treats each one other than the safety point and
  // the pull as a reason for a full roll-back.
  if (s.Stack.empty() || s.Step.empty()) return std::nullopt;
  s.Time = timeFrom(j, "time");
  s.Images = imagesFrom(j, "images");
  if (auto it = j.find("dumps"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      SafetyDump d;
      d.File = text(e, "file");
      d.DB.ContainerName = text(e, "container");
      d.DB.Type = text(e, "type");
      d.DB.DBUser = text(e, "user");
      d.DB.DBName = text(e, "database");
      // The stack's name is not stored with each dump; it is filled in from the state's own.
      d.DB.StackName = s.Stack;
      // A roll-back looks up the database by its type and loads the file, so a dump that lacks
      // either could not be used.
      if (!d.File.empty() && !d.DB.Type.empty()) s.Dumps.push_back(std::move(d));
    }
  }
  s.SafetySnapshot = text(j, "safety_snapshot");
  return s;
}

// Looks at one sample set and returns the first reason found, in the order of the containers. The
// caller must pass the same map on each look, as the baselines live in it.
std::string watchFailure(const std::vector<WatchSample>& now, std::map<std::string, int>& first) {
  for (const auto& c : now) {
    // emplace leaves an existing entry alone, so the count from a container's first look stays its
    // baseline. With 2 at first, a later 4 passes (4 - 2 = 2) and a 5 fails (5 - 2 = 3,
    // kLoopRestarts).
    auto [it, added] = first.emplace(c.Name, c.RestartCount);
    if (c.State == "exited" || c.State == "dead") return fmt::format("container {} exited", c.Name);
    if (c.Health == "unhealthy") return fmt::format("container {} is unhealthy", c.Name);
    if (c.RestartCount - it->second >= kLoopRestarts)
      return fmt::format("container {} restarts in a loop ({} restarts)", c.Name, c.RestartCount - it->second);
  }
  return "";
}

// One update from its acceptance to its end (or one interrupted update at start):
// a method per step and one roll-back. The state file is written before each
// step, so a crash at any point leaves enough on disk for the next start.
class UpdateRun {
 public:
  // Derives the paths from the stack's name, so a recovered run finds the same dump folder and
  // state file as the run that was cut short. The context is held by value in ctx_.
  UpdateRun(Transaction& t, std::string name, const util::Context& ctx)
      : t_(t), name_(std::move(name)), ctx_(ctx) {
    dir_ = (fs::path(t_.cfg_.Paths.StacksDir) / name_).string();
    dumpDir_ = (fs::path(t_.cfg_.Paths.DBDumpDir) / "pre-update" / name_).string();
    stateFile_ = t_.statePath(name_);
    out_.Stack = name_;
    out_.Time = t_.now();
    state_.Stack = name_;
    state_.Time = out_.Time;
  }

  UpdateOutcome Run() {
    auto& log = t_.logger_;
    log.Printf("[INFO] Updating stack: {}", name_);
    // end() measures the duration from t0_, so it must be set before the first path that can
    // return.
    t0_ = std::chrono::steady_clock::now();
    if (t_.stacks_.isDebug()) t_.stacks_.checkLocalImages(name_, dir_);
    // Read once: the pull, the recreation and a roll-back's up all get this same environment.
    env_ = t_.stacks_.stackEnv(dir_);

    // 1. Safety point.
    if (!begin(kStepSafetyPoint)) return notStarted(kStepSafetyPoint, util::Errorf("writing {}", stateFile_));
    const auto ts = std::chrono::steady_clock::now();
    if (auto st = safetyPoint(); !st) {
      out_.SafetyPointTime = std::chrono::steady_clock::now() - ts;
      // No image or container has been touched at this point, so dropping the dumps and the state
      // file is all the undoing there is.
      removeDumps();
      return notStarted(kStepSafetyPoint,
                        util::Errorf("update of {} not started: safety point: {}", name_, st.error().text()));
    }
    out_.SafetyPointTime = std::chrono::steady_clock::now() - ts;
    log.Printf("[UPDATE] Safety point of {} taken ({:.1f}s): {} image(s), {} dump(s), snapshot {}", name_,
               std::chrono::duration<double>(out_.SafetyPointTime).count(), state_.Images.size(), state_.Dumps.size(),
               state_.SafetySnapshot.empty() ? "none" : state_.SafetySnapshot);

    // 2. Pull.
    if (!begin(kStepPull)) return notStarted(kStepPull, util::Errorf("writing {}", stateFile_));
    log.Printf("[UPDATE] Pulling the images of {}", name_);
    // The pull moves references such as "app:latest" to new images while the containers keep
    // running the old ones. That is why a failure here needs the references set back but no
    // recreation.
    if (auto st = t_.stacks_.composeExecCustomEnv(dir_, env_, {"pull"}, nullptr, ctx_); !st) {
      log.Printf("[ERROR] Stack {} update (pull) failed after {:.1f}s: {}", name_, util::SecondsSince(t0_),
                 st.error().text());
      // A pull that failed part way may have moved some references already.
      setReferencesBack();
      removeDumps();
      return notStarted(kStepPull, util::Wrap(st.error(), "pulling images for {}", name_));
    }
    // Asked after the pull, when the references already point at what it brought. Leaving here
    // means the containers are not recreated.
    if (!changed()) {
      log.Printf("[UPDATE] Nothing to update for {}: no service's image changed", name_);
      removeDumps();
      finishState();
      out_.Outcome = kUpdateUnchanged;
      out_.After = state_.Images;
      log.Printf("[INFO] Stack {} updated successfully (took {:.1f}s)", name_, util::SecondsSince(t0_));
      return end();
    }

    // 3. Recreate, then watch.
    if (!begin(kStepUp)) return rollBack(kStepUp, "writing " + stateFile_);
    log.Printf("[UPDATE] Recreating {} with the new images", name_);
    // From here on containers may have been replaced, so failures go to rollBack and no longer to
    // notStarted.
    if (auto st = t_.stacks_.composeExecCustomEnv(dir_, env_, {"up", "-d", "--remove-orphans"}, nullptr, ctx_); !st) {
      log.Printf("[ERROR] Stack {} update (up) failed after {:.1f}s: {}", name_, util::SecondsSince(t0_),
                 st.error().text());
      return rollBack(kStepUp, "recreating " + name_ + ": " + firstLine(st.error().text()));
    }
    // Without this write the state file would still name the step before, so a failed write is
    // answered with a roll-back and the watch does not begin.
    if (!begin(kStepWatch)) return rollBack(kStepWatch, "writing " + stateFile_);
    const auto tw = std::chrono::steady_clock::now();
    std::string reason = watch();
    out_.WatchTime = std::chrono::steady_clock::now() - tw;
    if (!reason.empty()) return rollBack(kStepWatch, reason);

    // 4. Held: the dumps go, the snapshot stays under retention.
    out_.After = currentImages();
    removeDumps();
    finishState();
    out_.Outcome = kUpdateHeld;
    log.Printf("[UPDATE] Update of {} held through the watch ({})", name_, util::FormatDuration(out_.WatchTime));
    // Needs out_.After filled in, since the images found there are spared, and must come before
    // Transaction::record replaces the stack's last outcome, from which the failed images are
    // read.
    removeFailedImages();
    log.Printf("[INFO] Stack {} updated successfully (took {:.1f}s)", name_, util::SecondsSince(t0_));
    t_.stacks_.logPostStartStatus(name_, dir_, env_);
    return end();
  }

  // An update that a crash cut short, from its state file.
  UpdateOutcome Recover(const UpdateState& s) {
    // The saved state replaces the one the constructor began, and the outcome takes over the time,
    // images and snapshot of the original run. The step then decides how much has to be undone.
    state_ = s;
    out_.Time = s.Time;
    out_.Before = s.Images;
    out_.SafetySnapshot = s.SafetySnapshot;
    t0_ = std::chrono::steady_clock::now();
    env_ = t_.stacks_.stackEnv(dir_);
    const std::string why = "interrupted by a restart of the controller";
    auto& log = t_.logger_;
    // The state file names a step before its work begins, so this word proves that the pull had
    // not been reached.
    if (s.Step == kStepSafetyPoint) {
      removeDumps();
      finishState();
      out_.Outcome = kUpdateNotStarted;
      out_.FailedStep = s.Step;
      out_.Reason = why;
      out_.After = s.Images;
      out_.Error = util::Errorf("update of {} not started: safety point: {}", name_, why);
      log.Printf("[UPDATE] Interrupted update of {} found (step {}): nothing had changed", name_, s.Step);
      return end();
    }
    if (s.Step == kStepPull) {
      // The pull may have moved some references, but the recreation had not begun, so tagging them
      // back is enough and no database needs loading.
      const bool ok = setReferencesBack();
      removeDumps();
      // When a reference could not be set back the file stays, and the next start comes through
      // this branch again.
      if (ok) finishState();
      out_.Outcome = kUpdateNotStarted;
      out_.FailedStep = s.Step;
      out_.Reason = why;
      out_.After = s.Images;
      out_.Error = util::Errorf("pulling images for {}: {}", name_, why);
      log.Printf("[UPDATE] Interrupted update of {} found (step {}): {}", name_, s.Step,
                 ok ? "the image references were set back, nothing was recreated"
                    : "setting the image references back failed (the state file stays)");
      return end();
    }
    // newStarted_ is not part of the state file, so what the interrupted run had seen is lost.
    // This flag makes rollBack assume that the new version had started.
    recovering_ = true;
    UpdateOutcome o = rollBack(s.Step, why);
    log.Printf("[UPDATE] Interrupted update of {} found (step {}): {}", name_, s.Step,
               o.Outcome == kUpdateRolledBack ? "rolled back to the previous version"
                                               : "its roll-back failed: " + o.Reason);
    return o;
  }

 private:
  // Writes the step to the state file before the caller does its work; the hook runs only after
  // that write succeeded. On false the step must not be carried out.
  bool begin(const char* step) {
    state_.Step = step;
    if (t_.opts_.beforeStep) {
      if (!saveState()) return false;
      t_.opts_.beforeStep(step);
      return true;
    }
    return saveState();
  }

  // The error of creating the folder is ignored because the write that follows fails too if the
  // folder is missing. The file is replaced atomically, so a reader finds either the old state or
  // the new one, not half of one.
  bool saveState() {
    std::error_code ec;
    fs::create_directories(fs::path(stateFile_).parent_path(), ec);
    return static_cast<bool>(util::WriteFileAtomic(stateFile_, formatUpdateState(state_), 0600));
  }

  // The state file's absence is what marks an update as finished. Call this only when nothing is
  // left to undo.
  void finishState() {
    ::unlink(stateFile_.c_str());
    // Syncs the folder so that the removal itself survives a power loss; otherwise the next start
    // could find the file again and roll back an update that had ended.
    util::SyncDir(fs::path(stateFile_).parent_path().string());
  }

  // Removes this stack's pre-update folder only. A folder that does not exist is no error, so it
  // can be called before any dump was made.
  void removeDumps() {
    std::error_code ec;
    fs::remove_all(dumpDir_, ec);
  }

  // Ends a run whose containers were left as they were, which is why After repeats the recorded
  // images. The list is empty if the safety point failed before it could record them. The reason
  // is copied from e before e is moved.
  UpdateOutcome notStarted(const char* step, util::Error e) {
    finishState();
    out_.Outcome = kUpdateNotStarted;
    out_.FailedStep = step;
    out_.Reason = e.text();
    out_.After = state_.Images;
    out_.Error = std::move(e);
    t_.logger_.Printf("[UPDATE] {}", out_.Error->text());
    return end();
  }

  // The common end of a run: takes the total time and has the stack status refreshed, so the
  // status follows what compose has just done.
  UpdateOutcome end() {
    out_.Duration = std::chrono::steady_clock::now() - t0_;
    (void)t_.stacks_.RefreshStatus();
    return out_;
  }

  // The containers of the stack's compose project, as the engine has them now.
  util::Result<std::vector<engine::ContainerDetail>> containers(const util::Context& c) {
    auto ids = engine::ProjectContainerIDs(t_.runner(), name_, c);
    if (!ids) return util::Fail(ids.error());
    return engine::InspectContainers(t_.runner(), *ids, c);
  }

  std::vector<ImageRecord> recordsOf(const std::vector<engine::ContainerDetail>& details) {
    std::vector<ImageRecord> out;
    for (const auto& d : details) out.push_back({d.Service, d.Name, d.Reference, d.ImageID});
    // A fixed order by service, then container, makes the lists comparable between runs and
    // decides which record wins where imageOf and setReferencesBack take the first match.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return std::tie(a.Service, a.Container) < std::tie(b.Service, b.Container);
    });
    return out;
  }

  // Uses an empty context so that a cancelled update still reports its end. A failed listing gives
  // an empty list, the same as a stack without containers.
  std::vector<ImageRecord> currentImages() {
    auto d = containers({});
    return d ? recordsOf(*d) : std::vector<ImageRecord>{};
  }

  // The images of the containers, the stack's own databases dumped into the
  // pre-update folder and validated, and with backups a snapshot of the stack
  // folder and those dumps.
  util::Status safetyPoint() {
    auto& log = t_.logger_;
    auto details = containers(ctx_);
    if (!details) return util::Fail(util::Wrap(details.error(), "listing the containers"));
    // Recorded before the pull, as these image IDs are what a roll-back tags and compares against
    // later.
    state_.Images = recordsOf(*details);
    out_.Before = state_.Images;

    auto dbs = backup::DiscoverDatabases(t_.runner(), ctx_, log);
    if (!dbs) return util::Fail(util::Wrap(dbs.error(), "database discovery"));
    // Clears what an earlier run left in the folder, so that the snapshot below takes in the dumps
    // of this run alone.
    removeDumps();
    if (auto st = util::MkdirAll(dumpDir_, 0700); !st)
      return util::Fail(util::Wrap(st.error(), "creating {}", dumpDir_));
    for (const auto& db : *dbs) {
      // Discovery is not limited to one stack, so the databases of other stacks are passed over
      // here.
      if (db.StackName != name_) continue;
      backup::DumpResult r = backup::DumpOne(t_.runner(), ctx_, dumpDir_, log, db,
                                             fmt::format("pre-update dump of {}", db.ContainerName));
      if (r.Error) return util::Fail(util::Wrap(*r.Error, "dumping {}", db.ContainerName));
      // An invalid dump stops the update while nothing has changed yet; found later, it would
      // leave the roll-back with nothing to load.
      if (!r.Validation.Valid)
        return util::Fail(util::Errorf("the dump of {} is not valid: {}", db.ContainerName, r.Validation.Error));
      state_.Dumps.push_back({db, r.FilePath});
    }
    if (!saveState()) return util::Fail(util::Errorf("writing {}", stateFile_));

    if (t_.backups_ && t_.restic_) {
      if (auto st = t_.restic_->EnsureInitialized(ctx_); !st)
        return util::Fail(util::Wrap(st.error(), "restic repository"));
      // The two added tags tell this snapshot apart from those of ordinary runs and tie it to its
      // stack.
      std::vector<std::string> tags = t_.backups_->Tags();
      tags.push_back(kPreUpdateTag);
      tags.push_back(name_);
      auto snap = t_.restic_->Snapshot({dir_, dumpDir_}, tags, ctx_);
      if (!snap) return util::Fail(util::Wrap(snap.error(), "snapshot"));
      // Keeps the short form: an ID starting "0123456789ab" becomes "01234567". An ID of fewer
      // than eight characters would be kept whole.
      state_.SafetySnapshot = snap->SnapshotID.substr(0, 8);
      out_.SafetySnapshot = state_.SafetySnapshot;
      // Written again so that the snapshot's ID is on disk as well; after a crash Recover takes it
      // from there for the outcome.
      if (!saveState()) return util::Fail(util::Errorf("writing {}", stateFile_));
    }
    return {};
  }

  // Whether any service's reference points at another image than its container runs.
  bool changed() {
    if (state_.Images.empty()) return true;  // nothing ran: compose decides
    for (const auto& i : state_.Images) {
      // Resolves the reference after the pull. If "app:latest" now gives sha256:bb and the
      // container ran sha256:aa, there is something to do, even when the newer image had been
      // fetched earlier by other means. A reference that does not resolve counts as changed too.
      auto id = engine::ImageID(t_.runner(), i.Reference, ctx_);
      if (!id || *id != i.ImageID) return true;
    }
    return false;
  }

  // The images of the stack's earlier failed versions leave the engine's cache;
  // one in use or named by another reference stays (the engine refuses it).
  void removeFailedImages() {
    // Still the outcome of the previous update, because the current one is recorded only after the
    // run has returned.
    auto last = t_.LastOutcome(name_);
    if (!last) return;
    for (const auto& id : last->FailedImages) {
      bool running = false;
      for (const auto& i : out_.After) running = running || i.ImageID == id;
      if (running) continue;
      // A refusal by the engine is just logged and does not alter the outcome of an update that
      // held.
      if (auto st = engine::RemoveImage(t_.runner(), id); st)
        t_.logger_.Printf("[UPDATE] Removed the image {} of a failed version of {}", id, name_);
      else
        t_.logger_.Printf("[UPDATE] Keeping the image {} of a failed version of {}: {}", id, name_,
                          firstLine(st.error().text()));
    }
  }

  // Points every recorded reference back at its recorded image. False when one failed.
  bool setReferencesBack() {
    bool ok = true;
    std::set<std::string> done;
    for (const auto& i : state_.Images) {
      // Each reference is handled once: with two replicas of "app:latest" the second finds it in
      // the set and is skipped. Records that lack a reference or an image ID cannot be tagged.
      if (i.Reference.empty() || i.ImageID.empty() || !done.insert(i.Reference).second) continue;
      // Called without ctx_, since a cancelled pull is one of the cases that lead here. A
      // reference that no longer resolves is tagged anew as well.
      auto id = engine::ImageID(t_.runner(), i.Reference);
      if (id && *id == i.ImageID) continue;
      if (auto st = engine::TagImage(t_.runner(), i.ImageID, i.Reference); !st) {
        t_.logger_.Printf("[UPDATE] Setting {} back to {} failed: {}", i.Reference, i.ImageID, st.error().text());
        // Goes into errors_, which rollBack reads to decide between success and failure. The loop
        // carries on, so the remaining references are still set back.
        errors_.push_back("docker tag " + i.Reference + ": " + firstLine(st.error().text()));
        ok = false;
      } else {
        t_.logger_.Printf("[UPDATE] {} points at {} again", i.Reference, i.ImageID);
      }
    }
    return ok;
  }

  // Watches the new version for the configured time. Returns why it failed, or "".
  std::string watch() {
    const auto window = t_.watch();
    // Cannot exceed the watch: with a watch of 20 s and a restart window of 30 s, 20 s apply.
    const auto restartWindow = std::min<std::chrono::milliseconds>(t_.opts_.restartWindow, window);
    t_.logger_.Printf("[UPDATE] Watching {} for {}", name_, util::FormatDuration(window));
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + window;
    std::map<std::string, int> first;
    std::map<std::string, int> lastCount;
    std::map<std::string, std::chrono::steady_clock::time_point> lastChange;
    std::vector<WatchSample> samples;
    while (true) {
      auto details = containers(ctx_);
      // Checked before the listing is used, so that a look spoiled by the cancellation is reported
      // as "cancelled" and not taken as a sample.
      if (ctx_.Done()) return "cancelled";
      const auto now = std::chrono::steady_clock::now();
      // A look that fails is passed over and the samples of the last good one stay, so one failed
      // listing does not fail the watch. The verdict at the end rests on the last good look.
      if (details) {
        samples.clear();
        for (const auto& d : *details) {
          // Noted at each look because the container may be gone by the time rollBack asks. A
          // service without a record yields "" from imageOf, so its container counts as part of
          // the new version.
          if (d.ImageID != imageOf(d.Service) && !neverStarted(d.StartedAt)) newStarted_ = true;
          samples.push_back({d.Name, d.Service, d.State, d.Health, d.RestartCount});
          auto it = lastCount.find(d.Name);
          if (it == lastCount.end()) {
            lastCount[d.Name] = d.RestartCount;
            // The first look is the baseline and not a restart, so the start of the watch is
            // entered here. Entering now would fail a container that merely appeared late.
            lastChange[d.Name] = start;
          } else if (it->second != d.RestartCount) {
            it->second = d.RestartCount;
            lastChange[d.Name] = now;
          }
        }
        if (std::string why = watchFailure(samples, first); !why.empty()) return why;
      }
      // Tested after the look, so at least one look is taken however short the watch is, and the
      // last one falls at or after the deadline.
      if (now >= deadline) break;
      // Sleeps one interval or just past the deadline, whichever is sooner. The cast drops
      // fractions, so the extra millisecond keeps the last wait from ending early: with 200.4 ms
      // left it sleeps 201 ms, not 500.
      pause(ctx_, std::min<std::chrono::milliseconds>(
                      t_.opts_.pollInterval,
                      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                          std::chrono::milliseconds(1)));
      if (ctx_.Done()) return "cancelled";
    }
    if (samples.empty()) return "no container of " + name_ + " runs";
    for (const auto& c : samples) {
      if (c.State != "running") return fmt::format("container {} is {} after the watch", c.Name, c.State);
      // Stricter than the checks during the watch: a container that is still "starting" at the end
      // fails here, while one without a health check passes on its state alone.
      if (!c.Health.empty() && c.Health != "healthy")
        return fmt::format("container {} is not healthy after the watch ({})", c.Name, c.Health);
      // With a watch of 120 s and a restart window of 30 s the limit lies at 90 s: a restart seen
      // at 95 s fails, one seen at 80 s does not.
      if (lastChange[c.Name] > deadline - restartWindow)
        return fmt::format("container {} restarted within the last {}", c.Name,
                           util::FormatDuration(restartWindow));
    }
    return "";
  }

  // Returns the first record of the service, or "" for a service that the safety point did not
  // see. The callers treat that empty answer differently: for the start check it means a new
  // container, for waitForPrevious that there is no image to compare.
  std::string imageOf(const std::string& service) const {
    for (const auto& i : state_.Images)
      if (i.Service == service) return i.ImageID;
    return "";
  }

  // Back to the recorded images; the databases loaded back from the pre-update
  // dumps when a container of the new version had started; then the wait for the
  // old version. What fails leaves the stack stopped and the state file for the
  // next start.
  UpdateOutcome rollBack(const std::string& step, const std::string& reason) {
    auto& log = t_.logger_;
    const auto tr = std::chrono::steady_clock::now();
    out_.FailedStep = step;
    out_.Reason = reason;
    log.Printf("[UPDATE] Update of {} failed at step {}: {}; rolling back", name_, step, reason);
    // Used in place of ctx_ throughout the roll-back, so that the cancellation which may have
    // caused it cannot also cut it short.
    const util::Context none{};
    // A container of the new version that started may have migrated the data.
    if (!newStarted_) {
      if (recovering_) {
        newStarted_ = true;
      } else if (auto d = containers(none); d) {
        for (const auto& c : *d)
          if (c.ImageID != imageOf(c.Service) && !neverStarted(c.StartedAt)) newStarted_ = true;
      } else {
        // If the containers cannot be listed, a start is assumed: loading the dumps needlessly
        // only returns the databases to the safety point, while leaving them out could pair the
        // old version with migrated data.
        newStarted_ = true;
      }
    }
    // Has to run before setReferencesBack: afterwards the references resolve to the old images
    // again and the IDs of the failed version could no longer be found through them.
    for (const auto& i : state_.Images) {
      auto id = engine::ImageID(t_.runner(), i.Reference);
      if (id && *id != i.ImageID &&
          std::find(out_.FailedImages.begin(), out_.FailedImages.end(), *id) == out_.FailedImages.end())
        out_.FailedImages.push_back(*id);
    }
    setReferencesBack();
    if (auto st = t_.stacks_.composeExecThroughShutdown(dir_, env_, {"up", "-d", "--remove-orphans"}, none); !st) {
      errors_.push_back("up -d with the previous images: " + firstLine(st.error().text()));
    } else {
      log.Printf("[UPDATE] {} recreated with the previous images", name_);
    }
    // The dumps are loaded into the recreated old version, so this is skipped if a reference or
    // the recreation failed.
    if (errors_.empty() && newStarted_) {
      for (const auto& d : state_.Dumps) {
        backup::RestoreOptions ro;
        ro.dbReadyTimeout = t_.opts_.dbReadyTimeout;
        ro.pollInterval = t_.opts_.pollInterval;
        // Looks for the database again by stack and type because its container may have been
        // recreated since the dump; the target also carries the password.
        auto target = backup::waitForDatabase(t_.runner(), name_, d.DB.Type, ro, log, none);
        util::Status st = target ? backup::LoadDump(t_.runner(), target->db, target->password, d.File, none)
                                 : util::Status(util::Fail(target.error()));
        if (!st) {
          // Collected without leaving the loop, so that the remaining dumps are still loaded and
          // the final message names each failure.
          errors_.push_back(fmt::format("loading {} back: {}", fs::path(d.File).filename().string(),
                                        firstLine(st.error().text())));
        } else {
          log.Printf("[UPDATE] The {} database of {} loaded back from {}", d.DB.Type, name_,
                     fs::path(d.File).filename().string());
        }
      }
    }
    // Waiting makes sense only if all the parts before it worked; with an error at hand the stack
    // is about to be stopped anyway.
    if (errors_.empty()) {
      if (std::string why = waitForPrevious(); !why.empty()) errors_.push_back(why);
    }
    out_.RollbackTime = std::chrono::steady_clock::now() - tr;
    out_.After = currentImages();
    if (errors_.empty()) {
      // Removed only on this path. After a failed roll-back the file keeps naming the failed step,
      // so the next start goes through Recover to rollBack again.
      finishState();
      out_.Outcome = kUpdateRolledBack;
      out_.Error = util::Errorf("update of {} failed ({}); rolled back to the previous version", name_, reason);
      log.Printf("[UPDATE] {} ({})", out_.Error->text(), util::FormatDuration(out_.RollbackTime));
      return end();
    }
    // Stopped rather than half-migrated.
    if (auto st = t_.stacks_.composeExecThroughShutdown(dir_, std::nullopt, {"stop"}, none); !st)
      log.Printf("[UPDATE] Stopping {} after the failed roll-back failed: {}", name_, st.error().text());
    out_.Outcome = kUpdateRollbackFailed;
    // Two failures read as "docker tag app:latest: ...; loading web-postgres.sql back: ...". The
    // outcome's Reason puts the original cause in front, followed by "; roll-back: ".
    const std::string why = fmt::format("{}", fmt::join(errors_, "; "));
    out_.Reason = reason + "; roll-back: " + why;
    out_.Error = util::Errorf("update of {} failed and its roll-back failed: {}; safety point: snapshot {}", name_,
                              why, state_.SafetySnapshot.empty() ? "none" : state_.SafetySnapshot);
    log.Printf("[UPDATE] {} (the stack is stopped; the pre-update dumps are kept in {})", out_.Error->text(),
               dumpDir_);
    return end();
  }

  // Waits until every container runs the recorded image, and runs.
  std::string waitForPrevious() {
    const auto deadline = std::chrono::steady_clock::now() + t_.opts_.rollbackRunningTimeout;
    std::string last = "no container";
    const util::Context none{};
    while (true) {
      auto d = containers(none);
      if (d) {
        // An empty list is a success only if the safety point had found no containers either;
        // otherwise the old version is still missing.
        bool all = !d->empty() || state_.Images.empty();
        for (const auto& c : *d) {
          const std::string want = imageOf(c.Service);
          if (!want.empty() && c.ImageID != want) {
            // An image is compared only where one was recorded, so a service new to the stack is
            // judged by its state alone.
            all = false;
            last = "container " + c.Name + " runs another image";
          } else if (c.State != "running" || c.Health == "unhealthy") {
            // Milder than the end of the watch: a running container whose health is still
            // "starting" is accepted, only "unhealthy" is not.
            all = false;
            last = "container " + c.Name + " is " + (c.Health == "unhealthy" ? c.Health : c.State);
          }
        }
        if (all) return "";
      } else {
        last = firstLine(d.error().text());
      }
      // Tested after the look, so even a timeout of zero gives the containers one chance.
      if (std::chrono::steady_clock::now() >= deadline)
        return "the previous version does not run: " + last;
      pause(none, t_.opts_.pollInterval);
    }
  }

  Transaction& t_;
  const std::string name_;
  const util::Context ctx_;
  std::string dir_, dumpDir_, stateFile_;
  std::vector<std::string> env_;
  // What the state file holds; a change here reaches the disk only with the next saveState.
  UpdateState state_;
  UpdateOutcome out_;
  std::chrono::steady_clock::time_point t0_;
  // What went wrong while setting things back, added to by setReferencesBack and rollBack. If it
  // is empty at the end of rollBack, the roll-back succeeded.
  std::vector<std::string> errors_;
  // True once a container of another image than the recorded one is known, or has to be assumed,
  // to have started. It decides whether rollBack loads the dumps back.
  bool newStarted_ = false;
  bool recovering_ = false;
};

Transaction::Transaction(const config::Config& cfg, stacks::Manager& stackMgr, util::Logger& logger,
                         backup::Manager* backups, backup::ResticManager* restic, backup::Restorer* restorer,
                         TransactionOptions opts)
    : cfg_(cfg),
      stacks_(stackMgr),
      logger_(logger),
      backups_(backups),
      restic_(restic),
      restorer_(restorer),
      opts_(std::move(opts)) {
  // A missing or unreadable file leaves the map empty, so a first start is no special case.
  auto text = util::ReadFile(outcomesPath());
  if (text) {
    util::MutexLock lock(mu_);
    outcomes_ = decodeOutcomes(*text);
  }
}

// The runner from the options wins if one is set; otherwise the process-wide one is used.
util::Runner& Transaction::runner() const { return opts_.runner ? *opts_.runner : *util::DefaultRunner(); }

// A positive option comes first, then a configured duration that parses and is positive, then
// kDefaultWatch. A configured "0s" therefore gives the default and does not switch the watch off.
std::chrono::milliseconds Transaction::watch() const {
  if (opts_.watch.count() > 0) return opts_.watch;
  auto d = util::ParseDuration(cfg_.Stacks.UpdateWatch);
  if (d && d->count() > 0) return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  return kDefaultWatch;
}

std::string Transaction::outcomesPath() const { return util::JoinPath(cfg_.Paths.DataDir, kOutcomesFile); }

std::string Transaction::statePath(const std::string& name) const {
  return util::JoinPath(cfg_.Paths.DataDir, std::string(kStatePrefix) + name + kStateSuffix);
}

// Changes out itself, so the caller and the afterUpdate hook see the merged list. If the last
// outcome held sha256:aa and this run failed with sha256:bb, both are kept; a run that ends
// unchanged or not started carries the old ones on too.
void Transaction::record(UpdateOutcome& out) {
  util::MutexLock lock(mu_);
  // Images of failed versions are kept in mind until an update holds.
  if (auto prev = outcomes_.find(out.Stack); prev != outcomes_.end() && out.Outcome != kUpdateHeld)
    for (const auto& id : prev->second.FailedImages)
      if (std::find(out.FailedImages.begin(), out.FailedImages.end(), id) == out.FailedImages.end())
        out.FailedImages.push_back(id);
  outcomes_[out.Stack] = out;
  std::error_code ec;
  fs::create_directories(cfg_.Paths.DataDir, ec);
  // Written while mu_ is held, so two writers cannot put an older map over a newer one. If the
  // write fails, the outcome still stands in memory until the process ends.
  if (auto st = util::WriteFileAtomic(outcomesPath(), encodeOutcomes(outcomes_), 0600); !st)
    logger_.Printf("[WARN] Writing {} failed: {}", outcomesPath(), st.error().text());
}

// Returns a copy, so the caller can use it after the lock is released.
std::optional<UpdateOutcome> Transaction::LastOutcome(const std::string& name) const {
  util::MutexLock lock(mu_);
  auto it = outcomes_.find(name);
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

util::Result<UpdateOutcome> Transaction::Run(const std::string& name, const util::Context& ctx) {
  if (!stacks_.GetStack(name))
    return util::Fail(util::Errorf(util::ErrorKind::NotFound, "stack {} not found", util::Quote(name)));
  bool idle = false;
  // Tests and claims the flag in one atomic step, so of two simultaneous calls only one goes on.
  if (!running_.compare_exchange_strong(idle, true))
    return util::Fail(util::Error(kUpdateInProgress, util::ErrorKind::Conflict));
  // Clears the flag on each way out. It is created only after the claim succeeded, so a refused
  // call cannot clear the flag of the update that is running. Declared ahead of hold and held, it
  // is destroyed after them, so the flag falls last.
  struct Reset {
    std::atomic<bool>& b;
    ~Reset() { b = false; }
  } reset{running_};
  auto refuse = [&](util::Error e) {
    logger_.Printf("[UPDATE] Update of {} refused: {}", util::LogSafe(name), e.text());
    return util::Result<UpdateOutcome>(util::Fail(std::move(e)));
  };
  if (restorer_ && restorer_->Running())
    return refuse(util::Error(backup::kRestoreInProgress, util::ErrorKind::Conflict));
  // Keeps backup runs off while the update works; an empty hold means that one is already under
  // way. It is kept in a variable outside the if so that it lasts through the run.
  std::optional<backup::Manager::RunHold> hold;
  if (backups_) {
    hold = backups_->HoldRuns();
    if (!hold) return refuse(util::Error(backup::kAlreadyInProgress, util::ErrorKind::Conflict));
  }
  if (stacks_.Restoring(name))
    return refuse(util::Errorf(util::ErrorKind::Conflict, "a restore of {} is in progress", name));
  std::unique_lock<std::mutex> held;
  if (!stacks_.LockStack(name, held))
    return util::Fail(util::Errorf(util::ErrorKind::NotFound, "stack {} not found", util::Quote(name)));
  // Asked a second time because a restore may have begun between the first check and the moment
  // the lock was obtained.
  if (stacks_.Restoring(name))
    return refuse(util::Errorf(util::ErrorKind::Conflict, "a restore of {} is in progress", name));

  UpdateRun run(*this, name, ctx);
  UpdateOutcome out = run.Run();
  // Both are given back before the outcome is recorded and the hook is called, so the hook may
  // itself take the stack's lock. running_ is still set at that time, so a call of Run from inside
  // the hook is refused.
  held.unlock();
  hold.reset();
  record(out);
  if (opts_.afterUpdate) opts_.afterUpdate(out);
  return out;
}

std::vector<UpdateOutcome> Transaction::RecoverInterrupted() {
  std::vector<UpdateOutcome> result;
  std::vector<std::string> files;
  std::error_code ec;
  // The names are gathered first because recovering removes state files from this same folder. The
  // outcome file shares the prefix but ends in ".json", so it is not picked up. An error while
  // listing ends the loop with what was found so far.
  for (fs::directory_iterator it(cfg_.Paths.DataDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.starts_with(kStatePrefix) && n.ends_with(kStateSuffix)) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto text = util::ReadFile(f);
    std::optional<UpdateState> s = text ? parseUpdateState(*text) : std::nullopt;
    if (!s) {
      logger_.Printf("[UPDATE] Unreadable update state file {} left as it is", f);
      continue;
    }
    // The run derives its state file from the stack's name, so both must agree or finishState
    // would remove a different file. A copy named update-a.state that holds stack b is left alone.
    if (statePath(s->Stack) != f) {
      logger_.Printf("[UPDATE] Update state file {} names another stack ({}); left as it is", f,
                     util::LogSafe(s->Stack));
      continue;
    }
    // guard is declared before lock, so it outlives it and the mutex is released first.
    auto guard = stacks_.stackLock(s->Stack);
    std::lock_guard lock(*guard);
    // The empty context means that a recovery is not cancelled part way.
    UpdateRun run(*this, s->Stack, {});
    UpdateOutcome out = run.Recover(*s);
    record(out);
    result.push_back(out);
  }
  return result;
}

}  // namespace norvak::updates
