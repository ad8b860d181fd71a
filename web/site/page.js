// The page: the book as a table of legs under the underlyings' inputs and
// their correlation, the figures of each chosen method, V(x) with its tail
// (each underlying's V_u(x_u) for a book on several), and the figures
// against the horizon. Every figure comes from the engine (risk_web.js):
// the page's book and settings read into the engine's request, checked by
// its checks (their messages) and evaluated, the results as option_risk's
// JSON has them, their doubles unchanged. With a history file loaded, the
// methods on the market's own history (historical, filtered_historical),
// their backtests (the statistics, the daily series as CSV, the picture
// as io's SVG) and the book fitted to the history, as the command gives
// them.
"use strict";

const LEVELS = [0.5, 0.75, 0.9, 0.95, 0.975, 0.99, 0.995, 0.999, 0.9995, 0.9999];
const METHODS = ["exact", "quadrature", "delta_normal", "delta_gamma", "monte_carlo",
                 "quasi_monte_carlo", "importance_sampling", "report", "historical",
                 "filtered_historical"];
const HISTORY_METHODS = ["historical", "filtered_historical"];
const CHOSEN = ["exact", "quadrature", "delta_gamma"];
// A book on several underlyings has no closed form: it is approximated or
// simulated.
const CHOSEN_SEVERAL = ["delta_gamma", "monte_carlo"];
const PATHS = 100000;
const DEFAULT_BOOK = {
  rate: 0.05, horizon: 0.25,
  underlyings: [{ name: "S", spot: 100, drift: 0.07, vol: 0.25, dividend: 0 }],
  legs: [{ type: "put", strike: 100, expiry: 1, quantity: -1 },
         { type: "call", strike: 100, expiry: 1, quantity: -1 },
         { type: "stock", quantity: 0.3 }],
};
const MARKET = ["name", "spot", "drift", "vol", "dividend"];

const page = {
  engine: null,
  book: null,     // the book as the page holds it: numbers, or texts typed
  level: 0.99,
  methods: CHOSEN.slice(),
  pending: false,
  generation: 0,
  history: null,  // the history file loaded: {name, text}
  fitted: null,   // the fitted book file's text
  urls: [],       // the downloads' object URLs, released when replaced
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

function underlyings() {
  if (!Array.isArray(page.book.underlyings) || page.book.underlyings.length === 0) {
    page.book.underlyings = [{ name: "S" }];
  }
  return page.book.underlyings;
}

function underlying() {
  return underlyings()[0];
}

function several() {
  return underlyings().length > 1;
}

// The years a time names, as the book file reads it (the engine's own
// reader): a number, or a text such as "42/252"; NaN where it names none.
function years(value) {
  if (typeof value === "number") {
    return value;
  }
  return typeof value === "string" ? page.engine.time(value) : NaN;
}

// The least expiry of the option legs: the horizon's slider ends there.
function leastExpiry() {
  const expiries = (page.book.legs || []).filter((leg) => leg.type !== "stock")
    .map((leg) => years(leg.expiry)).filter((e) => Number.isFinite(e) && e > 0);
  return expiries.length > 0 ? Math.min(...expiries) : 2;
}

// The inputs from the book ----------------------------------------------

function fillInputs() {
  fillUnderlyings();
  fillCorrelation();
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
  $("vol-name").textContent = several() ? `vol of ${underlying().name}` : "vol";
  const slider = $("horizon-slider");
  const end = leastExpiry();
  slider.max = String(end);
  // A day at a time for the methods on the history, which take whole days.
  slider.step = String(historyChosen() ? 1 / 252 : end / 200);
  slider.min = String(historyChosen() ? 1 / 252 : end / 200);
  const horizon = years(page.book.horizon);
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

// One row an underlying: its name and market, each an input.
function fillUnderlyings() {
  const body = $("underlyings").tBodies[0];
  body.textContent = "";
  underlyings().forEach((market, index) => {
    const row = body.insertRow();
    for (const field of MARKET) {
      const input = document.createElement("input");
      input.type = "text";
      input.dataset.underlying = index;
      input.dataset.field = field;
      input.value = market[field] === undefined ? (field === "dividend" ? "0" : "") :
                    shown(market[field]);
      row.insertCell().appendChild(input);
    }
    const remove = document.createElement("button");
    remove.type = "button";
    remove.textContent = "remove";
    remove.dataset.removeUnderlying = index;
    remove.disabled = !several();
    row.insertCell().appendChild(remove);
  });
}

// The correlation matrix of a book on several underlyings, by their names:
// the diagonal 1, each entry off it an input kept equal to its mirror.
function fillCorrelation() {
  const table = $("correlation");
  table.tHead.textContent = "";
  table.tBodies[0].textContent = "";
  $("correlation-box").hidden = !several();
  if (!several()) {
    return;
  }
  const names = underlyings().map((u) => String(u.name));
  const head = table.tHead.insertRow();
  head.appendChild(document.createElement("th"));
  for (const name of names) {
    head.appendChild(document.createElement("th")).textContent = name;
  }
  const matrix = Array.isArray(page.book.correlation) ? page.book.correlation : [];
  names.forEach((name, i) => {
    const row = table.tBodies[0].insertRow();
    row.appendChild(document.createElement("th")).textContent = name;
    names.forEach((other, j) => {
      const cell = row.insertCell();
      const value = Array.isArray(matrix[i]) ? matrix[i][j] : undefined;
      if (i === j) {
        cell.textContent = value === undefined ? "" : shown(value);
        cell.dataset.row = i;
        cell.dataset.column = j;
        return;
      }
      const input = document.createElement("input");
      input.type = "text";
      input.dataset.row = i;
      input.dataset.column = j;
      input.value = value === undefined ? "" : shown(value);
      cell.appendChild(input);
    });
  });
}

function fillLegs() {
  const body = $("legs").tBodies[0];
  body.textContent = "";
  const names = underlyings().map((u) => String(u.name));
  (page.book.legs || []).forEach((leg, index) => {
    const row = body.insertRow();
    // The leg's underlying: the one a book on one underlying may leave
    // unnamed, or the name the leg gives (kept, if unknown, for the engine
    // to refuse).
    const on = document.createElement("select");
    const named = leg.underlying === undefined ? names[0] : String(leg.underlying);
    for (const name of names.includes(named) ? names : names.concat([named])) {
      on.add(new Option(name, name, false, name === named));
    }
    on.dataset.leg = index;
    on.dataset.field = "underlying";
    row.insertCell().appendChild(on);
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

// The market's history ---------------------------------------------------

function historyChosen() {
  return page.methods.some((m) => HISTORY_METHODS.includes(m));
}

// The history and its settings as the engine takes them, the command's
// --history, --window, --filter, --lambda, --refit and --backtest: an empty
// field is a flag not given.
function historySettings(withBacktest) {
  const settings = { history: page.history.text, history_name: page.history.name,
                     filter: $("history-filter").value };
  for (const [field, id] of [["window", "history-window"], ["lambda", "history-lambda"],
                             ["refit", "history-refit"]]) {
    const text = $(id).value.trim();
    if (text !== "") {
      settings[field] = text;
    }
  }
  if (withBacktest && $("history-backtest").checked) {
    settings.backtest = true;
  }
  return settings;
}

function loadHistory(file) {
  if (!file) {
    return;
  }
  file.text().then((text) => {
    page.history = { name: file.name, text };
    const rows = text.split("\n").filter((line) => line.trim() !== "").length - 1;
    const header = (text.split("\n")[0] || "").trim();
    $("history-name").textContent = `${file.name}: ${rows} rows, ${header}`;
    clearFit();
    fillSliders();
    schedule();
  });
}

// An object URL for a download, the one it replaces released.
function download(anchor, text, type) {
  const before = anchor.dataset.url;
  if (before) {
    URL.revokeObjectURL(before);
  }
  const url = URL.createObjectURL(new Blob([text], { type }));
  anchor.href = url;
  anchor.dataset.url = url;
  return url;
}

function clearFit() {
  page.fitted = null;
  $("fit-download").hidden = true;
  $("fit-load").hidden = true;
  $("fit-message").hidden = true;
}

// The book fitted to the history, as `option_risk --fit` writes it: the
// filter's fit where filtered_historical is chosen, else the sample
// variance.
function fitBook() {
  clearFit();
  const message = $("fit-message");
  if (!page.history) {
    message.textContent = "The fit needs the market's history: load a history file.";
    message.hidden = false;
    return;
  }
  // The fit has no backtest, and so no refits to space.
  const settings = historySettings(false);
  delete settings.refit;
  settings.methods = page.methods;
  settings.fit_drift = $("fit-drift").checked;
  const fitted = page.engine.fit(JSON.stringify(page.book), settings);
  if (fitted.message !== undefined) {
    message.textContent = fitted.book ? `The book: ${fitted.message}` : fitted.message;
    message.hidden = false;
    return;
  }
  page.fitted = fitted.text;
  download($("fit-download"), fitted.text, "application/json");
  $("fit-download").hidden = false;
  $("fit-load").hidden = false;
}

// The book from the inputs ---------------------------------------------

function readInputs(event) {
  const target = event.target;
  const market = underlying();
  if (target.id === "history-file" || target.id === "fit-drift") {
    return;
  }
  if (target.id.startsWith("history-")) {
    clearFit();
    schedule();
    return;
  }
  if (target.dataset.underlying !== undefined) {
    const each = underlyings()[Number(target.dataset.underlying)];
    const field = target.dataset.field;
    if (field === "name") {
      // The legs on it follow its new name.
      const before = each.name;
      each.name = target.value;
      for (const leg of page.book.legs || []) {
        if (leg.underlying !== undefined && leg.underlying === before) {
          leg.underlying = each.name;
        }
      }
      fillLegs();
      fillCorrelation();
    } else {
      each[field] = asValue(target.value);
    }
    fillSliders();
  } else if (target.dataset.row !== undefined) {
    const i = Number(target.dataset.row);
    const j = Number(target.dataset.column);
    const value = asValue(target.value);
    if (!Array.isArray(page.book.correlation)) {
      page.book.correlation = underlyings().map((_, r) => underlyings().map((__, c) =>
        (r === c ? 1 : 0)));
    }
    for (const k of [i, j]) {
      if (!Array.isArray(page.book.correlation[k])) {
        page.book.correlation[k] = underlyings().map((_, c) => (c === k ? 1 : 0));
      }
    }
    page.book.correlation[i][j] = value;
    page.book.correlation[j][i] = value;
    const mirror = $("correlation").querySelector(`input[data-row="${j}"][data-column="${i}"]`);
    if (mirror) {
      mirror.value = target.value;
    }
  } else if (target.dataset.leg !== undefined) {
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
    } else if (target.dataset.field === "underlying") {
      leg.underlying = target.value;
    } else {
      leg[target.dataset.field] = asValue(target.value);
    }
    fillSliders();
  } else if (target.id === "rate" || target.id === "horizon") {
    page.book[target.id] = asValue(target.value);
    fillSliders();
  } else if (target.id === "vol-slider") {
    market.vol = Number(target.value);
    $("underlyings").querySelector('input[data-underlying="0"][data-field="vol"]').value =
      shown(market.vol);
    $("vol-shown").value = shown(market.vol);
  } else if (target.id === "horizon-slider" && historyChosen()) {
    // The methods on the history take whole trading days.
    page.book.horizon = `${Math.max(1, Math.round(Number(target.value) * 252))}/252`;
    $("horizon").value = shown(page.book.horizon);
    $("horizon-shown").value = shown(page.book.horizon);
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
    fillSliders();
  } else {
    return;
  }
  schedule();
}

// Once a frame, however many inputs moved in it.
function schedule() {
  writeFragment();
  // Until the figures follow, for a script that waits on them.
  document.body.dataset.state = "updating";
  if (!page.pending) {
    page.pending = true;
    requestAnimationFrame(() => {
      page.pending = false;
      update();
    });
  }
}

// The figures -----------------------------------------------------------

// The engine's results for `book` under `settings` ({levels, methods, paths,
// threads, scan}): {results}, or {message, book} where an input is refused.
function compute(settings, book = page.book) {
  return page.engine.figures(JSON.stringify(book), settings);
}

function refuse(message) {
  $("message").textContent = message;
  $("message").hidden = false;
  $("figures").tBodies[0].textContent = "";
  for (const cell of document.querySelectorAll(".share-of-tce")) {
    cell.textContent = "";
  }
  for (const id of ["curve", "horizon-plot"]) {
    $(id).textContent = "";
  }
  showBacktests({});
  $("timing").textContent = "";
  document.body.dataset.state = "refused";
}

// A figure as the page shows it, its value for scripts in data-value.
function figureSpan(method, figure, value) {
  const span = document.createElement("span");
  span.dataset.method = method;
  span.dataset.figure = figure;
  span.dataset.value = String(value);
  span.textContent = Math.abs(value) >= 1e6 || (value !== 0 && Math.abs(value) < 1e-3)
                       ? value.toPrecision(6) : value.toFixed(4);
  return span;
}

function figureCell(row, method, figure, value) {
  const cell = row.insertCell();
  if (value !== null && value !== undefined) {
    cell.appendChild(figureSpan(method, figure, value));
  }
}

// A result's quantile interval [low, high], each end where the method gives
// it.
function intervalCell(row, entry) {
  const cell = row.insertCell();
  if (entry.quantile_low_95 === null && entry.quantile_high_95 === null) {
    return;
  }
  for (const [figure, text] of [["quantile_low_95", "["], ["quantile_high_95", ", "]]) {
    cell.append(text);
    const value = entry[figure];
    if (value === null) {
      cell.append("\u2013");
    } else {
      cell.appendChild(figureSpan(entry.method, figure, value));
    }
  }
  cell.append("]");
}

// The backtests' statistics, one row a backtest, each figure in a span
// named by its place in option_risk's JSON (data-backtest the method,
// data-figure such as "kupiec.p_value"); their daily series as one CSV
// download and each one's picture, io's SVG.
function showBacktests(result) {
  const results = (result.results || []).filter((entry) => entry.backtest);
  const box = $("backtests");
  const body = $("backtest-figures").tBodies[0];
  body.textContent = "";
  $("backtest-plots").textContent = "";
  box.hidden = results.length === 0;
  if (results.length === 0) {
    return;
  }
  const put = (cell, method, figure, value, text) => {
    const span = document.createElement("span");
    span.dataset.backtest = method;
    span.dataset.figure = figure;
    span.dataset.value = value === null ? "null" : String(value);
    span.textContent = text !== undefined ? text : value === null ? "\u2013"
                       : typeof value === "number" && !Number.isInteger(value)
                         ? value.toPrecision(4) : String(value);
    cell.appendChild(span);
  };
  const pair = (row, method, prefix, test) => {
    const cell = row.insertCell();
    put(cell, method, `${prefix}.statistic`, test.statistic);
    cell.append(" (");
    put(cell, method, `${prefix}.p_value`, test.p_value);
    cell.append(")");
  };
  for (const entry of results) {
    const b = entry.backtest;
    const m = entry.method;
    const row = body.insertRow();
    row.insertCell().textContent = `${m}, ${entry.level}`;
    put(row.insertCell(), m, "days", b.days);
    put(row.insertCell(), m, "exceptions", b.exceptions);
    pair(row, m, "kupiec", b.kupiec);
    put(row.insertCell(), m, "binomial_p_value", b.binomial_p_value);
    pair(row, m, "christoffersen.independence", b.christoffersen.independence);
    pair(row, m, "christoffersen.conditional_coverage", b.christoffersen.conditional_coverage);
    const light = row.insertCell();
    put(light, m, "traffic_light.zone", b.traffic_light.zone);
    light.className = `zone-${b.traffic_light.zone}`;
    light.append(": ");
    put(light, m, "traffic_light.exceptions", b.traffic_light.exceptions);
    light.append(" exceptions, plus factor ");
    put(light, m, "traffic_light.plus_factor", b.traffic_light.plus_factor,
        b.traffic_light.plus_factor.toFixed(2));
    const z2 = row.insertCell();
    put(z2, m, "es_test.z2", b.es_test.z2);
    z2.append(" (");
    put(z2, m, "es_test.p_value", b.es_test.p_value);
    z2.append(")");
  }
  download($("backtest-csv"), result.backtest_csv, "text/csv");
  for (const plot of result.backtest_plots) {
    const figure = document.createElement("figure");
    const image = document.createElement("img");
    image.className = "backtest-plot";
    image.dataset.method = plot.method;
    image.dataset.level = String(plot.level);
    image.alt = `${plot.method} at level ${plot.level}: the daily P&L against minus the ` +
                "quantile and minus the ES, the exceptions marked";
    // An image, not markup in the page: the picture's text stays inert.
    const anchor = document.createElement("a");
    anchor.download = `backtest_${plot.method}_${plot.level}.svg`;
    anchor.textContent = "the picture (SVG)";
    image.src = download(anchor, plot.svg, "image/svg+xml");
    const caption = document.createElement("figcaption");
    caption.append(`${plot.method}, level ${plot.level}: the P&L of each day against ` +
                   "\u2212VaR and \u2212ES forecast the day before, the exceptions red; ",
                   anchor);
    figure.append(image, caption);
    $("backtest-plots").appendChild(figure);
  }
}

function update() {
  if (page.methods.length === 0) {
    refuse("Choose at least one method.");
    return;
  }
  if (historyChosen() && !page.history) {
    refuse("historical and filtered_historical need the market's history: load a history " +
           "file (CSV: date,NAME1,NAME2,...).");
    return;
  }
  const started = performance.now();
  // One thread: the page's WebAssembly has none beside its own, and the
  // simulations' figures are the same on any number.
  const settings = { levels: [page.level], methods: page.methods, paths: PATHS, threads: 1 };
  if (historyChosen()) {
    Object.assign(settings, historySettings(true));
  }
  const result = compute(settings);
  const took = performance.now() - started;
  if (result.message !== undefined) {
    refuse(result.book ? `The book: ${result.message}` : result.message);
    return;
  }
  $("message").hidden = true;
  const results = result.results;
  const body = $("figures").tBodies[0];
  body.textContent = "";
  let quantile = NaN;
  for (const entry of results) {
    const row = body.insertRow();
    row.insertCell().textContent = entry.method;
    figureCell(row, entry.method, "quantile", entry.quantile);
    figureCell(row, entry.method, "tce", entry.tce);
    intervalCell(row, entry);
    // The TCE's error: the quadrature's bound or a sample's standard error.
    const error = row.insertCell();
    for (const figure of ["tce_error_bound", "tce_standard_error"]) {
      if (entry[figure] !== null && entry[figure] !== undefined) {
        error.append(figure === "tce_error_bound" ? "\u2264 " : "\u00b1 ");
        error.appendChild(figureSpan(entry.method, figure, entry[figure]));
      }
    }
    const note = row.insertCell();
    note.className = "note";
    note.textContent = entry.note || "";
    if (Number.isNaN(quantile) && entry.quantile !== null) {
      quantile = entry.quantile;
    }
  }
  showShares(results);
  showBacktests(result);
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

// Each leg's share of the TCE: exact's where it is chosen, else the first
// method's that gives them, by the leg's number in the book.
function showShares(results) {
  const cells = document.querySelectorAll(".share-of-tce");
  for (const cell of cells) {
    cell.textContent = "";
  }
  const entry = results.find((e) => e.method === "exact" && e.shares) ||
                results.find((e) => e.shares);
  $("share-method").textContent = entry ? `, ${entry.method}` : "";
  for (const share of entry ? entry.shares : []) {
    if (cells[share.leg] && share.share !== null) {
      cells[share.leg].textContent = share.share.toFixed(3);
    }
  }
}

function drawCurve(quantile) {
  if (several()) {
    drawUnderlyingCurves(quantile);
    return;
  }
  $("curve-caption").textContent =
    "V(x) against the draw x: the tail {V \u2264 quantile} shaded, the quantile dashed.";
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

// A book on several underlyings: each underlying's own V_u against its draw
// x_u, whose sum over the correlated draws is V, and the book's quantile.
function drawUnderlyingCurves(quantile) {
  $("curve-caption").textContent = "Each underlying's V_u(x_u) against its own draw x_u " +
    "(V is their sum over correlated draws), the book's quantile dashed.";
  const curves = page.engine.underlyingCurves(JSON.stringify(page.book), -4, 4, 321);
  if (curves.message !== undefined) {
    $("curve").textContent = "";
    return;
  }
  const v = curves.curves.flatMap((c) => c.v.filter(Number.isFinite));
  const low = Number.isFinite(quantile) ? Math.min(...v, quantile) : Math.min(...v);
  const high = Number.isFinite(quantile) ? Math.max(...v, quantile) : Math.max(...v);
  const frame = Plot.frame($("curve"), [-4, 4], [low, high], { x: "the draw x_u", y: "V_u" });
  const legend = [];
  curves.curves.forEach((c, i) => {
    const line = `u${i % 6}`;
    Plot.line(frame, curves.x, c.v, line);
    legend.push([`V of ${c.name}`, line]);
  });
  if (Number.isFinite(quantile)) {
    Plot.level(frame, quantile, "q");
    legend.push([`quantile ${quantile.toFixed(3)}`, "q"]);
  }
  Plot.legend(frame, legend);
}

// The figures of a book on several underlyings at each horizon: delta_gamma,
// the fastest of its methods, one run a horizon at the horizons that the
// page spaces itself.
function horizonFiguresSeveral(horizons) {
  const results = [];
  for (const horizon of horizons) {
    const book = JSON.parse(JSON.stringify(page.book));
    book.horizon = horizon;
    const result = compute({ levels: [page.level], methods: ["delta_gamma"] }, book);
    if (result.message !== undefined) {
      return null;
    }
    results.push(result.results[0]);
  }
  return results;
}

function drawHorizon() {
  const end = leastExpiry();
  const from = end / 40;
  if (several()) {
    drawHorizonSeveral(from, end);
    return;
  }
  $("horizon-caption").textContent = "exact: minus the quantile (the value at risk) and the " +
    "TCE against the horizon, the current horizon marked.";
  const result = compute({ levels: [page.level], methods: ["exact"],
                           scan: { name: "horizon", from, to: end, points: 24 } });
  if (result.message !== undefined) {
    $("horizon-plot").textContent = "";
    return;
  }
  const results = result.results;
  plotHorizon(results.map((r) => r.horizon), results, end);
}

function drawHorizonSeveral(from, end) {
  $("horizon-caption").textContent = "delta_gamma: minus the quantile (the value at risk) " +
    "and the TCE against the horizon, the current horizon marked.";
  const horizons = Array.from({ length: 24 }, (_, i) => from + ((end - from) * i) / 23);
  const results = horizonFiguresSeveral(horizons);
  if (results === null) {
    $("horizon-plot").textContent = "";
    return;
  }
  plotHorizon(horizons, results, end);
}

function plotHorizon(horizons, results, end) {
  const vars = results.map((r) => (r.quantile === null ? NaN : -r.quantile));
  const tces = results.map((r) => (r.tce === null ? NaN : r.tce));
  const all = vars.concat(tces).filter(Number.isFinite);
  const frame = Plot.frame($("horizon-plot"), [0, end], [Math.min(0, ...all), Math.max(...all)],
                           { x: "horizon, years", y: "loss" });
  Plot.line(frame, horizons, vars, "var");
  Plot.line(frame, horizons, tces, "tce");
  const now = years(page.book.horizon);
  if (Number.isFinite(now)) {
    Plot.at(frame, now, "now");
  }
  Plot.legend(frame, [["value at risk", "var"], ["TCE", "tce"]]);
}

// Start -----------------------------------------------------------------

// The methods of the book's kind, unless they were chosen already.
function chooseMethods() {
  const defaults = [CHOSEN, CHOSEN_SEVERAL].map((m) => m.join(","));
  if (defaults.includes(page.methods.join(","))) {
    page.methods = (several() ? CHOSEN_SEVERAL : CHOSEN).slice();
  }
  fillMethods();
}

function load() {
  readFragment();
  chooseMethods();
  fillInputs();
  update();
}

// The next name that no underlying has: A, B, ... Z, then U27, U28, ...
function freeName() {
  const taken = new Set(underlyings().map((u) => String(u.name)));
  for (let i = 0; ; ++i) {
    const name = i < 26 ? String.fromCharCode(65 + i) : `U${i + 1}`;
    if (!taken.has(name)) {
      return name;
    }
  }
}

// A new underlying, uncorrelated with the others; once there are several,
// every leg names its own.
function addUnderlying() {
  const list = underlyings();
  const n = list.length;
  const matrix = Array.isArray(page.book.correlation) && n > 1 ? page.book.correlation :
    list.map((_, i) => list.map((__, j) => (i === j ? 1 : 0)));
  for (const row of matrix) {
    row.push(0);
  }
  matrix.push(list.map(() => 0).concat([1]));
  page.book.correlation = matrix;
  for (const leg of page.book.legs || []) {
    if (leg.underlying === undefined) {
      leg.underlying = String(list[0].name);
    }
  }
  list.push({ name: freeName(), spot: 100, drift: 0.05, vol: 0.25, dividend: 0 });
}

// Underlying k gone, with its legs and its row and column of the
// correlation (none left for a book on one).
function removeUnderlying(k) {
  const list = underlyings();
  const name = list[k].name;
  list.splice(k, 1);
  page.book.legs = (page.book.legs || []).filter((leg) => leg.underlying !== name);
  if (list.length > 1 && Array.isArray(page.book.correlation)) {
    page.book.correlation.splice(k, 1);
    for (const row of page.book.correlation) {
      if (Array.isArray(row)) {
        row.splice(k, 1);
      }
    }
  } else {
    delete page.book.correlation;
  }
}

function main(engine) {
  page.engine = engine;
  $("history-file").addEventListener("change", (event) => loadHistory(event.target.files[0]));
  const drop = $("history-box");
  drop.addEventListener("dragover", (event) => {
    event.preventDefault();
    drop.classList.add("dropping");
  });
  drop.addEventListener("dragleave", () => drop.classList.remove("dropping"));
  drop.addEventListener("drop", (event) => {
    event.preventDefault();
    drop.classList.remove("dropping");
    loadHistory(event.dataTransfer.files[0]);
  });
  $("fit").addEventListener("click", fitBook);
  $("fit-load").addEventListener("click", () => {
    page.book = JSON.parse(page.fitted);
    clearFit();
    chooseMethods();
    fillInputs();
    schedule();
  });
  $("inputs").addEventListener("input", readInputs);
  $("inputs").addEventListener("change", readInputs);
  $("add-leg").addEventListener("click", () => {
    page.book.legs = page.book.legs || [];
    const leg = { type: "call", strike: 100, expiry: 1, quantity: 1 };
    if (several()) {
      leg.underlying = String(underlying().name);
    }
    page.book.legs.push(leg);
    fillLegs();
    schedule();
  });
  $("add-underlying").addEventListener("click", () => {
    addUnderlying();
    chooseMethods();
    fillInputs();
    schedule();
  });
  $("underlyings").addEventListener("click", (event) => {
    if (event.target.dataset.removeUnderlying !== undefined) {
      removeUnderlying(Number(event.target.dataset.removeUnderlying));
      chooseMethods();
      fillInputs();
      schedule();
    }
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
      chooseMethods();
      fillInputs();
      update();
    }
  });
  load();
}

createRiskEngine().then(main);
