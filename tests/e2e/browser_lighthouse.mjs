// Lighthouse (pinned in package.json) through its Node API against Debian's
// chromium: the accessibility and best-practices categories of each given page of
// a running controller, logged in by the session cookie it is given. Nothing is
// fetched from outside: the browser runs without its background services, and
// every request that leaves 127.0.0.1 is a failure.
//
//   node browser_lighthouse.mjs CONFIG_JSON
// CONFIG_JSON: {base, cookie, pages: [path, ...], reports}
// Environment: CHROMIUM. Prints one line per page and category with its score, one
// "FAIL: ..." line per audit that kept a category below 100, and exits 0 only when
// every category of every page scored 100. The full reports go to the reports folder.
import fs from "node:fs";
import path from "node:path";
import lighthouse from "lighthouse";
import * as chromeLauncher from "chrome-launcher";

const cfg = JSON.parse(process.argv[2]);
const categories = ["accessibility", "best-practices"];
const flags = ["--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-default-apps", "--disable-sync",
               "--disable-extensions", "--no-default-browser-check"];
if (process.getuid && process.getuid() === 0) flags.push("--no-sandbox");

fs.mkdirSync(cfg.reports, { recursive: true });
const chrome = await chromeLauncher.launch({
  chromePath: process.env.CHROMIUM || "/usr/bin/chromium",
  chromeFlags: flags,
  logLevel: "silent",
});
const failures = [];
try {
  for (const page of cfg.pages) {
    const url = new URL(page, cfg.base).href;
    const result = await lighthouse(url, {
      port: chrome.port,
      output: "json",
      logLevel: "error",
      onlyCategories: categories,
      // The page's requests, listed to prove that none left this machine.
      onlyAudits: ["network-requests"],
      extraHeaders: { Cookie: cfg.cookie },
      // A desktop page served on this machine: no simulated phone or slow network.
      formFactor: "desktop",
      screenEmulation: { mobile: false, width: 1280, height: 900, deviceScaleFactor: 1, disabled: false },
      throttlingMethod: "provided",
      disableFullPageScreenshot: true,
    });
    const lhr = result.lhr;
    const name = page.replace(/[^A-Za-z0-9]+/g, "_").replace(/^_|_$/g, "") || "root";
    fs.writeFileSync(path.join(cfg.reports, name + ".json"), result.report);
    if (lhr.runtimeError) failures.push(page + ": " + lhr.runtimeError.code + " " + lhr.runtimeError.message);
    if (lhr.finalDisplayedUrl !== url) failures.push(page + ": ended at " + lhr.finalDisplayedUrl);
    const requests = lhr.audits["network-requests"]?.details?.items;
    if (!requests || !requests.length) failures.push(page + ": no list of the page's requests");
    for (const req of requests || []) {
      const u = new URL(req.url);
      if (u.protocol !== "data:" && u.hostname !== "127.0.0.1") failures.push(page + ": outside request " + req.url);
    }
    for (const id of categories) {
      const cat = lhr.categories[id];
      console.log(page + " " + id + " " + Math.round((cat.score ?? 0) * 100));
      for (const ref of cat.auditRefs) {
        const audit = lhr.audits[ref.id];
        if (ref.weight > 0 && audit.score !== null && audit.score < 1) {
          const items = (audit.details?.items || []).slice(0, 5)
            .map((i) => i.node?.snippet || i.node?.selector || i.url || i.description || JSON.stringify(i)).join(" | ");
          failures.push(page + " " + id + ": " + ref.id + " (" + audit.title + ")" + (items ? ": " + items : ""));
        }
      }
      if (cat.score !== 1) failures.push(page + " " + id + ": score " + cat.score);
    }
  }
} finally {
  await chrome.kill();
}
for (const f of failures) console.log("FAIL: " + f);
process.exit(failures.length ? 1 : 0);
