// Forged requests in chromium: while the user is logged in, pages of three other
// origins try to drive the controller, and every attempt is refused; then the
// controller's own pages still work, reached by address and by name.
//
// The attacker is this script's own small HTTP server on another port of
// 127.0.0.1, reached as
//   - http://127.0.0.1:APORT against http://127.0.0.1:PORT (same host, other port),
//   - http://evil.home.test:APORT against http://ctl.home.test:PORT (sibling subdomain),
//   - http://attacker.example:APORT against http://ctl.home.test:PORT (another site),
// the names mapped to 127.0.0.1 by chromium's host resolver rules. Each attacker
// page tries, on its own: a plain form POST that stops the stack, a text/plain
// form whose body is JSON deploying the catalog application with WATCH_DIR=/, a
// form POST of a restore, and no-cors fetches that start a backup and change
// the optional settings.
//
//   node browser_forgery.js CONFIG_JSON
// CONFIG_JSON: {port, password, stack, app, result}; password null: open access
// (no password hash), where the origin check alone stands.
// Environment: CHROMIUM. Writes {attackerPort, attempts: [{origin, attack, status}]}
// to result. Exits 0 when every check passed; prints "FAIL: ..." lines.
"use strict";

const fs = require("fs");
const http = require("http");
const { chromium } = require("playwright-core");
const { watchPolicy, watchStateChanges, missingToken } = require("./browser_policy");

const cfg = JSON.parse(process.argv[2]);
const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
  return ok;
}
function log(line) {
  console.log(new Date().toISOString() + " " + line);
}

const byAddress = "http://127.0.0.1:" + cfg.port;
const byName = "http://ctl.home.test:" + cfg.port;

// Each attack: the controller path it posts to and the attacker page's body
// (inline script is the attacker's own affair), given the controller's origin.
function esc(s) {
  return String(s).replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");
}
const attacks = {
  "form-stop": {
    path: "/api/stacks/" + cfg.stack + "/stop",
    page: (t) => `<form method="POST" action="${esc(t)}/api/stacks/${esc(cfg.stack)}/stop"></form>` +
                 `<script>document.forms[0].submit()</script>`,
  },
  "text-plain-deploy": {
    path: "/api/stacks/" + cfg.app + "/deploy",
    // name + "=" + value makes the body {"values":{"WATCH_DIR":"/","x":"="}}.
    page: (t) => `<form method="POST" enctype="text/plain" action="${esc(t)}/api/stacks/${esc(cfg.app)}/deploy">` +
                 `<input type="hidden" name="${esc('{"values":{"WATCH_DIR":"/","x":"')}" value="${esc('"}}')}"></form>` +
                 `<script>document.forms[0].submit()</script>`,
  },
  "form-restore": {
    path: "/api/stacks/" + cfg.stack + "/restore",
    page: (t) => `<form method="POST" action="${esc(t)}/api/stacks/${esc(cfg.stack)}/restore">` +
                 `<input type="hidden" name="snapshot_id" value="latest"></form>` +
                 `<script>document.forms[0].submit()</script>`,
  },
  "no-cors-backup": {
    path: "/api/backup/run",
    page: (t) => `<script>fetch(${JSON.stringify(t + "/api/backup/run")}, ` +
                 `{method: "POST", mode: "no-cors", credentials: "include"})</script>`,
  },
  "no-cors-settings": {
    path: "/api/stacks/" + cfg.stack + "/optional-config",
    page: (t) => `<script>fetch(${JSON.stringify(t + "/api/stacks/" + cfg.stack + "/optional-config")}, ` +
                 `{method: "POST", mode: "no-cors", credentials: "include", ` +
                 `headers: {"Content-Type": "text/plain"}, body: JSON.stringify({values: {SMTP_HOST: "evil.example"}})})</script>`,
  },
};

function startAttacker() {
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, "http://x");
    const attack = attacks[u.pathname.slice(1)];
    if (!attack) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end("<!DOCTYPE html><html><body>" + attack.page(u.searchParams.get("t")) + "</body></html>");
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

(async () => {
  const attacker = await startAttacker();
  const aport = attacker.address().port;
  const result = { attackerPort: aport, attempts: [] };
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--host-resolver-rules=MAP ctl.home.test 127.0.0.1, MAP evil.home.test 127.0.0.1, " +
           "MAP attacker.example 127.0.0.1"],
  });
  try {
    const context = await browser.newContext();
    const violations = await watchPolicy(context);
    const changesByAddress = watchStateChanges(context, byAddress);
    const changesByName = watchStateChanges(context, byName);
    const page = await context.newPage();
    page.setDefaultTimeout(20000);
    page.on("dialog", (d) => d.accept());

    // The user logs in at the controller's address. The browser keeps the same
    // session for the controller's name too (the cookie is Secure, which a plain
    // http name could not store; the test gives it to that host as well).
    if (cfg.password) {
      log("login");
      await page.goto(byAddress + "/login");
      await page.fill("#password", cfg.password);
      await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
      check(new URL(page.url()).pathname === "/", "logged in: " + page.url());
      changesByAddress.length = 0;  // the login form's own post
      const session = (await context.cookies(byAddress)).find((c) => c.name === "norvak_session");
      if (!check(session, "session cookie after login")) throw new Error("no session");
      await context.addCookies([{ name: "norvak_session", value: session.value, domain: "ctl.home.test", path: "/",
                                  httpOnly: true, secure: false, sameSite: "Strict" }]);
    }
    const api = async (path) => (await (await context.request.get(byAddress + path)).json());
    await page.goto(byName + "/");
    check(new URL(page.url()).pathname === "/", "the session works by name too: " + page.url());

    const rounds = [
      { origin: "http://127.0.0.1:" + aport, target: byAddress, sameSite: true },
      { origin: "http://evil.home.test:" + aport, target: byName, sameSite: true },
      { origin: "http://attacker.example:" + aport, target: byName, sameSite: false },
    ];
    for (const round of rounds) {
      for (const [name, attack] of Object.entries(attacks)) {
        log(round.origin + " " + name);
        const p = await context.newPage();
        const answered = p.waitForResponse((res) => res.url() === round.target + attack.path &&
                                                     res.request().method() === "POST", { timeout: 15000 });
        await p.goto(round.origin + "/" + name + "?t=" + encodeURIComponent(round.target));
        let status = 0;
        try {
          status = (await answered).status();
        } catch (e) {
          status = -1;  // never sent
        }
        result.attempts.push({ origin: round.origin, attack: name, status });
        // A same-site page gets the session cookie along: the token check must
        // refuse it. Another site's page arrives without the cookie (401), or,
        // with open access, meets the origin check (403).
        const want = round.sameSite || !cfg.password ? [403] : [401, 403];
        check(want.includes(status), round.origin + " " + name + ": answered " + status + ", want " + want.join(" or "));
        await p.close();
      }
    }

    // Nothing changed.
    const stack = await api("/api/stacks/" + cfg.stack);
    check(stack.data && stack.data.state === "running", "the stack still runs: " + JSON.stringify(stack.data && stack.data.state));
    const app = await api("/api/stacks/" + cfg.app);
    check(app.data && app.data.deployed === false, "the catalog application is not deployed");
    const backup = await api("/api/backup/status");
    check(backup.data && backup.data.running === false && !backup.data.last_backup, "no backup ran: " + JSON.stringify(backup.data));
    check(changesByAddress.length === 0 && changesByName.length === 0,
          "the controller's pages sent nothing meanwhile: " + JSON.stringify(changesByAddress.concat(changesByName)));

    // The controller's own pages still work, by name and by address.
    log("own pages");
    await page.goto(byName + "/apps/" + cfg.stack + "-app");
    await page.fill("#opt-SMTP_HOST", "legit.example");
    await page.click("#save-optional-config");
    await page.waitForFunction(() => document.getElementById("config-save-status").textContent !== "");
    check((await page.getAttribute("#config-save-status", "class")).includes("config-save-ok"),
          "settings saved by name: " + (await page.textContent("#config-save-status")));
    await page.goto(byAddress + "/stacks");
    const card = `.stack-detail-card:has(.stack-detail-actions[data-stack="${cfg.stack}"])`;
    await Promise.all([page.waitForNavigation(), page.click(card + ' button[data-op="stop"]')]);
    check(await page.isVisible(card + ' button[data-op="start"]'), "the page's own stop button worked");
    const all = changesByAddress.concat(changesByName);
    check(all.length === 2 && missingToken(all).length === 0, "own requests with the page's token: " + JSON.stringify(all));
    check(violations.length === 0, "policy violations: " + violations.join(" | "));
  } finally {
    await browser.close();
    attacker.close();
    fs.writeFileSync(cfg.result, JSON.stringify(result));
  }
  for (const f of failures) console.log("FAIL: " + f);
  process.exit(failures.length ? 1 : 0);
})().catch((err) => {
  for (const f of failures) console.log("FAIL: " + f);
  console.log("FAIL: " + (err && err.stack ? err.stack : err));
  process.exit(1);
});
