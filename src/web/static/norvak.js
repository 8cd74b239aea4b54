// The one script of the pages after login, served as /static/norvak.js and loaded
// in the head of every page with the shared layout. The pages carry no script of
// their own and no event attributes: their data stands in data-* attributes, and
// this script attaches every handler, by delegation on data-action for clicks and
// by each page's root element for the rest.
//
// Every state-changing request goes through send(), which adds the page's CSRF
// token (from <meta name="csrf-token">) as X-CSRF-Token and the JSON content type.
// Every text taken from an answer, a name or an input is inserted as text, never
// as markup.
(function () {
  "use strict";

  // ---- shared helpers ----

  function csrfToken() {
    var m = document.querySelector('meta[name="csrf-token"]');
    return m ? m.getAttribute("content") || "" : "";
  }

  // A state-changing request (POST, DELETE, ...) with a JSON body or none.
  function send(method, url, body) {
    var opts = {
      method: method,
      credentials: "same-origin",
      headers: { "Content-Type": "application/json", "X-CSRF-Token": csrfToken() }
    };
    if (body !== undefined) opts.body = JSON.stringify(body);
    return fetch(url, opts).then(function (r) { return r.json(); });
  }

  function getJSON(url) {
    return fetch(url, { credentials: "same-origin" }).then(function (r) { return r.json(); });
  }

  function el(tag, attrs, children) {
    var e = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        if (k === "text") e.textContent = attrs[k];
        else if (k === "className") e.className = attrs[k];
        else e.setAttribute(k, attrs[k]);
      });
    }
    (children || []).forEach(function (c) {
      e.appendChild(typeof c === "string" ? document.createTextNode(c) : c);
    });
    return e;
  }

  function text(tag, t, cls) {
    return el(tag, cls ? { text: t, className: cls } : { text: t });
  }

  function stackPath(name) {
    return "/api/stacks/" + encodeURIComponent(name);
  }

  // The stack a control acts on: the data-stack of its nearest holder.
  function stackOf(node) {
    var holder = node.closest("[data-stack]");
    return holder ? holder.getAttribute("data-stack") || "" : "";
  }

  function byId(id) { return document.getElementById(id); }

  // Every time on the pages is Budapest's, whatever the browser's zone, and reads
  // as the server writes it: "2006-01-02 15:04".
  var budapest = new Intl.DateTimeFormat("en-GB", { timeZone: "Europe/Budapest", year: "numeric", month: "2-digit",
                                                    day: "2-digit", hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
  function localTime(t) {
    var d = new Date(t);
    if (isNaN(d)) return t;
    var p = {};
    budapest.formatToParts(d).forEach(function (part) { p[part.type] = part.value; });
    return p.year + "-" + p.month + "-" + p.day + " " + p.hour + ":" + p.minute;
  }

  // ---- images: an application logo falls back to its PNG, then hides; a
  // screenshot hides. Error events do not bubble: caught while capturing, which
  // works because this script runs in the head, before any image loads. ----

  document.addEventListener("error", function (ev) {
    var img = ev.target;
    if (!(img instanceof HTMLImageElement)) return;
    var mode = img.getAttribute("data-fallback");
    if (!mode) return;
    var png = img.getAttribute("data-png");
    if (mode === "png" && png && !img.hasAttribute("data-png-tried")) {
      img.setAttribute("data-png-tried", "");
      img.src = png;
      return;
    }
    img.style.display = "none";
  }, true);

  // ---- actions, by the data-action of the clicked control ----

  var actions = {};

  document.addEventListener("click", function (ev) {
    var t = ev.target;
    if (!(t instanceof Element)) return;
    var control = t.closest("[data-action]");
    if (control) {
      var act = actions[control.getAttribute("data-action")];
      if (act) act(control, ev);
      return;
    }
    // Cards that stand for an application open its page on a click outside their controls.
    if (t.closest("a, button, .btn, input, select, textarea, .stack-actions, .stack-detail-actions")) return;
    var card = t.closest("[data-href]");
    if (!card) return;
    var href = card.getAttribute("data-href") || "";
    // Only addresses of this site.
    if (href.charAt(0) !== "/" || href.charAt(1) === "/" || href.charAt(1) === "\\") return;
    window.location.href = href;
  });

  // A deploy link of an application that is already deployed reloads instead.
  actions["check-deploy"] = function (link, ev) {
    ev.preventDefault();
    var href = link.getAttribute("href");
    getJSON(stackPath(stackOf(link))).then(function (res) {
      if (res && res.ok === true && res.data && res.data.deployed === true) {
        alert("Ez az alkalmazás már telepítve van.");
        window.location.reload();
        return;
      }
      if (href) window.location.href = href;
    }).catch(function () {
      if (href) window.location.href = href;
    });
  };

  function showToast(toast, msg, ok) {
    toast.textContent = msg;
    toast.className = "sync-toast " + (ok ? "sync-toast-ok" : "sync-toast-err");
    toast.style.display = "block";
    setTimeout(function () { toast.style.display = "none"; }, 5000);
  }

  // Catalog sync.
  actions["sync-templates"] = function () {
    var btn = byId("sync-btn");
    if (!btn) return;
    var label = btn.textContent;
    var toast = byId("sync-toast");
    btn.disabled = true;
    btn.textContent = "↻ Frissítés...";
    btn.classList.add("loading");
    function restore() {
      btn.textContent = label;
      btn.disabled = false;
      btn.classList.remove("loading");
    }
    send("POST", "/api/sync").then(function (res) {
      if (res && res.ok === true) {
        if (toast) showToast(toast, res.message || "Sablonok frissítve", true);
        var d = res.data || {};
        if ((d.new_apps && d.new_apps.length) || (d.updated && d.updated.length)) {
          setTimeout(function () { window.location.reload(); }, 1500);
        }
      } else if (toast) {
        showToast(toast, "Hiba: " + ((res && res.error) || "Ismeretlen hiba"), false);
      }
      restore();
    }).catch(function (err) {
      if (toast) showToast(toast, "Hálózati hiba: " + err.message, false);
      restore();
    });
  };

  // Start, stop, restart and update (data-op).
  actions["stack-action"] = function (btn) {
    var op = btn.getAttribute("data-op");
    if (["start", "stop", "restart", "update"].indexOf(op) < 0) return;
    var label = btn.textContent;
    function restore() {
      btn.textContent = label;
      btn.disabled = false;
      btn.classList.remove("loading");
    }
    btn.style.minWidth = btn.offsetWidth + "px";  // the other label keeps the button's width
    btn.disabled = true;
    btn.textContent = "Folyamatban...";
    btn.classList.add("loading");
    send("POST", stackPath(stackOf(btn)) + "/" + op).then(function (res) {
      if (res && res.ok === true) {
        window.location.reload();
        return;
      }
      alert("Hiba: " + ((res && res.error) || "Ismeretlen hiba"));
      restore();
    }).catch(function (err) {
      alert("Hálózati hiba: " + err.message);
      restore();
    });
  };

  // Deleting an orphaned application: a dialog with what goes, then the answer.
  function closeDeleteModal() {
    var m = byId("delete-modal");
    if (m) m.remove();
  }

  function closeButton(label, onClick) {
    var b = el("button", { type: "button", className: "btn btn-outline", text: label });
    b.addEventListener("click", onClick);
    return b;
  }

  function confirmDelete(name) {
    var check = byId("delete-hdd-check");
    var remove = check ? check.checked === true : false;
    var btn = byId("confirm-delete-btn");
    function restore() {
      if (!btn) return;
      btn.disabled = false;
      btn.textContent = "Törlés";
    }
    if (btn) {
      btn.disabled = true;
      btn.textContent = "Törlés folyamatban...";
    }
    send("DELETE", stackPath(name), { remove_hdd_data: remove }).then(function (res) {
      if (!(res && res.ok === true)) {
        alert("Hiba: " + ((res && res.error) || "Ismeretlen hiba"));
        restore();
        return;
      }
      var card = document.querySelector("#delete-modal .modal-card");
      if (!card) return;
      var d = res.data || {};
      card.textContent = "";
      card.appendChild(el("h3", { text: "Sikeresen törölve!" }));
      card.appendChild(el("p", { text: "Az alkalmazás (" + name + ") törölve lett." }));
      if (d.hdd_paths_removed && d.hdd_paths_removed.length)
        card.appendChild(el("p", { text: "Törölt adatok: " + d.hdd_paths_removed.join(", ") }));
      if (d.hdd_paths_preserved && d.hdd_paths_preserved.length)
        card.appendChild(el("p", { text: "Megőrzött adatok: " + d.hdd_paths_preserved.join(", ") }));
      card.appendChild(el("div", { className: "modal-actions" },
                          [closeButton("Bezárás", function () { window.location.href = "/stacks"; })]));
    }).catch(function (err) {
      alert("Hálózati hiba: " + err.message);
      restore();
    });
  }

  actions["delete-orphan"] = function (btn) {
    var name = stackOf(btn);
    closeDeleteModal();
    var card = el("div", { className: "modal-card" }, [el("h3", { text: "Betöltés..." })]);
    var overlay = el("div", { id: "delete-modal", className: "modal-overlay" }, [card]);
    overlay.addEventListener("click", function (ev) {
      if (ev.target === overlay) closeDeleteModal();
    });
    document.body.appendChild(overlay);
    getJSON(stackPath(name) + "/hdd-data").then(function (res) {
      card.textContent = "";
      card.appendChild(el("h3", { text: "Alkalmazás törlése: " + name }));
      card.appendChild(el("p", { text: "Ez a művelet eltávolítja a konténereket, a köteteket és a konfigurációs fájlokat." }));
      card.appendChild(el("div", { className: "alert alert-warning", text: "Ez a művelet nem visszavonható!" }));
      if (res && res.ok === true && res.data && res.data.has_hdd_data === true) {
        var list = el("ul");
        (res.data.hdd_paths || []).forEach(function (p) {
          list.appendChild(el("li", { text: p.path + " (" + (p.exists ? p.size_human : "nem létezik") + ")" }));
        });
        card.appendChild(el("div", { className: "hdd-data" }, [el("strong", { text: "Felhasználói adatok a merevlemezen:" }), list]));
        var check = el("input", { type: "checkbox", id: "delete-hdd-check" });
        card.appendChild(el("label", { className: "checkbox-label" }, [check, " Felhasználói adatok törlése a merevlemezről"]));
      }
      var confirm = el("button", { type: "button", id: "confirm-delete-btn", className: "btn btn-danger", text: "Törlés" });
      confirm.addEventListener("click", function () { confirmDelete(name); });
      card.appendChild(el("div", { className: "modal-actions" }, [closeButton("Mégsem", closeDeleteModal), confirm]));
    }).catch(function (err) {
      card.textContent = "";
      card.appendChild(el("h3", { text: "Hiba" }));
      card.appendChild(el("p", { text: "Nem sikerült lekérni az adatokat: " + err.message }));
      card.appendChild(el("div", { className: "modal-actions" }, [closeButton("Bezárás", closeDeleteModal)]));
    });
  };

  // The dashboard's backup button.
  actions["backup-now"] = function (btn) {
    btn.disabled = true;
    btn.textContent = "Mentés indítása...";
    send("POST", "/api/backup/run").then(function (res) {
      if (res && res.ok === true) {
        btn.textContent = "Mentés folyamatban...";
        btn.classList.add("loading");
      } else {
        btn.textContent = (res && res.error) || "Hiba";
        btn.disabled = false;
      }
    }).catch(function () {
      btn.textContent = "Hiba";
      btn.disabled = false;
    });
  };

  // ---- backups page ----

  var backupPollTimer = null;
  function startBackupPolling() {
    if (backupPollTimer !== null) return;
    backupPollTimer = setInterval(function () {
      getJSON("/api/backup/status").then(function (res) {
        if (res && res.ok === true && res.data && res.data.running === false) {
          clearInterval(backupPollTimer);
          backupPollTimer = null;
          window.location.reload();
        }
      }).catch(function () {});
    }, 3000);
  }

  actions["backup-page"] = function (btn) {
    btn.disabled = true;
    btn.textContent = "Mentés indítása...";
    function later() {
      setTimeout(function () { btn.textContent = "Mentés most"; btn.disabled = false; }, 3000);
    }
    send("POST", "/api/backup/run").then(function (res) {
      if (res && res.ok === true) {
        btn.textContent = "Mentés folyamatban...";
        btn.classList.add("loading");
        startBackupPolling();
      } else {
        btn.textContent = (res && res.error) || "Hiba";
        later();
      }
    }).catch(function () {
      btn.textContent = "Hiba";
      later();
    });
  };

  // The stacks inside one snapshot, shown under its button.
  actions["snapshot-stacks"] = function (btn) {
    var box = btn.nextElementSibling;
    if (!box) return;
    if (!box.hidden) { box.hidden = true; return; }
    btn.disabled = true;
    getJSON("/api/backup/snapshots/" + encodeURIComponent(btn.getAttribute("data-snapshot")) + "/stacks").then(function (res) {
      box.textContent = "";
      var list = (res && res.ok && res.data) || [];
      if (!res || !res.ok) {
        // The program's own text stays in the tooltip.
        var e = text("span", "A pillanatkép tartalma nem olvasható. Próbáld újra később; ha nem múlik el, nézd meg a vezérlő naplóját.", "hint");
        if (res && res.error) e.title = res.error;
        box.appendChild(e);
      }
      else if (!list.length) box.appendChild(text("span", "Nincs benne alkalmazás.", "hint"));
      var ul = el("ul", { className: "path-list" });
      list.forEach(function (s) { ul.appendChild(text("li", s.name + (s.has_dump ? " (adatbázissal)" : ""))); });
      box.appendChild(ul);
      box.hidden = false;
    }).catch(function () { box.textContent = "Hálózati hiba"; box.hidden = false; }).then(function () { btn.disabled = false; });
  };

  function initBackups() {
    var drill = byId("drill-body");
    if (drill) {
      getJSON("/api/backup/status").then(function (res) {
        var d = res && res.ok && res.data && res.data.restore_drill;
        if (!d) return;
        drill.textContent = "";
        drill.appendChild(text("div", (d.success ? "✓ Sikeres" : "✗ Sikertelen") + " · " + localTime(d.last_run) + " · " + d.duration,
                               d.success ? "restore-ok" : "restore-err"));
        var ul = el("ul", { className: "path-list" });
        (d.results || []).forEach(function (r) {
          ul.appendChild(text("li", (r.ok ? "✓ " : "✗ ") + r.file + ": " + (r.ok ? r.tables + " tábla" : r.error) + " (" + r.duration + ")",
                              r.ok ? "" : "restore-err"));
        });
        drill.appendChild(ul);
      }).catch(function () {});
    }
    var btn = byId("backup-page-btn");
    if (btn && btn.getAttribute("data-running") === "1") startBackupPolling();
  }

  // ---- applications list: the filter bar ----

  function initStacksFilter() {
    var bar = byId("filter-bar");
    if (!bar) return;
    var words = ["all", "running", "stopped", "available"];
    var cards = Array.prototype.slice.call(document.querySelectorAll(".stack-detail-card"));
    var buttons = Array.prototype.slice.call(bar.querySelectorAll(".filter-btn"));
    function count(word) {
      if (word === "all") return cards.length;
      return cards.filter(function (c) { return c.getAttribute("data-filter-state") === word; }).length;
    }
    buttons.forEach(function (b) {
      var span = b.querySelector(".filter-count");
      if (span) span.textContent = "(" + count(b.getAttribute("data-filter")) + ")";
    });
    function applyFilter(word) {
      cards.forEach(function (c) {
        c.style.display = word === "all" || c.getAttribute("data-filter-state") === word ? "" : "none";
      });
      buttons.forEach(function (b) {
        b.classList.toggle("active", b.getAttribute("data-filter") === word);
      });
      var url = new URL(window.location.href);
      if (word === "all") url.searchParams.delete("filter");
      else url.searchParams.set("filter", word);
      window.history.replaceState(null, "", url.pathname + url.search + url.hash);
    }
    buttons.forEach(function (b) {
      b.addEventListener("click", function () { applyFilter(b.getAttribute("data-filter")); });
    });
    var initial = new URLSearchParams(window.location.search).get("filter");
    if (initial && words.indexOf(initial) > 0) applyFilter(initial);
  }

  // ---- app page: optional settings and the restore card ----

  actions["save-optional-config"] = function (btn) {
    var values = {};
    Array.prototype.forEach.call(document.querySelectorAll("input.config-input"), function (i) {
      values[i.name] = i.value;
    });
    var status = byId("config-save-status");
    var card = btn.closest(".optional-config");
    btn.disabled = true;
    btn.textContent = "Mentés...";
    status.textContent = "";
    status.className = "config-save-status";
    function done(msg, cls) {
      status.textContent = msg;
      status.className = "config-save-status " + cls;
      btn.disabled = false;
      btn.textContent = (card && card.getAttribute("data-save-label")) || "Mentés";
      setTimeout(function () { status.textContent = ""; }, 5000);
    }
    // The app.yaml version the form was made from: a save over a change made
    // meanwhile (a restore, another tab) is refused instead of overwriting it.
    var body = { values: values };
    if (card && card.getAttribute("data-version")) body.version = card.getAttribute("data-version");
    send("POST", stackPath(stackOf(btn)) + "/optional-config", body).then(function (res) {
      if (res && res.ok === true && res.data && res.data.version && card) card.setAttribute("data-version", res.data.version);
      if (res && res.ok === true) done(res.message || "Mentve", "config-save-ok");
      else done((res && res.error) || "Hiba", "config-save-err");
    }).catch(function () { done("Hálózati hiba", "config-save-err"); });
  };

  function initRestore() {
    var card = byId("restore-card");
    if (!card) return;
    var stack = card.getAttribute("data-stack");
    var list = byId("restore-list");
    var progress = byId("restore-progress");
    var result = byId("restore-result");
    var stepNames = { stop: "Leállítás", files: "Fájlok visszatöltése a mentésből", swap: "Mappacsere",
      start: "Indítás", database: "Adatbázis visszatöltése", running: "Várakozás a futásra", cleanup: "Takarítás" };
    var busy = false;
    function showSteps(steps, current) {
      progress.hidden = false;
      progress.textContent = "";
      var ul = document.createElement("ul");
      (steps || []).forEach(function (s) {
        ul.appendChild(text("li", (s.result === "ok" ? "✓ " : "✗ ") + (stepNames[s.step] || s.step), s.result === "ok" ? "step-ok" : "step-err"));
      });
      if (current) ul.appendChild(text("li", "… " + (stepNames[current] || current), "step-current"));
      progress.appendChild(ul);
    }
    function poll() {
      if (!busy) return;
      getJSON(stackPath(stack) + "/restore").then(function (res) {
        if (busy && res && res.ok && res.data && res.data.running) showSteps(res.data.steps, res.data.current_step);
      }).catch(function () {}).then(function () { if (busy) setTimeout(poll, 1000); });
    }
    function buttons(disabled) {
      Array.prototype.forEach.call(list.querySelectorAll("button"), function (b) { b.disabled = disabled; });
    }
    function restore(snap) {
      var what = "A(z) " + stack + " alkalmazás jelenlegi mappája" + (snap.has_dump ? " és adatbázisa" : "") +
        " a " + localTime(snap.time) + " mentés állapotára cserélődik. A mostani beállítások és adatok elvesznek. Folytatod?";
      if (busy || !window.confirm(what)) return;
      busy = true;
      buttons(true);
      result.hidden = true;
      showSteps([], "stop");
      setTimeout(poll, 1000);
      send("POST", stackPath(stack) + "/restore", { snapshot_id: snap.id, database: snap.has_dump }).then(function (res) {
        busy = false;
        showSteps(res && res.data ? res.data.steps : [], "");
        result.hidden = false;
        if (res && res.ok) {
          result.className = "restore-result restore-ok";
          result.textContent = "Visszaállítás kész: " + localTime(snap.time) + " állapot. Az oldal újratöltődik...";
          // The settings form and the state shown are from before the restore.
          setTimeout(function () { window.location.reload(); }, 1500);
        } else {
          result.className = "restore-result restore-err";
          result.textContent = "A visszaállítás nem sikerült, a korábbi állapot maradt: " + ((res && res.error) || "ismeretlen hiba");
        }
      }).catch(function () {
        busy = false;
        result.hidden = false;
        result.className = "restore-result restore-err";
        result.textContent = "Hálózati hiba: a visszaállítás állapota az oldal frissítése után látszik.";
      }).then(function () { buttons(false); });
    }
    getJSON("/api/backup/snapshots").then(function (res) {
      var snaps = (res && res.ok && res.data) ? res.data.slice(0, 10) : [];
      var found = [];
      return snaps.reduce(function (p, s) {
        return p.then(function () {
          return getJSON("/api/backup/snapshots/" + encodeURIComponent(s.id) + "/stacks").then(function (r) {
            var mine = (r && r.ok && r.data || []).filter(function (x) { return x.name === stack; })[0];
            if (mine) found.push({ id: s.id, time: s.time, has_dump: mine.has_dump });
          });
        });
      }, Promise.resolve()).then(function () { return found; });
    }).then(function (found) {
      list.textContent = "";
      if (!found.length) { list.appendChild(text("p", "Nincs olyan mentés, amely ezt az alkalmazást tartalmazza.", "hint")); return; }
      found.forEach(function (snap) {
        var row = el("div", { className: "restore-row" });
        row.appendChild(text("span", localTime(snap.time) + (snap.has_dump ? " · adatbázissal" : ""), "restore-when"));
        row.appendChild(text("span", snap.id, "mono restore-id"));
        var b = el("button", { type: "button", className: "btn btn-sm btn-outline", text: "Visszaállítás" });
        b.setAttribute("data-snapshot", snap.id);
        b.addEventListener("click", function () { restore(snap); });
        row.appendChild(b);
        list.appendChild(row);
      });
    }).catch(function () { list.textContent = ""; list.appendChild(text("p", "A mentések nem olvashatók.", "hint")); });
  }

  // ---- deploy page ----

  var ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

  // Fills the field named by data-target with 16 random letters and digits.
  actions["generate-password"] = function (btn) {
    var input = byId(btn.getAttribute("data-target") || "");
    if (!input) return;
    var bytes = new Uint8Array(16);
    window.crypto.getRandomValues(bytes);
    var out = "";
    for (var i = 0; i < bytes.length; i++) out += ALPHABET.charAt(bytes[i] % 62);
    input.value = out;
  };

  function initDeploy() {
    var form = byId("deploy-form");
    if (!form) return;
    var ICONS = { done: "✅", error: "❌", warning: "⚠️", active: "⏳" };
    var name = form.getAttribute("data-stack");
    var stackURL = stackPath(name);

    function setStep(id, state, label) {
      var step = byId(id);
      if (!step) return;
      step.className = "deploy-step deploy-step-" + state;
      if (label) step.querySelector(".step-text").textContent = label;
      step.querySelector(".step-icon").textContent = ICONS[state] || "";
    }

    function showResult(kind, msg, links) {
      var res = byId("deploy-result");
      res.textContent = "";
      res.appendChild(el("div", { className: "alert alert-" + kind, text: msg }));
      (links || []).forEach(function (l) {
        res.appendChild(el("a", { href: l[0], className: "btn btn-sm btn-outline", text: l[1] }));
        res.appendChild(document.createTextNode(" "));
      });
      res.style.display = "block";
    }

    function labelText(input) {
      var label = document.querySelector('label[for="' + CSS.escape(input.id) + '"]');
      if (!label) return input.name;
      var clone = label.cloneNode(true);
      Array.prototype.forEach.call(clone.querySelectorAll(".required, .hint"), function (e) { e.remove(); });
      return clone.textContent.trim();
    }

    function startProgress(warning) {
      form.style.display = "none";
      byId("deploy-progress").style.display = "block";
      setStep("step-config", "done", "Konfiguráció mentve");
      setStep("step-containers", "active", "Konténer(ek) indítása...");
      if (warning) {
        var w = byId("deploy-warning");
        w.textContent = warning;
        w.style.display = "block";
      }
      var started = Date.now();
      var timer = setInterval(poll, 3000);
      var heading = byId("deploy-heading");
      function stop() { clearInterval(timer); }
      function poll() {
        var secs = (Date.now() - started) / 1000;
        byId("deploy-elapsed").textContent = Math.round(secs) + " másodperce...";
        if (secs > 120) {
          stop();
          setStep("step-health", "warning", "Időtúllépés — az alkalmazás még indulhat");
          showResult("warning", "A telepítés időtúllépésbe futott. Az alkalmazás még indulhat.", [["/stacks", "Alkalmazások megtekintése"]]);
          return;
        }
        getJSON(stackURL).then(function (res) {
          if (!res || res.ok !== true || !res.data) return;
          var state = res.data.state;
          if (state === "running") {
            stop();
            setStep("step-containers", "done", "Konténerek elindultak");
            setStep("step-health", "done", "Alkalmazás kész!");
            heading.textContent = "Telepítés sikeres!";
            showResult("info", "Az alkalmazás fut. Átirányítás 3 másodperc múlva...");
            setTimeout(function () { window.location.href = "/stacks"; }, 3000);
          } else if (state === "starting") {
            setStep("step-containers", "done", "Konténerek elindultak");
            setStep("step-health", "active", "Alkalmazás inicializálása...");
          } else if (state === "unhealthy") {
            stop();
            setStep("step-containers", "done", "Konténerek elindultak");
            setStep("step-health", "warning", "Állapotjelző: nem egészséges");
            showResult("warning", "Az alkalmazás elindult, de az állapotjelző nem egészséges. Ez normális lehet az első percekben.",
                       [["/stacks", "Alkalmazások megtekintése"]]);
          } else if (state === "exited" || state === "stopped") {
            stop();
            setStep("step-containers", "error", "A konténer leállt");
            setStep("step-health", "error");
            heading.textContent = "Telepítés sikertelen";
            showResult("error", "A konténer leállt. Ellenőrizze a naplókat.",
                       [["/stacks/" + encodeURIComponent(name) + "/logs", "Naplók megtekintése"], ["/stacks", "Alkalmazások"]]);
          }
        }).catch(function () {});
      }
    }

    form.addEventListener("submit", function (ev) {
      ev.preventDefault();
      var btn = byId("deploy-submit");
      if (!btn) return;
      var inputs = Array.prototype.slice.call(form.querySelectorAll("input, select"));
      var i, e;
      for (i = 0; i < inputs.length; i++) {
        e = inputs[i];
        if (!e.disabled && e.getAttribute("data-field-type") === "password" && e.value.trim() === "") {
          alert("Kötelező mező: " + labelText(e) + "\nHasználja a Generálás gombot vagy írjon be egy jelszót.");
          e.focus();
          return;
        }
      }
      for (i = 0; i < inputs.length; i++) {
        e = inputs[i];
        if (!e.disabled && e.required && e.value.trim() === "") {
          alert("Kötelező mező: " + labelText(e));
          e.focus();
          return;
        }
      }
      btn.disabled = true;
      btn.textContent = "Telepítés folyamatban...";
      var values = {};
      inputs.forEach(function (f) {
        if (f.disabled || !f.name) return;
        values[f.name] = f.type === "checkbox" ? (f.checked ? "true" : "false") : f.value;
      });
      function restore() {
        btn.textContent = "Telepítés indítása";
        btn.disabled = false;
      }
      send("POST", stackURL + "/deploy", { values: values }).then(function (res) {
        if (!res || res.ok !== true) {
          alert("Hiba: " + (res && res.error));
          restore();
          return;
        }
        startProgress(res.data && res.data.warning);
      }).catch(function (err) {
        alert("Hálózati hiba: " + err.message);
        restore();
      });
    });
  }

  // ---- logs page: polling every 3 seconds, following the end only at the bottom ----

  var logsTimer = null;

  function fetchLogs() {
    var box = byId("logs-container");
    var out = byId("logs-output");
    if (!box || !out) return;
    fetch(box.getAttribute("data-logs-url"), { credentials: "same-origin" }).then(function (r) { return r.text(); }).then(function (body) {
      var bottom = box.scrollHeight - box.scrollTop - box.clientHeight < 50;
      out.textContent = body;
      if (bottom) box.scrollTop = box.scrollHeight;
    }).catch(function () {});
  }

  function startLive() {
    if (logsTimer === null) logsTimer = setInterval(fetchLogs, 3000);
  }

  actions["logs-refresh"] = function () { fetchLogs(); };

  actions["logs-toggle"] = function (btn) {
    var ind = byId("live-indicator");
    ind.textContent = "";
    if (logsTimer === null) {
      startLive();
      ind.appendChild(el("span", { className: "live-dot" }));
      ind.appendChild(document.createTextNode(" Élő"));
      ind.className = "logs-live-indicator";
      btn.textContent = "Szüneteltetés";
    } else {
      clearInterval(logsTimer);
      logsTimer = null;
      ind.textContent = "⏸ Szünetelve";
      ind.className = "logs-live-indicator logs-live-paused";
      btn.textContent = "Folytatás";
    }
  };

  function initLogs() {
    var box = byId("logs-container");
    if (!box) return;
    box.scrollTop = box.scrollHeight;
    startLive();
  }

  // ---- monitoring page: the charts ----

  function initMonitoring() {
    if (!byId("chart-cpu") || typeof window.Chart !== "function") return;
    var Chart = window.Chart;
    var COLORS = {
      cpu: ["#0088cc", "rgba(0,136,204,0.1)"],
      memory: ["#238636", "rgba(35,134,54,0.1)"],
      temp: ["#d29922", "rgba(210,153,34,0.1)"],
      load: ["#db6d28", "rgba(219,109,40,0.1)"]
    };
    var GRID = "rgba(48,54,61,0.5)", TICK = "#8b949e";
    var TOOLTIP = { backgroundColor: "#1c2128", titleColor: "#e6edf3", bodyColor: "#8b949e", borderColor: "#30363d", borderWidth: 1 };

    function toDate(t) {
      if (t === undefined || t === null || t === "") return null;
      var ms = typeof t === "number" && t < 1e12 ? t * 1000 : t;
      return new Date(ms);
    }
    function formatTimestamp(t) {
      var d = toDate(t);
      if (!d) return "";
      return d.toLocaleString("hu-HU", { timeZone: "Europe/Budapest", year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });
    }
    function formatTimeLabel(t) {
      var d = toDate(t);
      if (!d) return "";
      return d.toLocaleTimeString("hu-HU", { timeZone: "Europe/Budapest", hour: "2-digit", minute: "2-digit" });
    }
    function formatUptime(seconds) {
      var days = Math.floor(seconds / 86400);
      var hours = Math.floor((seconds % 86400) / 3600);
      var minutes = Math.floor((seconds % 3600) / 60);
      if (days > 0) return days + " nap, " + hours + " óra";
      if (hours > 0) return hours + " óra, " + minutes + " perc";
      return minutes + " perc";
    }
    window.formatUptime = formatUptime;

    function lineChart(id, color, unit, beginAtZero) {
      var valueAxis = { beginAtZero: beginAtZero, grid: { color: GRID }, ticks: { color: TICK } };
      if (unit) valueAxis.title = { display: true, text: unit, color: "#6e7681", font: { size: 11 } };
      return new Chart(byId(id), {
        type: "line",
        data: { labels: [], datasets: [{ data: [], borderColor: color[0], backgroundColor: color[1], borderWidth: 2, pointRadius: 0, pointHoverRadius: 10, tension: 0.3, fill: true, spanGaps: true }] },
        options: {
          responsive: true, maintainAspectRatio: false, animation: { duration: 300 },
          interaction: { mode: "index", intersect: false },
          plugins: { legend: { display: false }, tooltip: Object.assign({ callbacks: { title: function (items) { return items.length ? formatTimestamp(items[0].label) : ""; } } }, TOOLTIP) },
          scales: {
            x: { grid: { color: GRID }, ticks: { color: TICK, maxTicksLimit: 8, callback: function (v) { return formatTimeLabel(this.getLabelForValue(v)); } } },
            y: valueAxis
          }
        }
      });
    }
    function barChart(id, color, unit, onClick) {
      return new Chart(byId(id), {
        type: "bar",
        data: { labels: [], datasets: [{ data: [], backgroundColor: color, borderRadius: 4 }] },
        options: {
          indexAxis: "y", responsive: true, maintainAspectRatio: false, animation: { duration: 300 },
          // A click anywhere on a container's row counts, however short its bar.
          interaction: { mode: "index", axis: "y", intersect: false },
          plugins: { legend: { display: false }, tooltip: TOOLTIP },
          scales: {
            x: { beginAtZero: true, grid: { color: GRID }, ticks: { color: TICK }, title: { display: true, text: unit, color: "#6e7681", font: { size: 11 } } },
            y: { grid: { display: false }, ticks: { color: TICK, font: { size: 12 } } }
          },
          onClick: function (ev, elements) { if (elements.length) onClick(elements[0].index); }
        }
      });
    }

    var systemRange = "24h", containerRange = "24h", containerNames = [], openContainer = null;
    var charts = {};

    function setLine(chart, labels, data) {
      chart.data.labels = labels;
      chart.data.datasets[0].data = data || [];
      chart.update("none");
    }
    function toMillis(labels) { return (labels || []).map(function (t) { return t * 1000; }); }
    function setText(id, value) { byId(id).textContent = value; }

    function loadSysInfo() {
      getJSON("/api/metrics/sysinfo").then(function (res) {
        if (!res || res.ok !== true || !res.data) return;
        var d = res.data;
        setText("si-hostname", d.hostname || "–");
        setText("si-os", d.os || "–");
        setText("si-kernel", d.kernel || "–");
        setText("si-cpu", (d.cpu_model || "–") + (d.cpu_cores > 0 ? " (" + d.cpu_cores + " mag)" : ""));
        if (d.uptime_seconds > 0) setText("si-uptime", formatUptime(d.uptime_seconds));
        if (d.boot_time) setText("si-boot", formatTimestamp(d.boot_time));
      }).catch(function (err) { console.log("Failed to load sysinfo:", err); });
    }

    function loadSystem() {
      getJSON("/api/metrics/system?range=" + encodeURIComponent(systemRange) + "&resolution=200").then(function (res) {
        if (!res || res.ok !== true || !res.data) return;
        var d = res.data;
        var empty = !d.labels || d.labels.length === 0;
        byId("system-charts").style.display = empty ? "none" : "";
        byId("system-empty").style.display = empty ? "block" : "none";
        if (empty) return;
        var labels = toMillis(d.labels);
        setLine(charts.cpu, labels, d.cpu);
        setLine(charts.memory, labels, d.memory);
        // A host without a sensor reads 0 throughout: no line, the reason instead.
        var noSensor = (d.temp || []).every(function (v) { return !v; });
        var tempWrap = byId("temp-wrap"), tempNone = byId("temp-none");
        if (tempWrap) tempWrap.hidden = noSensor;
        if (tempNone) tempNone.hidden = !noSensor;
        setLine(charts.temp, labels, d.temp);
        setLine(charts.load, labels, d.load1);
      }).catch(function (err) { console.log("Failed to load system metrics:", err); });
    }

    function loadSummary() {
      getJSON("/api/metrics/containers/summary").then(function (res) {
        if (!res || res.ok !== true || !res.data) return;
        var list = res.data;
        var empty = list.length === 0;
        byId("container-charts").style.display = empty ? "none" : "";
        byId("container-empty").style.display = empty ? "block" : "none";
        if (empty) return;
        containerNames = list.map(function (c) { return c.name; });
        var height = Math.max(200, list.length * 35 + 60) + "px";
        byId("bar-cpu-wrap").style.height = height;
        byId("bar-mem-wrap").style.height = height;
        charts.barCPU.data.labels = containerNames;
        charts.barCPU.data.datasets[0].data = list.map(function (c) { return Math.round(c.cpu_percent * 100) / 100; });
        charts.barMem.data.labels = containerNames;
        charts.barMem.data.datasets[0].data = list.map(function (c) { return Math.round(c.mem_usage_mb); });
        charts.barCPU.resize();
        charts.barMem.resize();
        charts.barCPU.update("none");
        charts.barMem.update("none");
      }).catch(function (err) { console.log("Failed to load container summary:", err); });
    }

    function loadContainer() {
      if (openContainer === null) return;
      getJSON("/api/metrics/containers/" + encodeURIComponent(openContainer) + "?range=" + encodeURIComponent(containerRange) + "&resolution=150").then(function (res) {
        if (!res || res.ok !== true || !res.data) return;
        var labels = toMillis(res.data.labels);
        setLine(charts.ctCPU, labels, res.data.cpu || []);
        setLine(charts.ctMem, labels, res.data.memory || []);
      }).catch(function (err) { console.log("Failed to load container detail:", err); });
    }

    function showContainerDetail(name) {
      openContainer = name;
      setText("container-detail-title", name + " — Erőforrás előzmények");
      var card = byId("container-detail");
      card.style.display = "block";
      card.scrollIntoView({ behavior: "smooth" });
      loadContainer();
    }
    actions["close-container"] = function () {
      byId("container-detail").style.display = "none";
      openContainer = null;
    };

    function rangeBar(id, onPick) {
      var buttons = Array.prototype.slice.call(document.querySelectorAll("#" + id + " .filter-btn"));
      buttons.forEach(function (b) {
        b.addEventListener("click", function () {
          buttons.forEach(function (o) { o.classList.toggle("active", o === b); });
          onPick(b.getAttribute("data-range"));
        });
      });
    }

    charts.cpu = lineChart("chart-cpu", COLORS.cpu, "%", true);
    charts.memory = lineChart("chart-memory", COLORS.memory, "GB", true);
    charts.temp = lineChart("chart-temp", COLORS.temp, "°C", false);
    charts.load = lineChart("chart-load", COLORS.load, "", true);
    function pick(i) { if (containerNames[i] !== undefined) showContainerDetail(containerNames[i]); }
    charts.barCPU = barChart("chart-bar-cpu", "#0088cc", "%", pick);
    charts.barMem = barChart("chart-bar-mem", "#238636", "MB", pick);
    charts.ctCPU = lineChart("chart-ct-cpu", COLORS.cpu, "%", true);
    charts.ctMem = lineChart("chart-ct-mem", COLORS.memory, "MB", true);
    window.norvakCharts = charts;

    rangeBar("system-range", function (r) { systemRange = r; loadSystem(); });
    rangeBar("container-range", function (r) { containerRange = r; loadContainer(); });

    loadSysInfo();
    loadSystem();
    loadSummary();
    setInterval(function () { loadSystem(); loadSummary(); loadContainer(); }, 60000);
  }

  // ---- start: each page's part finds its own root element ----

  function start() {
    initStacksFilter();
    initRestore();
    initDeploy();
    initLogs();
    initMonitoring();
    initBackups();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
