// The dashboard page: keeps the readings pushed by the tool (server-sent events) and draws the
// network, this node's figures, the peer table with its plots and the delivery failures.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
const KEEP_SECONDS = 300;
const state = { samples: [], failures: [], last: null, historyT: -1 };

function el(name, attrs, text) {
  const node = name.startsWith("svg:") ? document.createElementNS(SVG, name.slice(4)) : document.createElement(name);
  for (const [key, value] of Object.entries(attrs || {})) {
    node.setAttribute(key, value);
  }
  if (text !== undefined) {
    node.textContent = text;
  }
  return node;
}

// "node 2" from "0x0002...": the number in the top 16 bits.
function nodeName(id) {
  return "node " + parseInt(id.slice(2, 6), 16);
}

function temporal(id) {
  return id.slice(6) !== "000000000000";
}

function duration(ms) {
  if (ms === null || ms === undefined) return "-";
  if (ms < 1000) return ms + " ms";
  const s = ms / 1000;
  if (s < 120) return s.toFixed(1) + " s";
  if (s < 7200) return (s / 60).toFixed(1) + " min";
  return (s / 3600).toFixed(1) + " h";
}

function rate(value) {
  return value >= 100 ? value.toFixed(0) : value.toFixed(1);
}

function clockTime(t) {
  const when = new Date(Date.now() - (state.last ? (state.last.t - t) * 1000 : 0));
  return when.toLocaleTimeString();
}

function addSample(t, rates) {
  const lastT = state.samples.length ? state.samples[state.samples.length - 1].t : -1;
  if (t <= lastT) return;
  state.samples.push({ t: t, rates: rates });
  while (state.samples.length && state.samples[0].t < t - KEEP_SECONDS) state.samples.shift();
}

function addFailures(failures) {
  for (const failure of failures) state.failures.push(failure);
  while (state.failures.length > 100) state.failures.shift();
}

function drawIdentity(update) {
  const source = document.getElementById("source");
  source.textContent = (update.reachable ? "reading " : "cannot read ") + update.source;
  source.className = update.reachable ? "source" : "source unreachable";
  if (!update.state) return;
  const node = update.state.node;
  const network = temporal(node.sid_id) ? "network " + node.sid_id : "network " + parseInt(node.sid_id.slice(2, 6), 16) + " (not formed)";
  document.getElementById("identity").textContent =
    nodeName(node.id) + " · DIN " + node.id + " · " + network + (node.master ? " · master" : "");
}

function drawNodeFigures(update) {
  if (!update.state) return;
  const node = update.state.node;
  const delivery = update.state.delivery;
  const figures = [
    ["Up for", duration(node.uptime_ms)],
    ["Connections", node.connections_used + " of " + node.connections_capacity],
    ["Send budget", node.tx_budget_used + " of " + node.tx_budget_size + " bytes"],
    ["Receive budget", node.rx_budget_used + " of " + node.rx_budget_size + " bytes"],
    ["Events delivered", node.events_delivered],
    ["Objects sent", delivery.sent],
    ["Objects given up", delivery.given_up],
  ];
  const list = document.getElementById("node-figures");
  list.replaceChildren();
  for (const [name, value] of figures) {
    list.append(el("dt", {}, name), el("dd", { "data-field": name }, String(value)));
  }
}

// Node positions: this node in the middle, its peers on a circle in order of DIN.
function layout(peers) {
  const places = new Map();
  places.set("self", { x: 320, y: 200 });
  peers.forEach((peer, i) => {
    const angle = -Math.PI + (2 * Math.PI * i) / Math.max(peers.length, 1);
    places.set(peer.id, { x: 320 + 230 * Math.cos(angle), y: 200 + 140 * Math.sin(angle) });
  });
  return places;
}

function drawGraph(update) {
  if (!update.state) return;
  const svg = document.getElementById("graph");
  const me = update.state.node;
  const peers = update.state.peers;
  const places = layout(peers);
  const byId = new Map(peers.map((peer) => [peer.id, peer]));
  svg.replaceChildren();
  const links = el("svg:g", { class: "links" });
  const nodes = el("svg:g", { class: "nodes" });
  for (const peer of peers) {
    const to = places.get(peer.id);
    let from = places.get("self");
    let kind = "direct";
    let fromId = me.id;
    if (peer.state === "routed") {
      kind = "route";
      if (peer.via_id && byId.has(peer.via_id)) {
        from = places.get(peer.via_id);
        fromId = peer.via_id;
      }
    } else if (peer.state === "disconnected") {
      kind = "down";
    }
    links.append(el("svg:line", {
      class: "link " + kind, "data-from": fromId, "data-to": peer.id,
      x1: from.x, y1: from.y, x2: to.x, y2: to.y,
    }));
  }
  const drawNode = (id, place, classes, sub, isMaster) => {
    const group = el("svg:g", { class: "node " + classes + (isMaster ? " master" : ""), "data-id": id, transform: `translate(${place.x},${place.y})` });
    if (isMaster) group.append(el("svg:circle", { class: "ring", r: 34 }));
    group.append(el("svg:circle", { r: 28 }));
    group.append(el("svg:title", {}, id));
    group.append(el("svg:text", { class: "name" }, nodeName(id).replace("node ", "")));
    group.append(el("svg:text", { class: "sub", y: 48 }, sub));
    nodes.append(group);
  };
  drawNode(me.id, places.get("self"), "self", "this node", me.master);
  for (const peer of peers) {
    const rtt = peer.round_trip_ms === null ? "" : " · " + peer.round_trip_ms + " ms";
    drawNode(peer.id, places.get(peer.id), peer.state, nodeName(peer.id) + rtt, peer.master);
  }
  svg.append(links, nodes);
}

// A small plot of the last minutes: one polyline per series, scaled to the largest value.
function spark(id, series) {
  const svg = el("svg:svg", { class: "spark", viewBox: "0 0 120 28", preserveAspectRatio: "none" });
  const newest = state.samples.length ? state.samples[state.samples.length - 1].t : 0;
  let top = 0;
  for (const sample of state.samples) {
    const figures = sample.rates[id];
    if (!figures) continue;
    for (const name of series) top = Math.max(top, figures[name] || 0);
  }
  for (const name of series) {
    const points = [];
    for (const sample of state.samples) {
      const figures = sample.rates[id];
      if (!figures || figures[name] === null || figures[name] === undefined) continue;
      const x = 120 - ((newest - sample.t) / KEEP_SECONDS) * 120;
      const y = 26 - (top > 0 ? (figures[name] / top) * 24 : 0);
      points.push(x.toFixed(1) + "," + y.toFixed(1));
    }
    svg.append(el("svg:polyline", { class: name === "rtt_ms" ? "rtt" : name, points: points.join(" ") }));
  }
  return svg;
}

function cell(row, field, text, plot) {
  const td = el("td", { "data-field": field }, text);
  if (plot) td.append(plot);
  row.append(td);
  return td;
}

function givenUpText(peer) {
  const reasons = ["retries_exhausted", "node_removed", "engine_stopped", "connection_lost", "network_left"]
    .filter((reason) => peer[reason] > 0)
    .map((reason) => reason.replace("_", " ") + " " + peer[reason]);
  return String(peer.given_up) + (reasons.length ? " (" + reasons.join(", ") + ")" : "");
}

function drawPeers(update) {
  if (!update.state) return;
  const body = document.querySelector("#peers tbody");
  body.replaceChildren();
  for (const peer of update.state.peers) {
    const figures = (update.rates || {})[peer.id] || { in: 0, out: 0 };
    const row = el("tr", { "data-id": peer.id });
    cell(row, "node", nodeName(peer.id) + (peer.master ? " (master)" : "")).title = peer.id;
    const stateCell = cell(row, "state", "");
    const via = peer.state === "routed" && peer.via_id ? " via " + nodeName(peer.via_id) : "";
    stateCell.append(el("span", { class: "state-" + peer.state }, peer.state + via));
    cell(row, "round_trip_ms", peer.round_trip_ms === null ? "-" : peer.round_trip_ms + " ms", spark(peer.id, ["rtt_ms"]));
    cell(row, "clock", peer.clock.replace("_", " ") + (peer.clock === "none" ? "" : " (" + peer.clock_offset_ms + " ms)"));
    cell(row, "objects", peer.objects_in + " / " + peer.objects_out);
    cell(row, "rates", rate(figures.in) + " / " + rate(figures.out) + " /s", spark(peer.id, ["in", "out"]));
    cell(row, "bytes", peer.bytes_in + " / " + peer.bytes_out);
    cell(row, "queued", String(peer.queued));
    cell(row, "retries", String(peer.retries));
    cell(row, "given_up", givenUpText(peer));
    cell(row, "last_heard_ms", peer.last_heard_ms === null ? "never" : duration(peer.last_heard_ms) + " ago");
    body.append(row);
  }
}

function drawFailures() {
  const list = document.getElementById("failures");
  list.replaceChildren();
  if (!state.failures.length) {
    list.append(el("li", { class: "none" }, "none so far"));
    return;
  }
  for (const failure of state.failures.slice().reverse()) {
    const text = clockTime(failure.t) + " · " + nodeName(failure.din) + ": " + failure.count +
      (failure.count === 1 ? " object" : " objects") + " given up (" + failure.reason.replace("_", " ") + ")";
    list.append(el("li", { "data-din": failure.din, "data-reason": failure.reason }, text));
  }
}

function apply(update) {
  state.last = update;
  if (update.state) addSample(update.t, update.rates);
  if (update.t > state.historyT) addFailures(update.failures);  // else the history had them
  drawIdentity(update);
  drawNodeFigures(update);
  drawGraph(update);
  drawPeers(update);
  drawFailures();
  document.body.dataset.readings = String((Number(document.body.dataset.readings) || 0) + 1);
}

const events = new EventSource("/events");
events.addEventListener("history", (message) => {
  const history = JSON.parse(message.data);
  for (const sample of history.samples) addSample(sample.t, sample.rates);
  addFailures(history.failures);
  if (history.samples.length) state.historyT = history.samples[history.samples.length - 1].t;
});
events.addEventListener("update", (message) => apply(JSON.parse(message.data)));
