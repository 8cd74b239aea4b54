// Drives Debian's chromium through playwright-core against a running controller:
// logs in, checks the layout and the built-in fonts, logs out. Every request must
// stay on 127.0.0.1 and the console must stay free of errors.
//
//   node browser_login.js BASE_URL PASSWORD CUSTOMER_NAME
// Environment: CHROMIUM (the browser's path). Exits 0 when every check passed and
// prints one "FAIL: ..." line per failed check otherwise.
"use strict";

const { chromium } = require("playwright-core");
const { watchPolicy } = require("./browser_policy");

const [base, password, customer] = process.argv.slice(2);
const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
}

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-default-apps", "--disable-sync"],
  });
  try {
    const context = await browser.newContext();
    const violations = await watchPolicy(context);
    const page = await context.newPage();
    const outside = [];
    const consoleErrors = [];
    page.on("request", (req) => {
      const u = new URL(req.url());
      if (u.protocol === "data:") return;
      if (u.hostname !== "127.0.0.1") outside.push(req.url());
    });
    page.on("console", (msg) => {
      if (msg.type() === "error") consoleErrors.push(msg.text());
    });
    page.on("pageerror", (err) => consoleErrors.push(String(err)));

    // Not logged in: the login page.
    await page.goto(base + "/stacks");
    check(new URL(page.url()).pathname === "/login", "redirected to /login, got " + page.url());
    check((await page.title()) === "Bejelentkezés — Norvak", "login title: " + (await page.title()));
    check((await page.textContent(".login-subtitle")) === customer, "customer name on the login page");
    check(await page.evaluate(() => document.activeElement && document.activeElement.id === "password"),
          "password field focused");

    // A wrong password shows the message.
    await page.fill("#password", password + "x");
    await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
    check((await page.textContent(".alert-error")) === "Hibás jelszó", "wrong password message");

    // The right one opens the dashboard with the layout.
    await page.fill("#password", password);
    await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
    check(new URL(page.url()).pathname === "/", "dashboard after login, got " + page.url());
    check((await page.title()) === "Vezérlőpult — Norvak", "dashboard title: " + (await page.title()));
    check(await page.isVisible(".sidebar"), "sidebar visible");
    check((await page.textContent(".sidebar .customer-name")) === customer, "customer name in the sidebar");
    // A release shows its number, a development build says so.
    check(/^(v\S+|fejlesztői változat)$/.test((await page.textContent(".sidebar .version")).trim()),
          "version in the sidebar");
    check((await page.textContent(".nav-links a.active")) === "Vezérlőpult", "active navigation entry");
    const sidebarBg = await page.evaluate(() => getComputedStyle(document.querySelector(".sidebar")).backgroundColor);
    check(sidebarBg === "rgb(22, 27, 34)", "style sheet applied (sidebar background " + sidebarBg + ")");
    const cookies = await context.cookies();
    const session = cookies.find((c) => c.name === "norvak_session");
    check(session && session.httpOnly && session.secure && session.sameSite === "Strict",
          "session cookie kept with its attributes: " + JSON.stringify(session));

    // The fonts come from the style sheet and are really in use.
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      await document.fonts.load('16px "Plus Jakarta Sans"', "Vezérlőpult");
      await document.fonts.load('16px "JetBrains Mono"', "v1.0 ő");
      return {
        faces: Array.from(document.fonts).map((f) => ({ family: f.family, status: f.status, range: f.unicodeRange })),
        sans: document.fonts.check('16px "Plus Jakarta Sans"', "őű"),
        mono: document.fonts.check('16px "JetBrains Mono"', "őű"),
        body: getComputedStyle(document.body).fontFamily,
      };
    });
    const loaded = (family, ext) => fonts.faces.some((f) => f.family.replace(/"/g, "") === family &&
        f.status === "loaded" && (ext ? f.range.includes("U+100-2BA") : f.range.includes("U+0-FF")));
    for (const family of ["Plus Jakarta Sans", "JetBrains Mono"]) {
      check(loaded(family, false), family + " latin loaded: " + JSON.stringify(fonts.faces));
      check(loaded(family, true), family + " latin-ext loaded: " + JSON.stringify(fonts.faces));
    }
    check(fonts.sans && fonts.mono, "fonts ready for Hungarian text");
    check(fonts.body.includes("Plus Jakarta Sans"), "body font: " + fonts.body);

    // Another page through the navigation, then log out.
    await Promise.all([page.waitForNavigation(), page.click('.nav-links a[href="/stacks"]')]);
    check((await page.textContent(".nav-links a.active")) === "Alkalmazások", "stacks page marked");
    await Promise.all([page.waitForNavigation(), page.click(".logout-link")]);
    check(new URL(page.url()).pathname === "/login", "login page after logout, got " + page.url());
    check(!(await context.cookies()).some((c) => c.name === "norvak_session"), "cookie removed by logout");
    await page.goto(base + "/");
    check(new URL(page.url()).pathname === "/login", "logged out for good");

    check(outside.length === 0, "requests left 127.0.0.1: " + outside.join(", "));
    check(consoleErrors.length === 0, "console errors: " + consoleErrors.join(" | "));
    check(violations.length === 0, "policy violations: " + violations.join(" | "));
  } finally {
    await browser.close();
  }
  for (const f of failures) console.log("FAIL: " + f);
  process.exit(failures.length ? 1 : 0);
})().catch((err) => {
  console.log("FAIL: " + (err && err.stack ? err.stack : err));
  process.exit(1);
});
