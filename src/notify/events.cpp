/*
 * Turns an event and what its source knows of it into the strings sent out: the configured name, a
 * severity, a Hungarian text and title for the customer and an English line for the operator.
 * EventName is the base of the rest: ParseEvent compares against it and OperatorText builds on it.
 * The sentences take their figures from EventInfo, whose stack and detail fields mean different
 * things for different events, so a source and its sentence have to be changed together.
 */
#include "notify/events.h"

#include <array>

#include <absl/time/time.h>
#include <fmt/format.h>

#include "config/config.h"
#include "util/zone.h"

namespace norvak::notify {

namespace {

// ParseEvent does not depend on the order, but the list has to be complete. With an entry missing
// it still compiles: the last element then becomes the enum's zero value, AppDown, and the
// left-out name is no longer parsed.
constexpr std::array<Event, kEventCount> kAll = {
    Event::AppDown,        Event::AppRecovered,       Event::BackupFailed,  Event::RemoteCopyFailed,
    Event::RestoreDrillFailed, Event::DiskWarning,    Event::DiskCritical,  Event::MemoryWarning,
    Event::TemperatureWarning, Event::UpdateDone,     Event::UpdateRolledBack, Event::RestoreDone,
    Event::RestoreFailed,  Event::LoginFailures,      Event::ControllerRestarted};

// Falls back from the display name to the stack name and then to "egyik" ("one of"), which keeps a
// sentence readable when the source gave neither.
std::string appName(const EventInfo& i) {
  if (!i.displayName.empty()) return i.displayName;
  if (!i.stack.empty()) return i.stack;
  return "egyik";
}

std::string formatLocal(util::TimePoint t, const char* layout) {
  return absl::FormatTime(layout, absl::FromChrono(t), util::ControllerZone());
}

}  // namespace

const char* AudienceName(Audience a) { return a == Audience::Customer ? "customer" : "operator"; }

// The enum value is the index into the configuration's table, so both have to keep the same order:
// the name of AppDown must sit at index 0, for example.
const char* EventName(Event e) { return config::kNotificationEvents[static_cast<size_t>(e)]; }

// The comparison is exact, so a name in other letter case gives nullopt just as an unknown one
// does.
std::optional<Event> ParseEvent(std::string_view name) {
  for (Event e : kAll)
    if (name == EventName(e)) return e;
  return std::nullopt;
}

// The end of a condition is good news whatever began it: DiskCritical gives "critical" when it
// begins and "info" when resolved. The switch has no default label, so the compiler can warn when
// a new event is left out.
const char* Severity(Event e, bool resolved) {
  if (resolved) return "info";
  switch (e) {
    case Event::AppDown:
    case Event::BackupFailed:
    case Event::RemoteCopyFailed:
    case Event::RestoreDrillFailed:
    case Event::DiskCritical:
    case Event::RestoreFailed:
    case Event::UpdateRolledBack:
      return "critical";
    case Event::DiskWarning:
    case Event::MemoryWarning:
    case Event::TemperatureWarning:
    case Event::LoginFailures:
    case Event::ControllerRestarted:
      return "warning";
    case Event::AppRecovered:
    case Event::UpdateDone:
    case Event::RestoreDone:
      return "info";
  }
  return "info";
}

std::string LocalClock(util::TimePoint t) { return formatLocal(t, "%H:%M"); }
std::string LocalDateTime(util::TimePoint t) { return formatLocal(t, "%Y-%m-%d %H:%M"); }

std::string CustomerText(Event e, const EventInfo& i, bool resolved, util::TimePoint at) {
  const std::string app = appName(i);
  // For the disk events the stack field holds the disk, "ssd" or "hdd", as Notifier::ObserveHost
  // fills it; a value other than "hdd" reads as the SSD.
  const std::string disk = i.stack == "hdd" ? "külső HDD" : "SSD";
  if (resolved) {
    switch (e) {
      case Event::DiskWarning:
        return fmt::format("A tárhely ({}) ismét rendben van ({}) — megoldódott.", disk, i.detail);
      case Event::DiskCritical:
        return fmt::format("A tárhely ({}) már nincs kritikusan tele ({}) — megoldódott.", disk, i.detail);
      case Event::MemoryWarning:
        return fmt::format("A szerver memóriája ismét rendben van ({}) — megoldódott.", i.detail);
      case Event::TemperatureWarning:
        return fmt::format("A szerver hőmérséklete ismét rendben van ({}) — megoldódott.", i.detail);
      default:
        // Events without a closing sentence of their own reuse the title. It is asked for with
        // resolved false, since the title would otherwise bring the same closing words a second
        // time.
        return fmt::format("{} — megoldódott.", CustomerTitle(e, i, false));
    }
  }
  switch (e) {
    case Event::AppDown:
      // An app that went down at 14:05 local time and is reported at 14:06 reads "14:05 óta".
      // Without a start time the event's own time is used.
      return fmt::format(
          "A {} alkalmazás {} óta nem fut. A vezérlőpulton újraindíthatod; ha nem indul, szólj nekünk.", app,
          LocalClock(util::IsZeroTime(i.since) ? at : i.since));
    case Event::AppRecovered:
      return fmt::format("A {} alkalmazás újra fut — megoldódott.", app);
    case Event::BackupFailed:
      return "A biztonsági mentés nem sikerült. Nincs teendőd, megnézzük; ha holnap is ezt látod, szólj nekünk.";
    case Event::RemoteCopyFailed:
      return "A mentés külső másolata nem készült el. A helyi mentés megvan; megnézzük, teendőd nincs.";
    case Event::RestoreDrillFailed:
      return "A mentések próbavisszatöltése hibát talált. Megnézzük; addig nincs teendőd.";
    case Event::DiskWarning:
      // The case ending "-ban" is attached to the figure, so detail has to be a percentage here:
      // "92%" becomes "92%-ban".
      return fmt::format("A tárhely ({}) {}-ban megtelt. Törölj régi, felesleges fájlokat; ha nem tudod, mit, "
                         "szólj nekünk.",
                         disk, i.detail);
    case Event::DiskCritical:
      return fmt::format("A tárhely ({}) majdnem tele van ({}). Törölj fájlokat minél előbb, különben az "
                         "alkalmazások leállhatnak; szólj nekünk, ha segítség kell.",
                         disk, i.detail);
    case Event::MemoryWarning:
      return fmt::format("A szerver memóriája {}-ban foglalt. Ha lassú, állíts le a vezérlőpulton egy ritkán "
                         "használt alkalmazást.",
                         i.detail);
    case Event::TemperatureWarning:
      return fmt::format("A szerver hőmérséklete magas ({}). Nézd meg, hogy szabadon áramlik-e körülötte a "
                         "levegő; ha nem csökken, szólj nekünk.",
                         i.detail);
    case Event::UpdateDone:
      return fmt::format("A {} alkalmazás frissítése elkészült. Nincs teendőd.", app);
    case Event::UpdateRolledBack:
      // detail "stopped": the roll-back failed too and the app was left stopped.
      if (i.detail == "stopped")
        return fmt::format("A {} alkalmazás frissítése nem sikerült, és az előző változatot sem sikerült "
                           "visszaállítani, ezért leállítottuk. Szólj nekünk, helyreállítjuk.",
                           app);
      return fmt::format("A {} alkalmazás frissítése nem sikerült, ezért az előző változat fut tovább. Nincs "
                         "teendőd, megnézzük.",
                         app);
    case Event::RestoreDone:
      return fmt::format("A {} alkalmazás visszaállítása a mentésből elkészült. Nézd meg, hogy minden rendben "
                         "van-e.",
                         app);
    case Event::RestoreFailed:
      return fmt::format("A {} alkalmazás visszaállítása nem sikerült; az előző állapota maradt meg. Szólj "
                         "nekünk, és segítünk.",
                         app);
    case Event::LoginFailures:
      return "Valaki sokszor próbált rossz jelszóval belépni a vezérlőpultra. Ha nem te voltál, szólj nekünk.";
    case Event::ControllerRestarted:
      return "A vezérlőpult váratlanul újraindult. Nincs teendőd; ha gyakran látod ezt, szólj nekünk.";
  }
  // Reached only by a value outside the enum, as each enumerator returns above.
  return "";
}

std::string CustomerTitle(Event e, const EventInfo& i, bool resolved) {
  const std::string app = appName(i);
  std::string title;
  switch (e) {
    case Event::AppDown: title = fmt::format("A {} alkalmazás nem fut", app); break;
    case Event::AppRecovered: title = fmt::format("A {} alkalmazás újra fut", app); break;
    case Event::BackupFailed: title = "Nem sikerült a biztonsági mentés"; break;
    case Event::RemoteCopyFailed: title = "Nem készült el a mentés külső másolata"; break;
    case Event::RestoreDrillFailed: title = "Hibás a mentések próbavisszatöltése"; break;
    case Event::DiskWarning: title = "Fogy a tárhely"; break;
    case Event::DiskCritical: title = "Majdnem tele a tárhely"; break;
    case Event::MemoryWarning: title = "Kevés a szabad memória"; break;
    case Event::TemperatureWarning: title = "Magas a szerver hőmérséklete"; break;
    case Event::UpdateDone: title = fmt::format("Frissült: {}", app); break;
    case Event::UpdateRolledBack: title = fmt::format("Nem sikerült frissíteni: {}", app); break;
    case Event::RestoreDone: title = fmt::format("Visszaállítva: {}", app); break;
    case Event::RestoreFailed: title = fmt::format("Nem sikerült a visszaállítás: {}", app); break;
    case Event::LoginFailures: title = "Sok sikertelen belépés"; break;
    case Event::ControllerRestarted: title = "Újraindult a vezérlőpult"; break;
  }
  // The closing words are added in one place, after the switch, for whichever title was chosen.
  if (resolved) title += " — megoldódott";
  return title;
}

// For customer "c-7", stack "web" and reason "x", AppDown gives "[c-7] app_down web: x", and with
// resolved set "[c-7] app_down web: resolved (x)". An empty stack or reason is left out together
// with its separator.
std::string OperatorText(Event e, const EventInfo& i, bool resolved, const std::string& customerID) {
  std::string subject = EventName(e);
  if (!i.stack.empty()) subject += " " + i.stack;
  std::string text = fmt::format("[{}] {}", customerID, subject);
  if (resolved) text += ": resolved";
  if (!i.reason.empty()) text += (resolved ? " (" + i.reason + ")" : ": " + i.reason);
  return text;
}

}  // namespace norvak::notify
