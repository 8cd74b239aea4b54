// The pages' own scripts in chromium, with the API answers scripted by the
// browser's request routing and its clock driven by the test. The deploy page:
// every state the poll can see (running after starting, unhealthy, exited), the
// 120-second limit, a refused deploy, the form's own checks and the values it
// sends. The logs page: following new lines only while at the bottom, pause. The
// app page: saving every optional setting, empty ones included.
//
//   node browser_page_scripts.js BASE_URL STACK
// Environment: CHROMIUM. Exits 0 when every check passed; prints "FAIL: ..." lines.
"use strict";

const { chromium } = require("playwright-core");
const { watchPolicy, watchStateChanges, missingToken } = require("./browser_policy");

const [base, stack] = process.argv.slice(2);
const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
}

// A new page whose policy violations and state-changing requests are watched;
// done(name) checks both.
async function watchedPage(browser, options) {
  const page = await browser.newPage(options);
  const violations = await watchPolicy(page);
  const changes = watchStateChanges(page, base);
  page.done = (name) => {
    check(violations.length === 0, name + ": policy violations " + violations.join(" | "));
    check(missingToken(changes).length === 0, name + ": requests without the page's token " + JSON.stringify(missingToken(changes)));
  };
  return page;
}

async function scenario(browser, name, deployAnswer, states, run) {
  const page = await watchedPage(browser);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const dialogs = [];
  page.on("dialog", async (d) => { dialogs.push(d.message()); await d.accept(); });
  const sent = [];
  let polls = 0;
  await page.clock.install();
  await page.route("**/api/stacks/" + stack + "/deploy", async (route) => {
    sent.push(JSON.parse(route.request().postData()));
    await route.fulfill({ contentType: "application/json", body: JSON.stringify(deployAnswer) });
  });
  await page.route("**/api/stacks/" + stack, async (route) => {
    const state = states[Math.min(polls++, states.length - 1)];
    await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, data: { state } }) });
  });
  await page.goto(base + "/stacks/" + stack + "/deploy");
  const text = async (sel) => ((await page.textContent(sel)) || "").replace(/\s+/g, " ").trim();
  const ctx = { page, text, sent, dialogs, polls: () => polls,
                tick: async (ms) => { await page.clock.runFor(ms); await page.waitForTimeout(50); } };
  try {
    await run(ctx);
  } catch (e) {
    check(false, name + ": " + e.message);
  }
  check(errors.length === 0, name + ": page errors " + errors.join(" | "));
  page.done(name);
  await page.close();
}

async function fillAndSubmit(ctx) {
  await ctx.page.click('button:has-text("Generálás")');
  await ctx.page.click("#deploy-submit");
  await ctx.page.waitForSelector("#deploy-progress", { state: "visible" });
}

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  try {
    const warning = "<img src=x onerror=alert(1)> csúcsterhelés";
    await scenario(browser, "starting then running", { ok: true, data: { warning } }, ["starting", "running"], async (c) => {
      // The form's own checks first: the password hint before the required text field.
      await c.page.fill("#field-GREETING", "  ");
      await c.page.click("#deploy-submit");
      await c.page.waitForTimeout(100);
      check(c.dialogs[0] === "Kötelező mező: Jelszó\nHasználja a Generálás gombot vagy írjon be egy jelszót.",
            "password hint first: " + JSON.stringify(c.dialogs));
      await c.page.click('button:has-text("Generálás")');
      await c.page.click("#deploy-submit");
      await c.page.waitForTimeout(100);
      check(c.dialogs[1] === "Kötelező mező: Üdvözlés", "required field: " + JSON.stringify(c.dialogs));
      check(c.sent.length === 0, "nothing sent before the checks pass");
      await c.page.fill("#field-GREETING", "szia");
      await c.page.click("#deploy-submit");
      await c.page.waitForSelector("#deploy-progress", { state: "visible" });
      const v = c.sent[0] && c.sent[0].values;
      check(v && Object.keys(v).sort().join(",") === "ADMIN_PASSWORD,FLAG,GREETING,SIZE" && v.FLAG === "false" &&
            v.GREETING === "szia" && /^[A-Za-z0-9]{16}$/.test(v.ADMIN_PASSWORD) && v.SIZE === "a",
            "values sent: " + JSON.stringify(c.sent));
      check((await c.text("#deploy-warning")) === warning, "warning shown as text");
      check((await c.page.$("#deploy-warning img")) === null, "no element from the warning");
      check((await c.text("#step-config")) === "✅ Konfiguráció mentve", "config step done");
      check((await c.text("#step-containers")) === "⏳ Konténer(ek) indítása...", "containers step active");
      check(c.polls() === 0, "no poll before 3 s");
      await c.tick(3000);
      check(c.polls() === 1, "first poll after 3 s");
      check((await c.text("#step-containers")) === "✅ Konténerek elindultak", "starting: containers done");
      check((await c.text("#step-health")) === "⏳ Alkalmazás inicializálása...", "starting: health active");
      check((await c.text("#deploy-elapsed")) === "3 másodperce...", "elapsed: " + (await c.text("#deploy-elapsed")));
      await c.tick(3000);
      check((await c.text("#deploy-heading")) === "Telepítés sikeres!", "success heading");
      check((await c.text("#step-health")) === "✅ Alkalmazás kész!", "health done");
      check((await c.text("#deploy-result")) === "Az alkalmazás fut. Átirányítás 3 másodperc múlva...", "success text");
      await c.tick(3000);
      check(c.polls() === 2, "polling stopped: " + c.polls());
      await c.page.waitForURL(base + "/stacks", { timeout: 5000 });
    });

    await scenario(browser, "unhealthy", { ok: true, data: {} }, ["unhealthy"], async (c) => {
      await fillAndSubmit(c);
      await c.tick(3000);
      check((await c.text("#step-health")) === "⚠️ Állapotjelző: nem egészséges", "unhealthy step");
      check((await c.text("#deploy-result .alert-warning")) ===
            "Az alkalmazás elindult, de az állapotjelző nem egészséges. Ez normális lehet az első percekben.",
            "unhealthy text");
      check((await c.page.getAttribute("#deploy-result a", "href")) === "/stacks", "link to the list");
      check(!(await c.page.isVisible("#deploy-warning")), "no warning box without a warning");
      await c.tick(6000);
      check(c.polls() === 1, "polling stopped after unhealthy");
    });

    await scenario(browser, "exited", { ok: true, data: {} }, ["starting", "exited"], async (c) => {
      await fillAndSubmit(c);
      await c.tick(6000);
      check((await c.text("#deploy-heading")) === "Telepítés sikertelen", "failure heading");
      check((await c.text("#step-containers")) === "❌ A konténer leállt", "containers error");
      check((await c.text("#step-health")) === "❌ Alkalmazás inicializálása...", "health error, text kept");
      const links = await c.page.$$eval("#deploy-result a", (as) => as.map((a) => [a.textContent, a.getAttribute("href")]));
      check(JSON.stringify(links) === JSON.stringify([["Naplók megtekintése", "/stacks/" + stack + "/logs"],
                                                      ["Alkalmazások", "/stacks"]]), "failure links " + JSON.stringify(links));
    });

    await scenario(browser, "time limit", { ok: true, data: {} }, ["starting", "unknown", "restarting"], async (c) => {
      await fillAndSubmit(c);
      for (let t = 0; t < 40; t++) await c.tick(3000);  // 120 s: still polling
      check(!(await c.page.isVisible("#deploy-result")), "no time-out at 120 s");
      await c.tick(3000);
      check((await c.text("#step-health")) === "⚠️ Időtúllépés — az alkalmazás még indulhat", "time-out step");
      check((await c.text("#deploy-result .alert-warning")) === "A telepítés időtúllépésbe futott. Az alkalmazás még indulhat.",
            "time-out text");
      const n = c.polls();
      await c.tick(9000);
      check(c.polls() === n, "polling stopped after the time-out");
    });

    await scenario(browser, "refused", { ok: false, error: "Nincs elég memória <b>x</b>" }, ["running"], async (c) => {
      await c.page.click('button:has-text("Generálás")');
      await c.page.click("#deploy-submit");
      await c.page.waitForTimeout(200);
      check(c.dialogs[0] === "Hiba: Nincs elég memória <b>x</b>", "refusal alert: " + JSON.stringify(c.dialogs));
      check(await c.page.isVisible("#deploy-form") && !(await c.page.isVisible("#deploy-progress")), "form kept");
      check((await c.text("#deploy-submit")) === "Telepítés indítása" && await c.page.isEnabled("#deploy-submit"),
            "button restored");
    });

    // The logs page follows new lines only while the box is at the bottom.
    {
      const page = await watchedPage(browser, { viewport: { width: 1280, height: 700 } });
      await page.clock.install();
      let lines = 300;
      let fetches = 0;
      const body = () => Array.from({ length: lines }, (_, i) => "app-1  | line " + i + " <b>x</b>").join("\n") + "\n";
      await page.route("**/stacks/" + stack + "/logs?raw=1", async (route) => {
        fetches++;
        await route.fulfill({ contentType: "text/plain; charset=utf-8", body: body() });
      });
      await page.goto(base + "/stacks/" + stack + "/logs");
      const box = () => page.evaluate(() => {
        const b = document.getElementById("logs-container");
        return { top: b.scrollTop, max: b.scrollHeight - b.clientHeight, text: document.getElementById("logs-output").textContent };
      });
      const tick = async () => { await page.clock.runFor(3000); await page.waitForTimeout(100); };
      let b = await box();
      check(b.max > 0 && b.max - b.top < 2, "logs: opens at the bottom " + JSON.stringify([b.top, b.max]));
      await tick();
      check(fetches === 1, "logs: one poll after 3 s, got " + fetches);
      b = await box();
      check(b.text.includes("line 299 <b>x</b>") && (await page.$("#logs-output b")) === null, "logs: text, not markup");
      check(b.max - b.top < 2, "logs: still at the bottom");
      lines = 400;
      await tick();
      b = await box();
      check(b.text.includes("line 399") && b.max - b.top < 2, "logs: follows new lines at the bottom");
      await page.evaluate(() => { document.getElementById("logs-container").scrollTop = 100; });
      lines = 500;
      await tick();
      b = await box();
      check(b.text.includes("line 499") && b.top === 100, "logs: stays where the reader scrolled, at " + b.top);
      await page.click("#logs-toggle");
      const n = fetches;
      await tick();
      await tick();
      check(fetches === n, "logs: no polls while paused");
      await page.click("#logs-toggle");
      await tick();
      check(fetches === n + 1, "logs: polling again after resume");
      // The refresh button asks at once.
      await page.click('button[data-action="logs-refresh"]');
      await page.waitForTimeout(100);
      check(fetches === n + 2, "logs: the refresh button asks at once");
      page.done("logs");
      await page.close();
    }

    // The app page saves every optional setting, empty ones included.
    {
      const page = await watchedPage(browser);
      await page.clock.install();
      const sent = [];
      let answer = { ok: true, message: "Beállítások mentve" };
      await page.route("**/api/stacks/" + stack + "/optional-config", async (route) => {
        sent.push(JSON.parse(route.request().postData()));
        await route.fulfill({ contentType: "application/json", body: JSON.stringify(answer) });
      });
      await page.goto(base + "/apps/web");
      check((await page.getAttribute("#opt-SMTP_PASS", "type")) === "password", "app: secret setting masked");
      check((await page.inputValue("#opt-SMTP_PASS")) === "tárolt-titok", "app: stored value filled in");
      await page.fill("#opt-SMTP_HOST", "");
      await page.click("#save-optional-config");
      await page.waitForFunction(() => document.getElementById("config-save-status").textContent !== "");
      // The values, and the app.yaml version the form was made from.
      check(sent.length === 1 && JSON.stringify(sent[0].values) === JSON.stringify({ SMTP_HOST: "", SMTP_PASS: "tárolt-titok" }) &&
            /^[0-9a-f]{16}$/.test(sent[0].version || ""), "app: values sent " + JSON.stringify(sent));
      const status = await page.evaluate(() => {
        const s = document.getElementById("config-save-status");
        return [s.textContent, s.className];
      });
      check(status[0] === "Beállítások mentve" && status[1].includes("config-save-ok"), "app: saved " + status);
      check((await page.textContent("#save-optional-config")) === "Mentés" && await page.isEnabled("#save-optional-config"),
            "app: button back");
      await page.clock.runFor(5000);
      check((await page.textContent("#config-save-status")) === "", "app: status cleared after 5 s");
      answer = { ok: false, error: "<i>rossz</i>" };
      await page.click("#save-optional-config");
      await page.waitForFunction(() => document.getElementById("config-save-status").textContent !== "");
      check((await page.textContent("#config-save-status")) === "<i>rossz</i>" &&
            (await page.getAttribute("#config-save-status", "class")).includes("config-save-err"), "app: error shown as text");
      page.done("app");
      await page.close();
    }
  } finally {
    await browser.close();
  }
  for (const f of failures) console.log("FAIL: " + f);
  process.exit(failures.length ? 1 : 0);
})().catch((err) => {
  console.log("FAIL: " + (err && err.stack ? err.stack : err));
  process.exit(1);
});
