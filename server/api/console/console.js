// The moderators' console: plain pages over the server's HTTP API (/v1),
// with the moderator's token kept in this tab's session storage only. Every
// text from the server is put on the page as text, never as markup.
"use strict";

const $ = (id) => document.getElementById(id);
let token = sessionStorage.getItem("natter-token") || "";
let current = null;  // the player shown

function say(text, isError) {
  $("message").textContent = text;
  $("message").className = isError ? "error" : "";
}

async function api(method, path, body) {
  const options = { method, headers: { "Authorization": "Bearer " + token } };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const res = await fetch(path, options);
  let answer = null;
  try { answer = await res.json(); } catch (e) { answer = null; }
  if (!res.ok) {
    const error = answer && answer.error ? answer.error : { code: "http_" + res.status, message: res.statusText };
    if (res.status === 401) logout();
    throw new Error(error.message + " (" + error.code + ")");
  }
  return answer;
}

function when(seconds) {
  if (seconds === null || seconds === undefined) return "no";
  if (seconds === 0) return "for good";
  return "until " + new Date(seconds * 1000).toLocaleString();
}

async function login(event) {
  if (event) event.preventDefault();
  if ($("token").value) token = $("token").value.trim();
  try {
    const me = await api("GET", "/v1/whoami");
    sessionStorage.setItem("natter-token", token);
    $("who").textContent = me.name + " (" + me.role + ")";
    $("login-panel").hidden = true;
    $("console").hidden = false;
    $("logout").hidden = false;
    $("token").value = "";
    say("Logged in as " + me.name + ".");
    loadAudit();
  } catch (e) {
    say("Log-in failed: " + e.message, true);
  }
}

function logout() {
  token = "";
  sessionStorage.removeItem("natter-token");
  $("console").hidden = true;
  $("login-panel").hidden = false;
  $("logout").hidden = true;
  $("who").textContent = "";
}

async function find(event) {
  event.preventDefault();
  const query = $("query").value.trim();
  $("matches").textContent = "";
  try {
    if (/^[0-9]+$/.test(query)) {
      show(await api("GET", "/v1/users/" + query));
      return;
    }
    const page = await api("GET", "/v1/users?limit=20&prefix=" + encodeURIComponent(query));
    if (page.users.length === 0) say("No player's name starts with " + query + ".", true);
    if (page.users.length === 1) { show(page.users[0]); return; }
    for (const u of page.users) {
      const li = document.createElement("li");
      li.textContent = u.id + " " + u.name;
      li.addEventListener("click", () => show(u));
      $("matches").appendChild(li);
    }
  } catch (e) {
    say(e.message, true);
  }
}

function show(user) {
  current = user;
  $("player").hidden = false;
  $("p-id").textContent = user.id;
  $("p-name").textContent = user.name;
  $("p-online").textContent = user.online ? "yes, " + user.where : "no";
  $("p-online").className = user.online ? "yes" : "";
  $("p-ban").textContent = when(user.banned_until) + (user.ban_reason ? " (" + user.ban_reason + ")" : "");
  $("p-ban").className = user.banned_until === null ? "" : "bad";
  $("p-mute").textContent = when(user.muted_until) + (user.mute_reason ? " (" + user.mute_reason + ")" : "");
  $("p-mute").className = user.muted_until === null ? "" : "bad";
  $("p-kept").textContent = user.kept_texts;
  $("p-status").textContent = user.status_text;
}

async function refresh() {
  if (current) show(await api("GET", "/v1/users/" + current.id));
}

async function act(what) {
  if (!current) return;
  const reason = $("reason").value.trim();
  if (!reason) { say("Give a reason first: it goes into the audit trail.", true); $("reason").focus(); return; }
  const path = "/v1/users/" + current.id + "/";
  try {
    if (what === "ban" || what === "mute") {
      const body = { reason };
      const seconds = Number($("duration").value);
      if (seconds > 0) body.duration = seconds;
      await api("POST", path + what, body);
    } else if (what === "unban" || what === "unmute") {
      await api("DELETE", path + what.substring(2));
    } else if (what === "kick") {
      await api("POST", path + "kick", { reason });
    }
    say("Done: " + what + " " + current.id + ".");
    $("reason").value = "";
    await refresh();
    loadAudit();
  } catch (e) {
    say(what + " failed: " + e.message, true);
  }
}

async function sayToAll(event) {
  event.preventDefault();
  try {
    const r = await api("POST", "/v1/say", { text: $("say-text").value });
    say("Sent to " + r.reached + " players.");
    $("say-text").value = "";
    loadAudit();
  } catch (e) {
    say("Sending failed: " + e.message, true);
  }
}

async function loadAudit() {
  const body = $("audit").querySelector("tbody");
  try {
    const page = await api("GET", "/v1/audit?limit=50");
    body.textContent = "";
    for (const row of page.entries) {
      const tr = document.createElement("tr");
      const cells = [new Date(row.at * 1000).toLocaleString(), row.actor, row.operation, row.target, row.reason, row.result];
      for (const text of cells) {
        const td = document.createElement("td");
        td.textContent = text;
        tr.appendChild(td);
      }
      body.appendChild(tr);
    }
  } catch (e) {
    say("The audit trail could not be read: " + e.message, true);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  $("login-form").addEventListener("submit", login);
  $("logout").addEventListener("click", logout);
  $("find-form").addEventListener("submit", find);
  $("say-form").addEventListener("submit", sayToAll);
  $("audit-refresh").addEventListener("click", loadAudit);
  for (const what of ["ban", "unban", "mute", "unmute", "kick"]) $(what).addEventListener("click", () => act(what));
  if (token) login();
});
