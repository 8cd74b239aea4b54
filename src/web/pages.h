#pragma once

// The view models of the pages after login: one struct per page, filled by one
// Build function from the records, and written into a template dictionary by Fill.
// Every label, class, address and choice of what appears is decided here; the
// templates only show, hide and repeat.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "stacks/deploy.h"
#include "stacks/types.h"
#include "system/info.h"
#include "util/error.h"
#include "web/views.h"

namespace norvak::web {

// A filled-in usage bar: "12.5 GB / 100 GB (13%)" above a fill of a colour class.
struct UsageRow {
  std::string text;   // the figures
  std::string color;  // usageColor: green, yellow, red
  std::string width;  // the fill's width, a number (percent)
  bool operator==(const UsageRow&) const = default;
};

// The host card of the dashboard and the storage card of the monitoring page.
struct HostView {
  bool show = false;  // total memory known
  UsageRow mem;
  std::string cpuText;  // "12%"
  UsageRow cpu;
  std::string load;  // "0.50 / 0.40 / 0.30"
  bool hasTemp = false;
  std::string tempColor, tempText;
  UsageRow disk;
  bool hasHDD = false;
  UsageRow hdd;

  static HostView Build(const system::SystemInfo& info, bool diskWidthOneDecimal = false);
  void Fill(ctemplate::TemplateDictionary* d) const;
  bool operator==(const HostView&) const = default;
};

// The backup card of the dashboard.
struct BackupSummaryView {
  bool enabled = false;       // backup.enabled
  bool haveStatus = false;    // a backup Manager answered
  std::string lastText = "Még nem futott";
  std::string lastClass = "backup-status-none";
  bool hasDBs = false;
  std::string dbText;  // "3 mentve"
  bool hasRepo = false;
  std::string repoText;  // "1.2 GB (4 pillanatkép)"
  bool running = false;
  // The off-site copy is late or failing; empty: no warning.
  std::string remoteWarning;
  void Fill(ctemplate::TemplateDictionary* d) const;
  bool operator==(const BackupSummaryView&) const = default;
};

// One told event as the dashboard's "Értesítések" card gets it.
struct NotificationItem {
  util::TimePoint time{};
  std::string text;      // the customer's text
  std::string delivery;  // "sent", "pending", "failed", "none"
};

// The last update of one stack as the app page gets it.
struct LastUpdateItem {
  util::TimePoint time{};
  std::string outcome;  // "updated", "unchanged", "not_started", "rolled_back", "rollback_failed"
  std::string reason;   // why it failed; empty on success
  struct Image {
    std::string service, before, after;  // image IDs
  };
  std::vector<Image> images;
  std::string snapshot;  // the safety point's snapshot; empty without backups
};

// The app page's "Utolsó frissítés" card.
struct LastUpdateView {
  std::string time;     // "2006-01-02 15:04" (Europe/Budapest)
  std::string outcome;  // the outcome word, also the card's data-outcome
  std::string label;    // Hungarian: "Sikeres", "Visszaállítva az előző változatra", ...
  bool failed = false;
  std::string reason;
  std::string snapshot;
  struct Image {
    std::string service, before, after;  // short IDs (12 hexadecimal digits)
    bool changed = false;
  };
  std::vector<Image> images;
  static LastUpdateView Build(const LastUpdateItem& item);
  void Fill(ctemplate::TemplateDictionary* d) const;
};

// The "Értesítések" card: the last events with their time and delivery.
struct NotificationsCardView {
  bool show = false;  // the controller has a Notifier
  struct Row {
    std::string time;      // "2006-01-02 15:04" (Europe/Budapest)
    std::string text;
    std::string delivery;  // the delivery word, also the row's data-delivery
    std::string status;    // "kézbesítve", "küldés alatt", "nem sikerült", "nincs csatorna"
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rows;
  static NotificationsCardView Build(const std::vector<NotificationItem>& items);
  void Fill(ctemplate::TemplateDictionary* d) const;
  bool operator==(const NotificationsCardView&) const = default;
};

// One service whose image the registry holds newer, for the app page's update
// button.
struct UpdateChange {
  std::string service, image, current, latest;
  bool operator==(const UpdateChange&) const = default;
};

// The last night's unattended updates, for the dashboard.
struct AutoUpdateRunItem {
  std::string stack, outcome, reason;  // outcome: "updated", "failed", "skipped"
  bool operator==(const AutoUpdateRunItem&) const = default;
};
struct AutoUpdateSummary {
  std::string window;                 // "03:00-05:00"
  std::string night;                  // empty: no run yet
  util::TimePoint ended{};            // zero while the run is open
  std::vector<AutoUpdateRunItem> results;
  bool operator==(const AutoUpdateSummary&) const = default;
};

// The dashboard's "Automatikus frissítések" card.
struct AutoUpdateCardView {
  bool show = false;  // stacks.auto_update names a stack or "all"
  std::string window, lastText, lastClass;
  struct Row {
    std::string stack, label, cssClass, reason;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rows;
  static AutoUpdateCardView Build(const AutoUpdateSummary& s);
  void Fill(ctemplate::TemplateDictionary* d) const;
  bool operator==(const AutoUpdateCardView&) const = default;
};

// The short form of a digest for people: "sha256:0123456789ab" (12 hex digits).
std::string ShortDigest(const std::string& digest);
// The update button's text: "Frissítés" and, with changes, what they are
// ("Frissítés: app sha256:0123456789ab → sha256:ba9876543210").
std::string UpdateButtonLabel(const std::vector<UpdateChange>& changes);

// One stack as the dashboard, the applications list and the app page show it.
struct StackCardView {
  std::string name;  // the directory name (scripts get it from data-stack)
  std::string displayName, description, slug;
  std::string href;  // data-href, empty without a slug
  std::string stateColor, stateLabel, stateWord, filterState;
  std::string logo, logoPNG, appPage;
  // The placeholder shown where there is no image: the name's first letter.
  std::string initial;
  std::string deployURL, logsURL;
  std::string subdomainURL, subdomainText;  // empty without a subdomain
  std::string memRequest;
  bool piCompatible = false, needsHDD = false;
  bool deployed = false, isProtected = false, orphaned = false, operational = false;
  bool updateAvailable = false;  // "Frissítés elérhető"
  struct Container {
    std::string name, status, color;
    bool operator==(const Container&) const = default;
  };
  std::vector<Container> containers;

  static StackCardView Build(const stacks::Stack& s, const std::string& domain);
  // The values every card shares (names, addresses, state).
  void FillCommon(ctemplate::TemplateDictionary* d) const;
  bool operator==(const StackCardView&) const = default;
};

// The application images the pages may reference: only files that exist in the
// assets folder (exists gets a file name such as "web-logo.svg"), so that no
// page asks for an image that is not there. A card without a logo shows its
// initial instead; screenshots that are missing are left out.
using AssetExists = std::function<bool(const std::string& file)>;
void ResolveImages(StackCardView& card, const AssetExists& exists);

// The first letter of a name (a whole UTF-8 character, a-z made upper-case), "?"
// for an empty one.
std::string InitialOf(const std::string& name);

// "/" and "/dashboard". The page is a function of its view alone: the server keeps
// the last view with its rendering and reuses the rendering while the next
// request's view compares equal (the same goes for "/stacks").
struct DashboardView {
  LayoutView layout;
  int64_t runningCount = 0;
  int64_t stoppedCount = 0;
  int64_t totalCount = 0;
  std::vector<StackCardView> stacks;  // deployed or protected
  HostView host;
  BackupSummaryView backup;
  NotificationsCardView notifications;
  AutoUpdateCardView autoUpdates;

  static DashboardView Build(LayoutView layout, const std::vector<stacks::Stack>& all);
  void Fill(ctemplate::TemplateDictionary* d) const;
  bool operator==(const DashboardView&) const = default;
};

// "/stacks".
struct StacksView {
  LayoutView layout;
  std::vector<StackCardView> stacks;
  static StacksView Build(LayoutView layout, const std::vector<stacks::Stack>& all);
  void Fill(ctemplate::TemplateDictionary* d) const;
  bool operator==(const StacksView&) const = default;
};

// "/apps/<slug>".
struct AppInfoView {
  LayoutView layout;
  StackCardView stack;
  std::string heroText;  // the tagline, else the description
  std::string category;
  std::vector<std::string> screenshots;
  bool hasAppInfo = false;
  stacks::AppInfo info;
  std::string docsURL;  // only http(s) addresses
  struct Field {
    std::string envVar, label, helpText, helpURL, inputType, value;
  };
  struct Group {
    std::string name, description;
    std::vector<Field> fields;
  };
  std::vector<Group> groups;  // empty: no settings section
  // The app.yaml version the settings form was made from (the save names it), and
  // the save button's text: a running app is restarted by the save.
  std::string configVersion;
  std::string saveLabel = "Mentés";
  // The restore card: backups are on and the stack is deployed and not protected.
  bool restore = false;
  // The services with a newer image (with updateAvailable): the update button
  // shows them.
  std::vector<UpdateChange> updateChanges;
  // The stored settings (app.yaml's values) in name order. A secret's value is
  // never in the page: it is shown on request, after the web password.
  struct Stored {
    std::string key, label, value;
    bool secret = false;
  };
  std::vector<Stored> stored;
  // The "Utolsó frissítés" card; none before the first update.
  std::optional<LastUpdateView> lastUpdate;

  static AppInfoView Build(LayoutView layout, const stacks::Stack& s,
                           const std::map<std::string, std::string>& currentValues,
                           std::string configVersion = "");
  void Fill(ctemplate::TemplateDictionary* d) const;
};

// "/stacks/<name>/logs".
struct LogsView {
  LayoutView layout;
  StackCardView stack;
  std::string logs;
  void Fill(ctemplate::TemplateDictionary* d) const;
};

// The memory block of the deploy page (all figures whole MB).
struct MemoryInfo {
  bool Available = false;
  int64_t TotalMB = 0, ReservedMB = 0, UsableMB = 0, CommittedMB = 0, NewRequestMB = 0, AfterMB = 0;
  int64_t Percent = 0, CommittedPercent = 0;
  bool Blocked = false, OvercommitWarn = false;

  // The admission arithmetic for display; totalMB nullopt: the total is unreadable.
  static MemoryInfo Compute(std::optional<int64_t> totalMB, int64_t reservedMB,
                            const stacks::MemoryCommitment& committed, const stacks::ResourceHints& hints);
};

// "/stacks/<name>/deploy".
struct DeployView {
  LayoutView layout;
  StackCardView stack;
  stacks::Metadata meta;
  bool alreadyDeployed = false;
  std::string logoURL, logoPNGURL, appPageURL;
  std::vector<stacks::DeployField> userFields, autoFields;
  std::optional<MemoryInfo> memory;  // only when not deployed

  static DeployView Build(LayoutView layout, const stacks::Stack& s, stacks::Metadata meta,
                          const std::optional<stacks::AppConfig>& appConfig,
                          std::optional<MemoryInfo> memory);
  void Fill(ctemplate::TemplateDictionary* d) const;
};

// "/monitoring".
struct MonitoringView {
  LayoutView layout;
  HostView host;
  void Fill(ctemplate::TemplateDictionary* d) const;
};

// Whether a stored value is a secret the pages mask: its name holds "password"
// or "secret" (any case), or the metadata makes it a password field, a generated
// value or a secret optional setting.
bool IsSecretSetting(const std::string& key, const stacks::Metadata& meta);

// The address of a catalog's "url" with its ${NAME} references filled in from the
// app's settings (app.yaml), or where it has none, from the deploy field's
// default, each value percent-encoded. Empty when the address is not http(s),
// names a setting that has no value, or names a secret one (a link shows it).
std::string AppLinkURL(const stacks::Stack& s);

// Whether a boolean deploy field's catalog default ticks its box: "true", "1",
// "yes" or "on" in any case.
bool booleanDefaultOn(const std::string& text);

}  // namespace norvak::web
