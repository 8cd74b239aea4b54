// Watching the pages' Content-Security-Policy and CSRF token in chromium.
//
// watchPolicy(target): target is a playwright BrowserContext or Page. Returns a
// list that fills with one line per policy violation of any page of it: the
// securitypolicyviolation events (reported from every document before its own
// scripts run) and the browser's console reports of refused content.
//
// watchStateChanges(target, base): returns a list of every request that a page
// of base sends to base with a method that changes state (anything but GET,
// HEAD, OPTIONS), each as {method, path, csrf, type, meta}, where meta is the
// csrf-token meta of the sending page at that moment (null when it has none).
// Requests that pages of other origins send to base are not listed.
"use strict";

async function watchPolicy(target) {
  const violations = [];
  await target.exposeBinding("__norvakPolicyViolation", (_source, line) => { violations.push(line); });
  await target.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__norvakPolicyViolation(e.violatedDirective + " blocked " + (e.blockedURI || "inline") +
                                     " in " + e.documentURI + (e.sample ? ": " + e.sample : ""));
    });
  });
  target.on("console", (msg) => {
    if (/Content Security Policy/i.test(msg.text())) violations.push("console: " + msg.text());
  });
  return violations;
}

function watchStateChanges(target, base) {
  const origin = new URL(base).origin;
  const seen = [];
  target.on("request", async (req) => {
    const u = new URL(req.url());
    if (u.origin !== origin || ["GET", "HEAD", "OPTIONS"].includes(req.method())) return;
    let from = "";
    try {
      from = new URL(req.frame().url()).origin;
    } catch (e) {
      from = "";
    }
    if (from !== origin) return;
    const h = req.headers();
    const entry = { method: req.method(), path: u.pathname, csrf: h["x-csrf-token"], type: h["content-type"], meta: null };
    seen.push(entry);
    try {
      const frame = req.frame();
      entry.meta = await frame.evaluate(() => {
        const m = document.querySelector('meta[name="csrf-token"]');
        return m ? m.getAttribute("content") : null;
      });
    } catch (e) {
      entry.meta = "<page gone>";
    }
  });
  return seen;
}

// The requests of list (from watchStateChanges) that a fetch of the shared
// script sent without the page's token or without the JSON content type. Form
// posts (the logout) carry the token as a field instead and are left out.
function missingToken(list) {
  return list.filter((r) => r.type !== "application/x-www-form-urlencoded" &&
                            (r.csrf === undefined || r.meta === null || (r.meta !== "<page gone>" && r.csrf !== r.meta) ||
                             r.type !== "application/json"));
}

module.exports = { watchPolicy, watchStateChanges, missingToken };
