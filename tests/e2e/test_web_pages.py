"""The pages after login through the binary with the fake docker: each page's
elements, ids, classes and texts for fixture stacks in every state, protected
and orphaned; the logs page's plain-text mode; the pages without a backup
manager and without a metrics store; and the same pages rendered from hostile
names and metadata, which must add no element, attribute or script."""

import json
import os
import urllib.parse

import pytest

from htmlcheck import extra_structure, parse
from test_web import PAGE_CSP

BENIGN = "benign"
HOSTILE = "hostile"

# Texts that would become markup, script or an address if any context let them through.
PAYLOAD = ("\"><img src=x onerror=alert(1)>');alert(1);//</script><script>alert(1)</script>"
           "<!--{{X}}javascript:alert(1)")
# Directory names cannot hold "/".
NAME_PAYLOAD = "\"><img src=x onerror=alert(1)>');alert(1);"  # and no "//", which the path clean-up folds


class Site:
    """Fixture stacks in every state. The texts come from text(key) and the
    directory names from name(key), so that a benign and a hostile site have the
    same stacks with different words."""

    KEYS = ("run", "start", "sick", "boot", "down", "idle", "fresh", "huge", "traefik", "old", "gone")

    def __init__(self, kind):
        self.kind = kind

    def name(self, key):
        if self.kind == BENIGN or key == "traefik":
            return key
        return key + NAME_PAYLOAD

    def text(self, key):
        return key.capitalize() + " szöveg" if self.kind == BENIGN else PAYLOAD + key

    def slug(self, key):
        return key + "-app" if self.kind == BENIGN else "javascript:alert(\"%s\")<b>" % key

    def url(self, key):
        return urllib.parse.quote(self.name(key), safe="")


def q(s):
    return json.dumps(s)


def metadata(site, key):
    t = site.text
    mem = {"huge": "4096G", "fresh": "64M"}.get(key, "128M")
    m = ["display_name: %s" % q(t(key) + " app"),
         "description: %s" % q(t(key + "-desc")),
         "category: %s" % q(t("cat")),
         "subdomain: %s" % q(key if site.kind == BENIGN else t("sub")),
         "slug: %s" % q(site.slug(key)),
         "resources:",
         "  mem_request: %s" % mem,
         "  mem_limit: 256M",
         "  pi_compatible: %s" % ("true" if key in ("run", "fresh") else "false"),
         "  needs_hdd: %s" % ("true" if key == "fresh" else "false")]
    if key in ("fresh", "huge", "run"):
        m += ["deploy_fields:",
              "  - {env_var: USER_NAME, label: %s, type: text, default: %s, placeholder: %s, required: true,"
              " description: %s, locked_after_deploy: true}" % (q(t("label-user")), q(t("default")),
                                                                q(t("placeholder")), q(t("field-desc"))),
              "  - {env_var: ADMIN_PASS, label: %s, type: password}" % q(t("label-pass")),
              "  - {env_var: SIZE, label: %s, type: select, options: [{value: %s, label: %s}, {value: b, label: B}]}"
              % (q(t("label-size")), q(t("opt-value")), q(t("opt-label"))),
              "  - {env_var: FLAG, label: %s, type: boolean}" % q(t("label-flag")),
              "  - {env_var: SECRET_KEY, label: %s, type: secret, generate: 'hex:8'}" % q(t("label-secret")),
              "  - {env_var: APP_DOMAIN, label: %s, type: domain}" % q(t("label-domain"))]
    if key == "run":
        m += ["app_info:",
              "  tagline: %s" % q(t("tagline")),
              "  use_cases: [%s, %s]" % (q(t("use1")), q(t("use2"))),
              "  first_steps: [%s]" % q(t("step1")),
              "  prerequisites: [%s]" % q(t("pre1")),
              "  default_creds: %s" % q(t("creds")),
              "  docs_url: %s" % q("https://docs.example.org/run" if site.kind == BENIGN else "javascript:alert(1)"),
              "optional_config:",
              "  - group: %s" % q(t("group")),
              "    description: %s" % q(t("group-desc")),
              "    fields:",
              "      - {env_var: SMTP_HOST, label: %s, type: text, help_text: %s, help_url: %s}"
              % (q(t("label-smtp")), q(t("help")), q("https://help.example.org" if site.kind == BENIGN
                                                     else "javascript:alert(1)")),
              "      - {env_var: SMTP_PASS, label: %s, type: secret_input}" % q(t("label-smtp-pass"))]
    return "\n".join(m) + "\n"


def container(site, key, state, status):
    return {"name": site.name(key) + "-app-1", "image": "fake/app:latest", "state": state,
            "status": status if site.kind == BENIGN else status + " " + PAYLOAD, "project": site.name(key)}


def build_site(kind, controller_factory, workspace, fake_docker, extra_config="", env=None):
    site = Site(kind)
    for key in Site.KEYS:
        d = workspace.add_stack(site.name(key), metadata=metadata(site, key))
        if key not in ("fresh", "huge", "traefik"):
            with open(os.path.join(d, "app.yaml"), "w") as f:
                f.write("deployed: true\nenv:\n  SMTP_HOST: %s\n  SMTP_PASS: %s\n"
                        % (q(site.text("stored-host")), q(site.text("stored-pass"))))
        if key not in ("old", "gone"):
            t = os.path.join(workspace.data_dir, "catalog-cache", "templates", site.name(key))
            os.makedirs(t)
            with open(os.path.join(t, "docker-compose.yml"), "w") as f:
                f.write("services: {}\n")
    containers = [
        container(site, "run", "running", "Up 5 minutes"),
        container(site, "start", "running", "Up 3 seconds (health: starting)"),
        container(site, "sick", "running", "Up 1 minute (unhealthy)"),
        container(site, "boot", "restarting", "Restarting (1) 2 seconds ago"),
        container(site, "down", "exited", "Exited (1) 1 hour ago"),
        container(site, "traefik", "running", "Up 2 days"),
        container(site, "old", "running", "Up 2 days"),
    ]
    # A second container of "down" in a state the engine rarely reports.
    extra = container(site, "down", "paused", "Up 1 hour (Paused)")
    extra["name"] = site.name("down") + "-db-1"
    containers.append(extra)
    logs = "app-1  | hello <world>\napp-1  | second line\n" if kind == BENIGN else "app-1  | " + PAYLOAD + "\n"
    fake_docker.set_state({"containers": containers, "stdout": {"compose logs": logs}})
    c = controller_factory(extra_config="stacks:\n  protected: [Traefik]\nsystem:\n  reserved_memory_mb: 512\n"
                                        + extra_config, env=env)
    c.site = site
    c.logs = logs
    return c


@pytest.fixture
def site(controller_factory, workspace, fake_docker):
    return build_site(BENIGN, controller_factory, workspace, fake_docker)


def page(c, path, status=200):
    r = c.get(path)
    assert r.status == status, (path, r.status, r.text[:300])
    if status == 200:
        assert r.headers["content-type"] == "text/html; charset=utf-8"
    return parse(r.text)


def card_of(doc, cls, display_name):
    for card in doc.find_all(cls=cls):
        if card.find(cls="stack-name").norm_text() == display_name:
            return card
    raise AssertionError("no %s card for %r" % (cls, display_name))


def action_texts(card, cls):
    area = card.find(cls=cls)
    return [e.norm_text() for e in area.iter() if e.tag in ("a", "button", "span")]


def test_dashboard(site):
    s = site.site
    doc = page(site, "/")
    assert doc.find("h1").norm_text() == "Vezérlőpult"
    assert doc.find(cls="domain-badge").norm_text() == "example.test"
    stats = {e.attrs["href"]: (e.classes, e.find(cls="stat-value").norm_text(), e.find(cls="stat-label").norm_text())
             for e in doc.find_all(cls="stat-card")}
    # run, start, sick, boot, traefik, old are operational; down, idle, gone stopped; 11 in all.
    assert stats == {
        "/stacks?filter=running": (["stat-card", "stat-running"], "6", "Futó alkalmazás"),
        "/stacks?filter=stopped": (["stat-card", "stat-stopped"], "3", "Leállítva"),
        "/stacks": (["stat-card", "stat-total"], "11", "Összes alkalmazás"),
    }
    # The host card: this machine's memory is known; no HDD path, no HDD row.
    host = doc.by_id("system-card")
    labels = host.texts(cls="system-label")
    assert labels[:2] == ["Memória", "CPU"] and "SSD tárhely" in labels and "Külső HDD" not in labels
    fills = host.find_all(cls="system-bar-fill")
    assert all(any(c.startswith("system-bar-") and c != "system-bar-fill" for c in f.classes) for f in fills)
    assert host.find(cls="system-sub").norm_text().startswith("Load: ")
    assert doc.by_id("backup-card") is None  # backup.enabled is false

    assert doc.find("h2", cls="section-title").norm_text() == "Telepített alkalmazások"
    cards = doc.find_all(cls="stack-card")
    names = [c.find(cls="stack-name").norm_text() for c in cards]
    # Deployed or protected, sorted by display name; fresh and huge are neither.
    assert names == sorted(s.text(k) + " app" for k in s.KEYS if k not in ("fresh", "huge"))
    expect = {
        "run": ("green", "Fut", ["↻", "■", "Napló"]),
        "start": ("orange", "Indulás...", ["↻", "■", "Napló"]),
        "sick": ("yellow", "Nem egészséges", ["↻", "■", "Napló"]),
        "boot": ("yellow", "Újraindítás...", ["↻", "■", "Napló"]),
        "down": ("red", "Leállítva", ["▶", "Napló"]),
        "idle": ("red", "Leállítva", ["▶", "Napló"]),
        "traefik": ("green", "Fut", ["Védett", "↻"]),
        "old": ("green", "Fut", ["Elavult", "↻", "■", "Napló", "Törlés"]),
        "gone": ("red", "Leállítva", ["Elavult", "▶", "Napló", "Törlés"]),
    }
    for key, (color, label, actions) in expect.items():
        card = card_of(doc, "stack-card", s.text(key) + " app")
        assert "stack-state-" + color in card.classes, key
        assert card.attrs["data-href"] == "/apps/" + s.slug(key)
        area = card.find(cls="stack-actions")
        assert area.attrs["data-stack"] == s.name(key)
        assert area.find(cls="stack-state-label").norm_text() == label
        assert action_texts(card, "stack-actions")[1:] == actions, key
        # No image file in the assets folder: the initial, and no request for one.
        assert card.find("img") is None, key
        assert card.find(cls="stack-logo-initial").norm_text() == s.text(key)[0].upper(), key
        assert card.find(cls="stack-description").norm_text() == s.text(key + "-desc")
        links = {a.norm_text(): a.attrs["href"] for a in card.find_all("a")}
        if "Napló" in links:
            assert links["Napló"] == "/stacks/%s/logs" % s.name(key)
    # Actions reach the scripts through the data attribute only.
    old = card_of(doc, "stack-card", s.text("old") + " app")
    handlers = [(b.attrs["data-action"], b.attrs.get("data-op")) for b in old.find_all("button")]
    assert handlers == [("stack-action", "restart"), ("stack-action", "stop"), ("delete-orphan", None)]


def test_dashboard_backup_card_and_hdd(controller_factory, workspace, fake_docker, tmp_path):
    hdd = os.path.join(str(tmp_path), "hdd")
    os.makedirs(hdd)
    workspace.add_stack("solo", metadata="display_name: Solo\n")
    fake_docker.set_state({})
    c = controller_factory(extra_config="backup:\n  enabled: true\n  restic_repo: %s\n" % q(str(tmp_path / "repo")),
                           env={"NORVAK_PATHS_HDD_PATH": hdd})
    doc = page(c, "/")
    assert "Külső HDD" in doc.by_id("system-card").texts(cls="system-label")
    card = doc.by_id("backup-card")
    assert card.find("h2").find("a").attrs["href"] == "/backups"
    rows = card.texts(cls="backup-row")
    assert rows[0] == "Utolsó mentés: Még nem futott"
    assert card.find(cls="backup-status-none") is not None
    btn = doc.by_id("backup-btn")
    assert (btn.norm_text(), "disabled" in btn.attrs, btn.attrs["data-action"]) == ("Mentés most", False, "backup-now")
    # No stack is deployed.
    empty = doc.find(cls="empty-text")
    assert empty.norm_text() == "Még nincs telepített alkalmazás. Alkalmazások"
    assert empty.find("a").attrs["href"] == "/stacks"


def test_stacks_list(site):
    s = site.site
    doc = page(site, "/stacks")
    assert doc.find("h1").norm_text() == "Alkalmazások"
    sync = doc.by_id("sync-btn")
    assert (sync.norm_text(), sync.attrs["title"], sync.attrs["data-action"]) == (
        "↻ Sablonok frissítése", "Sablonok frissítése a központi katalógusból", "sync-templates")
    assert doc.by_id("sync-toast") is not None
    filters = [(b.attrs["data-filter"], b.norm_text(), "active" in b.classes) for b in doc.find_all(cls="filter-btn")]
    assert filters == [("all", "Mind", True), ("running", "Futó", False), ("stopped", "Leállítva", False),
                       ("available", "Telepíthető", False)]
    cards = doc.find_all(cls="stack-detail-card")
    assert len(cards) == len(s.KEYS)
    expect = {
        "run": ("running", "green", "Fut", ["Frissítés", "Újraindítás", "Leállítás", "Naplók", "Részletek"]),
        "start": ("running", "orange", "Indulás...", ["Frissítés", "Újraindítás", "Leállítás", "Naplók", "Részletek"]),
        "sick": ("running", "yellow", "Nem egészséges", ["Frissítés", "Újraindítás", "Leállítás", "Naplók", "Részletek"]),
        "boot": ("running", "yellow", "Újraindítás...", ["Frissítés", "Újraindítás", "Leállítás", "Naplók", "Részletek"]),
        "down": ("stopped", "red", "Leállítva", ["Indítás", "Naplók", "Részletek"]),
        "idle": ("stopped", "red", "Leállítva", ["Indítás", "Naplók", "Részletek"]),
        "fresh": ("available", "gray", "Nincs telepítve", ["Telepítés", "Részletek"]),
        "huge": ("available", "gray", "Nincs telepítve", ["Telepítés", "Részletek"]),
        "traefik": ("running", "green", "Fut", ["Védett rendszerkomponens", "Újraindítás", "Részletek"]),
        "old": ("running", "green", "Fut", ["Újraindítás", "Leállítás", "Naplók", "Törlés"]),
        "gone": ("stopped", "red", "Leállítva", ["Indítás", "Naplók", "Törlés"]),
    }
    for key, (category, color, label, actions) in expect.items():
        card = card_of(doc, "stack-detail-card", s.text(key) + " app")
        assert card.attrs["data-filter-state"] == category, key
        assert "stack-state-" + color in card.classes
        badge = card.find(cls="stack-state-badge")
        assert (badge.classes, badge.norm_text()) == (["stack-state-badge", "state-" + color], label)
        assert action_texts(card, "stack-detail-actions") == actions, key
        assert (card.find(cls="badge-orphaned") is not None) == (key in ("old", "gone"))
        link = card.find("a", cls="stack-link")
        assert (link.attrs["href"], link.norm_text(), link.attrs["target"]) == (
            "https://%s.example.test" % key, "%s.example.test ↗" % key, "_blank")
        assert card.find("img") is None and card.find(cls="stack-logo-initial") is not None
    run = card_of(doc, "stack-detail-card", s.text("run") + " app")
    assert run.texts(cls="meta-badge") == ["~128M", "Pi kompatibilis"]
    fresh = card_of(doc, "stack-detail-card", s.text("fresh") + " app")
    assert fresh.texts(cls="meta-badge") == ["~64M", "Pi kompatibilis", "HDD szükséges"]
    deploy = fresh.find("a", href="/stacks/fresh/deploy")
    assert deploy.attrs["data-action"] == "check-deploy"
    assert fresh.find("a", href="/apps/fresh-app").norm_text() == "Részletek"
    # Container rows: each status coloured by its container's state.
    down = card_of(doc, "stack-detail-card", s.text("down") + " app")
    # In Hungarian, the engine's own text in the tooltip.
    rows = [(r.find(cls="container-name").norm_text(), r.find(cls="container-status").norm_text(),
             r.find(cls="container-status").attrs["title"], r.find(cls="container-status").classes[-1])
            for r in down.find_all(cls="container-row")]
    assert sorted(rows) == [("down-app-1", "Leállt (1) 1 órája", "Exited (1) 1 hour ago", "state-text-red"),
                            ("down-db-1", "Fut 1 órája (szüneteltetve)", "Up 1 hour (Paused)", "state-text-gray")]
    assert fresh.find(cls="container-list") is None


def test_app_page(site):
    s = site.site
    doc = page(site, "/apps/run-app")
    assert doc.find("title").norm_text() == s.text("run") + " app — Norvak"
    assert doc.find("a", cls="active").attrs["href"] == "/stacks"
    assert doc.find("a", cls="back-link").attrs["href"] == "/stacks"
    assert doc.find("h1").norm_text() == s.text("run") + " app"
    head = doc.find(cls="app-header-actions")
    assert head.texts("a") == ["Megnyitás ↗", "Napló", "Beállítások"]
    assert [a.attrs["href"] for a in head.find_all("a")] == ["https://run.example.test", "/stacks/run/logs",
                                                            "/stacks/run/deploy"]
    assert head.find(cls="stack-state-badge").norm_text() == "Fut"
    assert doc.find(cls="app-tagline").norm_text() == s.text("tagline")
    assert doc.find(cls="app-hero").texts(cls="meta-badge") == ["~128M RAM", s.text("cat"), "Pi kompatibilis"]
    # No screenshot files in the assets folder: none referenced.
    assert doc.find_all("img", cls="app-screenshot") == []
    cards = {c.find("h2").norm_text(): c for c in doc.find_all(cls="app-info-card")}
    assert list(cards) == ["Mire használható?", "Első lépések", "Előfeltételek", "Alapértelmezett belépés",
                           "Dokumentáció"]
    assert cards["Mire használható?"].texts("li") == [s.text("use1"), s.text("use2")]
    assert cards["Első lépések"].find("ol") is not None
    assert "Az első bejelentkezés után azonnal változtasd meg!" in cards["Alapértelmezett belépés"].norm_text()
    docs = cards["Dokumentáció"].find("a")
    assert (docs.attrs["href"], docs.norm_text(), docs.attrs["target"]) == (
        "https://docs.example.org/run", "Hivatalos dokumentáció ↗", "_blank")
    # Optional settings: the stored values, the secret one masked.
    opt = doc.find(cls="optional-config")
    assert opt.find("h2").norm_text() == "Opcionális beállítások"
    assert opt.attrs["data-stack"] == "run"
    inputs = [(i.attrs["type"], i.attrs["id"], i.attrs["name"], i.attrs["value"], i.attrs["placeholder"],
               i.attrs["autocomplete"]) for i in opt.find_all("input", cls="config-input")]
    assert inputs == [
        ("text", "opt-SMTP_HOST", "SMTP_HOST", s.text("stored-host"), s.text("label-smtp"), "off"),
        ("password", "opt-SMTP_PASS", "SMTP_PASS", s.text("stored-pass"), s.text("label-smtp-pass"), "off"),
    ]
    assert opt.find("a", cls="help-link").attrs["href"] == "https://help.example.org"
    assert doc.by_id("save-optional-config").attrs["data-action"] == "save-optional-config"
    assert site.get("/apps/run-app").headers["cache-control"] == "no-store"  # stored secrets in the form
    assert doc.by_id("config-save-status") is not None

    # Not deployed: only the guarded deploy link; no settings section without groups.
    doc = page(site, "/apps/fresh-app")
    head = doc.find(cls="app-header-actions")
    assert head.texts("a") == ["Telepítés"]
    assert head.find("a").attrs["data-action"] == "check-deploy"
    assert doc.find(cls="optional-config") is None and doc.find(cls="app-info-card") is None
    assert "meta-badge-warn" in doc.find(cls="app-hero").find_all(cls="meta-badge")[-2].classes  # HDD szükséges
    # Not Pi compatible: "Csak x86"; orphaned: "Törlés" instead of "Beállítások".
    doc = page(site, "/apps/gone-app")
    assert doc.find(cls="app-hero").texts(cls="meta-badge")[-1] == "Csak x86"
    assert doc.find(cls="app-header-actions").texts("button") == ["Törlés"]
    assert "Beállítások" not in doc.find(cls="app-header-actions").texts("a")
    for path in ("/apps/nope", "/apps/run", "/apps/RUN-APP"):
        assert site.get(path).status == 404


def test_deploy_page(site):
    doc = page(site, "/stacks/fresh/deploy")
    assert doc.find("title").norm_text() == "Fresh szöveg app — Telepítés — Norvak"
    assert doc.find("a", cls="active") is None
    assert doc.find("h1").norm_text() == "Fresh szöveg app — Telepítés"
    assert doc.find("a", href="/apps/fresh-app").norm_text() == "ℹ️ Részletek"
    assert doc.find(cls="deploy-app").texts(cls="meta-badge") == ["~64M", "Pi kompatibilis", "HDD szükséges"]
    mem = doc.find(cls="memory-summary")
    assert "memory-blocked" not in mem.classes
    assert mem.find(cls="memory-label").norm_text().startswith("Memória foglalás ")
    assert mem.find(cls="memory-bar-new").attrs["title"] == "Fresh szöveg app: +64 MB"
    assert mem.find(cls="memory-bar-current").attrs["title"].startswith("Jelenlegi foglalás: ")
    form = doc.by_id("deploy-form")
    assert form.attrs["data-stack"] == "fresh"
    sections = form.texts("h2")
    assert sections == ["Automatikusan generált értékek", "Beállítások"]
    autos = [a.norm_text() for a in form.find_all(cls="auto-field")]
    assert autos == ["Label-secret szöveg ✓ Automatikusan generálva", "Label-domain szöveg ✓ Automatikusan generálva"]
    user = form.by_id("field-USER_NAME")
    assert (user.tag, user.attrs["type"], user.attrs["value"], user.attrs["placeholder"], "required" in user.attrs) == (
        "input", "text", "Default szöveg", "Placeholder szöveg", True)
    label = form.find("label", **{"for": "field-USER_NAME"})
    assert label.norm_text() == "Label-user szöveg * telepítés után nem módosítható"
    pw = form.by_id("field-ADMIN_PASS")
    assert (pw.attrs["type"], pw.attrs["data-field-type"], "required" in pw.attrs) == ("text", "password", True)
    assert form.find("label", **{"for": "field-ADMIN_PASS"}).norm_text() == "Label-pass szöveg *"
    gen = pw.parent.find("button")
    assert (gen.norm_text(), gen.attrs["data-action"], gen.attrs["data-target"]) == (
        "Generálás", "generate-password", "field-ADMIN_PASS")
    sel = form.by_id("field-SIZE")
    assert sel.tag == "select" and sel.attrs["name"] == "SIZE"
    assert [(o.attrs["value"], o.norm_text(), "selected" in o.attrs) for o in sel.find_all("option")] == [
        ("Opt-value szöveg", "Opt-label szöveg", False), ("b", "B", False)]
    flag = form.by_id("field-FLAG")
    assert (flag.attrs["type"], flag.attrs["value"], "checked" in flag.attrs) == ("checkbox", "true", False)
    assert form.by_id("field-SECRET_KEY") is None and form.by_id("field-APP_DOMAIN") is None
    submit = doc.by_id("deploy-submit")
    assert (submit.norm_text(), "disabled" in submit.attrs) == ("Telepítés indítása", False)
    assert form.find("a", href="/stacks").norm_text() == "Mégsem"
    prog = doc.by_id("deploy-progress")
    assert prog.attrs["style"] == "display: none"
    assert prog.find("h2").norm_text() == "Telepítés folyamatban..."
    assert [(st.id, st.norm_text()) for st in prog.find_all(cls="deploy-step")] == [
        ("step-config", "⏳ Konfiguráció mentése..."), ("step-containers", "⏳ Konténer(ek) indítása..."),
        ("step-health", "⏳ Alkalmazás inicializálása...")]
    assert "deploy-step-active" in prog.by_id("step-config").classes
    for id_ in ("deploy-warning", "deploy-result", "deploy-elapsed"):
        assert prog.by_id(id_) is not None

    # A request above the usable memory blocks the button.
    doc = page(site, "/stacks/huge/deploy")
    mem = doc.find(cls="memory-summary")
    assert "memory-blocked" in mem.classes
    assert mem.find(cls="alert-error").norm_text().startswith("Nincs elég memória! Foglalás telepítés után: ")
    assert mem.find(cls="memory-bar") is None
    submit = doc.by_id("deploy-submit")
    assert ("disabled" in submit.attrs, submit.attrs["title"]) == (True, "Nincs elég memória")

    # Already deployed: the notice, no memory block, no button, every input disabled.
    doc = page(site, "/stacks/run/deploy")
    assert doc.find(cls="alert-info").norm_text() == (
        "Ez az alkalmazás már telepítve van. Az alábbi beállítások csak olvashatók.")
    assert doc.find(cls="memory-summary") is None and doc.by_id("deploy-submit") is None
    inputs = doc.by_id("deploy-form").find_all("input") + doc.by_id("deploy-form").find_all("select")
    assert inputs and all("disabled" in i.attrs for i in inputs)
    assert site.get("/stacks/nope/deploy").status == 404


def test_logs_page_and_raw_mode(site):
    doc = page(site, "/stacks/run/logs")
    assert doc.find("title").norm_text() == "Run szöveg app — Naplók — Norvak"
    assert doc.find("a", cls="active") is None
    assert doc.find("a", cls="back-link").attrs["href"] == "/stacks"
    assert doc.find("h1").norm_text() == "Run szöveg app — Naplók"
    box = doc.by_id("logs-container")
    assert box.attrs["data-logs-url"] == "/stacks/run/logs?raw=1"
    assert box.find("pre").id == "logs-output"
    assert box.find("pre").text() == site.logs
    assert doc.by_id("live-indicator").norm_text() == "Élő"
    assert doc.by_id("logs-toggle").norm_text() == "Szüneteltetés"
    assert "Frissítés" in doc.texts("button")
    r = site.get("/stacks/run/logs?raw=1")
    assert (r.status, r.headers["content-type"], r.text) == (200, "text/plain; charset=utf-8", site.logs)
    for q_ in ("raw=0", "raw=true", "raw=", "raw=1 "):
        assert site.get("/stacks/run/logs?" + q_.replace(" ", "%20")).headers["content-type"].startswith("text/html")
    assert site.get("/stacks/nope/logs").status == 404
    assert site.get("/stacks/nope/logs?raw=1").status == 404


def test_logs_that_cannot_be_read(controller_factory, workspace, fake_docker):
    workspace.add_stack("web", metadata="display_name: Web\n")
    with open(os.path.join(workspace.stacks_dir, "web", "app.yaml"), "w") as f:
        f.write("deployed: true\nenv: {}\n")
    fake_docker.set_state({"fail": {"compose logs": {"exit": 1, "stderr": "no such project"}}})
    c = controller_factory()
    # In Hungarian, what to do first, the cause after it.
    r = c.get("/stacks/web/logs?raw=1")
    assert r.status == 200 and r.text.startswith("A naplók most nem kérhetők le. Próbáld újra"), r.text
    assert "A hiba: getting logs for web: " in r.text
    assert page(c, "/stacks/web/logs").by_id("logs-output").text().startswith("A naplók most nem kérhetők le.")



def test_monitoring_page(site):
    doc = page(site, "/monitoring")
    assert doc.find("a", cls="active").attrs["href"] == "/monitoring"
    assert doc.find("h1").norm_text() == "Rendszermonitor"
    titles = doc.texts("h2")
    assert titles[:3] == ["Rendszer áttekintés", "Rendszer metrikák", "Alkalmazás erőforrások"]
    assert titles[-1] == "Tárhely"
    rows = [(r.find(cls="info-label").norm_text(), r.find(cls="info-value").norm_text())
            for r in doc.find_all(cls="info-row")]
    assert rows == [(k, "–") for k in ("Gépnév", "Operációs rendszer", "Kernel", "Processzor", "Üzemidő", "Indítás")]
    sys_range = [(b.attrs["data-range"], b.norm_text(), "active" in b.classes)
                 for b in doc.by_id("system-range").find_all("button")]
    assert sys_range == [("1h", "1 óra", False), ("6h", "6 óra", False), ("24h", "24 óra", True),
                         ("7d", "7 nap", False), ("30d", "30 nap", False)]
    ct_range = [b.attrs["data-range"] for b in doc.by_id("container-range").find_all("button")]
    assert ct_range == ["1h", "6h", "24h", "7d"]
    assert doc.by_id("system-charts").texts("h3") == ["CPU használat (%)", "Memória használat (GB)",
                                                       "Hőmérséklet (°C)", "Terhelés (Load Average)"]
    assert doc.by_id("container-charts").texts("h3") == ["CPU használat (%)", "Memória használat (MB)"]
    assert doc.by_id("system-empty").attrs["style"] == "display: none"
    assert doc.by_id("system-empty").norm_text() == (
        "Még nincsenek adatok. A metrikák gyűjtése elindult, az első adatok néhány perc múlva megjelennek.")
    assert doc.by_id("container-empty").norm_text() == "Még nincsenek konténer adatok."
    detail = doc.by_id("container-detail")
    assert detail.attrs["style"] == "display: none"
    assert detail.texts("h3") == ["CPU %", "Memória (MB)"] and "Bezárás" in detail.texts("button")
    for id_ in ("chart-cpu", "chart-memory", "chart-temp", "chart-load", "chart-bar-cpu", "chart-bar-mem",
                "chart-ct-cpu", "chart-ct-mem"):
        assert doc.by_id(id_).tag == "canvas"
    assert [s.attrs.get("src") for s in doc.find_all("script")] == ["/static/norvak.js", "/static/chart.min.js"]
    storage = doc.find_all(cls="card")[-1]
    assert storage.texts(cls="system-label") == ["SSD (/)"]
    width = storage.find(cls="system-bar-fill").attrs["style"]
    assert width.startswith("width: ") and "." in width  # one decimal


def test_backups_page_without_a_backup_manager(site):
    doc = page(site, "/backups")
    assert doc.find("a", cls="active").attrs["href"] == "/backups"
    assert doc.find("h1").norm_text() == "Biztonsági mentés"
    assert doc.find(cls="domain-badge").norm_text() == "example.test"
    notice = doc.find(cls="backup-notice")
    assert notice.find(cls="backup-notice-icon").norm_text() == "🛡"
    assert notice.find("h2").norm_text() == "Biztonsági mentés nincs beállítva"
    assert notice.find("p").norm_text() == (
        "A biztonsági mentés funkció nem aktív.Kérjük, vegye fel a kapcsolatot a Norvak csapattal a beállításhoz.")
    assert notice.find("p").find("br") is not None
    assert doc.by_id("backup-page-btn") is None and doc.find("table") is None


def test_pages_without_a_metrics_store(controller_factory, workspace, fake_docker):
    """No metrics database (its folder is missing on a test machine): every page
    renders, and the API calls of the monitoring page answer without data."""
    workspace.add_stack("web", metadata="display_name: Web\nslug: web\n")
    fake_docker.set_state({})
    c = controller_factory()
    for path in ("/", "/stacks", "/apps/web", "/stacks/web/deploy", "/stacks/web/logs", "/monitoring", "/backups"):
        page(c, path)
    for path in ("/api/metrics/system?range=24h&resolution=200", "/api/metrics/containers/summary",
                 "/api/metrics/containers/web-app-1?range=24h&resolution=150", "/api/metrics/sysinfo"):
        r = c.get(path)
        assert r.status == 200 and r.json()["ok"] is True, (path, r.status, r.text)


PAGES = ["/", "/stacks", "/apps/{slug:run}", "/apps/{slug:fresh}", "/apps/{slug:gone}", "/stacks/{name:fresh}/deploy",
         "/stacks/{name:huge}/deploy", "/stacks/{name:run}/deploy", "/stacks/{name:run}/logs",
         "/stacks/{name:old}/logs", "/monitoring", "/backups"]


def resolve(site, template):
    out = template
    for kind in ("slug", "name"):
        while "{%s:" % kind in out:
            i = out.index("{%s:" % kind)
            j = out.index("}", i)
            key = out[i + len(kind) + 2:j]
            value = site.slug(key) if kind == "slug" else site.name(key)
            out = out[:i] + urllib.parse.quote(value, safe="") + out[j + 1:]
    return out


def render_all(c):
    out = {}
    for template in PAGES:
        r = c.get(resolve(c.site, template))
        assert r.status == 200, (template, r.status, r.text[:200])
        assert r.headers["content-security-policy"] == PAGE_CSP, template
        out[template] = r.text
    return out


def test_hostile_names_and_metadata_render_inert(controller_factory, workspace, fake_docker, tmp_path):
    benign = build_site(BENIGN, controller_factory, workspace, fake_docker)
    benign_pages = render_all(benign)
    benign.stop()
    # A second site in fresh folders with every text hostile.
    from conftest import FakeDocker, Workspace
    ws2 = Workspace(tmp_path / "hostile")
    fd2 = FakeDocker(tmp_path / "hostile")
    factory = make_factory(ws2, fd2)
    try:
        hostile = build_site(HOSTILE, factory, ws2, fd2)
        check_hostile(benign_pages, hostile)
    finally:
        for c in factory.made:
            c.stop()


def check_hostile(benign_pages, hostile):
    hostile_pages = render_all(hostile)
    for template in PAGES:
        extra = extra_structure(parse(hostile_pages[template]), parse(benign_pages[template]))
        assert not extra, (template, extra)
        assert "<img src=x" not in hostile_pages[template]
        assert "<script>alert" not in hostile_pages[template]
        # Under the pages' policy only the shared script files run: no inline
        # script, no event attribute, on any page, hostile or not.
        for pg in (benign_pages[template], hostile_pages[template]):
            doc = parse(pg)
            assert [e.attrs.get("src") for e in doc.find_all("script")
                    if e.attrs.get("type") != "application/json"][:1] == ["/static/norvak.js"], template
            assert all(e.attrs.get("src") for e in doc.find_all("script")
                       if e.attrs.get("type") != "application/json"), template
            assert not [(e.tag, k) for e in doc.iter() for k in e.attrs if k.startswith("on")], template
    # The texts are there, as text.
    doc = parse(hostile_pages["/stacks/{name:run}/logs"])
    assert doc.by_id("logs-output").text() == hostile.logs
    doc = parse(hostile_pages["/stacks"])
    names = doc.texts(cls="stack-name")
    assert PAYLOAD + "run app" in names
    statuses = doc.texts(cls="container-status")
    assert "Up 5 minutes " + PAYLOAD in statuses
    run = parse(hostile_pages["/apps/{slug:run}"])
    # Addresses that are not web addresses are left out, not linked.
    assert run.find("a", cls="help-link") is None
    assert "Dokumentáció" not in run.texts("h3")
    assert run.find("a", target="_blank") is None  # the hostile subdomain gives no link
    values = [i.attrs["value"] for i in run.find_all("input", cls="config-input")]
    assert values == [PAYLOAD + "stored-host", PAYLOAD + "stored-pass"]
    data_stack = run.find(cls="optional-config").attrs["data-stack"]
    assert data_stack == hostile.site.name("run")
    raw = hostile.get(resolve(hostile.site, "/stacks/{name:run}/logs") + "?raw=1")
    assert raw.headers["content-type"] == "text/plain; charset=utf-8"


def make_factory(ws, fd):
    """A controller factory over another workspace (the fixture's own is in use)."""
    import conftest

    def make(extra_config="", env=None, **kw):
        port = conftest.free_port()
        config = ws.write_config(port, extra=extra_config)
        full_env = conftest.base_env(fd.env)
        if env:
            full_env.update(env)
        c = conftest.Controller(conftest.binary_path(), ["-config", config], full_env, ws.root, port)
        make.made.append(c)
        c.start()
        return c

    make.made = []
    return make


def test_backups_page_before_and_after_a_manual_run(controller_factory, workspace, fake_docker):
    """Backups on, the fake engine's database container, real restic: the page
    before any run, then after a manual run started from the API."""
    from test_backup import PG_DUMP, backup_config, require_restic, wait_until
    require_restic()
    workspace.add_stack("shop", metadata="display_name: Shop\n")
    fake_docker.set_state({"containers": [
        {"name": "shop-db", "image": "postgres:16", "state": "running", "status": "Up",
         "env": ["POSTGRES_DB=shop"], "exec_stdout": PG_DUMP}]})
    c = controller_factory(extra_config=backup_config(workspace))
    c.wait_for_log("[INFO] Backup status cache refreshed")
    doc = page(c, "/backups")
    assert doc.find(cls="backup-notice") is None
    cards = {e.id: (e.find(cls="stat-value").norm_text(), e.find(cls="stat-label").norm_text())
             for e in doc.find_all(cls="status-card")}
    # The repository is not initialised yet: statistics without a size.
    assert cards == {"status-local": ("–", "Helyi mentés"), "status-remote": ("–", "Távoli mentésnincs beállítva"),
                     "status-dbs": ("0", "Adatbázis mentve"), "status-repo": ("–", "Tároló méret0 pillanatkép")}
    assert doc.by_id("status-remote").find("br") is not None
    rows = [[td.norm_text() for td in tr.find_all("td")] for tr in doc.by_id("backup-schedule").find_all("tr")]
    assert [r[:2] for r in rows] == [["Adatbázis mentés", "02:30"], ["Restic pillanatkép", "03:00"],
                                     ["Karbantartás", "vasárnap"]]
    assert all(r[2].startswith("Következő: ") for r in rows)
    assert doc.by_id("last-backup").norm_text() == "Még nem futott"
    btn = doc.by_id("backup-page-btn")
    assert (btn.norm_text(), "disabled" in btn.attrs, btn.attrs["data-action"]) == (
        "Mentés most", False, "backup-page")
    # The discovered database gives the table; no dump file yet.
    assert doc.by_id("backup-snapshots").find(cls="empty-text").norm_text() == "Még nincs pillanatkép."
    repo = doc.by_id("backup-repository").texts(cls="backup-row")
    assert repo[0].startswith("Helyszín: ") and repo[0].endswith(" (helyi)")
    assert "Integritás: Még nem ellenőrzött" in repo
    assert repo[-1] == "Távoli másolat: Nincs beállítva (backup.remote.repo a beállításokban)"
    # Without a remote there is no off-site card; the recovery key card is there.
    assert doc.by_id("backup-remote") is None
    assert doc.by_id("backup-recovery-key") is not None
    assert len(doc.by_id("backup-repository").find_all("li")) == 3  # stacks, dumps, configuration

    assert c.request("POST", "/api/backup/run").status == 200
    assert wait_until(lambda: not c.get("/api/backup/status").json()["data"]["running"], timeout=120)
    c.wait_for_log("[INFO] Backup status cache refreshed", timeout=30)
    doc = page(c, "/backups")
    cards = {e.id: e.find(cls="stat-value").norm_text() for e in doc.find_all(cls="status-card")}
    assert cards["status-local"] == "✓" and cards["status-dbs"] == "1"
    assert "status-card-green" in doc.by_id("status-local").classes
    assert doc.by_id("status-local").find(cls="stat-label").norm_text() == "Helyi mentés aktív"
    table = doc.by_id("backup-databases").find("table")
    assert [th.norm_text() for th in table.find_all("th")] == ["Alkalmazás", "Típus", "Méret", "Utolsó",
                                                               "Érvényesítés", "Állapot"]
    row = [td.norm_text() for td in table.find("tbody").find("tr").find_all("td")]
    assert row[0] == "shop" and row[1] == "PostgreSQL" and row[4] == "1 tábla" and row[5] == "OK", row
    assert table.find(cls="db-type-postgres") is not None
    snaps = doc.by_id("backup-snapshots")
    assert [th.norm_text() for th in snaps.find_all("th")] == ["Azonosító", "Időpont", "Méret", "Új fájl", "Változott",
                                                                "Alkalmazások"]
    srow = [td.norm_text() for td in snaps.find("tbody").find_all("tr")[0].find_all("td")]
    assert len(srow[0]) == 8 and srow[2].startswith("+"), srow
    # Each snapshot's stacks, from the API the row's button calls.
    stacks_btn = snaps.find(cls="snapshot-stacks-btn")
    held = c.get("/api/backup/snapshots/%s/stacks" % srow[0]).json()["data"]
    assert stacks_btn is not None and {"name": "shop", "has_dump": True, "dump_files": ["shop-postgres.sql"]} in held
    assert snaps.find(cls="hint").norm_text().startswith("Összesen: 1 pillanatkép · ")
    assert doc.by_id("last-backup").norm_text().endswith("(most)")
    size = doc.by_id("status-repo").find(cls="stat-value").norm_text()
    assert " (lemezen " in size, size  # the restored size and the space on disk

    # After a restart the page tells the same: each dump's check, the run's
    # duration and time (never "Hiba" with no reason, never a made-up "< 1s").
    summary = doc.by_id("backup-schedule").texts(cls="backup-row")
    last = doc.by_id("last-backup").norm_text().rsplit(" (", 1)[0]
    assert c.stop(timeout=40) == 0
    c2 = controller_factory(extra_config=backup_config(workspace))
    c2.wait_for_log("[INFO] Backup status cache refreshed")
    doc = page(c2, "/backups")
    row2 = [td.norm_text() for td in doc.by_id("backup-databases").find("tbody").find("tr").find_all("td")]
    assert row2[4] == "1 tábla" and row2[5] == "OK", row2
    assert doc.by_id("last-backup").norm_text().rsplit(" (", 1)[0] == last
    duration = [r for r in summary if r.startswith("Mentés időtartam:")]
    assert duration and duration == [r for r in doc.by_id("backup-schedule").texts(cls="backup-row")
                                     if r.startswith("Mentés időtartam:")]


def test_logs_of_an_app_without_containers(controller_factory, workspace, fake_docker):
    # compose prints only its "Attaching to" line for a project without containers.
    workspace.add_stack("fresh", metadata="display_name: Fresh\n")
    fake_docker.set_state({"stdout": {"compose logs": "Attaching to \n"}})
    c = controller_factory()
    r = c.get("/stacks/fresh/logs?raw=1")
    assert r.text == "Az alkalmazás nincs telepítve, ezért még nincs naplója. Telepíteni az Alkalmazások oldalon lehet.\n"
