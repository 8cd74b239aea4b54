// Restores a stack from its app page in Debian's chromium (playwright-core): the
// restore card lists the snapshot, the confirmation names what is replaced, the
// steps show while it works, and the result says it is done.
//
//   node browser_restore.js CONFIG_JSON
// CONFIG_JSON: {base, slug, stack, snapshot, screenshot}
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
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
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
    check((await page.textContent("#restore-list")).includes("adatbázissal"), "the snapshot is marked with its database");
    await button.click();
    await page.waitForSelector("#restore-progress:not([hidden])");
    check(dialogText.includes(cfg.stack) && dialogText.includes("mappája és adatbázisa") && dialogText.includes("elvesznek"),
          "confirmation names what is replaced: " + dialogText);
    await page.waitForSelector("#restore-result:not([hidden])", { timeout: 300000 });
    const resultText = await page.textContent("#restore-result");
    const resultClass = await page.getAttribute("#restore-result", "class");
    check(resultClass.includes("restore-ok") && resultText.startsWith("Visszaállítás kész"), "result: " + resultText);
    const steps = await page.$$eval("#restore-progress li", (ls) => ls.map((l) => l.textContent));
    check(steps.length === 7 && steps.every((s) => s.startsWith("✓")), "steps: " + JSON.stringify(steps));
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
