// The app page's stored settings: a secret is fetched only when asked for, with
// the web password given again; every value can be copied. Handlers are attached
// here (no inline script); the CSRF token of the page, when it has one, goes with
// the request.
(function () {
  "use strict";
  var card = document.getElementById("stored-settings");
  if (!card) return;
  var form = document.getElementById("reveal-form");
  var input = document.getElementById("reveal-password");
  var status = document.getElementById("stored-status");
  var pending = null;  // the row waiting for the password

  function say(text, ok) {
    status.textContent = text;
    status.className = "stored-status " + (ok ? "stored-ok" : "stored-err");
  }
  function csrf() {
    var m = document.querySelector('meta[name="csrf-token"]');
    return m ? m.getAttribute("content") : "";
  }
  function reveal(row, password) {
    var body = new URLSearchParams();
    body.set("key", row.getAttribute("data-key"));
    body.set("password", password);
    var token = csrf();
    if (token) body.set("csrf_token", token);
    var headers = { "Content-Type": "application/x-www-form-urlencoded" };
    if (token) headers["X-CSRF-Token"] = token;
    return fetch("/stacks/" + encodeURIComponent(card.getAttribute("data-stack")) + "/settings/reveal", {
      method: "POST", headers: headers, body: body.toString(), credentials: "same-origin"
    }).then(function (r) { return r.json(); }).then(function (res) {
      if (!res || res.ok !== true) { say((res && res.error) || "A beállítás nem jeleníthető meg.", false); return false; }
      var v = row.querySelector(".stored-value");
      v.textContent = res.data.value;
      v.removeAttribute("data-secret");
      var copy = row.querySelector('[data-action="copy-setting"]');
      if (copy) copy.hidden = false;
      var show = row.querySelector('[data-action="reveal-setting"]');
      if (show) show.hidden = true;
      say("", true);
      return true;
    }).catch(function () { say("Hálózati hiba: próbáld újra.", false); return false; });
  }
  card.addEventListener("click", function (ev) {
    var t = ev.target instanceof Element ? ev.target.closest("[data-action]") : null;
    if (!t) return;
    var row = t.closest("tr");
    if (t.getAttribute("data-action") === "reveal-setting") {
      pending = row;
      form.hidden = false;
      input.value = "";
      input.focus();
    } else if (t.getAttribute("data-action") === "copy-setting") {
      var v = row.querySelector(".stored-value");
      if (v.hasAttribute("data-secret")) return;
      var text = v.textContent;
      var done = function () { say("Vágólapra másolva.", true); };
      if (navigator.clipboard && window.isSecureContext) {
        navigator.clipboard.writeText(text).then(done, function () { say("A másolás nem sikerült.", false); });
      } else {
        var range = document.createRange();
        range.selectNodeContents(v);
        var sel = window.getSelection();
        sel.removeAllRanges();
        sel.addRange(range);
        try { document.execCommand("copy"); done(); } catch (e) { say("Jelöld ki és másold kézzel.", false); }
      }
    }
  });
  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    if (!pending) return;
    var row = pending;
    reveal(row, input.value).then(function (ok) {
      input.value = "";
      if (ok) { form.hidden = true; pending = null; }
    });
  });
})();
