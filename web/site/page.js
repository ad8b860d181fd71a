// The page: the book as a table of legs and the underlying's inputs, the
// figures of each chosen method, V(x) with its tail, and the figures against
// the horizon. Every figure comes from the engine (risk_web.js), which runs
// option_risk itself on the page's arguments: its checks, its messages and
// its JSON.
"use strict";

const LEVELS = [0.5, 0.75, 0.9, 0.95, 0.975, 0.99, 0.995, 0.999, 0.9995, 0.9999];
const METHODS = ["exact", "quadrature", "delta_normal", "delta_gamma", "monte_carlo", "report"];
const CHOSEN = ["exact", "quadrature", "delta_gamma"];
const DEFAULT_BOOK = {
  rate: 0.05, horizon: 0.25,
  underlyings: [{ name: "S", spot: 100, drift: 0.07, vol: 0.25, dividend: 0 }],
  legs: [{ type: "put", strike: 100, expiry: 1, quantity: -1 },
         { type: "call", strike: 100, expiry: 1, quantity: -1 },
         { type: "stock", quantity: 0.3 }],
};
const MARKET = ["spot", "drift", "vol", "dividend"];

const page = {
  engine: null,
  book: null,     // the book as the page holds it: numbers, or texts typed
  level: 0.99,
  methods: CHOSEN.slice(),
  pending: false,
  generation: 0,
};

const $ = (id) => document.getElementById(id);

// A text as the book file takes it: a number where it reads as one, so that
// JSON carries the double the text names; otherwise the text, for the
// engine to accept (a fraction of years such as 10/252) or refuse.
function asValue(text) {
  const trimmed = String(text).trim();
  return /^-?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(trimmed) ? Number(trimmed) : trimmed;
}

function shown(value) {
  return typeof value === "number" ? String(value) : value;
}

// The fragment: #book=<the book's JSON, URL-encoded>&level=<level>.
function readFragment() {
  const fields = new URLSearchParams(location.hash.slice(1));
  let book = DEFAULT_BOOK;
  let level = 0.99;
  try {
    if (fields.has("book")) {
      book = JSON.parse(fields.get("book"));
    }
  } catch (error) {
    book = DEFAULT_BOOK;
  }
  if (fields.has("level")) {
    level = asValue(fields.get("level"));
  }
  page.book = JSON.parse(JSON.stringify(book));
  page.level = level;
}

function writeFragment() {
  const fragment = "#book=" + encodeURIComponent(JSON.stringify(page.book)) +
                   "&level=" + encodeURIComponent(shown(page.level));
  if (location.hash !== fragment) {
    history.replaceState(null, "", fragment);
  }
}

function underlying() {
  if (!Array.isArray(page.book.underlyings) || page.book.underlyings.length === 0) {
    page.book.underlyings = [{ name: "S" }];
  }
  return page.book.underlyings[0];
}

// The least expiry of the option legs: the horizon's slider ends there.
function leastExpiry() {
  const expiries = (page.book.legs || []).filter((leg) => leg.type !== "stock")
    .map((leg) => Number(leg.expiry)).filter((e) => Number.isFinite(e) && e > 0);
  return expiries.length > 0 ? Math.min(...expiries) : 2;
}

// The inputs from the book ----------------------------------------------

function fillInputs() {
  const market = underlying();
  for (const name of MARKET) {
    $(name).value = market[name] === undefined ? (name === "dividend" ? "0" : "") :
                    shown(market[name]);
  }
  $("rate").value = shown(page.book.rate);
  $("horizon").value = shown(page.book.horizon);
  fillLegs();
  fillSliders();
}

function fillSliders() {
  const vol = Number(underlying().vol);
  if (Number.isFinite(vol)) {
    $("vol-slider").value = String(vol);
  }
  $("vol-shown").value = shown(underlying().vol);
  const slider = $("horizon-slider");
  const end = leastExpiry();
  slider.max = String(end);
  slider.step = String(end / 200);
  slider.min = String(end / 200);
  const horizon = Number(page.book.horizon);
  if (Number.isFinite(horizon)) {
    slider.value = String(horizon);
  }
  $("horizon-shown").value = shown(page.book.horizon);
  const level = Number(page.level);
  let nearest = 0;
  LEVELS.forEach((l, i) => {
    if (Math.abs(l - level) < Math.abs(LEVELS[nearest] - level)) {
      nearest = i;
    }
  });
  $("level-slider").value = String(nearest);
  $("level-shown").value = shown(page.level);
}

function fillLegs() {
  const body = $("legs").tBodies[0];
  body.textContent = "";
  (page.book.legs || []).forEach((leg, index) => {
    const row = body.insertRow();
    const type = document.createElement("select");
    for (const kind of ["put", "call", "stock"]) {
      type.add(new Option(kind, kind, false, leg.type === kind));
    }
    type.dataset.leg = index;
    type.dataset.field = "type";
    row.insertCell().appendChild(type);
    for (const field of ["strike", "expiry", "quantity"]) {
      const input = document.createElement("input");
      input.type = "text";
      input.dataset.leg = index;
      input.dataset.field = field;
      input.value = leg[field] === undefined ? "" : shown(leg[field]);
      input.disabled = leg.type === "stock" && field !== "quantity";
      row.insertCell().appendChild(input);
    }
    const share = row.insertCell();
    share.className = "share-of-tce";
    const remove = document.createElement("button");
    remove.type = "button";
    remove.textContent = "remove";
    remove.dataset.remove = index;
    row.insertCell().appendChild(remove);
  });
}

function fillMethods() {
  const box = $("methods");
  box.textContent = "";
  for (const method of METHODS) {
    const label = document.createElement("label");
    const check = document.createElement("input");
    check.type = "checkbox";
    check.value = method;
    check.checked = page.methods.includes(method);
    label.append(check, " " + method);
    box.appendChild(label);
  }
}

// The book from the inputs ---------------------------------------------

function readInputs(event) {
  const target = event.target;
  const market = underlying();
  if (target.dataset.leg !== undefined) {
    const leg = page.book.legs[Number(target.dataset.leg)];
    if (target.dataset.field === "type") {
      leg.type = target.value;
      if (leg.type === "stock") {
        delete leg.strike;
        delete leg.expiry;
      } else {
        leg.strike = leg.strike === undefined ? 100 : leg.strike;
        leg.expiry = leg.expiry === undefined ? 1 : leg.expiry;
      }
      fillLegs();
    } else {
      leg[target.dataset.field] = asValue(target.value);
    }
    fillSliders();
  } else if (MARKET.includes(target.id)) {
    market[target.id] = asValue(target.value);
    fillSliders();
  } else if (target.id === "rate" || target.id === "horizon") {
    page.book[target.id] = asValue(target.value);
    fillSliders();
  } else if (target.id === "vol-slider") {
    market.vol = Number(target.value);
    $("vol").value = shown(market.vol);
    $("vol-shown").value = shown(market.vol);
  } else if (target.id === "horizon-slider") {
    page.book.horizon = Number(target.value);
    $("horizon").value = shown(page.book.horizon);
    $("horizon-shown").value = shown(page.book.horizon);
  } else if (target.id === "level-slider") {
    page.level = LEVELS[Number(target.value)];
    $("level-shown").value = shown(page.level);
  } else if (target.type === "checkbox") {
    page.methods = METHODS.filter((m) =>
      $("methods").querySelector(`input[value="${m}"]`).checked);
  } else {
    return;
  }
  schedule();
}

// Once a frame, however many inputs moved in it.
function schedule() {
  writeFragment();
  if (!page.pending) {
    page.pending = true;
    requestAnimationFrame(() => {
      page.pending = false;
      update();
    });
  }
}

// The figures -----------------------------------------------------------

function run(args) {
  return page.engine.run(args, JSON.stringify(page.book));
}

function refuse(message) {
  // The engine names a book read from its input "-".
  $("message").textContent = message.replace(/^-: /, "The book: ");
  $("message").hidden = false;
  $("figures").tBodies[0].textContent = "";
  for (const cell of document.querySelectorAll(".share-of-tce")) {
    cell.textContent = "";
  }
  for (const id of ["curve", "horizon-plot"]) {
    $(id).textContent = "";
  }
  $("timing").textContent = "";
  document.body.dataset.state = "refused";
}

function figureCell(row, method, figure, value) {
  const cell = row.insertCell();
  if (value === null || value === undefined) {
    return;
  }
  const span = document.createElement("span");
  span.dataset.method = method;
  span.dataset.figure = figure;
  span.dataset.value = String(value);
  span.textContent = Math.abs(value) >= 1e6 || (value !== 0 && Math.abs(value) < 1e-3)
                       ? value.toPrecision(6) : value.toFixed(4);
  cell.appendChild(span);
}

function update() {
  if (page.methods.length === 0) {
    refuse("Choose at least one method.");
    return;
  }
  const started = performance.now();
  const result = run(["--book", "-", "--level", shown(page.level), "--method",
                      page.methods.join(","), "--paths", "100000", "--format", "json"]);
  const took = performance.now() - started;
  if (result.status !== 0) {
    refuse(result.message);
    return;
  }
  $("message").hidden = true;
  const results = JSON.parse(result.out).results;
  const body = $("figures").tBodies[0];
  body.textContent = "";
  let quantile = NaN;
  for (const entry of results) {
    const row = body.insertRow();
    row.insertCell().textContent = entry.method;
    figureCell(row, entry.method, "quantile", entry.quantile);
    figureCell(row, entry.method, "tce", entry.tce);
    const note = row.insertCell();
    note.className = "note";
    note.textContent = entry.note || "";
    if (entry.method === "exact" && entry.contributions) {
      document.querySelectorAll(".share-of-tce").forEach((cell, i) => {
        cell.textContent = entry.contributions[i].toFixed(3);
      });
    }
    if (Number.isNaN(quantile) && entry.quantile !== null) {
      quantile = entry.quantile;
    }
  }
  $("timing").textContent = `the figures took ${took.toFixed(1)} ms in this browser`;
  document.body.dataset.figuresMs = String(took);
  drawCurve(quantile);
  // The frame's work: the figures, their table and V(x) drawn.
  document.body.dataset.updateMs = String(performance.now() - started);
  document.body.dataset.state = "ready";
  // The horizon's plot after the figures are on the screen, and only for
  // the last request.
  const generation = ++page.generation;
  setTimeout(() => {
    if (generation === page.generation) {
      drawHorizon();
    }
  }, 0);
}

function drawCurve(quantile) {
  const curve = page.engine.curve(JSON.stringify(page.book), quantile, -4, 4, 321);
  if (curve.message !== undefined) {
    $("curve").textContent = "";
    return;
  }
  const v = curve.v.filter(Number.isFinite);
  const frame = Plot.frame($("curve"), [-4, 4], [Math.min(...v, quantile), Math.max(...v)],
                           { x: "the draw x", y: "V(x)" });
  for (const [lo, hi] of curve.tail) {
    Plot.band(frame, lo, hi, "tail");
  }
  Plot.line(frame, curve.x, curve.v, "v");
  if (Number.isFinite(quantile)) {
    Plot.level(frame, quantile, "q");
  }
  Plot.legend(frame, [["V(x)", "v"], [`quantile ${quantile.toFixed(3)}`, "q"]]);
}

function drawHorizon() {
  const end = leastExpiry();
  const from = end / 40;
  const result = run(["--book", "-", "--level", shown(page.level), "--method", "exact",
                      "--scan", `horizon=${from}:${end}:24`, "--format", "json"]);
  if (result.status !== 0) {
    $("horizon-plot").textContent = "";
    return;
  }
  const results = JSON.parse(result.out).results;
  const horizons = results.map((r) => r.horizon);
  const vars = results.map((r) => (r.quantile === null ? NaN : -r.quantile));
  const tces = results.map((r) => (r.tce === null ? NaN : r.tce));
  const all = vars.concat(tces).filter(Number.isFinite);
  const frame = Plot.frame($("horizon-plot"), [0, end], [Math.min(0, ...all), Math.max(...all)],
                           { x: "horizon, years", y: "loss" });
  Plot.line(frame, horizons, vars, "var");
  Plot.line(frame, horizons, tces, "tce");
  const now = Number(page.book.horizon);
  if (Number.isFinite(now)) {
    Plot.at(frame, now, "now");
  }
  Plot.legend(frame, [["value at risk", "var"], ["TCE", "tce"]]);
}

// Start -----------------------------------------------------------------

function load() {
  readFragment();
  fillInputs();
  update();
}

function main(engine) {
  page.engine = engine;
  fillMethods();
  $("inputs").addEventListener("input", readInputs);
  $("inputs").addEventListener("change", readInputs);
  $("add-leg").addEventListener("click", () => {
    page.book.legs = page.book.legs || [];
    page.book.legs.push({ type: "call", strike: 100, expiry: 1, quantity: 1 });
    fillLegs();
    schedule();
  });
  $("legs").addEventListener("click", (event) => {
    if (event.target.dataset.remove !== undefined) {
      page.book.legs.splice(Number(event.target.dataset.remove), 1);
      fillLegs();
      fillSliders();
      schedule();
    }
  });
  window.addEventListener("hashchange", () => {
    const before = JSON.stringify([page.book, page.level]);
    readFragment();
    if (JSON.stringify([page.book, page.level]) !== before) {
      fillInputs();
      update();
    }
  });
  load();
}

createRiskEngine().then(main);
