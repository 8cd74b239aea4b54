// Every control of the pages in chromium under their Content-Security-Policy,
// against the controller with the fake engine and real restic: the policy is in
// force (an injected inline script is refused and reported), an app without
// image files shows its initial, and each button does its work through the shared script with the
// page's CSRF token: the dashboard's backup button, the backups page's button,
// its polling and the snapshot contents, the catalog sync, the guarded deploy
// link, stop and start, the orphan's delete dialog, the monitoring page's
// container card, and the logout form.
//
//   node browser_page_actions.js CONFIG_JSON
// CONFIG_JSON: {base, password, stack, orphan, fresh}
// Environment: CHROMIUM. Exits 0 when every check passed; prints "FAIL: ..." lines.
"use strict";

const { chromium } = require("playwright-core");
const { watchPolicy, watchStateChanges, missingToken } = require("./browser_policy");

const cfg = JSON.parse(process.argv[2]);
const base = cfg.base;
const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
  return ok;
}
function log(line) {
  console.log(new Date().toISOString() + " " + line);
}

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const violations = await watchPolicy(context);
    const changes = watchStateChanges(context, base);
    const page = await context.newPage();
    page.setDefaultTimeout(20000);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("console", (m) => {
      if (m.type() === "error" && !/Failed to load resource|Content Security Policy/.test(m.text())) errors.push(m.text());
    });
    const dialogs = [];
    page.on("dialog", async (d) => { dialogs.push(d.message()); await d.accept(); });
    const text = async (sel) => ((await page.textContent(sel)) || "").replace(/\s+/g, " ").trim();
    const card = (name) => `.stack-detail-card:has(.stack-detail-actions[data-stack="${name}"])`;
    const backupIdle = async () => {
      const r = await context.request.get(base + "/api/backup/status");
      const d = (await r.json()).data;
      return d && d.running === false;
    };

    log("login");
    await page.goto(base + "/login");
    await page.fill("#password", cfg.password);
    await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
    check(new URL(page.url()).pathname === "/", "dashboard after login, got " + page.url());

    // The policy is in force, and the watch sees it refuse: a script the page
    // itself inserts does not run.
    await page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.__injected = true;";
      document.body.appendChild(s);
    });
    await page.waitForTimeout(200);
    check(await page.evaluate(() => window.__injected !== true), "an inserted inline script ran");
    check(violations.some((v) => v.startsWith("script-src")), "the refused script was reported: " + JSON.stringify(violations));
    violations.length = 0;

    // The application logos have no image files here: the page asks for none and
    // shows each app's initial instead.
    log("images");
    const images = await page.evaluate(() => ({
      logos: document.querySelectorAll("img.stack-logo").length,
      initials: document.querySelectorAll(".stack-logo-initial").length,
    }));
    check(images.logos === 0 && images.initials > 0, "logos without files: " + JSON.stringify(images));

    // The dashboard's backup button starts a real run.
    log("dashboard backup");
    await page.click("#backup-btn");
    await page.waitForFunction(() => document.getElementById("backup-btn").textContent !== "Mentés indítása...");
    check((await text("#backup-btn")) === "Mentés folyamatban...", "dashboard backup started: " + (await text("#backup-btn")));
    for (let i = 0; i < 240 && !(await backupIdle()); i++) await page.waitForTimeout(500);
    check(await backupIdle(), "the first backup finished");

    // The backups page: a snapshot's contents, then a run from the page that
    // reloads it when done.
    log("backups page");
    await page.goto(base + "/backups");
    await page.waitForSelector("#backup-snapshots .snapshot-stacks-btn");
    const first = "#backup-snapshots tbody tr:first-child";
    await page.click(first + " .snapshot-stacks-btn");
    await page.waitForSelector(first + " .snapshot-stacks:not([hidden]) li");
    const held = await page.$$eval(first + " .snapshot-stacks li", (ls) => ls.map((l) => l.textContent));
    check(held.includes(cfg.stack), "snapshot contents list the stack: " + JSON.stringify(held));
    await page.click(first + " .snapshot-stacks-btn");
    check(await page.isHidden(first + " .snapshot-stacks"), "a second click hides the contents");
    check((await text("#backup-snapshots .hint")).startsWith("Összesen: 1 pillanatkép"), "one snapshot before");
    const reloaded = page.waitForNavigation({ timeout: 120000 });
    await page.click("#backup-page-btn");
    await page.waitForFunction(() => document.getElementById("backup-page-btn").textContent === "Mentés folyamatban...");
    check(await page.isDisabled("#backup-page-btn"), "the page's button is disabled while the run lasts");
    await reloaded;
    await page.waitForSelector("#backup-snapshots .hint");
    check((await text("#backup-snapshots .hint")).startsWith("Összesen: 2 pillanatkép"),
          "reloaded after the run: " + (await text("#backup-snapshots .hint")));
    check((await text("#backup-page-btn")) === "Mentés most", "button ready after the run");

    // The applications list.
    log("stacks page");
    await page.goto(base + "/stacks");
    await page.click("#sync-btn");
    await page.waitForSelector("#sync-toast", { state: "visible" });
    const toast = await page.getAttribute("#sync-toast", "class");
    check(/sync-toast-(ok|err)/.test(toast) && (await text("#sync-toast")) !== "", "sync answered in the toast: " + toast);
    await page.waitForFunction(() => !document.getElementById("sync-btn").disabled);
    check((await text("#sync-btn")) === "↻ Sablonok frissítése", "sync button restored");

    // The deploy link asks first: an application deployed meanwhile reloads the list.
    await page.route("**/api/stacks/" + cfg.fresh, (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, data: { deployed: true } }) }));
    await Promise.all([page.waitForNavigation(), page.click(card(cfg.fresh) + ' a[data-action="check-deploy"]')]);
    check(dialogs.includes("Ez az alkalmazás már telepítve van."), "already deployed: " + JSON.stringify(dialogs));
    check(new URL(page.url()).pathname === "/stacks", "stayed on the list: " + page.url());
    await page.unroute("**/api/stacks/" + cfg.fresh);
    await Promise.all([page.waitForNavigation(), page.click(card(cfg.fresh) + ' a[data-action="check-deploy"]')]);
    check(new URL(page.url()).pathname === "/stacks/" + cfg.fresh + "/deploy", "deploy page opened: " + page.url());

    // Stop and start reload the list with the new state.
    await page.goto(base + "/stacks");
    await Promise.all([page.waitForNavigation(), page.click(card(cfg.stack) + ' button[data-op="stop"]')]);
    check(await page.isVisible(card(cfg.stack) + ' button[data-op="start"]'), "stopped: the start button shows");
    await Promise.all([page.waitForNavigation(), page.click(card(cfg.stack) + ' button[data-op="start"]')]);
    check(await page.isVisible(card(cfg.stack) + ' button[data-op="stop"]'), "started: the stop button shows");

    // The orphan's delete dialog: closed by the overlay and by "Mégsem", then confirmed.
    const del = card(cfg.orphan) + ' button[data-action="delete-orphan"]';
    await page.click(del);
    await page.waitForSelector("#delete-modal h3:has-text('Alkalmazás törlése')");
    check((await text("#delete-modal h3")) === "Alkalmazás törlése: " + cfg.orphan, "dialog heading");
    await page.mouse.click(5, 5);
    check((await page.$("#delete-modal")) === null, "a click outside the card closes the dialog");
    await page.click(del);
    await page.click("#delete-modal button:has-text('Mégsem')");
    check((await page.$("#delete-modal")) === null, "Mégsem closes the dialog");
    await page.click(del);
    await page.click("#confirm-delete-btn");
    await page.waitForSelector("#delete-modal h3:has-text('Sikeresen törölve!')", { timeout: 60000 });
    check((await text("#delete-modal p")) === "Az alkalmazás (" + cfg.orphan + ") törölve lett.", "deleted text");
    await Promise.all([page.waitForNavigation(), page.click("#delete-modal button:has-text('Bezárás')")]);
    check((await page.$(card(cfg.orphan))) === null, "the orphan is gone from the list");

    // The monitoring page's container card opens from a bar and closes by its button.
    log("monitoring");
    await page.route("**/api/metrics/containers/summary", (route) => route.fulfill({
      contentType: "application/json",
      body: JSON.stringify({ ok: true, data: [{ name: "web-app-1", cpu_percent: 2.5, mem_usage_mb: 40 }] }) }));
    await page.route("**/api/metrics/containers/web-app-1?*", (route) => route.fulfill({
      contentType: "application/json",
      body: JSON.stringify({ ok: true, data: { labels: [1798100000, 1798100060], cpu: [1, 2], memory: [30, 40] } }) }));
    await page.goto(base + "/monitoring");
    await page.waitForFunction(() => window.norvakCharts && window.norvakCharts.barCPU.data.labels.length === 1);
    await page.evaluate(() => window.norvakCharts.barCPU.canvas.scrollIntoView({ block: "center" }));
    const bar = await page.evaluate(() => {
      const ch = window.norvakCharts.barCPU;
      const r = ch.canvas.getBoundingClientRect();
      return { x: r.left + (ch.chartArea.left + ch.chartArea.right) / 2, y: r.top + ch.getDatasetMeta(0).data[0].y };
    });
    await page.mouse.click(bar.x, bar.y);
    await page.waitForSelector("#container-detail", { state: "visible" });
    await page.waitForFunction(() => window.norvakCharts.ctCPU.data.labels.length === 2);
    check((await text("#container-detail-title")) === "web-app-1 — Erőforrás előzmények", "container card title");
    await page.click('#container-detail button[data-action="close-container"]');
    check(await page.isHidden("#container-detail"), "Bezárás hides the container card");

    // Logging out is the sidebar's form.
    log("logout");
    await Promise.all([page.waitForNavigation(), page.click(".sidebar .logout-link")]);
    check(new URL(page.url()).pathname === "/login", "login page after logout: " + page.url());
    await page.goto(base + "/");
    check(new URL(page.url()).pathname === "/login", "logged out for good");

    check(errors.length === 0, "page errors: " + errors.join(" | "));
    check(violations.length === 0, "policy violations: " + violations.join(" | "));
    const paths = changes.map((c) => c.method + " " + c.path);
    for (const want of ["POST /api/backup/run", "POST /api/sync", "POST /api/stacks/" + cfg.stack + "/stop",
                        "POST /api/stacks/" + cfg.stack + "/start", "DELETE /api/stacks/" + cfg.orphan, "POST /logout"])
      check(paths.includes(want), "sent " + want + ": " + JSON.stringify(paths));
    check(paths.filter((p) => p === "POST /api/backup/run").length === 2, "two backup runs: " + JSON.stringify(paths));
    check(missingToken(changes).length === 0, "requests without the page's token: " + JSON.stringify(missingToken(changes)));
  } finally {
    await browser.close();
  }
  for (const f of failures) console.log("FAIL: " + f);
  process.exit(failures.length ? 1 : 0);
})().catch((err) => {
  for (const f of failures) console.log("FAIL: " + f);
  console.log("FAIL: " + (err && err.stack ? err.stack : err));
  process.exit(1);
});
