/*
 * Checks the JSON API router from its pure parts up to whole requests. Tables of input drive the
 * route match, the body decoders, the envelope and the direct stack writer without any router
 * object. The fixture further down then builds a router over a real Manager in a temporary
 * directory, where a fake runner stands in for the container engine, and sends requests through
 * ServeHTTP. Tests steer that engine through fixture members which it reads anew at each command,
 * so they set a member first, refresh or rescan when the registry must learn of it, and only then
 * send the request.
 */
#include "api/router.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/stack_writer.h"
#include "stacks/manager.h"
#include "stacks/stack_json.h"
#include "sync/syncer.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "updates/transaction.h"
#include "util/log.h"

namespace norvak::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ---- route table ----

struct RouteCase {
  const char* method;
  // The decoded URL path as the listener would hand it over, with "/api" still in front; the match
  // itself strips that and one trailing slash.
  const char* path;
  const char* handler;  // "" : no row matches
  const char* action;
  // The name the row passes on, compared even when it is empty: "/api/logs" does match the logs
  // row, but with nothing left in front of the suffix.
  const char* name;
};

// Runs the table through matchRoute, which calls no handler, so rows that would deploy or delete
// need no Manager here. Beside one request for a row, the cases fix what follows from the order of
// the rows and from the stripping. Take GET "/api/stacks/logs": it becomes "/stacks/logs", the
// one-segment row holds first, and the answer is the stack "logs" rather than the logs of a
// nameless stack. Moving a row can change such a case without any other test noticing.
TEST(ApiRouteTable, DispatchesEveryRowAndItsConsequences) {
  const RouteCase cases[] = {
      // every row of the table
      {"GET", "/api/stacks", "listStacks", "", ""},
      {"POST", "/api/stacks/rescan", "rescanStacks", "", ""},
      {"GET", "/api/stacks/web", "getStack", "", "web"},
      {"GET", "/api/stacks/web/deploy-fields", "getDeployFields", "", "web"},
      {"POST", "/api/stacks/web/deploy", "deployStack", "", "web"},
      {"POST", "/api/stacks/web/start", "actionStack", "start", "web"},
      {"POST", "/api/stacks/web/stop", "actionStack", "stop", "web"},
      {"POST", "/api/stacks/web/restart", "actionStack", "restart", "web"},
      {"POST", "/api/stacks/web/update", "actionStack", "update", "web"},
      {"POST", "/api/stacks/web/optional-config", "updateOptionalConfig", "", "web"},
      {"GET", "/api/stacks/web/logs", "getStackLogs", "", "web"},
      {"GET", "/api/stacks/web/hdd-data", "getStackHDDData", "", "web"},
      {"DELETE", "/api/stacks/web", "deleteStack", "", "web"},
      {"POST", "/api/sync", "triggerSync", "", ""},
      {"GET", "/api/system/info", "systemInfo", "", ""},
      {"GET", "/api/backup/status", "backupStatus", "", ""},
      {"POST", "/api/backup/run", "triggerBackup", "", ""},
      {"POST", "/api/stacks/web/restore", "restoreStack", "", "web"},
      {"GET", "/api/stacks/web/restore", "restoreProgress", "", "web"},
      {"GET", "/api/backup/snapshots", "listSnapshots", "", ""},
      {"GET", "/api/backup/snapshots/0123abcd/stacks", "snapshotStacks", "", "0123abcd/stacks"},
      {"GET", "/api/metrics/system", "metricsSystem", "", ""},
      {"GET", "/api/metrics/containers/summary", "metricsContainerSummary", "", ""},
      {"GET", "/api/metrics/containers/web_app_1", "metricsContainer", "", "web_app_1"},
      {"GET", "/api/metrics/sysinfo", "metricsSysInfo", "", ""},
      {"GET", "/api/stacks/updates", "stackUpdates", "", ""},
      // a one-segment stack path wins over the suffix rows
      {"GET", "/api/stacks/logs", "getStack", "", "logs"},
      {"GET", "/api/stacks/rescan", "getStack", "", "rescan"},
      {"GET", "/api/stacks/hdd-data", "getStack", "", "hdd-data"},
      // the suffix is kept when the name lacks the slash
      {"POST", "/api/stacks/deploy", "deployStack", "", "deploy"},
      {"POST", "/api/stacks/stop", "actionStack", "stop", "stop"},
      // suffix rows do not need the "/stacks/" prefix
      {"POST", "/api/x/start", "actionStack", "start", "/x"},
      {"GET", "/api/logs", "getStackLogs", "", ""},
      // one trailing slash is ignored, a second is not
      {"GET", "/api/stacks/", "listStacks", "", ""},
      {"POST", "/api/stacks/web/start/", "actionStack", "start", "web"},
      {"GET", "/api/stacks/web//", "", "", ""},
      // "/api" is only a prefix; paths without it are matched as they are
      {"GET", "/stacks", "listStacks", "", ""},
      // container names ending in /logs or /hdd-data are shadowed by the stack rows
      {"GET", "/api/metrics/containers/a/logs", "getStackLogs", "", "/metrics/containers/a"},
      {"GET", "/api/metrics/containers/a/hdd-data", "getStackHDDData", "", "/metrics/containers/a"},
      {"GET", "/api/metrics/containers/a/b", "metricsContainer", "", "a/b"},
      // the names are passed as decoded, with their letters unchanged
      {"GET", "/api/stacks/My App", "getStack", "", "My App"},
      // no match, and known paths with another method: never 405
      {"GET", "/api/nope", "", "", ""},
      {"PUT", "/api/stacks", "", "", ""},
      {"POST", "/api/stacks", "", "", ""},
      {"get", "/api/stacks", "", "", ""},
      {"DELETE", "/api/stacks/web/logs", "", "", ""},
      {"GET", "/api/sync", "", "", ""},
      {"POST", "/api/system/info", "", "", ""},
      {"GET", "/api/stacks/web/start", "", "", ""},
      {"GET", "/api", "", "", ""},
      {"GET", "/api/", "", "", ""},
  };
  for (const auto& c : cases) {
    // The method and path are added to each failure inside this turn of the loop; the checks below
    // print only the differing values, which would not tell which case broke.
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = matchRoute(c.method, c.path);
    if (std::string(c.handler).empty()) {
      // The streamed text is evaluated only when the check fails, and that is just when m holds a
      // value, so reading m->handler here never touches an empty optional.
      EXPECT_FALSE(m) << "matched " << m->handler;
      continue;
    }
    // A fatal check, as the lines below read through m; with a plain EXPECT a case without a match
    // would go on to read an empty optional.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->handler, c.handler);
    EXPECT_EQ(m->action, c.action);
    EXPECT_EQ(m->name, c.name);
  }
}

// The handlers that may run on the listener's I/O threads answer from memory;
// every one that runs a program, writes or waits for other work stays off them.
TEST(ApiRouteTable, OnlyMemoryOnlyHandlersRunInline) {
  // The handlers, among those the requests below reach, whose rows are marked Inline. A request
  // added to rows for another inline handler needs its name here as well, because the comparison
  // in the loop demands equality in both directions.
  const std::set<std::string> inlined = {"listStacks", "getStack", "getDeployFields", "systemInfo",
                                         "restoreProgress"};
  const std::pair<const char*, const char*> rows[] = {
      {"GET", "/api/stacks"},           {"POST", "/api/stacks/rescan"},
      {"GET", "/api/stacks/web"},       {"GET", "/api/stacks/web/deploy-fields"},
      {"POST", "/api/stacks/web/deploy"}, {"POST", "/api/stacks/web/start"},
      {"GET", "/api/stacks/web/logs"},  {"GET", "/api/stacks/web/hdd-data"},
      {"DELETE", "/api/stacks/web"},    {"POST", "/api/sync"},
      {"GET", "/api/system/info"},      {"GET", "/api/backup/status"},
      {"POST", "/api/backup/run"},      {"GET", "/api/metrics/system"},
      {"POST", "/api/stacks/web/restore"}, {"GET", "/api/stacks/web/restore"},
      {"GET", "/api/backup/snapshots"}, {"GET", "/api/backup/snapshots/0123abcd/stacks"},
  };
  for (const auto& [method, path] : rows) {
    auto m = matchRoute(method, path);
    ASSERT_TRUE(m) << path;
    // Fails both ways: for a listed handler whose row says Pool, and for a handler whose row says
    // Inline though it is not listed. The second is the costly mistake, since a handler that waits
    // would then hold up the other connections of its I/O thread.
    EXPECT_EQ(m->inlineOk, inlined.count(m->handler) == 1) << method << " " << path;
    http::Request r;
    r.method = method;
    r.path = path;
    // Inline looks the route up by itself instead of calling matchRoute, so the two answers are
    // compared for the same request.
    EXPECT_EQ(Router::Inline(r), m->inlineOk) << path;
  }
  http::Request none;
  none.method = "GET";
  none.path = "/api/nope";
  // Without a row there is nothing that could be marked Inline, so the answer is false and not an
  // error; the 404 is left to the ordinary dispatch.
  EXPECT_FALSE(Router::Inline(none));
}

// The third case lacks the prefix, so the whole path is searched and its own leading slash already
// counts. In the fourth nothing is left after the prefix, hence no slash. The one-segment rows
// rely on the first two: "/stacks/web" is a stack, while "/stacks/web/logs" must fall through to
// the suffix rows.
TEST(ApiRouteTable, HasSubpath) {
  EXPECT_FALSE(hasSubpath("/stacks/web", "/stacks/"));
  EXPECT_TRUE(hasSubpath("/stacks/web/logs", "/stacks/"));
  EXPECT_TRUE(hasSubpath("/other/web", "/stacks/"));
  EXPECT_FALSE(hasSubpath("/stacks/", "/stacks/"));
}

// ---- request decoding ----

TEST(ApiDecoding, ValuesBody) {
  using Values = std::map<std::string, std::string>;
  // An object without "values" and a bare null both decode to an empty map, which is not the same
  // as nullopt: a deploy with "{}" goes ahead on the defaults, while one with an empty body is
  // refused with 400.
  EXPECT_EQ(decodeValuesBody("{}"), Values{});
  EXPECT_EQ(decodeValuesBody("null"), Values{});
  EXPECT_EQ(decodeValuesBody(R"({"values":null,"other":[1]})"), Values{});
  // The text after the first JSON value is ignored, and the null member B arrives as an empty text
  // instead of being dropped.
  EXPECT_EQ(decodeValuesBody(R"({"values":{"A":"1","B":null}} trailing)"),
            (Values{{"A", "1"}, {"B", ""}}));
  // Members other than "values" may hold anything; a repeated "values" replaces the
  // earlier one.
  EXPECT_EQ(decodeValuesBody(R"({"x":{"values":{"B":2}},"values":{"A":"1"},"y":[[{"z":[]}],1.5e3,true]})"),
            (Values{{"A", "1"}}));
  EXPECT_EQ(decodeValuesBody(R"({"values":{"A":"1"},"values":{"B":"2"}})"), (Values{{"B", "2"}}));
  // The last "values" counts even when it is null, so the earlier A is gone and an empty map
  // remains.
  EXPECT_EQ(decodeValuesBody(R"({"values":{"A":"1"},"values":null})"), Values{});
  // Each of these must give nullopt, never a partly filled map. The last one is the telling case:
  // its "values" is complete and valid, but the body breaks off later inside "x", and the values
  // read before that must not be used.
  for (const char* bad : {"", "  ", "not json", "{", "[]", "\"x\"", "5",
                          R"({"values":{"A":1}})", R"({"values":{"A":true}})",
                          R"({"values":["A"]})", R"({"values":"A"})", R"({"values":{"A":{}}})",
                          R"({"values":{"A":["x"]}})", R"({"values":{"A":"1"},"x":[1,}})"}) {
    EXPECT_EQ(decodeValuesBody(bad), std::nullopt) << bad;
  }
}

// Nesting is bounded: a body nested deeper than 64 levels does not decode, even
// inside a member that is otherwise ignored; 64 levels still do.
TEST(ApiDecoding, NestingDepthIsBounded) {
  // Builds a body of exactly the given depth. The outer object is level 1 and the loop adds levels
  // - 1 containers, arrays for odd i and objects for even i, so nested(3) ends in
  // "other":[{"k":0}]}. Mixing the two kinds shows that both count towards the limit.
  auto nested = [](int levels) {
    std::string s = R"({"values":{"A":"1"},"other":)";
    for (int i = 1; i < levels; ++i) s += i % 2 ? "[" : "{\"k\":";
    s += "0";
    // Closes in the opposite order, from the innermost container outwards, using the same parity
    // test as the opening loop; the two must change together or the body is no longer valid JSON
    // and fails for the wrong reason.
    for (int i = levels - 1; i >= 1; --i) s += i % 2 ? "]" : "}";
    return s + "}";
  };
  using Values = std::map<std::string, std::string>;
  // The limit itself: the outer object plus 63 containers still decodes, and one container more
  // does not.
  EXPECT_EQ(decodeValuesBody(nested(64)), (Values{{"A", "1"}}));
  EXPECT_EQ(decodeValuesBody(nested(65)), std::nullopt);
  EXPECT_EQ(decodeValuesBody(nested(100000)), std::nullopt);
  // The flag is read as true before the nesting starts, yet the outer object and 100 arrays make
  // 101 levels, over the limit of 64. The decode fails as a whole and the flag falls back to
  // false.
  std::string flag = R"({"remove_hdd_data":true,"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_FALSE(decodeRemoveHDDData(flag));
  EXPECT_TRUE(decodeRemoveHDDData(R"({"x":[[[]]],"remove_hdd_data":true})"));
  // A top level that is not an object stops at its first byte, however long it goes on.
  EXPECT_EQ(decodeValuesBody(std::string(1 << 20, '[')), std::nullopt);
  // About a million opening brackets with nothing closed: the flag stays false, as for any other
  // body that does not decode.
  EXPECT_FALSE(decodeRemoveHDDData(std::string(1 << 20, '[')));
}

// Only the JSON literal true at the top level of the body sets the flag, because a true flag lets
// a delete take data with it. The text "true", the number 1 and a nested member of the same name
// do not count, and neither does a true followed by a broken member, as in the last body.
TEST(ApiDecoding, RemoveHDDDataFlag) {
  EXPECT_TRUE(decodeRemoveHDDData(R"({"remove_hdd_data":true})"));
  EXPECT_TRUE(decodeRemoveHDDData(R"({"other":{"remove_hdd_data":false},"remove_hdd_data":true} x)"));
  for (const char* body : {"", "garbage", "{}", R"({"remove_hdd_data":false})",
                           R"({"remove_hdd_data":"true"})", R"({"remove_hdd_data":1})", "[true]",
                           "null", R"({"remove_hdd_data":null})", R"({"remove_hdd_data":[true]})",
                           R"({"remove_hdd_data":true,"x":})"}) {
    EXPECT_FALSE(decodeRemoveHDDData(body)) << body;
  }
}

// Text that is not entirely a whole number above 0 gives 100, so "12x" and "5.0" are not cut down
// to their leading digits. A leading plus sign is accepted. Values too large for an int are held
// at 2147483647 instead of wrapping round, which could turn a large request into a negative count.
TEST(ApiDecoding, LinesParameter) {
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 100}, {"", 100}, {"abc", 100}, {"0", 100}, {"-5", 100},
      {"5.0", 100},        {" 5", 100}, {"12x", 100}, {"250", 250}, {"+7", 7},
      {"5000", 5000},      {"99999999999", 2147483647},
      // beyond the range of any integer type: still a large whole number
      {"999999999999999999999", 2147483647}, {"+99999999999999999999999999", 2147483647},
      {"-99999999999999999999", 100}, {"99999999999999999999x", 100},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseLinesParam(text), want) << text.value_or("(none)");
}

// ---- envelope and writer ----

TEST(ApiEnvelope, LeavesOutEmptyKeysAndEscapesHTML) {
  // The same response object is written twice in this test, so the second part also shows that a
  // new status and body replace the earlier ones rather than adding to them.
  http::Response w;
  apiResponse r;
  r.OK = true;
  writeJSON(w, 201, r);
  EXPECT_EQ(w.status, 201);
  // With Data null and both texts empty, "ok" alone is left. The closing line feed belongs to the
  // answer, and the fixture's call() demands it of each answer as well.
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Compares the whole list, so an additional header or another order fails too.
  EXPECT_EQ(w.headers, (Headers{{"Content-Type", "application/json"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Cache-Control", "no-store"}}));

  r.OK = false;
  r.Error = "a <b> & c";
  r.Message = "m";
  // The keys are put in as z, then a, and must come out that way: the answer keeps the order of
  // insertion, where a sorting JSON type would turn them round.
  r.Data = util::OrderedJson{{"z", 1}, {"a", 2}};
  writeJSON(w, 500, r);
  EXPECT_EQ(w.body,
            "{\"ok\":false,\"data\":{\"z\":1,\"a\":2},\"error\":\"a \\u003cb\\u003e \\u0026 c\","
            "\"message\":\"m\"}\n");
}

// ---- the direct stack writer against the generic JSON form ----

stacks::Stack richStack() {
  // Quote, backslash, markup characters, the control characters with short escapes and others
  // without one. Each goes through the string escaping, which the direct writer and the generic
  // form must do alike, byte for byte.
  const std::string odd = "q\"b\\s/<a href='x'>&amp;</a>\n\t\r\b\f\x01\x1f\x7f";
  const std::string hungarian = "Beállítások — árvíztűrő tükörfúrógép \xe2\x80\xa8 sor";
  // Not valid UTF-8: 0xff and 0xfe occur in no UTF-8 text, and the string ends on 0xc3, a lead
  // byte without its second byte. Both writers have to treat such input in the same way, and
  // neither may throw.
  const std::string broken = "bad \xff\xfe utf8 \xc3";
  stacks::Stack s;
  s.Name = "web<1>";
  s.Meta.DisplayName = hungarian;
  s.Meta.Description = odd;
  s.Meta.Category = broken;
  s.Meta.Subdomain = "www";
  s.Meta.Slug = "web";
  s.Meta.Resources = {"512M", "1G", true, true};
  stacks::DeployField f;
  f.EnvVar = "MODE";
  f.Label = "Mód";
  f.Type = "select";
  f.Generate = "static:a:b";
  f.Default = "x&y";
  f.Required = true;
  f.Placeholder = "<p>";
  f.Description = odd;
  f.LockedAfterDeploy = true;
  f.Options = {{"a", "A <1>"}, {"b", hungarian}};
  // The second field is left at its defaults, so a filled and an empty record pass through the
  // writer side by side. The mutation test below drops this last one and changes the first.
  s.Meta.DeployFields = {f, stacks::DeployField{}};
  s.Meta.AppInfo = {"tag", {"u1", "u<2>"}, {}, {"p"}, "admin/admin", "https://x.test/?a=1&b=2"};
  s.Meta.OptionalConfig = {{"Mail", "SMTP", {{"SMTP_HOST", "Host", "text", "h", "t"}}},
                           {"Empty", "", {}}};
  s.ComposePath = "/stacks/web/docker-compose.yml";
  s.State = "running";
  // The three flags are all true because the mutation test sets each to false; a flag that began
  // as false would not change there and the test would fail.
  s.Deployed = true;
  s.Protected = true;
  s.Orphaned = true;
  s.Containers = std::make_shared<std::vector<stacks::ContainerInfo>>(std::vector<stacks::ContainerInfo>{
      {"web-app-1", "nginx:1", "running", "Up 5 minutes (healthy)"}, {"web-db-1", "pg", "exited", broken}});
  auto ac = std::make_shared<stacks::AppConfig>();
  ac->Deployed = true;
  ac->DeployedAt = "2026-12-23T12:00:00+01:00";
  // The names are given out of alphabetical order and one holds a markup character, so ordering
  // and escaping of keys are compared as well, not just those of the values.
  ac->Env = {{"B", odd}, {"A", hungarian}, {"Z<", ""}};
  ac->LockedFields = {"A", "B"};
  s.AppConfig = ac;
  // A time with a fraction of a second, 123 milliseconds, so that the two writers must also agree
  // on how the fraction is printed.
  s.LastUpdated = util::TimePoint(std::chrono::milliseconds(1798000000123));
  return s;
}

// The direct writer builds the text without the generic JSON value in between, and this comparison
// is what keeps the two forms from drifting apart. Three stacks cover the shapes: one filled, one
// with nothing but a name, and one whose containers and app configuration are present but empty,
// which must stay distinct from absent ones.
TEST(ApiStackWriter, MatchesTheGenericJSONForm) {
  stacks::Stack bare;
  bare.Name = "bare";
  stacks::Stack empties = richStack();
  empties.Containers = std::make_shared<std::vector<stacks::ContainerInfo>>();
  empties.AppConfig = std::make_shared<stacks::AppConfig>();
  const std::vector<stacks::Stack> all = {richStack(), bare, empties};
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& s : all) {
    SCOPED_TRACE(s.Name);
    list.push_back(stacks::ToJSON(s));
    EXPECT_EQ(stackBody(s), util::DumpJSON(util::OrderedJson{{"ok", true}, {"data", stacks::ToJSON(s)}}));
  }
  EXPECT_EQ(stackListBody(all), util::DumpJSON(util::OrderedJson{{"ok", true}, {"data", list}}));
  // No stacks give an empty array, not null, so a client can go through "data" without a special
  // case.
  EXPECT_EQ(stackListBody({}), "{\"ok\":true,\"data\":[]}\n");
}

TEST(ApiStackWriter, EveryMemberReachesTheAnswerAndTheComparison) {
  // A member missing from a record's field list would not reach the answer; one
  // missing from the comparison would let a cache keep a stale answer.

  using Mutation = std::function<void(stacks::Stack&)>;
  // Each entry changes one member and relies on what richStack put there: pop_back needs a filled
  // list, clear needs something to clear, and a flag set to false must have been true. A member
  // added to the records needs an entry here and, where the change depends on it, a value in
  // richStack.
  const std::vector<std::pair<const char*, Mutation>> mutations = {
      {"Name", [](auto& s) { s.Name += "x"; }},
      {"ComposePath", [](auto& s) { s.ComposePath += "x"; }},
      {"State", [](auto& s) { s.State = "stopped"; }},
      {"Deployed", [](auto& s) { s.Deployed = false; }},
      {"Protected", [](auto& s) { s.Protected = false; }},
      {"Orphaned", [](auto& s) { s.Orphaned = false; }},
      {"Containers", [](auto& s) { s.Containers = nullptr; }},
      {"AppConfig", [](auto& s) { s.AppConfig = nullptr; }},
      {"LastUpdated", [](auto& s) { s.LastUpdated += std::chrono::nanoseconds(1); }},
      {"DisplayName", [](auto& s) { s.Meta.DisplayName += "x"; }},
      {"Description", [](auto& s) { s.Meta.Description += "x"; }},
      {"Category", [](auto& s) { s.Meta.Category += "x"; }},
      {"Subdomain", [](auto& s) { s.Meta.Subdomain += "x"; }},
      {"URL", [](auto& s) { s.Meta.URL += "x"; }},
      {"Slug", [](auto& s) { s.Meta.Slug += "x"; }},
      {"MemRequest", [](auto& s) { s.Meta.Resources.MemRequest += "x"; }},
      {"MemLimit", [](auto& s) { s.Meta.Resources.MemLimit += "x"; }},
      {"PiCompatible", [](auto& s) { s.Meta.Resources.PiCompatible = false; }},
      {"NeedsHDD", [](auto& s) { s.Meta.Resources.NeedsHDD = false; }},
      {"DeployFields", [](auto& s) { s.Meta.DeployFields.pop_back(); }},
      {"EnvVar", [](auto& s) { s.Meta.DeployFields[0].EnvVar += "x"; }},
      {"Label", [](auto& s) { s.Meta.DeployFields[0].Label += "x"; }},
      {"Type", [](auto& s) { s.Meta.DeployFields[0].Type += "x"; }},
      {"Generate", [](auto& s) { s.Meta.DeployFields[0].Generate += "x"; }},
      {"Default", [](auto& s) { s.Meta.DeployFields[0].Default += "x"; }},
      {"Required", [](auto& s) { s.Meta.DeployFields[0].Required = false; }},
      {"Placeholder", [](auto& s) { s.Meta.DeployFields[0].Placeholder += "x"; }},
      {"FieldDescription", [](auto& s) { s.Meta.DeployFields[0].Description += "x"; }},
      {"LockedAfterDeploy", [](auto& s) { s.Meta.DeployFields[0].LockedAfterDeploy = false; }},
      {"Options", [](auto& s) { s.Meta.DeployFields[0].Options.pop_back(); }},
      {"OptionValue", [](auto& s) { s.Meta.DeployFields[0].Options[0].Value += "x"; }},
      {"OptionLabel", [](auto& s) { s.Meta.DeployFields[0].Options[0].Label += "x"; }},
      {"Tagline", [](auto& s) { s.Meta.AppInfo.Tagline += "x"; }},
      {"UseCases", [](auto& s) { s.Meta.AppInfo.UseCases[0] += "x"; }},
      {"FirstSteps", [](auto& s) { s.Meta.AppInfo.FirstSteps.push_back("x"); }},
      {"Prerequisites", [](auto& s) { s.Meta.AppInfo.Prerequisites.clear(); }},
      {"DefaultCreds", [](auto& s) { s.Meta.AppInfo.DefaultCreds += "x"; }},
      {"DocsURL", [](auto& s) { s.Meta.AppInfo.DocsURL += "x"; }},
      {"OptionalConfig", [](auto& s) { s.Meta.OptionalConfig.pop_back(); }},
      {"Group", [](auto& s) { s.Meta.OptionalConfig[0].Group += "x"; }},
      {"GroupDescription", [](auto& s) { s.Meta.OptionalConfig[0].Description += "x"; }},
      {"GroupFields", [](auto& s) { s.Meta.OptionalConfig[0].Fields.clear(); }},
      {"OptEnvVar", [](auto& s) { s.Meta.OptionalConfig[0].Fields[0].EnvVar += "x"; }},
      {"OptLabel", [](auto& s) { s.Meta.OptionalConfig[0].Fields[0].Label += "x"; }},
      {"OptType", [](auto& s) { s.Meta.OptionalConfig[0].Fields[0].Type += "x"; }},
      {"HelpURL", [](auto& s) { s.Meta.OptionalConfig[0].Fields[0].HelpURL += "x"; }},
      {"HelpText", [](auto& s) { s.Meta.OptionalConfig[0].Fields[0].HelpText += "x"; }},
  };
  const stacks::Stack base = richStack();
  // The baseline for the loop: a comparison that called any two stacks different would pass each
  // check there, and only this line would catch it.
  EXPECT_EQ(base, stacks::Stack(base));
  for (const auto& [what, mutate] : mutations) {
    // A new copy for each entry, so that the changes do not add up and hide a member that is
    // missing. The copy may share its containers and app configuration with base, which is why the
    // mutations replace those pointers and never write through them.
    stacks::Stack changed = base;
    mutate(changed);
    // Two separate checks, as a member can be missing from one side only: the comparison decides
    // whether a change is noticed, the text whether a client sees it.
    EXPECT_NE(base, changed) << what;
    EXPECT_NE(stackBody(base), stackBody(changed)) << what;
  }
}

// ---- handlers over a real Manager ----

constexpr const char* kCompose =
    "services:\n  app:\n    image: busybox\n    network_mode: none\n";

// A router over a real Manager with four stacks on disk: web and alpha are plain, traefik is
// protected, and old is deployed but has no template in the catalog. Programs go to answer()
// instead of the engine. Syncer, CPU collector, backups and metrics are absent at first, so their
// endpoints give the fixed answers for a missing component.
class ApiRouterTest : public ::testing::Test {
 protected:
  // The order matters: the configuration and the files come before the Manager is made, and
  // ScanStacks comes before the router so that the four stacks are registered. The log and the
  // recorded commands are emptied last; a test can then say that no command ran and mean its own
  // requests.
  void SetUp() override {
    cfg_.Paths.StacksDir = (tmp_.path() / "stacks").string();
    cfg_.Paths.DataDir = (tmp_.path() / "data").string();
    cfg_.Customer.Domain = "example.test";
    cfg_.Stacks.ComposeCommand = "docker compose";
    // Written with a capital although the directory is "traefik", and the tests ask for "TRAEFIK":
    // protection has to hold whatever the case of the letters.
    cfg_.Stacks.Protected = {"Traefik"};
    runner_->SetHandler([this](const util::Command& c) { return answer(c); });

    // The slug differs from the stack's name, so an answer that used the name where the slug
    // belongs, as in the logo address, shows up.
    addStack("web", "display_name: Web Site\nslug: website\n"
                    "deploy_fields:\n"
                    "  - env_var: ADMIN_USER\n    label: Admin\n    type: text\n"
                    "    default: admin\n"
                    "optional_config:\n"
                    "  - group: Mail\n    fields:\n      - env_var: SMTP_HOST\n"
                    "        label: SMTP\n        type: text\n");
    addStack("alpha", "display_name: Alpha\n");
    addStack("traefik", "display_name: Traefik\n");
    // "old" is deployed and has left the catalog (the catalog only has web and alpha).
    addStack("old", "display_name: Old\n");
    // Written before the scan, which reads it: this file is what makes old count as deployed.
    tmp_.Write("stacks/old/app.yaml", "deployed: true\nenv: {}\n");
    tmp_.Write("data/catalog-cache/templates/web/docker-compose.yml", kCompose);
    tmp_.Write("data/catalog-cache/templates/alpha/docker-compose.yml", kCompose);
    tmp_.Write("data/catalog-cache/templates/traefik/docker-compose.yml", kCompose);

    auto mgr = stacks::Manager::NewManager(cfg_, logger_, runner_);
    ASSERT_TRUE(mgr) << mgr.error().text();
    mgr_ = std::move(*mgr);
    // The memory is read through totalMemMB_ at each call, so a test can shrink the machine after
    // SetUp and does not depend on the host it runs on.
    mgr_->SetTotalMemoryReader([this]() -> util::Result<int64_t> { return totalMemMB_; });
    ASSERT_TRUE(mgr_->ScanStacks());
    router_ = std::make_unique<Router>(cfg_, *mgr_, syncer_.get(), nullptr, logger_);
    sink_->Clear();
    runner_->ClearCalls();
  }

  // Writes only the files. The Manager does not know the stack until the next scan, so a test that
  // adds one must rescan before asking for it.
  void addStack(const std::string& name, const std::string& meta) {
    tmp_.Write("stacks/" + name + "/docker-compose.yml", kCompose);
    tmp_.Write("stacks/" + name + "/.norvak.yml", meta);
  }

  // The fake engine: compose commands succeed unless failCompose_ names the
  // subcommand; the listing shows runningProject_ as running.
  util::ProcessResult answer(const util::Command& c) {
    // The engine as the tests need it, chosen by program and arguments. The container listing is
    // answered before the compose check, and whatever is not recognised succeeds with empty
    // output, so a new command does not fail by itself and needs a branch here once its output
    // matters.
    const auto& a = c.args;
    if (c.program == "docker" && !a.empty() && a[0] == "ps") {
      if (runningProject_.empty()) return testing::FakeRunner::Ok("");
      // One tab-separated line for one container: name, image, state, status and project. With
      // "web" set it begins "web_app_1" and ends in "web", and that last column ties the container
      // to its stack. An empty listing means that nothing runs.
      return testing::FakeRunner::Ok(runningProject_ + "_app_1\tbusybox\trunning\tUp 1 minute\t" +
                                     runningProject_ + "\n");
    }
    // Compose may be called as "docker compose" or as the single program "docker-compose"; both
    // are taken, so the tests do not depend on the form the Manager chooses.
    bool compose = (c.program == "docker" && !a.empty() && a[0] == "compose") ||
                   c.program == "docker-compose";
    if (compose) {
      for (const auto& arg : a) {
        // The arguments are searched because options may stand before the subcommand. This check
        // comes ahead of the one for "logs", so setting failCompose_ to "logs" makes that command
        // fail instead of giving the sample line.
        if (!failCompose_.empty() && arg == failCompose_)
          return testing::FakeRunner::Exit(1, "", failStderr_);
        if (arg == "logs") return testing::FakeRunner::Ok("app_1  | hello\n");
      }
    }
    if (c.program == "du") return testing::FakeRunner::Ok("4.0K\t" + a.back() + "\n");
    return testing::FakeRunner::Ok("");
  }

  // The answer in two forms: body for reading members, raw for what parsing hides, such as key
  // order, escapes and the closing line feed.
  struct Answer {
    int status;
    Json body;
    std::string raw;
  };

  // Sends one request through ServeHTTP on the calling thread and checks what holds for each
  // answer, errors included: a body that is JSON, ends in a line feed and is labelled as JSON. A
  // path is given in decoded form, since that is what the route match reads. Text that is not JSON
  // makes the parse throw, which fails the test.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& query = "") {
    http::Request r;
    r.method = method;
    r.path = path;
    r.rawPath = path;
    r.rawQuery = query;
    r.target = query.empty() ? path : path + "?" + query;
    r.body = body;
    http::Response w = router_->ServeHTTP(r);
    // Body() is used instead of the body member because the stack list and the health answer
    // travel in sharedBody and leave body empty.
    Answer a{w.status, Json(), std::string(w.Body())};
    EXPECT_FALSE(a.raw.empty());
    EXPECT_EQ(a.raw.back(), '\n');
    a.body = Json::parse(a.raw);
    bool ct = false;
    for (const auto& [k, v] : w.headers) ct = ct || (k == "Content-Type" && v == "application/json");
    EXPECT_TRUE(ct) << method << " " << path;
    return a;
  }

  // The recorded compose commands that carry the given word as an argument, in the order they ran.
  // The break keeps a command from being counted twice when the word occurs twice in it, so the
  // size of the result is a number of runs.
  std::vector<util::Command> composeCalls(const std::string& sub) const {
    std::vector<util::Command> out;
    for (const auto& c : runner_->Calls()) {
      bool compose = (c.program == "docker" && !c.args.empty() && c.args[0] == "compose") ||
                     c.program == "docker-compose";
      if (!compose) continue;
      for (const auto& a : c.args)
        if (a == sub) {
          out.push_back(c);
          break;
        }
    }
    return out;
  }

  // Members are destroyed in the reverse of this order: the router first, then the syncer and the
  // Manager it points to, with the logger, the configuration and the directory after them. The
  // logger also takes sink_ in its initializer, so sink_ has to stand above it.
  testing::TempDir tmp_;
  config::Config cfg_;
  std::shared_ptr<util::BufferSink> sink_ = std::make_shared<util::BufferSink>();
  util::Logger logger_{sink_, false};
  std::shared_ptr<testing::FakeRunner> runner_ = std::make_shared<testing::FakeRunner>();
  std::unique_ptr<stacks::Manager> mgr_;
  // Null until a sync test makes one. The router keeps the bare pointer it was built with, so such
  // a test must build a new router after setting this.
  std::unique_ptr<sync::Syncer> syncer_;
  std::unique_ptr<Router> router_;
  // The compose word that is to fail with exit code 1, for example "up" or "pull"; empty lets all
  // of them succeed. It stays set until changed, so a test that goes on to a success has to clear
  // it.
  std::string failCompose_;
  // Holds markup characters so that a test can see the program's own output arrive escaped in the
  // answer.
  std::string failStderr_ = "boom <x>";
  std::string runningProject_;
  // Large enough that no deploy is refused for memory unless a test lowers it.
  int64_t totalMemMB_ = 16384;
};

TEST_F(ApiRouterTest, ListAndReadStacks) {
  auto a = call("GET", "/api/stacks");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["ok"], true);
  ASSERT_TRUE(a.body["data"].is_array());
  std::vector<std::string> names;
  for (const auto& s : a.body["data"]) names.push_back(s["name"]);
  // The order follows the display names. Renaming alpha to Zulu below moves it from the first
  // place to the last, which is why it is then read at index 3 and web at index 2.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "old", "traefik", "web"}));
  EXPECT_FALSE(a.body.contains("error"));
  EXPECT_FALSE(a.body.contains("message"));
  EXPECT_EQ(call("GET", "/api/stacks/").body, a.body);

  // The list follows changes of the registry.
  tmp_.Write("stacks/alpha/.norvak.yml", "display_name: Zulu\n");
  ASSERT_TRUE(mgr_->ScanStacks());
  auto after = call("GET", "/api/stacks").body["data"];
  EXPECT_EQ(after[3]["meta"]["display_name"], "Zulu");
  // A deploy changes the registry without a scan, and the next list must show that too. The body
  // has to be "{}", as an empty one is refused.
  ASSERT_EQ(call("POST", "/api/stacks/web/deploy", "{}").status, 200);
  EXPECT_EQ(call("GET", "/api/stacks").body["data"][2]["deployed"], true);

  a = call("GET", "/api/stacks/web");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["data"]["name"], "web");
  EXPECT_EQ(a.body["data"]["meta"]["display_name"], "Web Site");

  // There is no GET for the rescan, so the one-segment row takes the word as a stack name; the 404
  // speaks of a stack and not of an endpoint.
  a = call("GET", "/api/stacks/rescan");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.raw, "{\"ok\":false,\"error\":\"stack not found: rescan\"}\n");
}

// Requests share one encoded list while the registry is unchanged; any change of
// the registry gives the next request a new one.
TEST_F(ApiRouterTest, ListAnswerIsSharedUntilTheRegistryChanges) {
  // Calls ServeHTTP directly, because call() copies the body into a string and the identity of the
  // shared buffer would be lost.
  http::Request r;
  r.method = "GET";
  r.path = "/api/stacks";
  auto a = router_->ServeHTTP(r), b = router_->ServeHTTP(r);
  ASSERT_TRUE(a.sharedBody);
  // Compares the pointers, not the text: the second request must get the same buffer and not an
  // equal one. As a is kept alive to the end of the test, a later list cannot be placed at the
  // same address and pass for the old one.
  EXPECT_EQ(a.sharedBody, b.sharedBody);
  ASSERT_TRUE(mgr_->RefreshStatus());
  auto c = router_->ServeHTTP(r);
  EXPECT_NE(c.sharedBody, a.sharedBody);
  EXPECT_EQ(router_->ServeHTTP(r).sharedBody, c.sharedBody);
}

TEST_F(ApiRouterTest, ListFollowsEveryRefreshWhileOtherReadersRun) {
  // Readers keep the shared list computation busy; each answer read after a
  // refresh returned must show that refresh's container state.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // Four readers ask for the list without pause, so a refresh often falls between the moment
  // another request reads the registry version and the moment it stores its list. A list built
  // from the older state must not replace a newer one or be handed to a request that began after
  // the refresh.
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      http::Request r;
      r.method = "GET";
      r.path = "/api/stacks";
      while (!stop) EXPECT_EQ(router_->ServeHTTP(r).status, 200);
    });
  }
  for (int i = 0; i < 40; ++i) {
    // Odd rounds show a container of web and even rounds show none, so each refresh turns the
    // state over and a list left from the round before is wrong in both checks below.
    runningProject_ = i % 2 ? "web" : "";
    ASSERT_TRUE(mgr_->RefreshStatus());
    // Index 3 is web, the last of the four by display name; the name is checked first so that a
    // change of order is not mistaken for a stale state.
    const Json web = call("GET", "/api/stacks").body["data"][3];
    ASSERT_EQ(web["name"], "web");
    EXPECT_EQ(web["state"], i % 2 ? "running" : "not_deployed") << "round " << i;
    EXPECT_EQ(web["containers"].is_null(), i % 2 == 0) << "round " << i;
  }
  // Must come before the joins, as the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
}

TEST_F(ApiRouterTest, UnknownEndpointsAnswer404) {
  // A wrong method on a known path gets the same 404 and text as an unknown path, since the table
  // is searched by method and path together.
  for (auto [m, p] : {std::pair{"GET", "/api/nope"}, {"PUT", "/api/stacks"},
                      {"DELETE", "/api/stacks/web/logs"}, {"GET", "/api/sync"}}) {
    auto a = call(m, p);
    EXPECT_EQ(a.status, 404) << m << " " << p;
    EXPECT_EQ(a.raw, "{\"ok\":false,\"error\":\"endpoint not found\"}\n");
  }
}

TEST_F(ApiRouterTest, ErrorTextArrivesHTMLEscaped) {
  auto a = call("GET", "/api/stacks/<b>&");
  EXPECT_EQ(a.status, 404);
  // The raw text is compared because parsing would turn the escapes back into the characters and
  // hide whether they were escaped at all.
  EXPECT_EQ(a.raw, "{\"ok\":false,\"error\":\"stack not found: \\u003cb\\u003e\\u0026\"}\n");
}

TEST_F(ApiRouterTest, NamesWithControlCharactersAreQuotedInLogLines) {
  // The name holds a line feed followed by text that looks like a log entry. Written as it is, it
  // would begin a line of its own; quoted, the line feed becomes a backslash and an n, and the
  // whole name stays within one entry.
  call("POST", "/api/stacks/x\n[ERROR] forged/deploy", "{}");
  call("DELETE", "/api/stacks/y\rz");
  EXPECT_TRUE(sink_->Contains("[API] Deploy requested for stack: \"x\\n[ERROR] forged\"\n"));
  EXPECT_TRUE(sink_->Contains("[API] Delete requested for stack: \"y\\rz\"\n"));
  // In the quoted form the text stands behind the words of the message and so beyond offset 20 in
  // its line.
  for (const auto& line : sink_->Lines()) EXPECT_NE(line.find("[ERROR] forged"), 20u) << line;
}

TEST_F(ApiRouterTest, Health) {
  http::Request r;
  for (const char* m : {"GET", "POST"}) {
    r.method = m;
    auto w = router_->HealthHandler(r);
    EXPECT_EQ(w.status, 200);
    // Same bytes for both methods: the handler takes no account of the request.
    EXPECT_EQ(w.Body(), "{\"ok\":true,\"message\":\"norvak-controller is healthy\"}\n");
  }
}

TEST_F(ApiRouterTest, Rescan) {
  addStack("beta", "display_name: Beta\n");
  auto a = call("POST", "/api/stacks/rescan");
  EXPECT_EQ(a.status, 200);
  // Five are the four of SetUp and beta, which was only on disk until this request scanned the
  // directory.
  EXPECT_EQ(a.raw, "{\"ok\":true,\"message\":\"Rescan completed: 5 stacks found\"}\n");
  EXPECT_TRUE(sink_->Contains("[API] Manual stack rescan requested"));
  EXPECT_TRUE(sink_->Contains("[API] Stack rescan completed: 5 stacks found"));

  fs::remove_all(cfg_.Paths.StacksDir);
  a = call("POST", "/api/stacks/rescan");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["ok"], false);
  // Used in this fixture as a test for "starts with": rfind with position 0 can only match at the
  // front and gives 0 there. What follows the prefix is left open because it depends on the
  // system's own error text.
  EXPECT_EQ(a.body["error"].get<std::string>().rfind("reading stacks directory: ", 0), 0u);
  EXPECT_TRUE(sink_->Contains("[API] Stack rescan failed: reading stacks directory: "));
}

TEST_F(ApiRouterTest, DeployFields) {
  auto a = call("GET", "/api/stacks/web/deploy-fields");
  EXPECT_EQ(a.status, 200);
  // Refers into a, so everything about web is read before a is assigned again further down.
  const auto& d = a.body["data"];
  EXPECT_EQ(d["metadata"]["slug"], "website");
  EXPECT_EQ(d["metadata"]["deploy_fields"][0]["env_var"], "ADMIN_USER");
  // Web has no app.yaml, and the member is then present as null rather than left out; the count of
  // four keys below depends on it.
  EXPECT_TRUE(d["app_config"].is_null());
  EXPECT_EQ(d["domain"], "example.test");
  EXPECT_EQ(d["logo_url"], "/static/assets/website-logo.svg");
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 4u);

  a = call("GET", "/api/stacks/old/deploy-fields");
  EXPECT_EQ(a.body["data"]["app_config"]["deployed"], true);

  a = call("GET", "/api/stacks/ghost/deploy-fields");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["error"], "stack \"ghost\" not found");
}

TEST_F(ApiRouterTest, DeployDecodesBodyAndMapsFailures) {
  // No body, no JSON, and JSON with a number where a text belongs: one answer for all three, and
  // no "up" has run by then.
  for (const char* body : {"", "not json", R"({"values":{"ADMIN_USER":5}})"}) {
    auto a = call("POST", "/api/stacks/web/deploy", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.raw, "{\"ok\":false,\"error\":\"invalid request body\"}\n");
  }
  EXPECT_TRUE(composeCalls("up").empty());

  // Unregistered: 500 with the operation's text.
  auto a = call("POST", "/api/stacks/ghost/deploy", "{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["error"], "stack \"ghost\" not found");
  EXPECT_TRUE(sink_->Contains("[API] Deploy requested for stack: ghost"));
  EXPECT_TRUE(sink_->Contains("[API] Deploy failed for ghost: stack \"ghost\" not found"));

  // Already deployed: 409.
  a = call("POST", "/api/stacks/old/deploy", "{}");
  EXPECT_EQ(a.status, 409);
  EXPECT_NE(a.body["error"].get<std::string>().find("already deployed"), std::string::npos);
}

TEST_F(ApiRouterTest, DeployWithoutValuesUsesDefaults) {
  // Without "values" the map is empty, and the default of the field ADMIN_USER is filled in. The
  // environment handed to "compose up" shows that it really reaches the program.
  auto a = call("POST", "/api/stacks/web/deploy", R"({"other":1})");
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.raw, "{\"ok\":true,\"message\":\"Stack web deployed\"}\n");
  auto ups = composeCalls("up");
  ASSERT_EQ(ups.size(), 1u);
  ASSERT_TRUE(ups[0].env);
  bool found = false;
  for (const auto& e : *ups[0].env) found = found || e == "ADMIN_USER=admin";
  EXPECT_TRUE(found);

  // A second deploy of the now deployed stack conflicts.
  a = call("POST", "/api/stacks/web/deploy", R"({"values":{"ADMIN_USER":"x"}})");
  EXPECT_EQ(a.status, 409);
}

TEST_F(ApiRouterTest, DeployMemoryRefusalAndWarning) {
  tmp_.Write("stacks/alpha/.norvak.yml",
             "display_name: Alpha\nresources:\n  mem_request: 1G\n  mem_limit: 2G\n");
  ASSERT_TRUE(mgr_->ScanStacks());
  // The reserve is 1024 - 640 = 384 MB. The request of 1G is 1024 MB and does not fit into 640, so
  // the deploy is refused before anything runs.
  totalMemMB_ = 1024;  // usable 640 MB after the default reserve
  auto a = call("POST", "/api/stacks/alpha/deploy", "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"].get<std::string>().rfind("Nincs elég memória", 0), 0u) << a.raw;

  // With the same 384 MB kept back, 1416 are usable: enough for the request of 1024 but not for
  // the limit of 2048. That is a warning inside a successful answer, not an error.
  totalMemMB_ = 1800;  // the request fits, the limit does not
  a = call("POST", "/api/stacks/alpha/deploy", "{}");
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["message"], "Stack alpha deployed");
  EXPECT_EQ(a.body["data"]["warning"].get<std::string>().rfind("Az alkalmazások csúcsterhelése", 0),
            0u);
}

TEST_F(ApiRouterTest, DeployComposeFailureIs500) {
  failCompose_ = "up";
  // The body "null" counts as one without values, so the request gets past the decoder and fails
  // only at the compose command.
  auto a = call("POST", "/api/stacks/alpha/deploy", "null");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["error"].get<std::string>().rfind("docker compose up failed: ", 0), 0u);
  EXPECT_NE(a.raw.find("boom \\u003cx\\u003e"), std::string::npos);
}

TEST_F(ApiRouterTest, ActionsAndProtection) {
  for (const char* action : {"start", "stop", "update"}) {
    // The error repeats the name as it was asked for, in capitals, not as the directory spells it.
    auto a = call("POST", std::string("/api/stacks/TRAEFIK/") + action);
    EXPECT_EQ(a.status, 403) << action;
    EXPECT_EQ(a.body["error"], std::string("cannot ") + action + " protected stack TRAEFIK");
  }
  // The refusal comes before any command, so none is recorded, not even a listing.
  EXPECT_TRUE(runner_->Calls().empty());
  EXPECT_TRUE(sink_->Contains("[API] stop requested for stack: TRAEFIK"));

  // Restart is the one action a protected stack allows, as it leaves the stack running afterwards.
  auto a = call("POST", "/api/stacks/traefik/restart");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.raw, "{\"ok\":true,\"message\":\"Stack traefik restart completed\"}\n");
  EXPECT_EQ(composeCalls("restart").size(), 1u);

  for (const char* action : {"start", "stop", "restart", "update"}) {
    a = call("POST", std::string("/api/stacks/web/") + action);
    EXPECT_EQ(a.status, 200) << action;
    EXPECT_EQ(a.body["message"], std::string("Stack web ") + action + " completed");

    a = call("POST", std::string("/api/stacks/ghost/") + action);
    EXPECT_EQ(a.status, 404) << action;
    EXPECT_EQ(a.body["error"], "stack \"ghost\" not found");
  }

  // A suffix row without "/stacks/": the name keeps its leading slash.
  a = call("POST", "/api/x/start");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["error"], "stack \"/x\" not found");

  failCompose_ = "pull";
  a = call("POST", "/api/stacks/web/update");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["error"].get<std::string>().rfind("pulling images for web: ", 0), 0u);
}

// POST .../update through the update transaction: the same answer on success, a
// refusal by its kind, a failure 500 with its text and the step that failed.
TEST_F(ApiRouterTest, UpdateThroughTheTransaction) {
  bool failListing = false;
  // Replaces the handler of SetUp for this test and passes whatever it does not answer itself on
  // to answer(), so failCompose_ keeps working. It holds failListing by reference and sees later
  // changes to it.
  runner_->SetHandler([&](const util::Command& c) {
    const auto& a = c.args;
    // Picks out the listing that asks for ids only, by "-q" in third place; the size check comes
    // first so that a shorter command is not read past its end. The Manager's own listing falls
    // through to answer().
    if (c.program == "docker" && a.size() > 2 && a[0] == "ps" && a[2] == "-q")
      return failListing ? testing::FakeRunner::Exit(1, "", "engine gone") : testing::FakeRunner::Ok("cid\n");
    if (c.program == "docker" && !a.empty() && a[0] == "inspect")
      return testing::FakeRunner::Ok("cid\t/web_app_1\tsha256:old\treg/web:1\tapp\trunning\t\t0\t2027-01-02T10:00:00Z\n");
    // The container above runs "sha256:old" while the image lookup gives "sha256:new", so the
    // update finds an image that differs from the running one.
    if (c.program == "docker" && a.size() > 1 && a[0] == "image") return testing::FakeRunner::Ok("sha256:new\n");
    return answer(c);
  });
  updates::TransactionOptions opts;
  opts.runner = runner_;
  // The waiting times are cut to tens of milliseconds, because the transaction watches the stack
  // after an update and the test would otherwise take that long in real time.
  opts.watch = std::chrono::milliseconds(50);
  opts.restartWindow = std::chrono::milliseconds(50);
  opts.pollInterval = std::chrono::milliseconds(10);
  opts.rollbackRunningTimeout = std::chrono::milliseconds(50);
  updates::Transaction tx(cfg_, *mgr_, logger_, nullptr, nullptr, nullptr, opts);
  // The router keeps only the pointer, and tx ends with this test's body, so no request for an
  // update may follow after it.
  router_->SetUpdater(&tx);

  auto a = call("POST", "/api/stacks/web/update");
  EXPECT_EQ(a.raw, "{\"ok\":true,\"message\":\"Stack web update completed\"}\n") << sink_->Text();

  failCompose_ = "pull";
  a = call("POST", "/api/stacks/web/update");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["error"].get<std::string>().rfind("pulling images for web: ", 0), 0u);
  EXPECT_EQ(a.body["data"]["failed_step"], "pull");
  // Cleared so that the next failure can only come from the listing.
  failCompose_.clear();

  failListing = true;
  a = call("POST", "/api/stacks/web/update");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["error"].get<std::string>().rfind("update of web not started: safety point: listing the containers: ", 0), 0u)
      << a.raw;
  EXPECT_EQ(a.body["data"]["failed_step"], "safety_point");
  // The listing failed before the first change to the stack, so the outcome says that the update
  // never began, in contrast to the failed pull above.
  EXPECT_EQ(a.body["data"]["outcome"], "not_started");

  a = call("POST", "/api/stacks/ghost/update");
  EXPECT_EQ(a.status, 404);
  auto restoring = mgr_->MarkRestoring("web");
  a = call("POST", "/api/stacks/web/update");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "a restore of web is in progress");
}

// The status follows what failed, not the words of the compose output quoted in
// the error: an image or a volume "not found" is a failed start, not a missing stack.
TEST_F(ApiRouterTest, ComposeOutputWordsDoNotChooseTheStatus) {
  struct Case {
    const char* method;
    const char* path;
    // The compose word that fails, which is not always the word in the path: start runs "up" and
    // stop runs "down".
    const char* failing;
    const char* stderrText;
  };
  const Case cases[] = {
      {"POST", "/api/stacks/web/start", "up", "Error response from daemon: image not found"},
      {"POST", "/api/stacks/web/restart", "restart", "No such service: app (not found)"},
      {"POST", "/api/stacks/web/stop", "down", "network is protected by an active endpoint"},
      {"POST", "/api/stacks/web/update", "pull", "manifest for busybox:9 not found"},
      {"POST", "/api/stacks/alpha/deploy", "up", "bind source path does not exist: /x"},
      {"POST", "/api/stacks/alpha/deploy", "up", "container name already deployed"},
      {"POST", "/api/stacks/alpha/deploy", "up", "a(z) kötelező memória"},
  };
  // Alpha can be deployed three times in a row only because each attempt fails; after a success
  // the next one would be refused with 409 as already deployed.
  for (const auto& c : cases) {
    failCompose_ = c.failing;
    failStderr_ = c.stderrText;
    auto a = call(c.method, c.path, "{}");
    EXPECT_EQ(a.status, 500) << c.path << " " << c.stderrText;
    EXPECT_NE(a.body["error"].get<std::string>().find(c.stderrText), std::string::npos) << a.raw;
  }
}

TEST_F(ApiRouterTest, OptionalConfig) {
  auto a = call("POST", "/api/stacks/web/optional-config", "");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "invalid request body");
  EXPECT_TRUE(sink_->Contains("[API] Optional config update requested for stack: web"));

  // The form names the app.yaml version it was made from: the current one saves
  // (and the answer names the new version), the old one is refused and writes nothing.
  const std::string before = stacks::AppConfigVersion((tmp_.path() / "stacks/web").string());
  a = call("POST", "/api/stacks/web/optional-config",
           R"({"values":{"SMTP_HOST":"mail.test"},"version":")" + before + R"("})");
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["message"], "Beállítások frissítve");  // not deployed: nothing to restart
  EXPECT_EQ(a.body["data"]["restarted"], false);
  const std::string after = a.body["data"]["version"];
  EXPECT_EQ(after, stacks::AppConfigVersion((tmp_.path() / "stacks/web").string()));
  EXPECT_NE(after, before);
  EXPECT_NE(testing::ReadAll(tmp_.path() / "stacks/web/app.yaml").find("mail.test"),
            std::string::npos);

  a = call("POST", "/api/stacks/web/optional-config",
           R"({"values":{"SMTP_HOST":"stale.test"},"version":")" + before + R"("})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "A beállítások időközben megváltoztak; töltsd újra az oldalt.");
  // Looks into the file itself, since a 409 alone would not show that nothing was written.
  EXPECT_EQ(testing::ReadAll(tmp_.path() / "stacks/web/app.yaml").find("stale.test"), std::string::npos);

  a = call("POST", "/api/stacks/alpha/optional-config", R"({"values":{}})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["error"], "no optional config fields defined for alpha");
  EXPECT_TRUE(sink_->Contains(
      "[API] Optional config update failed for alpha: no optional config fields defined for alpha"));

  a = call("POST", "/api/stacks/ghost/optional-config", R"({"values":{}})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["error"], "stack \"ghost\" not found");
}

TEST_F(ApiRouterTest, LogsTakeTheLinesParameter) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "100"}, {"lines=abc", "100"}, {"lines=0", "100"}, {"lines=-5", "100"},
      {"lines=250", "250"}, {"lines=5000", "1000"}, {"lines=9999999999", "1000"},
      {"lines=99999999999999999999", "1000"},
  };
  // The router caps the number on top of the decoding: 5000 decodes to 5000, yet compose is given
  // 1000. A number too large for any integer takes the same path and ends at 1000, not at the
  // default of 100.
  for (const auto& [query, tail] : cases) {
    // Without this the commands of the earlier turns would still be counted and the size check
    // would fail from the second turn on.
    runner_->ClearCalls();
    auto a = call("GET", "/api/stacks/web/logs", "", query);
    EXPECT_EQ(a.status, 200) << query;
    EXPECT_EQ(a.raw, "{\"ok\":true,\"data\":{\"logs\":\"app_1  | hello\\n\"}}\n");
    auto calls = composeCalls("logs");
    ASSERT_EQ(calls.size(), 1u) << query;
    const auto& args = calls[0].args;
    auto it = std::find(args.begin(), args.end(), "--tail");
    ASSERT_NE(it, args.end());
    // The number is the argument right behind "--tail".
    EXPECT_EQ(*(it + 1), tail) << query;
  }
  auto a = call("GET", "/api/stacks/ghost/logs");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["error"], "stack \"ghost\" not found");

  failCompose_ = "logs";
  a = call("GET", "/api/stacks/web/logs");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["error"].get<std::string>().rfind("getting logs for web: ", 0), 0u);
}

TEST_F(ApiRouterTest, HDDData) {
  auto a = call("GET", "/api/stacks/web/hdd-data");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.raw,
            "{\"ok\":true,\"data\":{\"stack\":\"web\",\"hdd_paths\":null,\"has_hdd_data\":false}}\n");
  a = call("GET", "/api/stacks/ghost/hdd-data");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["error"], "stack \"ghost\" not found");
}

TEST_F(ApiRouterTest, DeleteRefusalsAndSuccess) {
  struct Case {
    const char* name;
    int status;
    const char* errorStart;
  };
  runningProject_ = "web";
  ASSERT_TRUE(mgr_->RefreshStatus());
  const Case cases[] = {
      {"ghost", 404, "stack \"ghost\" not found"},
      {"TRAEFIK", 403, "stack \"TRAEFIK\" is protected and cannot be deleted"},
      {"alpha", 409, "stack \"alpha\" is not orphaned"},
  };
  for (const auto& c : cases) {
    // A delete body that does not decode is no error: the flag is taken as false, and the answer
    // depends on the stack alone.
    auto a = call("DELETE", std::string("/api/stacks/") + c.name, "garbage");
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body["error"].get<std::string>().rfind(c.errorStart, 0), 0u) << a.raw;
    EXPECT_TRUE(sink_->Contains(std::string("[API] Delete failed for ") + c.name + ": "));
  }
  EXPECT_TRUE(composeCalls("down").empty());

  // Orphaned but running: 409.
  runningProject_ = "old";
  // The Manager judges by the state of its last refresh, so a change of runningProject_ has no
  // effect until this call; the same holds when the container goes away below.
  ASSERT_TRUE(mgr_->RefreshStatus());
  auto a = call("DELETE", "/api/stacks/old");
  EXPECT_EQ(a.status, 409);
  EXPECT_NE(a.body["error"].get<std::string>().find("still running"), std::string::npos);

  runningProject_.clear();
  ASSERT_TRUE(mgr_->RefreshStatus());
  a = call("DELETE", "/api/stacks/old", R"({"remove_hdd_data":true})");
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["message"], "Stack old deleted");
  EXPECT_EQ(a.body["data"]["deleted"], "old");
  EXPECT_TRUE(a.body["data"].contains("volumes_removed"));
  EXPECT_TRUE(sink_->Contains("[API] Delete requested for stack: old"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "stacks/old"));
  EXPECT_EQ(call("GET", "/api/stacks/old").status, 404);
}

TEST_F(ApiRouterTest, SyncWithoutSyncerOrRepository) {
  auto a = call("POST", "/api/sync");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body["error"], "Git sync is disabled (no repo_url configured)");
  EXPECT_TRUE(sink_->Contains("[API] Manual catalog sync requested"));

  syncer_ = sync::Syncer::New(cfg_, logger_, [] { return util::Status{}; }, runner_);
  // The first part had no syncer at all, this one has a syncer without a repository address; a
  // client gets the same status and text in both cases.
  router_ = std::make_unique<Router>(cfg_, *mgr_, syncer_.get(), nullptr, logger_);
  a = call("POST", "/api/sync");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body["error"], "Git sync is disabled (no repo_url configured)");
}

TEST_F(ApiRouterTest, SyncSuccessAndRateLimit) {
  // A cache that is already cloned: the fake git fetch and reset succeed and the
  // new template is copied.
  cfg_.Git.RepoURL = "file:///nowhere/catalog.git";
  cfg_.Git.Branch = "main";
  tmp_.Write("data/catalog-cache/.git/HEAD", "ref: refs/heads/main\n");
  tmp_.Write("data/catalog-cache/templates/fresh/docker-compose.yml", kCompose);
  // The callback rescans the stacks after the sync, and only through it does the new template
  // become a registered stack that the GET below can find.
  syncer_ = sync::Syncer::New(cfg_, logger_, [this] { return mgr_->ScanStacks(); }, runner_);
  router_ = std::make_unique<Router>(cfg_, *mgr_, syncer_.get(), nullptr, logger_);

  auto a = call("POST", "/api/sync");
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["data"]["ok"], true);
  EXPECT_EQ(a.body["data"]["new_apps"], Json::array({"fresh"}));
  EXPECT_EQ(a.body["message"], a.body["data"]["message"]);
  EXPECT_EQ(a.body["message"].get<std::string>().rfind("Sablonok frissítve — új: fresh", 0), 0u);
  EXPECT_TRUE(sink_->Contains("[API] Catalog sync completed: Sablonok frissítve"));
  EXPECT_EQ(call("GET", "/api/stacks/fresh").status, 200);

  // Sent at once after the successful sync, so it falls within the 30 seconds the message names.
  a = call("POST", "/api/sync");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body["error"], "Túl gyakori szinkronizálás — várj 30 másodpercet");

  a = call("GET", "/api/system/info");
  EXPECT_EQ(a.body["data"]["sync_status"]["last_status"], "ok");
}

TEST_F(ApiRouterTest, SystemInfoAndAbsentComponents) {
  auto a = call("GET", "/api/system/info");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body["data"]["system"].contains("total_mem_mb"));
  EXPECT_TRUE(a.body["data"]["system"].contains("hdd_configured"));
  // Without a CPU collector the figure is 0 rather than missing, so the shape of the answer stays
  // the same.
  EXPECT_EQ(a.body["data"]["system"]["cpu_percent"], 0);
  EXPECT_EQ(a.body["data"]["sync_status"],
            Json::parse(R"({"last_sync":"0001-01-01T00:00:00Z","last_status":"disabled","syncing":false})"));

  EXPECT_EQ(call("GET", "/api/backup/status").raw, "{\"ok\":true,\"data\":{\"enabled\":false}}\n");
  EXPECT_EQ(call("POST", "/api/backup/run").raw,
            "{\"ok\":false,\"error\":\"Backup not configured\"}\n");
  EXPECT_EQ(call("POST", "/api/backup/run").status, 400);
  for (auto [method, path] : {std::pair{"GET", "/api/backup/snapshots"}, {"GET", "/api/backup/snapshots/0123abcd/stacks"},
                              {"POST", "/api/stacks/web/restore"}}) {
    auto r = call(method, path, R"({"snapshot_id":"0123abcd"})");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.raw, "{\"ok\":false,\"error\":\"backups are disabled\"}\n") << path;
  }
  EXPECT_EQ(call("GET", "/api/metrics/system", "", "range=7d").raw,
            "{\"ok\":true,\"data\":{\"labels\":[],\"cpu\":[],\"memory\":[],\"temp\":[],\"load1\":[]}}\n");
  EXPECT_EQ(call("GET", "/api/metrics/containers/web_app_1").raw,
            "{\"ok\":true,\"data\":{\"labels\":[],\"cpu\":[],\"memory\":[]}}\n");
  EXPECT_EQ(call("GET", "/api/metrics/containers/summary").raw, "{\"ok\":true,\"data\":[]}\n");
  a = call("GET", "/api/metrics/sysinfo");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["data"]["cpu_cores"], 0);
  // All eight keys are there although no source of host facts was set; the facts are empty or
  // zero.
  EXPECT_EQ(a.body["data"].size(), 8u);
}

TEST_F(ApiRouterTest, HandlerExceptionAnswers500AndLogs) {
  // A handler that reads this source throws in the middle of its work, which leads to the catch in
  // ServeHTTP. The client gets a fixed text without "kaput"; the cause goes to the log only.
  router_->SetStaticInfoSource([]() -> util::OrderedJson { throw std::runtime_error("kaput"); });
  auto a = call("GET", "/api/metrics/sysinfo");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.raw, "{\"ok\":false,\"error\":\"internal server error\"}\n");
  EXPECT_TRUE(sink_->Contains("[ERROR] API handler for GET /api/metrics/sysinfo failed: kaput"));
  // The router keeps serving.
  EXPECT_EQ(call("GET", "/api/stacks").status, 200);
}

}  // namespace
}  // namespace norvak::api
