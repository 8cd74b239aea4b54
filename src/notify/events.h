#pragma once

// The events the notifications tell of, their names in the configuration, their
// severity and their texts: Hungarian for the customer (short, saying what to do),
// English for the operator (the customer id and the technical reason).

#include <optional>
#include <string>
#include <string_view>

#include "util/gofmt.h"

namespace norvak::notify {

enum class Event {
  AppDown,
  AppRecovered,
  BackupFailed,
  RemoteCopyFailed,
  RestoreDrillFailed,
  DiskWarning,
  DiskCritical,
  MemoryWarning,
  TemperatureWarning,
  UpdateDone,
  UpdateRolledBack,
  RestoreDone,
  RestoreFailed,
  LoginFailures,
  ControllerRestarted,
};
inline constexpr int kEventCount = 15;

enum class Audience { Customer, Operator };
const char* AudienceName(Audience a);  // "customer", "operator"

// The configuration's name of an event ("app_down").
const char* EventName(Event e);
std::optional<Event> ParseEvent(std::string_view name);
// "critical", "warning" or "info".
const char* Severity(Event e, bool resolved);

// What a source knows of one event.
struct EventInfo {
  std::string stack;        // the stack it concerns; empty for the host or the controller
  std::string displayName;  // the application's name for people; empty: the stack's name
  std::string reason;       // the technical reason, for the operator
  std::string detail;       // a figure for the texts ("92%", "78°C", "SSD"); may be empty
  util::TimePoint since{};  // when the condition began (app_down); zero: the event's time

  static EventInfo Reason(std::string r) {
    EventInfo i;
    i.reason = std::move(r);
    return i;
  }
};

// The customer's text of an event, or of the end of a condition (resolved): Hungarian,
// one or two sentences. Times are shown in Europe/Budapest.
std::string CustomerText(Event e, const EventInfo& info, bool resolved, util::TimePoint at);
// A short Hungarian title for a mail subject.
std::string CustomerTitle(Event e, const EventInfo& info, bool resolved);
// The operator's text: "[<customer id>] <event> <stack>: <reason>" (resolved: "... resolved").
std::string OperatorText(Event e, const EventInfo& info, bool resolved, const std::string& customerID);

// "HH:MM" of t in Europe/Budapest (UTC when the system lacks the zone).
std::string LocalClock(util::TimePoint t);
// "2006-01-02 15:04" of t in the same zone.
std::string LocalDateTime(util::TimePoint t);

}  // namespace norvak::notify
