// The operator's page of the management interface: logging on, the server at a glance,
// pauses and suppressions, the live monitor ("/events") and the send log's live stream
// ("/log"). Everything the server sends is put into the page as text (textContent),
// never as markup. Requests go to the page's own origin, which the server's origin check
// of forms and WebSockets lets through; every request gives up after 20 seconds, and the
// lists of the live views keep their newest entries only.
"use strict";

const waitLimit = 20000;
// a log-on after repeated failures is answered late on purpose (up to 30 seconds)
const logonLimit = 45000;
const keptEvents = 200;
const keptAttempts = 200;
// the 24 figures of a "counters" event, in the order they travel
const figureNames = [
  "bytes", "connects", "reuses", "attempts", "unassignable", "deliveries", "errors", "greylisted",
  "expired", "norecipients", "noips", "notsecure", "nobody", "strange", "forcederrors", "forcedgreylisted",
  "untriederrors", "untriedgreylisted", "connections", "connecting", "idle", "queue", "assigned", "parked",
];

const byId = (id) => document.getElementById(id);

// a value of the server as text: nothing for null, JSON for objects
function text(value) {
  if (value === null || value === undefined) return "";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

// a time in seconds since 1970 as UTC text; 0 or nothing is "never"
function when(seconds) {
  const number = Number(seconds);
  if (!number) return "never";
  return new Date(number * 1000).toISOString().replace("T", " ").replace(/\.\d+Z$/, " UTC");
}

function element(tag, content, className) {
  const node = document.createElement(tag);
  if (content !== undefined) node.textContent = text(content);
  if (className) node.className = className;
  return node;
}

function button(label, action) {
  const node = element("button", label);
  node.type = "button";
  node.addEventListener("click", action);
  return node;
}

function say(message, fine = false) {
  const node = byId("message");
  node.textContent = message;
  node.className = fine ? "message fine" : "message";
}

class NotLoggedOn extends Error {}

function request(path, options = {}, limit = waitLimit) {
  return fetch(path, { cache: "no-store", credentials: "same-origin", ...options, signal: AbortSignal.timeout(limit) });
}

// a JSON view; a 401 shows the logon form
async function view(path) {
  const answer = await request(path);
  if (answer.status === 401) {
    loggedOff("The session has ended: please log on again.");
    throw new NotLoggedOn(path);
  }
  if (!answer.ok) throw new Error(`${path} answered ${answer.status}`);
  return answer.json();
}

// a form sent by POST or DELETE (the fields as a form body: the server takes a body of
// another type for its JSON API); the answer's text
async function send(method, path, fields) {
  const answer = await request(path, { method, body: new URLSearchParams(fields) });
  if (answer.status === 401) {
    loggedOff("The session has ended: please log on again.");
    throw new NotLoggedOn(path);
  }
  const body = await answer.text();
  if (!answer.ok) throw new Error(`${method} ${path} answered ${answer.status}${body ? ": " + body : ""}`);
  return body;
}

// Fills a table: columns are [heading, value of a row, class of the cell]; actions, when
// given, makes the buttons of a row's last cell.
function fill(table, columns, rows, actions) {
  table.replaceChildren();
  const head = element("thead");
  const headings = element("tr");
  for (const [heading] of columns) headings.appendChild(element("th", heading));
  if (actions) headings.appendChild(element("th", ""));
  head.appendChild(headings);
  const body = element("tbody");
  if (!Array.isArray(rows) || rows.length === 0) {
    const none = element("tr");
    const cell = element("td", "none", "empty");
    cell.colSpan = columns.length + (actions ? 1 : 0);
    none.appendChild(cell);
    body.appendChild(none);
  } else {
    for (const row of rows) body.appendChild(tableRow(columns, row, actions));
  }
  table.append(head, body);
}

function tableRow(columns, row, actions) {
  const line = element("tr");
  for (const [, value, className] of columns) line.appendChild(element("td", value(row), className));
  if (actions) {
    const cell = element("td");
    for (const made of actions(row)) cell.appendChild(made);
    line.appendChild(cell);
  }
  return line;
}

function unavailable(table, reason) {
  table.replaceChildren();
  const line = element("tr");
  line.appendChild(element("td", reason, "empty"));
  table.appendChild(line);
}

const field = (name) => (row) => row[name];
const yesNo = (name) => (row) => (row[name] === true || row[name] === "1" || row[name] === 1 ? "yes" : "no");

// ---- the server at a glance

let poolNames = new Map();
const poolOf = (id) => (poolNames.has(Number(id)) ? `${poolNames.get(Number(id))} (${id})` : text(id));

const views = {
  pools: {
    path: "/pools",
    columns: [["Id", field("id")], ["Name", field("name")], ["Description", field("description"), "long"]],
    taken(rows) { poolNames = new Map([[0, "default"], ...rows.map((row) => [Number(row.id), text(row.name)])]); },
  },
  mtas: {
    path: "/mtas",
    columns: [["Address", field("ip")], ["Host name", field("name")], ["Pool", (row) => poolOf(row.pool_id)],
              ["Lookup", field("state")]],
  },
  domains: { path: "/domains", columns: [["Group", (name) => name]] },
  // the cluster view lists the other members: this server heads the table
  cluster: {
    path: "/cluster",
    columns: [["Member", field("url")],
              ["", (row) => (row.self ? "this server" : row.refused ? `refused this server: ${text(row.refused)}` : "")]],
    rows: (rows) => [{ url: location.origin, self: true }, ...(Array.isArray(rows) ? rows : [])],
    missing: "not in a cluster",
  },
  errors: {
    path: "/errors",
    columns: [["Pool", (row) => (Number(row.pool_id) < 0 ? "any" : poolOf(row.pool_id))], ["From", field("localip")],
              ["Domain", field("domain")], ["Tag", field("tag")], ["Code", field("code")],
              ["Extended", field("extended")], ["Description", field("description"), "long"],
              ["Occurrences", field("occurrences")], ["Enabled", yesNo("enabled")], ["Cluster", yesNo("cluster")]],
  },
  paused: {
    path: "/paused",
    columns: [["From", (row) => (row.from === null || row.from === "" ? "every sender" : poolOrAddress(row.from))],
              ["To", (row) => row.to || "everywhere"], ["Tag", (row) => row.tag || "every tag"],
              ["Until", (row) => when(row.expire)], ["Cluster", yesNo("cluster")]],
    actions: (row) => [button("Lift", () => lift(row))],
  },
  suppressions: {
    path: "/suppressions",
    columns: [["Value", field("value")], ["Code", field("code")], ["Extended", field("extended")],
              ["Description", field("description"), "long"], ["Enabled", yesNo("enabled")]],
    actions: (row) => [button("Remove", () => unsuppress(row))],
  },
};

const poolOrAddress = (from) => (typeof from === "number" ? `pool ${poolOf(from)}` : text(from));

async function show(name) {
  const shown = views[name];
  const table = byId(name);
  try {
    const rows = await view(shown.path);
    if (shown.taken) shown.taken(rows);
    fill(table, shown.columns, shown.rows ? shown.rows(rows) : rows, shown.actions);
  } catch (error) {
    if (error instanceof NotLoggedOn) throw error;
    unavailable(table, shown.missing || `unavailable (${error.message})`);
  }
}

async function refresh() {
  try {
    // the pools first: the other tables name them
    await show("pools");
    await Promise.all(Object.keys(views).filter((name) => name !== "pools").map(show));
  } catch (error) {
    if (!(error instanceof NotLoggedOn)) say(error.message);
  }
}

// ---- pauses and suppressions

async function act(work, done) {
  try {
    const answer = await work();
    say(done(answer), true);
  } catch (error) {
    if (!(error instanceof NotLoggedOn)) say(error.message);
  }
}

const idOf = (answer) => {
  try {
    return JSON.parse(answer).id;
  } catch {
    return "";
  }
};

function addPause(event) {
  event.preventDefault();
  const until = byId("pause-expire").value;
  const fields = {
    from: byId("pause-from").value.trim(),
    to: byId("pause-to").value.trim(),
    tag: byId("pause-tag").value.trim(),
    cluster: byId("pause-cluster").checked ? "1" : "0",
    expire: until ? String(Math.floor(new Date(until).getTime() / 1000)) : "0",
  };
  act(() => send("POST", "/paused", fields), (answer) => {
    event.target.reset();
    show("paused");
    return `Pause ${idOf(answer)} added.`;
  });
}

function lift(row) {
  act(() => send("DELETE", "/paused", { id: row.id }), () => {
    show("paused");
    return `Pause ${text(row.id)} lifted.`;
  });
}

function addSuppression(event) {
  event.preventDefault();
  const fields = {
    id: "0",
    value: byId("suppression-value").value.trim(),
    code: byId("suppression-code").value.trim(),
    extended: byId("suppression-extended").value.trim(),
    description: byId("suppression-description").value.trim(),
    enabled: "1",
  };
  act(() => send("POST", "/suppression", fields), (answer) => {
    event.target.reset();
    show("suppressions");
    return `Suppression ${idOf(answer)} added.`;
  });
}

function unsuppress(row) {
  act(() => send("DELETE", "/suppression", { id: row.id }), () => {
    show("suppressions");
    return `Suppression of ${text(row.value)} removed.`;
  });
}

// ---- the live views over WebSockets

// A WebSocket of the page's own origin with the form's fields in its query; onMessage
// gets each message's JSON. The state element says what the socket does.
class Live {
  constructor(path, stateId, onMessage) {
    this.path = path;
    this.state = byId(stateId);
    this.onMessage = onMessage;
    this.socket = null;
  }

  open(fields) {
    this.close();
    const query = new URLSearchParams(Object.entries(fields).filter(([, value]) => value !== ""));
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const socket = new WebSocket(`${scheme}//${location.host}${this.path}${query.size ? "?" + query : ""}`);
    this.socket = socket;
    this.state.textContent = "connecting";
    socket.onopen = () => { if (this.socket === socket) this.state.textContent = "open"; };
    socket.onmessage = (message) => {
      if (this.socket !== socket) return;
      let data;
      try {
        data = JSON.parse(message.data);
      } catch {
        return;
      }
      this.onMessage(data);
    };
    socket.onclose = (closed) => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.state.textContent = `closed (${closed.code})`;
    };
  }

  close() {
    const socket = this.socket;
    this.socket = null;
    if (socket) socket.close(1000);
    this.state.textContent = "stopped";
  }
}

function keep(list, item, most) {
  list.insertBefore(item, list.firstChild);
  while (list.childElementCount > most) list.lastElementChild.remove();
}

// The figures of the latest second and, for the counts (the figures before
// "connections", which are gauges), their sums over the seconds of the last minute: a
// delivery shows there for a minute, not only in its one second. Four name and value
// pairs a row.
const gauges = figureNames.indexOf("connections");
let lastSeconds = [];

function showFigures(data) {
  if (data === undefined) lastSeconds = [];
  else lastSeconds = [...lastSeconds.slice(-59), Array.isArray(data) ? data : []];
  const latest = lastSeconds.length ? lastSeconds[lastSeconds.length - 1] : [];
  const sums = figureNames.slice(0, gauges).map((name, at) =>
    lastSeconds.reduce((sum, second) => sum + (Number(second[at]) || 0), 0));
  const table = (id, values) => {
    const shown = byId(id);
    shown.replaceChildren();
    const body = element("tbody");
    for (let first = 0; first < values.length; first += 4) {
      const line = element("tr");
      for (let at = first; at < Math.min(first + 4, values.length); ++at)
        line.append(element("th", figureNames[at]), element("td", text(values[at] ?? 0)));
      body.appendChild(line);
    }
    shown.appendChild(body);
  };
  table("figures", figureNames.map((name, at) => latest[at] ?? 0));
  table("minute-figures", sums);
}

function showRuntime(event) {
  const rows = ["deliveries", "consumed"].map((name) => ({ name, figures: event[name] || {} }));
  const sum = (window) => (row) => (Array.isArray(row.figures[window]) ? row.figures[window][0] : "");
  fill(byId("minute"), [["", field("name")], ["Minute", sum("minute")], ["Hour", sum("hour")],
                        ["Day", sum("day")], ["Since start", (row) => row.figures.total]], rows);
}

// what the broker connection reports each second: the latest of each kind
const brokerKinds = ["consumer", "publisher"];
const periodic = new Set(["counters", "runtime", "dns", "rabbit-statistics", ...brokerKinds]);
const brokerState = new Map();

function showBroker() {
  const rows = [...brokerState].map(([kind, event]) => ({ kind, event }));
  const rest = (row) => Object.entries(row.event).filter(([key]) => key !== "event")
    .map(([key, value]) => `${key} ${text(value)}`).join(", ");
  fill(byId("broker"), [["", field("kind")], ["Now", rest, "long"]], rows);
}

// the pools and sending addresses the monitor lists when it starts
function listed(event) {
  const line = event.event === "pool"
    ? `pool ${text(event.pool)}: ${text(event.name)}`
    : `${text(event.mta)} ${text(event.name)} (pool ${poolOf(event.pool_id)}, lookup ${text(event.state)})`;
  byId("listed").appendChild(element("li", line));
}

// where an event of the tree happened, in words: its sending side and its remote side
function place(event) {
  const given = (value) => value !== undefined && value !== null && value !== "";
  const parts = [];
  if (given(event.from)) parts.push(`from ${typeof event.from === "number" ? `pool ${poolOf(event.from)}` : text(event.from)}`);
  const to = given(event.to) ? event.to : event.domain;
  if (given(to)) parts.push(`to ${text(to)}`);
  for (const domain of [event.domain, event.alias])
    if (given(domain) && domain !== to) parts.push(`(domain ${text(domain)})`);
  return parts.length ? parts.join(" ") : "everywhere";
}

const ofTag = (event) => (event.tag !== undefined && event.tag !== null ? `, tag ${text(event.tag)}` : "");
const reach = (event) => (event.cluster === undefined ? "" : event.cluster ? ", whole cluster" : ", this server");
const nodeKeys = new Set(["event", "from", "to", "pool", "mta", "domain", "ip", "alias", "tag"]);

// an event of the monitor as a line a person reads
function described(event) {
  switch (event.event) {
  case "paused":
    return `delivery ${place(event)}${ofTag(event)} is paused (pause ${text(event.id)}${reach(event)})`;
  case "resumed":
    return `delivery ${place(event)}${ofTag(event)} goes on (pause ${text(event.id)} ended)`;
  case "blocked":
  case "unblocked": {
    const answer = [event.code, event.extended, event.description].map(text).filter((part) => part).join(" ");
    const state = event.event === "blocked" ? "answered" : "no longer answered";
    return `mail ${place(event)}${ofTag(event)} is ${state} ${answer || "with an error"} (rule ${text(event.id)}${reach(event)})`;
  }
  case "skipped":
    return `${text(event.messages)} events left out while the page fell behind`;
  default: {
    const rest = Object.entries(event).filter(([key]) => !nodeKeys.has(key))
      .map(([key, value]) => `${key} ${text(value)}`);
    const where = place(event);
    return [where === "everywhere" ? "" : where, rest.join(", ")].filter((part) => part).join(": ") + ofTag(event);
  }
  }
}

const monitor = new Live("/events", "monitor-state", (event) => {
  const kind = event.event;
  if (kind === "counters") {
    showFigures(event.data || null);
    byId("monitor-state").textContent = "watching";
  } else if (kind === "runtime") {
    showRuntime(event);
  } else if (brokerKinds.includes(kind)) {
    brokerState.set(kind, event);
    showBroker();
  } else if (kind === "pool" || kind === "mta") {
    listed(event);
  } else if (!periodic.has(kind)) {
    const line = element("li");
    line.append(element("b", text(kind)), document.createTextNode(" " + described(event)));
    keep(byId("events"), line, keptEvents);
  }
});

function watch(event) {
  if (event) event.preventDefault();
  byId("events").replaceChildren();
  byId("listed").replaceChildren();
  brokerState.clear();
  showBroker();
  showFigures();
  monitor.open({ from: byId("monitor-from").value.trim(), to: byId("monitor-to").value.trim(),
                 tag: byId("monitor-tag").value.trim() });
}

const attemptColumns = [
  ["Time", (row) => (typeof row.time === "number" ? when(row.time) : text(row.time))], ["Result", field("result")],
  ["State", field("state")], ["Envelope", field("envelope")], ["Recipient", field("recipient")],
  ["From", field("from")], ["To", field("to")], ["Code", field("code")], ["Status", field("status")],
  ["Answer", field("description"), "long"], ["Attempt", field("attempt")],
];

function startLog() {
  fill(byId("log"), attemptColumns, []);
  byId("log").tBodies[0].replaceChildren();
}

const sendLog = new Live("/log", "log-state", (attempt) => {
  if (typeof attempt !== "object" || attempt === null) return;
  const rows = byId("log").tBodies[0];
  if (attempt.skipped > 0) {
    const note = element("tr");
    const cell = element("td", `${attempt.skipped} attempts left out while the page fell behind`, "empty");
    cell.colSpan = attemptColumns.length;
    note.appendChild(cell);
    keep(rows, note, keptAttempts);
  }
  keep(rows, tableRow(attemptColumns, attempt), keptAttempts);
  byId("log-state").textContent = "following";
});

function follow(event) {
  if (event) event.preventDefault();
  startLog();
  sendLog.open({ domain: byId("log-domain").value.trim(), text: byId("log-text").value.trim() });
}

// ---- logging on and off

function loggedOff(reason) {
  monitor.close();
  sendLog.close();
  byId("main").hidden = true;
  byId("logout").hidden = true;
  byId("user").textContent = "";
  byId("logon").hidden = false;
  byId("logon-message").textContent = reason || "";
  byId("password").value = "";
}

function loggedOn(user) {
  byId("logon").hidden = true;
  byId("main").hidden = false;
  byId("logout").hidden = false;
  byId("user").textContent = user ? `logged on as ${user}` : "";
  byId("logon-message").textContent = "";
  say("");
  refresh();
  watch();
  follow();
}

async function logon(event) {
  event.preventDefault();
  const message = byId("logon-message");
  message.textContent = "checking";
  try {
    const form = new URLSearchParams({ username: byId("username").value, password: byId("password").value });
    const answer = await request("/login", { method: "POST", body: form }, logonLimit);
    if (answer.status === 200) return await check();
    if (answer.status === 401) {
      message.textContent = "Wrong user or password.";
      return;
    }
    // a refusal says why and what to do (429: who is let in all the same)
    const said = (await answer.text()).trim().slice(0, 1000);
    message.textContent = `The server answered ${answer.status}${said ? ": " + said : "."}`;
  } catch (error) {
    message.textContent = `No answer: ${error.message}`;
  }
}

async function logout() {
  try {
    await request("/logout", { method: "POST", body: new URLSearchParams({ logout: "1" }) });
  } catch (error) {
    // the session is forgotten on this side all the same
  }
  loggedOff("Logged off.");
}

// whether the session cookie is one the server knows: the page or the logon form
async function check() {
  const answer = await request("/loggedon");
  const state = answer.ok ? await answer.json() : 0;
  if (state && state.authenticated) loggedOn(state.username);
  else loggedOff();
}

async function start() {
  byId("logon-form").addEventListener("submit", logon);
  byId("logout").addEventListener("click", logout);
  byId("refresh").addEventListener("click", refresh);
  byId("pause-form").addEventListener("submit", addPause);
  byId("suppression-form").addEventListener("submit", addSuppression);
  byId("monitor-form").addEventListener("submit", watch);
  byId("monitor-stop").addEventListener("click", () => monitor.close());
  byId("log-form").addEventListener("submit", follow);
  byId("log-stop").addEventListener("click", () => sendLog.close());
  try {
    const started = await (await request("/start")).json();
    byId("server").textContent = `version ${text(started.version)}, running since ${when(started.time)}`;
  } catch (error) {
    byId("server").textContent = "";
  }
  try {
    await check();
  } catch (error) {
    loggedOff(`No answer from the server: ${error.message}`);
  }
}

start();
