"""restore_done and restore_failed from real restores (real engine, restic and
PostgreSQL, the stacks of test_restore.py): each result is one event, and the
restore's own stop and start of the stack is no outage.

Needs scripts/test-env.sh; skipped like test_restore.py without it.
"""

import json
import os

from test_restore import restore, stack  # noqa: F401  (stack is a fixture)

EVENTS = ("notifications:\n"
          "  customer_events: [restore_done, restore_failed, app_down, app_recovered]\n"
          "  operator_events: [restore_done, restore_failed]\n")


def events(c):
    return [(e["event"], e["stack"]) for e in reversed(c.get("/api/notifications").json()["data"]["events"])]


def test_restore_results_are_notified(stack, workspace):
    s = stack()
    c = s.controller(EVENTS)
    s.start(c)
    snapshot = s.backup(c)
    r = restore(c, s.name, snapshot[:8])
    assert r.status == 200, r.text
    # Refreshes after the restore see the stack running: nothing but the result.
    assert c.post("/api/stacks/rescan").status == 200
    assert c.post("/api/stacks/rescan").status == 200
    assert events(c) == [("restore_done", s.name)]
    latest = c.get("/api/notifications").json()["data"]["events"][0]
    assert latest["audiences"] == ["customer", "operator"]
    assert latest["delivery"] == "none"  # no channel configured
    assert "visszaállítása a mentésből elkészült" in latest["text"]

    # A dump that breaks off: the restore fails and says which step.
    dump = os.path.join(workspace.dump_dir, s.name + "-postgres.sql")
    with open(dump, "a") as f:
        f.write("\nTHIS IS NOT SQL;\n")
    s.restic("backup", "-q", "--tag", "norvak", workspace.stacks_dir, workspace.dump_dir)
    broken = json.loads(s.restic("snapshots", "--json", "--latest", "1"))[-1]["short_id"]
    r = restore(c, s.name, broken)
    assert r.status == 500, r.text
    assert events(c) == [("restore_done", s.name), ("restore_failed", s.name)]
    latest = c.get("/api/notifications").json()["data"]["events"][0]
    assert latest["operator_text"].startswith("[test-customer] restore_failed %s: database: " % s.name)
