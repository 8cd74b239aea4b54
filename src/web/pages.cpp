/*
 * Turns stacks, host figures, backup state and update records into view structures, and writes
 * those into ctemplate dictionaries. The Build functions make the choices of wording, colour and
 * link, while the Fill functions copy the values and decide which sections appear. Some members,
 * such as the host figures and backup summary of the dashboard, are not set by Build and have to
 * be filled in before Fill runs. StackCardView is shared by the dashboard, the list and the
 * application, log and deploy pages, so a change to it reaches all of them.
 */
#include "web/pages.h"

#include "web/backup_view.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "util/saturate.h"
#include "web/funcmap.h"
#include "scheduler/scheduler.h"

#include <absl/time/time.h>

namespace norvak::web {

namespace {

using Dict = ctemplate::TemplateDictionary;

// Passing the length keeps text with embedded zero bytes whole. SetValue copies into the
// dictionary, so callers may hand over temporaries.
void set(Dict* d, const char* key, const std::string& value) {
  d->SetValue(key, ctemplate::TemplateString(value.data(), value.size()));
}

void setInt(Dict* d, const char* key, int64_t v) { set(d, key, std::to_string(v)); }

// Shows the section once (with the dictionary's values) when on is true.
void show(Dict* d, const char* section, bool on) {
  if (on) d->ShowSection(section);
}

// A section shown only with a non-empty value, which it holds under key.
void optional(Dict* d, const char* section, const char* key, const std::string& value) {
  // The value lives in a child dictionary, so the template finds it only inside the section.
  if (!value.empty()) set(d->AddSectionDictionary(section), key, value);
}

// A bar of the host figures: an implausible percent (NaN, infinite, beyond 0–100)
// gets no width and the neutral colour.
UsageRow usage(const std::string& text, double percent, int widthDecimals) {
  if (!plausiblePercent(percent)) return UsageRow{text, "green", "0"};
  return UsageRow{text, usageColor(percent), barWidth(percent, widthDecimals)};
}

// The prefix forms the marker names: "MEM" fills MEM_TEXT, MEM_COLOR and MEM_WIDTH.
void fillUsage(Dict* d, const char* prefix, const UsageRow& u) {
  std::string p(prefix);
  set(d, (p + "_TEXT").c_str(), u.text);
  set(d, (p + "_COLOR").c_str(), u.color);
  set(d, (p + "_WIDTH").c_str(), u.width);
}

// An outside address that a link may carry: http or https only.
std::string webURL(const std::string& url) {
  if (url.starts_with("https://") || url.starts_with("http://")) return url;
  return "";
}

// A subdomain that is a host name part (letters, digits, '-' and '.'), so that the
// link's host is always a name under the customer's domain.
bool hostPart(const std::string& s) {
  if (s.empty()) return false;
  // Taken as unsigned because isalnum is undefined for negative char values, which UTF-8 bytes can
  // be.
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '-' || c == '.')) return false;
  return s.front() != '.' && s.front() != '-';
}

}  // namespace

// A setting is secret by its name, by its deploy field (password type or a generated value) or by
// an optional field of type secret_input. The name test ignores case and needs no metadata, so a
// stored key the catalog no longer lists is still covered: "DB_PASSWORD_FILE" counts. EnvVar
// matches are exact.
bool IsSecretSetting(const std::string& key, const stacks::Metadata& meta) {
  std::string lower;
  for (unsigned char c : key) lower += static_cast<char>(std::tolower(c));
  if (lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos) return true;
  for (const auto& f : meta.DeployFields)
    if (f.EnvVar == key && (f.Type == "password" || !f.Generate.empty())) return true;
  for (const auto& g : meta.OptionalConfig)
    for (const auto& f : g.Fields)
      if (f.EnvVar == key && f.Type == "secret_input") return true;
  return false;
}

std::string AppLinkURL(const stacks::Stack& s) {
  const std::string& tmpl = s.Meta.URL;
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] != '$') {
      out += tmpl[i++];
      continue;
    }
    // A dollar sign has no escape form here; anything but "${" after it ends the attempt.
    if (i + 1 >= tmpl.size() || tmpl[i + 1] != '{') return "";
    const size_t end = tmpl.find('}', i + 2);
    if (end == std::string::npos) return "";
    const std::string key = tmpl.substr(i + 2, end - i - 2);
    // A secret must not end up in a visible link, so a template naming one produces no link at
    // all.
    if (key.empty() || IsSecretSetting(key, s.Meta)) return "";
    const std::string* value = nullptr;
    if (s.AppConfig) {
      // A stored value wins even when it is empty: the pointer is then set, the catalog default is
      // not consulted, and the link is dropped below.
      if (auto it = s.AppConfig->Env.find(key); it != s.AppConfig->Env.end()) value = &it->second;
    }
    if (!value)
      for (const auto& f : s.Meta.DeployFields)
        if (f.EnvVar == key && !f.Default.empty()) value = &f.Default;
    if (!value || value->empty()) return "";
    // Everything outside the unreserved URL characters is percent-encoded, so a value cannot add a
    // path step or a port: "a/b" becomes "a%2Fb".
    for (unsigned char c : *value) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
        out += static_cast<char>(c);
      else
        out += fmt::format("%{:02X}", c);
    }
    i = end + 1;
  }
  // The scheme is tested on the expanded text, because a placeholder may stand at the start.
  return webURL(out);
}

// Decides whether a checkbox starts ticked. Case is ignored but spaces are not, and any other
// word, or none, means off.
bool booleanDefaultOn(const std::string& text) {
  std::string t;
  for (unsigned char c : text) t += static_cast<char>(std::tolower(c));
  return t == "true" || t == "1" || t == "yes" || t == "on";
}


namespace {

// The outer section is added once and carries the heading; an empty list leaves out both heading
// and items.
void fillList(Dict* d, const char* section, const std::vector<std::string>& items) {
  if (items.empty()) return;
  Dict* s = d->AddSectionDictionary(section);
  for (const auto& item : items) set(s->AddSectionDictionary("ITEM"), "TEXT", item);
}

}  // namespace

// ---- host figures ----

HostView HostView::Build(const system::SystemInfo& i, bool diskWidthOneDecimal) {
  HostView v;
  // A total of zero memory means there are no figures. The other members are computed all the
  // same, and the dashboard checks this flag before filling.
  v.show = i.TotalMemMB != 0;
  v.mem = usage(fmt::format("{} / {} ({})", fmtMB(i.UsedMemMB), fmtMB(i.TotalMemMB), percentText(i.MemPercent)),
                i.MemPercent, 0);
  v.cpuText = percentText(i.CPUPercent);
  v.cpu = usage(v.cpuText, i.CPUPercent, 0);
  v.load = fmtLoad(i.LoadAvg1) + " / " + fmtLoad(i.LoadAvg5) + " / " + fmtLoad(i.LoadAvg15);
  // Zero is taken as "no reading", so the temperature section is left out for it.
  v.hasTemp = i.TemperatureCelsius != 0;
  // NaN and infinity get the colour of 0 degrees, so tempColor compares finite numbers only.
  v.tempColor = web::tempColor(std::isfinite(i.TemperatureCelsius) ? i.TemperatureCelsius : 0);
  v.tempText = fmtTemp(i.TemperatureCelsius);
  // Applies to the two storage bars; memory and CPU widths are whole numbers in either case.
  const int widthDecimals = diskWidthOneDecimal ? 1 : 0;
  v.disk = usage(
      fmt::format("{} / {} ({})", fmtGB(i.DiskUsedGB), fmtGB(i.DiskTotalGB), percentText(i.DiskPercent)),
      i.DiskPercent, widthDecimals);
  v.hasHDD = i.HDDConfigured;
  v.hdd = usage(fmt::format("{} / {} ({})", fmtGB(i.HDDUsedGB), fmtGB(i.HDDTotalGB), percentText(i.HDDPercent)),
                i.HDDPercent, widthDecimals);
  return v;
}

// Writes the three bars and the load directly, and opens a child section for temperature and
// second disk only when they exist. The texts of a disk that is not configured were built too, but
// stop here.
void HostView::Fill(Dict* d) const {
  fillUsage(d, "MEM", mem);
  fillUsage(d, "CPU", cpu);
  set(d, "LOAD", load);
  if (hasTemp) {
    Dict* t = d->AddSectionDictionary("TEMP");
    set(t, "TEMP_COLOR", tempColor);
    set(t, "TEMP_TEXT", tempText);
  }
  fillUsage(d, "DISK", disk);
  if (hasHDD) fillUsage(d->AddSectionDictionary("HDD"), "HDD", hdd);
}

// ---- stack cards ----

StackCardView StackCardView::Build(const stacks::Stack& s, const std::string& domain) {
  // Gathers all that a card may show, for any page; which parts appear is decided by the Fill
  // functions. The address comes from the catalog's own URL if it expands, otherwise from
  // subdomain and domain, otherwise it stays empty and the card has no link.
  StackCardView v;
  v.name = s.Name;
  v.displayName = s.Meta.DisplayName;
  v.description = s.Meta.Description;
  v.slug = s.Meta.Slug;
  // Stays empty without a slug, so the card is not a link; appPage below is built in either case.
  if (!v.slug.empty()) v.href = appPageURL(v.slug);
  v.stateWord = s.State;
  v.stateColor = web::stateColor(s.State);
  v.stateLabel = web::stateLabel(s.State);
  v.filterState = filterCategory(s.State, s.Deployed);
  v.logo = logoURL(v.slug);
  v.logoPNG = logoPNGURL(v.slug);
  v.initial = InitialOf(v.displayName.empty() ? v.name : v.displayName);
  v.appPage = appPageURL(v.slug);
  v.deployURL = "/stacks/" + pathSegmentEscape(s.Name) + "/deploy";
  v.logsURL = "/stacks/" + pathSegmentEscape(s.Name) + "/logs";
  if (const std::string url = AppLinkURL(s); !url.empty()) {
    // The catalog names the address itself: shown without its scheme.
    v.subdomainURL = url;
    v.subdomainText = url.substr(url.find("://") + 3);
    while (!v.subdomainText.empty() && v.subdomainText.back() == '/') v.subdomainText.pop_back();
  } else if (hostPart(s.Meta.Subdomain)) {
    // The name was checked by hostPart, so it holds no slash, colon or @ that could end the host
    // before the domain.
    v.subdomainText = s.Meta.Subdomain + "." + domain;
    v.subdomainURL = "https://" + v.subdomainText;
  }
  v.memRequest = s.Meta.Resources.MemRequest;
  v.piCompatible = s.Meta.Resources.PiCompatible;
  v.needsHDD = s.Meta.Resources.NeedsHDD;
  v.deployed = s.Deployed;
  v.isProtected = s.Protected;
  v.orphaned = s.Orphaned;
  // A stack that is not deployed has nothing to update, whatever its flag says.
  v.updateAvailable = s.Deployed && s.UpdateAvailable;
  v.operational = isOperational(s.State);
  // The list is optional. The status text is kept raw, since the list page prints it both
  // translated and as it is; the colour comes from the state word instead.
  if (s.Containers)
    for (const auto& c : *s.Containers) v.containers.push_back({c.Name, c.Status, web::stateColor(c.State)});
  return v;
}

// Writes the values every page with a card shares. Action buttons are left to the callers, because
// they differ by page.
void StackCardView::FillCommon(Dict* d) const {
  set(d, "NAME", name);
  set(d, "DISPLAY_NAME", displayName);
  set(d, "SLUG", slug);
  set(d, "STATE_COLOR", stateColor);
  set(d, "STATE_LABEL", stateLabel);
  set(d, "FILTER_STATE", filterState);
  set(d, "LOGO", logo);
  set(d, "LOGO_PNG", logoPNG);
  // Exactly one of the two sections appears. The letter is used when ResolveImages found no file
  // and emptied the address.
  if (!logo.empty())
    set(d->AddSectionDictionary("LOGO_IMG"), "SRC", logo);
  else
    set(d->AddSectionDictionary("LOGO_INITIAL"), "LETTER", initial);
  set(d, "APP_PAGE", appPage);
  set(d, "DEPLOY_URL", deployURL);
  set(d, "LOGS_URL", logsURL);
  optional(d, "HREF", "HREF", href);
  optional(d, "DESCRIPTION", "DESCRIPTION", description);
  show(d, "ORPHANED", orphaned);
  show(d, "UPDATE_AVAILABLE", updateAvailable);
  if (!subdomainURL.empty()) {
    Dict* s = d->AddSectionDictionary("SUBDOMAIN");
    set(s, "URL", subdomainURL);
    set(s, "TEXT", subdomainText);
  }
  optional(d, "MEM_REQUEST", "MEM_REQUEST", memRequest);
  show(d, "PI_COMPATIBLE", piCompatible);
  show(d, "NOT_PI_COMPATIBLE", !piCompatible);
  show(d, "NEEDS_HDD", needsHDD);
}

// Picks the first character of a name, not its first byte. "nextcloud" gives "N"; only ASCII
// letters are raised, so a name starting with "ő" keeps the small letter.
std::string InitialOf(const std::string& name) {
  if (name.empty()) return "?";
  unsigned char c = static_cast<unsigned char>(name[0]);
  // The lead byte tells the length of a UTF-8 character: 0xC5 shifted right by 5 is 6, so two
  // bytes. A stray continuation byte falls through to 1.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (len > name.size()) len = 1;
  std::string out = name.substr(0, len);
  if (len == 1 && c >= 'a' && c <= 'z') out[0] = static_cast<char>(c - 'a' + 'A');
  // Reached for a stray or cut-off sequence; half a character would be invalid text on the page.
  if (len == 1 && c >= 0x80) return "?";
  return out;
}

// Replaces the guessed logo addresses with one that exists. SVG is preferred, and PNG is asked for
// only without it. An empty slug asks for neither, and the fallback address is cleared since the
// choice is already made.
void ResolveImages(StackCardView& card, const AssetExists& exists) {
  const bool svg = !card.slug.empty() && exists(card.slug + "-logo.svg");
  const bool png = !svg && !card.slug.empty() && exists(card.slug + "-logo.png");
  card.logo = svg ? logoURL(card.slug) : png ? logoPNGURL(card.slug) : "";
  card.logoPNG.clear();
}

// ---- dashboard ----

void BackupSummaryView::Fill(Dict* d) const {
  if (!enabled) return;
  Dict* b = d->AddSectionDictionary("BACKUP");
  set(b, "LAST_TEXT", lastText);
  set(b, "LAST_CLASS", lastClass);
  // A part that does not apply is passed as an empty text, which optional() leaves out.
  optional(b, "BACKUP_DBS", "TEXT", hasDBs ? dbText : "");
  optional(b, "BACKUP_REPO", "TEXT", hasRepo ? repoText : "");
  optional(b, "BACKUP_REMOTE_WARNING", "TEXT", remoteWarning);
  set(b, "BUTTON_LABEL", running ? "Mentés folyamatban..." : "Mentés most");
}

namespace {

// A moment as the pages print it: the controller's zone, to the minute.
std::string minuteText(util::TimePoint t) {
  return absl::FormatTime("%Y-%m-%d %H:%M", absl::FromChrono(t), util::ControllerZone());
}

// "sha256:0123456789abcdef..." as its first 12 hexadecimal digits.
std::string shortImageID(const std::string& id) {
  // Shortens by a view, and substr clamps to the length, so an ID of fewer than 12 digits comes
  // back whole.
  std::string_view v = id;
  if (v.starts_with("sha256:")) v.remove_prefix(7);
  return std::string(v.substr(0, 12));
}

}  // namespace

// Translates the recorded outcome word. An unknown word is shown as it stands, so a new outcome
// remains visible before it has a label here.
LastUpdateView LastUpdateView::Build(const LastUpdateItem& item) {
  LastUpdateView v;
  v.time = minuteText(item.time);
  v.outcome = item.outcome;
  if (item.outcome == "updated") v.label = "Sikeres";
  else if (item.outcome == "unchanged") v.label = "Nem volt újabb változat";
  else if (item.outcome == "not_started") v.label = "Nem indult el, semmi sem változott";
  else if (item.outcome == "rolled_back") v.label = "Nem sikerült, visszaállítva az előző változatra";
  else if (item.outcome == "rollback_failed") v.label = "Nem sikerült, és a visszaállítás sem: az alkalmazás leállítva";
  else v.label = item.outcome;
  // Defined by the good outcomes, so "not_started" and any unknown word count as failed as well.
  v.failed = item.outcome != "updated" && item.outcome != "unchanged";
  v.reason = item.reason;
  v.snapshot = item.snapshot;
  for (const auto& im : item.images) {
    // Compares the full IDs, not the shortened ones, so a change is noticed even if the first 12
    // digits agree.
    Image i{im.service, shortImageID(im.before), shortImageID(im.after), im.before != im.after};
    v.images.push_back(std::move(i));
  }
  return v;
}

void LastUpdateView::Fill(Dict* d) const {
  Dict* u = d->AddSectionDictionary("LAST_UPDATE");
  set(u, "TIME", time);
  set(u, "OUTCOME", outcome);
  set(u, "LABEL", label);
  show(u, "UPDATE_FAILED", failed);
  optional(u, "UPDATE_REASON", "TEXT", reason);
  optional(u, "UPDATE_SNAPSHOT", "ID", snapshot);
  for (const auto& i : images) {
    Dict* row = u->AddSectionDictionary("UPDATE_IMAGE");
    set(row, "SERVICE", i.service);
    set(row, "BEFORE", i.before);
    set(row, "AFTER", i.after);
    show(row, "IMAGE_CHANGED", i.changed);
  }
}

NotificationsCardView NotificationsCardView::Build(const std::vector<NotificationItem>& items) {
  // The card is switched on even for an empty list; Fill then shows the NOTIF_EMPTY section
  // instead of rows.
  NotificationsCardView v;
  v.show = true;
  for (const auto& it : items) {
    Row r;
    r.time = minuteText(it.time);
    r.text = it.text;
    r.delivery = it.delivery;
    // A word other than the three tested ones reads as "nincs csatorna", that is, no channel to
    // deliver through.
    if (it.delivery == "sent") r.status = "kézbesítve";
    else if (it.delivery == "pending") r.status = "küldés alatt";
    else if (it.delivery == "failed") r.status = "nem sikerült";
    else r.status = "nincs csatorna";
    v.rows.push_back(std::move(r));
  }
  return v;
}

void NotificationsCardView::Fill(Dict* d) const {
  if (!show) return;
  Dict* n = d->AddSectionDictionary("NOTIFICATIONS");
  if (rows.empty()) n->ShowSection("NOTIF_EMPTY");
  for (const auto& r : rows) {
    Dict* row = n->AddSectionDictionary("NOTIF_ROW");
    set(row, "TIME", r.time);
    set(row, "TEXT", r.text);
    set(row, "DELIVERY", r.delivery);
    set(row, "STATUS", r.status);
  }
}

// Unlike shortImageID this keeps the algorithm: "sha256:0123456789abcdef" becomes
// "sha256:0123456789ab". The added 1 covers the colon; without a colon the first 12 characters are
// taken.
std::string ShortDigest(const std::string& digest) {
  const size_t colon = digest.find(':');
  if (colon == std::string::npos) return digest.substr(0, 12);
  return digest.substr(0, colon + 1 + 12);
}

// Joins the changes behind the word: a colon before the first, commas between the rest, each as
// service, current digest, arrow and latest digest. With no changes the bare word remains.
std::string UpdateButtonLabel(const std::vector<UpdateChange>& changes) {
  std::string label = "Frissítés";
  for (size_t i = 0; i < changes.size(); ++i) {
    label += i == 0 ? ": " : ", ";
    label += changes[i].service + " " + ShortDigest(changes[i].current) + " \xE2\x86\x92 " + ShortDigest(changes[i].latest);
  }
  return label;
}

AutoUpdateCardView AutoUpdateCardView::Build(const AutoUpdateSummary& s) {
  AutoUpdateCardView v;
  v.show = true;
  v.window = s.window;
  // No recorded night means the updater has not run yet, so the results are not looked at.
  if (s.night.empty()) {
    v.lastText = "Még nem futott";
    v.lastClass = "backup-status-none";
    return v;
  }
  // One failed stack is enough to colour the whole run as failed, however many others succeeded.
  bool failed = false;
  for (const auto& r : s.results) {
    Row row{r.stack, "", "", r.reason};
    if (r.outcome == "updated") {
      row.label = "frissítve";
      row.cssClass = "backup-status-ok";
    } else if (r.outcome == "failed") {
      row.label = "sikertelen, visszaállítva";
      row.cssClass = "backup-status-fail";
      failed = true;
    } else {
      // Any outcome other than "updated" or "failed" is listed as skipped, with its reason beside
      // it.
      row.label = "kihagyva";
      row.cssClass = "backup-status-none";
    }
    v.rows.push_back(std::move(row));
  }
  // A zero end time means the run is still going. The card then names the night and stays neutral,
  // even if a stack has already failed.
  if (util::IsZeroTime(s.ended)) {
    v.lastText = s.night + ": folyamatban";
    v.lastClass = "backup-status-none";
  } else {
    // The finish time alone is enough when there are rows below; without any, the text says there
    // was nothing to update.
    v.lastText = minuteText(s.ended) + (s.results.empty() ? ": nem volt frissítés" : "");
    v.lastClass = failed ? "backup-status-fail" : "backup-status-ok";
  }
  return v;
}

void AutoUpdateCardView::Fill(Dict* d) const {
  if (!show) return;
  Dict* a = d->AddSectionDictionary("AUTO_UPDATES");
  set(a, "WINDOW", window);
  set(a, "LAST_TEXT", lastText);
  set(a, "LAST_CLASS", lastClass);
  for (const auto& r : rows) {
    Dict* row = a->AddSectionDictionary("AUTO_UPDATE_ROW");
    set(row, "STACK", r.stack);
    set(row, "LABEL", r.label);
    set(row, "CLASS", r.cssClass);
    optional(row, "REASON", "TEXT", r.reason);
  }
}

DashboardView DashboardView::Build(LayoutView layout, const std::vector<stacks::Stack>& all) {
  DashboardView v;
  // The layout is moved first, so the domain is read from v.layout below and not from the emptied
  // parameter.
  v.layout = std::move(layout);
  for (const auto& s : all) {
    // The counts cover all stacks, also those without a card here. A paused or unknown stack falls
    // in neither group, so the two numbers may add up to less than the total.
    if (isOperational(s.State))
      ++v.runningCount;
    else if (s.State == "exited" || s.State == "stopped")
      ++v.stoppedCount;
    // A stack that is merely available in the catalog gets no card on the dashboard.
    if (s.Deployed || s.Protected) v.stacks.push_back(StackCardView::Build(s, v.layout.domain));
  }
  v.totalCount = static_cast<int64_t>(all.size());
  return v;
}

void DashboardView::Fill(Dict* d) const {
  layout.Fill(d);
  setInt(d, "RUNNING_COUNT", runningCount);
  setInt(d, "STOPPED_COUNT", stoppedCount);
  setInt(d, "TOTAL_COUNT", totalCount);
  // The figures go into a child dictionary, so without them the whole block disappears, not just
  // its values.
  if (host.show) host.Fill(d->AddSectionDictionary("HOST"));
  backup.Fill(d);
  autoUpdates.Fill(d);
  notifications.Fill(d);
  if (stacks.empty()) d->ShowSection("NO_STACKS");
  for (const auto& s : stacks) {
    Dict* c = d->AddSectionDictionary("STACK");
    s.FillCommon(c);
    // The action area: protected, not deployed, or deployed.
    if (s.isProtected) {
      Dict* p = c->AddSectionDictionary("PROTECTED");
      // A protected stack offers at most a restart, and that only while it is operational.
      show(p, "RESTART", s.operational);
    } else if (!s.deployed) {
      c->ShowSection("DEPLOY");
    } else {
      Dict* dep = c->AddSectionDictionary("DEPLOYED");
      show(dep, "OPERATIONAL", s.operational);
      show(dep, "NOT_OPERATIONAL", !s.operational);
      // Deletion is offered only for an orphaned stack.
      show(dep, "DELETE", s.orphaned);
    }
  }
}

// ---- applications list ----

StacksView StacksView::Build(LayoutView layout, const std::vector<stacks::Stack>& all) {
  StacksView v;
  v.layout = std::move(layout);
  // Unlike the dashboard, the list keeps every stack, so those not yet deployed appear with their
  // deploy action.
  for (const auto& s : all) v.stacks.push_back(StackCardView::Build(s, v.layout.domain));
  return v;
}

void StacksView::Fill(Dict* d) const {
  layout.Fill(d);
  for (const auto& s : stacks) {
    Dict* c = d->AddSectionDictionary("STACK");
    s.FillCommon(c);
    if (!s.containers.empty()) {
      Dict* list = c->AddSectionDictionary("CONTAINERS");
      // The translated status is for reading and the raw one goes along beside it, so the engine's
      // own words are not lost.
      for (const auto& ct : s.containers) {
        Dict* row = list->AddSectionDictionary("CONTAINER");
        set(row, "NAME", ct.name);
        set(row, "STATUS", containerStatusLabel(ct.status));
        set(row, "RAW_STATUS", ct.status);
        set(row, "COLOR", ct.color);
      }
    }
    if (s.isProtected) {
      Dict* p = c->AddSectionDictionary("PROTECTED");
      show(p, "RESTART", s.operational);
      // The details link leads to a page addressed by slug, so it needs one.
      show(p, "DETAILS", !s.slug.empty());
    } else if (!s.deployed) {
      c->ShowSection("DEPLOY");
    } else {
      Dict* dep = c->AddSectionDictionary("DEPLOYED");
      if (s.operational) {
        Dict* op = dep->AddSectionDictionary("OPERATIONAL");
        // The update action is left out for an orphaned stack, which is offered deletion instead.
        show(op, "UPDATE", !s.orphaned);
      } else {
        dep->ShowSection("NOT_OPERATIONAL");
      }
      show(dep, "DETAILS", !s.orphaned);
      show(dep, "DELETE", s.orphaned);
    }
  }
}

// ---- application page ----

AppInfoView AppInfoView::Build(LayoutView layout, const stacks::Stack& s,
                               const std::map<std::string, std::string>& currentValues,
                               std::string configVersion) {
  // Prepares three views of the settings: the page header from the card, the editable optional
  // groups, and the read-only list of stored values. Only the last depends on the stack being
  // deployed.
  AppInfoView v;
  v.configVersion = std::move(configVersion);
  v.layout = std::move(layout);
  v.stack = StackCardView::Build(s, v.layout.domain);
  v.heroText = s.Meta.AppInfo.Tagline.empty() ? s.Meta.Description : s.Meta.AppInfo.Tagline;
  v.category = categoryLabel(s.Meta.Category);
  // The addresses are numbered 1 to 3 and built without checking that the images exist.
  for (int n = 1; n <= 3; ++n) v.screenshots.push_back(screenshotURL(s.Meta.Slug, n));
  v.hasAppInfo = s.Meta.HasAppInfo();
  v.info = s.Meta.AppInfo;
  v.docsURL = webURL(s.Meta.AppInfo.DocsURL);
  for (const auto& g : s.Meta.OptionalConfig) {
    Group group{g.Group, g.Description, {}};
    for (const auto& f : g.Fields) {
      // A field without a current value is shown empty; the catalog's default is not filled in
      // here.
      auto it = currentValues.find(f.EnvVar);
      group.fields.push_back({f.EnvVar, f.Label, f.HelpText, webURL(f.HelpURL),
                              f.Type == "secret_input" ? "password" : "text",
                              it == currentValues.end() ? "" : it->second});
    }
    v.groups.push_back(std::move(group));
  }
  // Otherwise the label keeps its default, since saving restarts nothing when the stack is not
  // running.
  if (s.Deployed && v.stack.operational) v.saveLabel = "Mentés és újraindítás";
  if (s.Deployed) {
    // Labels are collected by variable name, optional fields last, so for a variable listed in
    // both places the optional field's label wins. A stored key found in neither is shown under
    // its own name.
    std::map<std::string, std::string> labels;
    for (const auto& f : s.Meta.DeployFields) labels[f.EnvVar] = f.Label;
    for (const auto& g : s.Meta.OptionalConfig)
      for (const auto& f : g.Fields) labels[f.EnvVar] = f.Label;
    for (const auto& [key, value] : currentValues) {
      Stored st{key, labels.count(key) ? labels[key] : key, value, IsSecretSetting(key, s.Meta)};
      // The value is dropped from the stored row already here, so the row can say that a secret
      // exists but has nothing to print.
      if (st.secret) st.value.clear();
      v.stored.push_back(std::move(st));
    }
  }
  return v;
}

void AppInfoView::Fill(Dict* d) const {
  layout.Fill(d);
  stack.FillCommon(d);
  if (stack.deployed) {
    Dict* dep = d->AddSectionDictionary("DEPLOYED");
    if (!stack.subdomainURL.empty()) set(dep->AddSectionDictionary("OPEN"), "URL", stack.subdomainURL);
    // The update button needs a deployed stack that is neither orphaned nor protected, and its
    // label lists what would change.
    if (stack.updateAvailable && !stack.orphaned && !stack.isProtected)
      set(dep->AddSectionDictionary("UPDATE"), "LABEL", UpdateButtonLabel(updateChanges));
    show(dep, "DELETE", stack.orphaned);
    show(dep, "SETTINGS", !stack.orphaned);
  } else {
    d->ShowSection("NOT_DEPLOYED");
  }
  optional(d, "HERO_TEXT", "TEXT", heroText);
  optional(d, "CATEGORY", "TEXT", category);
  for (const auto& url : screenshots) set(d->AddSectionDictionary("SCREENSHOT"), "URL", url);
  if (hasAppInfo) {
    // The local dictionary hides the member of the same name, which is why the lines below spell
    // out this->info.
    Dict* info = d->AddSectionDictionary("APP_INFO");
    fillList(info, "USE_CASES", this->info.UseCases);
    fillList(info, "FIRST_STEPS", this->info.FirstSteps);
    fillList(info, "PREREQUISITES", this->info.Prerequisites);
    optional(info, "DEFAULT_CREDS", "TEXT", this->info.DefaultCreds);
    optional(info, "DOCS", "URL", docsURL);
  }
  if (restore) set(d->AddSectionDictionary("RESTORE"), "NAME", stack.name);
  if (lastUpdate) lastUpdate->Fill(d);
  if (!stored.empty()) {
    Dict* sd = d->AddSectionDictionary("STORED");
    for (const auto& st : stored) {
      Dict* row = sd->AddSectionDictionary("SETTING");
      set(row, "KEY", st.key);
      set(row, "LABEL", st.label);
      // A secret row gets a section without a value; other rows carry theirs in a child
      // dictionary.
      if (st.secret)
        row->ShowSection("SECRET");
      else
        set(row->AddSectionDictionary("PLAIN"), "VALUE", st.value);
    }
  }
  // Without optional groups the whole form is left out, including the version and the save button.
  if (!groups.empty()) {
    Dict* opt = d->AddSectionDictionary("OPTIONAL_CONFIG");
    set(opt, "VERSION", configVersion);
    set(opt, "SAVE_LABEL", saveLabel);
    for (const auto& g : groups) {
      Dict* gd = opt->AddSectionDictionary("GROUP");
      set(gd, "NAME", g.name);
      optional(gd, "GROUP_DESCRIPTION", "TEXT", g.description);
      for (const auto& f : g.fields) {
        Dict* fd = gd->AddSectionDictionary("FIELD");
        set(fd, "ENV_VAR", f.envVar);
        set(fd, "LABEL", f.label);
        set(fd, "INPUT_TYPE", f.inputType);
        set(fd, "VALUE", f.value);
        optional(fd, "HELP_TEXT", "TEXT", f.helpText);
        optional(fd, "HELP_URL", "URL", f.helpURL);
      }
    }
  }
}

// ---- logs ----

void LogsView::Fill(Dict* d) const {
  layout.Fill(d);
  stack.FillCommon(d);
  set(d, "LOGS", logs);
}

// ---- deploy ----

MemoryInfo MemoryInfo::Compute(std::optional<int64_t> totalMB, int64_t reservedMB,
                               const stacks::MemoryCommitment& committed, const stacks::ResourceHints& hints) {
  // Copies the result of the admission check into the form the deploy page prints; the arithmetic
  // itself is done by AdmitMemory.
  MemoryInfo m;
  // With an unknown total nothing can be judged, so the defaults are returned and Available is not
  // set, as that happens only at the end.
  if (!totalMB) return m;
  const stacks::MemoryAdmission a = stacks::AdmitMemory(*totalMB, reservedMB, committed, hints);
  m.TotalMB = *totalMB;
  m.ReservedMB = reservedMB;
  m.UsableMB = a.UsableMB;
  m.CommittedMB = a.CommittedMB;
  m.NewRequestMB = a.RequestMB;
  m.AfterMB = a.AfterMB;
  m.Percent = a.Percent;
  m.CommittedPercent = a.CommittedPercent;
  m.Blocked = a.Refused;
  m.OvercommitWarn = a.PeakWarning;
  m.Available = true;
  return m;
}

DeployView DeployView::Build(LayoutView layout, const stacks::Stack& s, stacks::Metadata meta,
                             const std::optional<stacks::AppConfig>& appConfig, std::optional<MemoryInfo> memory) {
  DeployView v;
  v.layout = std::move(layout);
  // The page shows the metadata as read afresh from the stack's folder.
  stacks::Stack fresh = s;
  // Replacing the metadata in a copy makes the card and the form fields below come from the same
  // reading, while the caller's stack stays unchanged.
  fresh.Meta = meta;
  v.stack = StackCardView::Build(fresh, v.layout.domain);
  v.alreadyDeployed = appConfig && appConfig->Deployed;
  v.logoURL = web::logoURL(meta.Slug);
  v.logoPNGURL = web::logoPNGURL(meta.Slug);
  v.appPageURL = web::appPageURL(meta.Slug);
  // Both field lists are taken before meta is moved away, and the slug is read before that too.
  v.userFields = meta.UserFacingFields();
  v.autoFields = meta.AutoGeneratedFields();
  v.meta = std::move(meta);
  // The memory check belongs to a new deployment, so a deployed stack carries none. A missing
  // figure becomes a default MemoryInfo, which Fill skips unless it is marked available.
  if (!v.alreadyDeployed) v.memory = memory ? *memory : MemoryInfo{};
  return v;
}

void DeployView::Fill(Dict* d) const {
  layout.Fill(d);
  // Must come before the next three values: they use the same markers as the card, and the later
  // SetValue replaces the earlier one.
  stack.FillCommon(d);
  set(d, "LOGO", logoURL);
  set(d, "LOGO_PNG", logoPNGURL);
  set(d, "APP_PAGE", appPageURL);
  show(d, "ALREADY_DEPLOYED", alreadyDeployed);
  if (memory && memory->Available) {
    const MemoryInfo& m = *memory;
    Dict* md = d->AddSectionDictionary("MEMORY");
    set(md, "BLOCKED_CLASS", m.Blocked ? " memory-blocked" : "");
    setInt(md, "AFTER_MB", m.AfterMB);
    setInt(md, "USABLE_MB", m.UsableMB);
    // A refused deployment shows just the totals; the bars and the breakdown belong to the other
    // branch.
    if (m.Blocked) {
      md->ShowSection("BLOCKED");
    } else {
      Dict* ok = md->AddSectionDictionary("NOT_BLOCKED");
      setInt(ok, "AFTER_MB", m.AfterMB);
      setInt(ok, "USABLE_MB", m.UsableMB);
      // The bars share one track: each width within 0–100 and both together too.
      const int64_t percent = std::clamp<int64_t>(m.Percent, 0, 100);
      const int64_t committedPercent = std::clamp<int64_t>(m.CommittedPercent, 0, 100);
      // The printed number is floored at 0 but not capped, so a demand of 130 percent is shown as
      // such, while the bar uses the clamped value.
      setInt(ok, "PERCENT", std::max<int64_t>(m.Percent, 0));
      setInt(ok, "COMMITTED_PERCENT", committedPercent);
      // The second bar is what remains after the first: with 130 percent in total and 40
      // committed, it is 100 - 40 = 60. If the committed part is the larger one, subtract gives 0.
      setInt(ok, "NEW_PERCENT", subtract(percent, committedPercent));
      setInt(ok, "COMMITTED_MB", m.CommittedMB);
      setInt(ok, "NEW_REQUEST_MB", m.NewRequestMB);
      set(ok, "DISPLAY_NAME", meta.DisplayName);
      show(ok, "OVERCOMMIT", m.OvercommitWarn);
    }
  }
  if (!autoFields.empty()) {
    Dict* a = d->AddSectionDictionary("AUTO_FIELDS");
    for (const auto& f : autoFields) set(a->AddSectionDictionary("FIELD"), "LABEL", f.Label);
  }
  if (!userFields.empty()) {
    Dict* u = d->AddSectionDictionary("USER_FIELDS");
    for (const auto& f : userFields) {
      Dict* fd = u->AddSectionDictionary("FIELD");
      set(fd, "ENV_VAR", f.EnvVar);
      set(fd, "LABEL", f.Label);
      show(fd, "DISABLED", alreadyDeployed);
      // A password is marked as required even if the catalog does not say so.
      show(fd, "REQUIRED_MARK", f.Required || f.Type == "password");
      show(fd, "LOCKED", f.LockedAfterDeploy);
      optional(fd, "FIELD_DESCRIPTION", "TEXT", f.Description);
      if (f.Type == "select") {
        Dict* sel = fd->AddSectionDictionary("SELECT");
        show(sel, "REQUIRED", f.Required);
        // The catalog's default is chosen; without one the browser's choice (the
        // first option) stays.
        for (const auto& o : f.Options) {
          Dict* od = sel->AddSectionDictionary("OPTION");
          set(od, "VALUE", o.Value);
          set(od, "LABEL", o.Label);
          // The test for an empty default matters when an option itself has an empty value; the
          // two would otherwise match and mark it.
          show(od, "SELECTED", !f.Default.empty() && o.Value == f.Default);
        }
      } else if (f.Type == "password") {
        Dict* p = fd->AddSectionDictionary("PASSWORD");
        set(p, "DEFAULT", f.Default);
        set(p, "PLACEHOLDER", f.Placeholder);
      } else if (f.Type == "boolean") {
        show(fd->AddSectionDictionary("BOOLEAN"), "CHECKED", booleanDefaultOn(f.Default));
      } else {
        // Every type not handled above becomes a plain text input, so an unknown type can still be
        // filled in.
        Dict* t = fd->AddSectionDictionary("TEXT_INPUT");
        set(t, "DEFAULT", f.Default);
        set(t, "PLACEHOLDER", f.Placeholder);
        show(t, "REQUIRED", f.Required);
      }
    }
  }
  if (!alreadyDeployed) {
    Dict* sub = d->AddSectionDictionary("SUBMIT");
    // One of the two buttons appears, never both. Without memory figures the deployment is not
    // held back.
    show(sub, "SUBMIT_BLOCKED", memory && memory->Blocked);
    show(sub, "SUBMIT_OK", !(memory && memory->Blocked));
  }
}

// ---- backups ----

void RecoveryKeyView::Fill(Dict* d) const {
  layout.Fill(d);
  // On an error the key section is not added at all, so the page shows the message and no
  // half-filled instructions.
  if (!error.empty()) {
    set(d->AddSectionDictionary("KEY_ERROR"), "TEXT", error);
    return;
  }
  Dict* k = d->AddSectionDictionary("KEY");
  set(k, "PASSWORD", password);
  set(k, "LOCAL_REPO", localRepo);
  set(k, "COMMAND", command);
  set(k, "PASSWORD_FILE", passwordFile);
  set(k, "CONFIG", configPath);
  // The remote part depends on the repository name: without it, a remote password or environment
  // lines are not shown either.
  if (!remoteRepo.empty()) {
    Dict* r = k->AddSectionDictionary("REMOTE");
    set(r, "REPO", remoteRepo);
    if (!remotePassword.empty()) set(r->AddSectionDictionary("REMOTE_PASSWORD"), "TEXT", remotePassword);
    for (const auto& line : env) set(r->AddSectionDictionary("ENV"), "LINE", line);
  }
}

void BackupsView::Fill(Dict* d) const {
  layout.Fill(d);
  // Without backup data one notice replaces the entire page body, and the remaining members are
  // not read.
  if (!present) {
    d->ShowSection("NO_BACKUP");
    return;
  }
  Dict* b = d->AddSectionDictionary("BACKUP");
  set(b, "LOCAL_ICON", localIcon);
  set(b, "LOCAL_TEXT", localText);
  set(b, "LOCAL_CLASS", localClass);
  setInt(b, "DB_COUNT", dbCount);
  // The failure count appears only when there is something to report; zero leaves no trace on the
  // page.
  if (dbFailed > 0) setInt(b->AddSectionDictionary("DB_FAILED"), "COUNT", dbFailed);
  set(b, "REPO_SIZE", repoSize);
  // The repository size is also set outside this section, so that marker is filled even when the
  // statistics are missing.
  if (hasRepoStats) {
    Dict* r = b->AddSectionDictionary("REPO_STATS");
    setInt(r, "SNAPSHOTS", repoSnapshots);
    set(r, "SIZE", repoSize);
  }
  if (keyNotSaved) b->ShowSection("KEY_NOT_SAVED");
  // The remote card is all or nothing: either its values are set together, or the NO_REMOTE notice
  // takes its place.
  if (remote) {
    Dict* r = b->AddSectionDictionary("REMOTE");
    set(r, "REPO", remote->repo);
    set(r, "STATE", remote->state);
    set(r, "STATE_TEXT", remote->stateText);
    set(r, "LAST_SUCCESS", remote->lastSuccess);
    set(r, "LAST_ATTEMPT", remote->lastAttempt);
    set(r, "SNAPSHOTS", remote->snapshots);
    set(r, "SIZE", remote->size);
    set(r, "CHECK", remote->check);
    set(r, "ICON", remote->icon);
    set(r, "CARD_CLASS", remote->cardClass);
    if (!remote->lastError.empty()) set(r->AddSectionDictionary("REMOTE_ERROR"), "TEXT", remote->lastError);
  } else {
    b->ShowSection("NO_REMOTE");
  }
  set(b, "DB_DUMP_SCHEDULE", dbDumpSchedule);
  set(b, "DB_DUMP_NEXT", dbDumpNext);
  set(b, "RESTIC_SCHEDULE", resticSchedule);
  set(b, "RESTIC_NEXT", resticNext);
  set(b, "PRUNE_LABEL", pruneLabel);
  set(b, "PRUNE_NEXT", pruneNext);
  if (hasLast) {
    Dict* l = b->AddSectionDictionary("LAST");
    set(l, "TIME", lastTime);
    set(l, "AGO", lastAgo);
    set(l, "DURATION", lastDuration);
  } else {
    b->ShowSection("NO_LAST");
  }
  // Independent of the last run above, so an earlier problem can be shown next to a later success.
  if (hasLastProblem) {
    Dict* p = b->AddSectionDictionary("LAST_PROBLEM");
    set(p, "TIME", lastProblemTime);
    set(p, "TEXT", lastProblemText);
  }
  set(b, "RETENTION", retention);
  // Exactly one of RUNNING and IDLE is shown.
  if (running) {
    b->ShowSection("RUNNING");
  } else {
    b->ShowSection("IDLE");
  }
  if (hasDBTable) {
    Dict* t = b->AddSectionDictionary("DB_TABLE");
    // The row colour is derived from the status text itself: "OK" is green, "megszakítva" gray,
    // all else red. Whoever rewords a status where the rows are made must change the comparison
    // here too.
    for (const auto& r : dbRows) {
      Dict* row = t->AddSectionDictionary("DB_ROW");
      set(row, "STACK", r.stack);
      set(row, "KIND", r.kind);
      set(row, "KIND_LABEL", r.kindLabel);
      set(row, "SIZE", r.size);
      set(row, "TIME", r.time);
      set(row, "CHECK", r.check);
      set(row, "CHECK_TITLE", r.checkTitle);
      set(row, "STATUS", r.status);
      set(row, "STATUS_TITLE", r.statusTitle);
      set(row, "STATUS_CLASS", r.status == "OK"            ? "state-text-green"
                               : r.status == "megszakítva" ? "state-text-gray"
                                                           : "state-text-red");
    }
  } else {
    b->ShowSection("NO_DBS");
  }
  if (!snapshots.empty()) {
    Dict* t = b->AddSectionDictionary("SNAPSHOTS");
    for (const auto& r : snapshots) {
      Dict* row = t->AddSectionDictionary("SNAP_ROW");
      set(row, "ID", r.id);
      set(row, "TIME", r.time);
      set(row, "ADDED", r.added);
      set(row, "FILES_NEW", r.filesNew);
      set(row, "FILES_CHANGED", r.filesChanged);
    }
    setInt(t, "COUNT", static_cast<int64_t>(snapshots.size()));
    // The total needs the repository statistics, so the table can appear without it.
    if (hasRepoStats) set(t->AddSectionDictionary("TOTAL"), "SIZE", repoSize);
  } else {
    b->ShowSection("NO_SNAPSHOTS");
  }
  set(b, "REPO_PATH", repoPath);
  set(b, "INTEGRITY", integrity);
  if (!integrityError.empty()) set(b->AddSectionDictionary("INTEGRITY_ERROR"), "TEXT", integrityError);
  for (const auto& p : backupPaths) set(b->AddSectionDictionary("PATH"), "TEXT", p);
}

// ---- monitoring ----

void MonitoringView::Fill(Dict* d) const {
  layout.Fill(d);
  // The figures go straight into the page dictionary, without a HOST section and without testing
  // host.show. The template therefore finds the same markers as on the dashboard, but at the top
  // level.
  host.Fill(d);
}

}  // namespace norvak::web
