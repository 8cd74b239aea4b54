// Drives Debian's chromium through playwright-core against a running controller
// with the real engine: log in, dashboard, applications list, app page, deploy a
// catalog application with a generated password and follow its progress, the
// stack running in the engine, the logs page picking up a line printed after it
// opened, stop and start, the monitoring charts from the metrics database, and
// (when the backup module is present) a manual backup. Every page is
// photographed at 1280 and 375 px and must not scroll sideways at 375 px; every
// request stays on 127.0.0.1, the console stays free of errors, no image that is
// not there is asked for, and axe-core finds no violation in any page state.
//
//   node browser_pages.js CONFIG_JSON
// CONFIG_JSON: {base, password, stack, slug, display, container_metric,
//   screenshots, result, backups}
// Environment: CHROMIUM, DOCKER_HOST. Exits 0 when every check passed and prints
// one "FAIL: ..." line per failed check otherwise.
"use strict";

const fs = require("fs");
const path = require("path");
const { execFileSync } = require("child_process");
const { chromium } = require("playwright-core");
const { watchPolicy, watchStateChanges, missingToken } = require("./browser_policy");
// axe-core from node_modules (pinned in package.json), put into each page state
// through the browser's own evaluation, which the page's script policy does not
// govern.
const axeSource = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const cfg = JSON.parse(process.argv[2]);
const base = cfg.base;
const failures = [];
const result = {};
function check(ok, what) {
  if (!ok) failures.push(what);
  return ok;
}
function log(line) {
  console.log(new Date().toISOString() + " " + line);
}

function docker(args) {
  return execFileSync("docker", args, { encoding: "utf8", timeout: 60000 });
}
function engineStates() {
  const out = docker(["ps", "-a", "--filter", "label=com.docker.compose.project=" + cfg.stack,
                      "--format", "{{.Names}}\t{{.State}}"]);
  return out.split("\n").filter((l) => l.trim()).map((l) => l.split("\t"));
}

(async () => {
  fs.mkdirSync(cfg.screenshots, { recursive: true });
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-default-apps", "--disable-sync"],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const violations = await watchPolicy(context);
    const changes = watchStateChanges(context, base);
    const page = await context.newPage();
    page.setDefaultTimeout(20000);
    const outside = [];
    const consoleErrors = [];
    const missingImages = [];
    page.on("request", (req) => {
      const u = new URL(req.url());
      if (u.protocol === "data:") return;
      if (u.hostname !== "127.0.0.1") outside.push(req.url());
    });
    page.on("response", (res) => {
      const u = new URL(res.url());
      if (res.status() === 404 && u.pathname.startsWith("/static/assets/")) missingImages.push(u.pathname);
    });
    page.on("console", (msg) => {
      if (msg.type() !== "error") return;
      const loc = msg.location() && msg.location().url ? new URL(msg.location().url) : null;
      consoleErrors.push(msg.text() + (loc ? " @ " + loc.pathname : ""));
    });
    page.on("pageerror", (err) => consoleErrors.push(String(err)));
    const dialogs = [];
    page.on("dialog", async (d) => {
      dialogs.push(d.message());
      await d.accept();
    });

    // Screenshots at both widths; at 375 px the page itself must not scroll sideways.
    async function shoot(name) {
    // Charts redraw without animation, so that a full-page capture never catches one mid-way.
    await page.evaluate(() => {
      if (!window.norvakCharts) return;
      Object.values(window.norvakCharts).forEach((c) => { c.options.animation = false; c.update("none"); });
    });
      await page.setViewportSize({ width: 1280, height: 900 });
      await page.waitForTimeout(150);
      await page.screenshot({ path: path.join(cfg.screenshots, name + "-1280.png"), fullPage: true });
      await accessible(name + " at 1280 px");
      await page.setViewportSize({ width: 375, height: 812 });
      await page.waitForTimeout(300);
      const widths = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth, inner: window.innerWidth,
        wide: Array.from(document.querySelectorAll("body *")).filter((e) => {
          const r = e.getBoundingClientRect();
          return r.right > window.innerWidth + 1 && getComputedStyle(e).position !== "fixed" &&
                 !e.closest(".nav-links, .sidebar, .table-scroll, .logs-container");
        }).slice(0, 3).map((e) => e.tagName + "." + e.className),
      }));
      check(widths.scroll <= widths.inner, name + ": scrolls sideways at 375 px (" + widths.scroll + " > " +
            widths.inner + "; " + widths.wide.join(", ") + ")");
      await page.screenshot({ path: path.join(cfg.screenshots, name + "-375.png"), fullPage: true });
      await accessible(name + " at 375 px");
      await page.setViewportSize({ width: 1280, height: 900 });
    }
    // axe-core's every rule (WCAG 2.x A and AA, best practices) on the page as it is now.
    async function accessible(what) {
      const found = await page.evaluate(async (src) => {
        if (!window.axe) (0, eval)(src);
        const r = await window.axe.run(document, { resultTypes: ["violations"] });
        return r.violations.map((v) => v.id + " (" + v.nodes.length + "): " +
          v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", "));
      }, axeSource);
      result.axe = (result.axe || 0) + 1;
      check(found.length === 0, what + ": axe-core violations: " + found.join(" | "));
    }
    const text = async (sel) => ((await page.textContent(sel)) || "").replace(/\s+/g, " ").trim();

    // 1. Log in: the dashboard.
    log("login");
    await page.goto(base + "/login");
    await page.fill("#password", cfg.password);
    await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
    check(new URL(page.url()).pathname === "/", "dashboard after login, got " + page.url());
    check((await text("h1")) === "Vezérlőpult", "dashboard heading");
    check((await page.$$(".stat-card")).length === 3, "three counter cards");
    check(await page.isVisible("#system-card"), "host card on the dashboard");
    await shoot("dashboard-empty");

    // 2. The applications list and its filters.
    log("applications list");
    await Promise.all([page.waitForNavigation(), page.click('.nav-links a[href="/stacks"]')]);
    const card = `.stack-detail-card:has(.stack-detail-actions[data-stack="${cfg.stack}"])`;
    check(await page.isVisible(card), "the catalog application is listed");
    check((await text('.filter-btn[data-filter="available"]')).startsWith("Telepíthető ("), "filter counts shown");
    await page.click('.filter-btn[data-filter="running"]');
    check(new URL(page.url()).search === "?filter=running", "filter in the address: " + page.url());
    check(!(await page.isVisible(card)), "a not deployed application is hidden by the running filter");
    await page.click('.filter-btn[data-filter="available"]');
    check(await page.isVisible(card), "shown by the available filter");
    await page.click('.filter-btn[data-filter="all"]');
    check(new URL(page.url()).search === "", "filter removed from the address");
    // A filter in the address applies on load; an unknown word is ignored.
    await page.goto(base + "/stacks?filter=available");
    check((await text(".filter-btn.active")).startsWith("Telepíthető"), "filter from the address marked");
    await page.goto(base + "/stacks?filter=bogus");
    check((await text(".filter-btn.active")).startsWith("Mind") && await page.isVisible(card), "unknown filter ignored");
    await shoot("stacks");

    // 3. The application's page through its card, then its deploy link.
    log("app page");
    await Promise.all([page.waitForNavigation(), page.click(`${card} .stack-detail-title .stack-name`)]);
    check(new URL(page.url()).pathname === "/apps/" + cfg.slug, "card opens the app page, got " + page.url());
    check((await text("h1")) === cfg.display, "app page heading");
    await shoot("app-before-deploy");
    await Promise.all([page.waitForNavigation(), page.click('.app-header-actions a:has-text("Telepítés")')]);
    check(new URL(page.url()).pathname === "/stacks/" + cfg.stack + "/deploy", "deploy page, got " + page.url());

    // 4. Deploy with a generated password and follow the progress.
    log("deploy");
    check(await page.isVisible(".memory-summary"), "memory block shown");
    await shoot("deploy");
    await page.click("#deploy-submit");
    await page.waitForTimeout(300);
    check(dialogs.length === 1 && dialogs[0].startsWith("Kötelező mező: Jelszó\nHasználja a Generálás gombot"),
          "empty password refused with the hint: " + JSON.stringify(dialogs));
    await page.click('button:has-text("Generálás")');
    const generated = await page.inputValue("#field-ADMIN_PASSWORD");
    check(/^[A-Za-z0-9]{16}$/.test(generated), "generated password of 16 letters and digits: " + generated);
    result.password = generated;
    await page.click("#deploy-submit");
    await page.waitForSelector("#deploy-progress", { state: "visible", timeout: 60000 });
    check(!(await page.isVisible("#deploy-form")), "form hidden during the progress");
    check((await text("#step-config")) === "✅ Konfiguráció mentve", "first step done: " + (await text("#step-config")));
    await page.waitForFunction(() => document.getElementById("deploy-heading").textContent === "Telepítés sikeres!",
                               null, { timeout: 130000 });
    check((await text("#step-health")) === "✅ Alkalmazás kész!", "last step: " + (await text("#step-health")));
    check((await text("#deploy-result")) === "Az alkalmazás fut. Átirányítás 3 másodperc múlva...", "result text");
    check(/^\d+ másodperce\.\.\.$/.test(await text("#deploy-elapsed")), "elapsed time shown");
    await shoot("deploy-success");
    await page.waitForURL(base + "/stacks", { timeout: 10000 });
    const states = engineStates();
    check(states.length > 0 && states.every((s) => s[1] === "running"), "running in docker ps: " + JSON.stringify(states));
    const containerName = states.length ? states[0][0] : "";

    // 5. The logs page shows a line printed after it opened.
    log("logs");
    await page.goto(base + "/stacks/" + cfg.stack + "/logs");
    await page.waitForFunction(() => document.getElementById("logs-output").textContent.includes("started"));
    const marker = "line-after-open-" + Date.now();
    docker(["exec", containerName, "sh", "-c", "echo " + marker + " > /proc/1/fd/1"]);
    try {
      await page.waitForFunction((m) => document.getElementById("logs-output").textContent.includes(m), marker,
                                 { timeout: 15000 });
    } catch (e) {
      check(false, "the new log line did not appear within 15 s");
    }
    await page.click("#logs-toggle");
    check((await text("#live-indicator")) === "⏸ Szünetelve" && (await text("#logs-toggle")) === "Folytatás",
          "pause switches the indicator and the button");
    check(await page.evaluate(() => document.getElementById("live-indicator").classList.contains("logs-live-paused")),
          "paused class");
    await page.click("#logs-toggle");
    check((await text("#live-indicator")) === "Élő" && (await text("#logs-toggle")) === "Szüneteltetés",
          "live again");
    await shoot("logs");

    // 6. Stop and start from the application's card; the engine follows.
    log("stop and start");
    await page.goto(base + "/stacks");
    await Promise.all([page.waitForNavigation({ timeout: 90000 }), page.click(`${card} button:has-text("Leállítás")`)]);
    check((await text(`${card} .stack-state-badge`)) === "Leállítva", "stopped badge: " + (await text(`${card} .stack-state-badge`)));
    check(engineStates().every((s) => s[1] !== "running"), "stopped in the engine: " + JSON.stringify(engineStates()));
    await Promise.all([page.waitForNavigation({ timeout: 90000 }), page.click(`${card} button:has-text("Indítás")`)]);
    check((await text(`${card} .stack-state-badge`)) === "Fut", "running badge after start");
    check(engineStates().every((s) => s[1] === "running"), "running again in the engine");
    await page.goto(base + "/apps/" + cfg.slug);
    check((await text(".app-header-actions .stack-state-badge")) === "Fut", "app page shows it running");
    check(await page.isVisible('.app-header-actions a:has-text("Beállítások")'), "settings link once deployed");
    await shoot("app-deployed");
    await page.goto(base + "/");
    check(await page.isVisible(`.stack-actions[data-stack="${cfg.stack}"]`), "dashboard lists the deployed stack");
    await shoot("dashboard");

    // 7. The monitoring page draws its charts from the metrics database.
    log("monitoring");
    await page.goto(base + "/monitoring");
    try {
      await page.waitForFunction(() => window.norvakCharts && window.norvakCharts.cpu.data.labels.length > 0 &&
                                       window.norvakCharts.barCPU.data.labels.length > 0, null, { timeout: 15000 });
    } catch (e) {
      check(false, "charts got no data");
    }
    const drawn = await page.evaluate(() => {
      const c = document.getElementById("chart-cpu");
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let painted = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] > 0) painted++;
      return { painted, labels: window.norvakCharts.barCPU.data.labels, host: document.getElementById("si-hostname").textContent,
               empty: getComputedStyle(document.getElementById("system-empty")).display };
    });
    check(drawn.painted > 500, "CPU chart painted: " + drawn.painted);
    // The summary is the newest minute's batch: the collector's own first sample of
    // the engine's containers, or the seeded one.
    check(drawn.labels.length > 0, "bar chart lists containers: " + drawn.labels);
    const shown = drawn.labels[0];
    check(drawn.host !== "–" && drawn.host !== "", "host name filled in");
    check(drawn.empty === "none", "no empty-state text with samples");
    // A click on a bar opens the container card with its series.
    await page.evaluate(() => window.norvakCharts.barCPU.canvas.scrollIntoView({ block: "center" }));
    const bar = await page.evaluate((name) => {
      const ch = window.norvakCharts.barCPU;
      const i = ch.data.labels.indexOf(name);
      const el = ch.getDatasetMeta(0).data[i];
      const r = ch.canvas.getBoundingClientRect();
      return { x: r.left + (ch.chartArea.left + ch.chartArea.right) / 2, y: r.top + el.y };
    }, shown);
    await page.mouse.click(bar.x, bar.y);
    try {
      await page.waitForFunction(() => window.norvakCharts.ctCPU.data.labels.length > 0, null, { timeout: 10000 });
    } catch (e) {
      check(false, "container card got no series");
    }
    check((await text("#container-detail-title")) === shown + " — Erőforrás előzmények",
          "container card heading: " + (await text("#container-detail-title")));
    await page.click('#system-range .filter-btn[data-range="7d"]');
    check(await page.evaluate(() => document.querySelector('#system-range .active').getAttribute("data-range") === "7d"),
          "range button marked");
    await page.waitForFunction(() => window.norvakCharts.cpu.data.labels.length > 0 &&
        window.norvakCharts.cpu.data.labels.length === window.norvakCharts.cpu.data.datasets[0].data.length);
    await page.waitForTimeout(1000);
    await shoot("monitoring");

    // 8. The backups page.
    log("backups");
    await page.goto(base + "/backups");
    if (cfg.backups) {
      check((await text("#last-backup")) === "Még nem futott", "no backup yet: " + (await text("#last-backup")));
      await page.click("#backup-page-btn");
      try {
        await page.waitForFunction(() => document.querySelector("#backup-snapshots table") !== null, null,
                                   { timeout: 120000 });
      } catch (e) {
        check(false, "no snapshot appeared in the history");
      }
      check((await text("#backup-page-btn")) === "Mentés most", "button ready again after the run");
      check(await page.isVisible("#status-local"), "status cards");
    } else {
      check(await page.isVisible(".backup-notice"), "backup notice without a backup manager");
    }
    await shoot("backups");

    // Logging out is the sidebar's form; then the login page, for the record.
    await Promise.all([page.waitForNavigation(), page.click(".sidebar .logout-link")]);
    check(new URL(page.url()).pathname === "/login", "login page after logout, got " + page.url());
    await shoot("login");

    check(outside.length === 0, "requests left 127.0.0.1: " + outside.join(", "));
    check(consoleErrors.length === 0, "console errors: " + consoleErrors.join(" | "));
    check(violations.length === 0, "policy violations: " + violations.join(" | "));
    // Deploy, stop, start, backup and logout changed state, each with the page's token.
    check(changes.length >= 5, "state-changing requests seen: " + JSON.stringify(changes));
    check(missingToken(changes).length === 0, "requests without the page's token: " + JSON.stringify(missingToken(changes)));
    result.missingImages = missingImages.length;
    check(missingImages.length === 0, "requests for images that are not there: " + missingImages.join(", "));
  } finally {
    await browser.close();
  }
  fs.writeFileSync(cfg.result, JSON.stringify(result));
  for (const f of failures) console.log("FAIL: " + f);
  process.exit(failures.length ? 1 : 0);
})().catch((err) => {
  for (const f of failures) console.log("FAIL: " + f);
  console.log("FAIL: " + (err && err.stack ? err.stack : err));
  process.exit(1);
});
