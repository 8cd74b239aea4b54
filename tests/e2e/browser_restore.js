// Restores a stack from its app page in Debian's chromium (playwright-core): the
// restore card lists the snapshot, the confirmation names what is replaced, the
// steps show while it works, and the result says it is done.
//
//   node browser_restore.js CONFIG_JSON
// CONFIG_JSON: {base, slug, stack, snapshot, screenshot, snapshot_time, browser_zone}
// Environment: CHROMIUM. Exits 0 when every check passed and prints one
// "FAIL: ..." line per failed check otherwise.
"use strict";

const { chromium } = require("playwright-core");
const { watchPolicy, watchStateChanges, missingToken } = require("./browser_policy");

const cfg = JSON.parse(process.argv[2]);
const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
  return ok;
}

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-default-apps", "--disable-sync"],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, timezoneId: cfg.browser_zone });
    const violations = await watchPolicy(context);
    const changes = watchStateChanges(context, cfg.base);
    const page = await context.newPage();
    page.setDefaultTimeout(30000);
    const consoleErrors = [];
    // The fixture has no logo or screenshots: their 404s are not script errors.
    page.on("console", (m) => {
      if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) consoleErrors.push(m.text());
    });
    let dialogText = "";
    page.on("dialog", async (d) => { dialogText = d.message(); await d.accept(); });
    await page.goto(cfg.base + "/apps/" + cfg.slug);
    await page.waitForSelector("#restore-card h2");
    check((await page.textContent("#restore-card h2")) === "Visszaállítás", "card title");
    const button = await page.waitForSelector('#restore-list button[data-snapshot="' + cfg.snapshot + '"]');
    const listed = await page.textContent("#restore-list");
    check(listed.includes("adatbázissal"), "the snapshot is marked with its database");
    // The snapshot's time is Budapest's, as the backups page shows it, whatever the browser's zone.
    check(listed.includes(cfg.snapshot_time), "the snapshot's time " + cfg.snapshot_time + " in: " + listed);
    await button.click();
    // After a restore the page loads itself again (its form holds the values of before).
    const reloaded = page.waitForNavigation({ timeout: 360000 });
    await page.waitForSelector("#restore-progress:not([hidden])");
    check(dialogText.includes(cfg.stack) && dialogText.includes("mappája és adatbázisa") && dialogText.includes("elvesznek"),
          "confirmation names what is replaced: " + dialogText);
    // The result and the steps read in the page in one go, before the reload.
    const shown = await (await page.waitForFunction(() => {
      const r = document.querySelector("#restore-result:not([hidden])");
      if (!r) return null;
      return { text: r.textContent, cls: r.className,
               steps: Array.from(document.querySelectorAll("#restore-progress li")).map((l) => l.textContent) };
    }, null, { timeout: 300000 })).jsonValue();
    check(shown.cls.includes("restore-ok") && shown.text.startsWith("Visszaállítás kész"), "result: " + shown.text);
    check(shown.steps.length === 7 && shown.steps.every((s) => s.startsWith("✓")), "steps: " + JSON.stringify(shown.steps));
    await reloaded;
    await page.waitForSelector("#restore-card h2");
    check(new URL(page.url()).pathname === "/apps/" + cfg.slug, "reloaded the app page, got " + page.url());
    if (cfg.screenshot) await page.screenshot({ path: cfg.screenshot, fullPage: true });
    check(consoleErrors.length === 0, "console errors: " + consoleErrors.join(" | "));
    check(violations.length === 0, "policy violations: " + violations.join(" | "));
    check(changes.length === 1 && changes[0].path.endsWith("/restore") && missingToken(changes).length === 0,
          "the restore carried the page's token: " + JSON.stringify(changes));
  } finally {
    await browser.close();
  }
  for (const f of failures) console.log("FAIL: " + f);
  process.exit(failures.length ? 1 : 0);
})().catch((e) => {
  console.log("FAIL: " + (e && e.stack ? e.stack : e));
  process.exit(1);
});
