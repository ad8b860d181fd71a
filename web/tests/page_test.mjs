// The page in headless Chromium (Debian's, driven by puppeteer-core): opened
// on several books by their links, every figure against the native
// command's JSON; a slider moved and the figures and the link following; a
// bad value typed and one message, no figure; times written as fractions; a
// book on three underlyings with its correlation, each leg's underlying and
// the simulations; a screenshot kept. And each example book's figures and
// results on the page the same doubles as option_risk's JSON, where the
// command is built to WebAssembly beside the page (the same compiler and
// arithmetic). And the market's history loaded from a file: the historical
// methods' figures, their backtests (statistics, daily series, picture) and
// the fitted book against the command's, and a bad history refused with the
// command's message.
//   SITE          the built page (risk_web.js and .wasm beside index.html)
//   OPTION_RISK   the native option_risk
//   OPTION_RISK_JS  option_risk in WebAssembly (option_risk.js), run by node
//   CHROMIUM      the browser: chromium or chromium-browser on PATH by default
//   DATA          data/, the example history eustockmarkets.csv
//   SCREENSHOT    where the screenshot goes
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync, existsSync, accessSync, constants, mkdtempSync,
         rmSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";

const SITE = process.env.SITE;
const OPTION_RISK = process.env.OPTION_RISK;
const EXAMPLES = process.env.EXAMPLES;
// The browser named, or the first on PATH.
function findChromium() {
  if (process.env.CHROMIUM) {
    return process.env.CHROMIUM;
  }
  for (const folder of (process.env.PATH || "").split(path.delimiter).filter(Boolean)) {
    for (const name of ["chromium", "chromium-browser"]) {
      try {
        accessSync(path.join(folder, name), constants.X_OK);
        return path.join(folder, name);
      } catch {
        // not in this folder
      }
    }
  }
  throw new Error("no chromium on PATH: set CHROMIUM to the browser");
}
const CHROMIUM = findChromium();
const SCREENSHOT = process.env.SCREENSHOT || "page.png";
const OPTION_RISK_JS = process.env.OPTION_RISK_JS;
const METHODS = ["exact", "quadrature", "delta_gamma"];

// WebAssembly's long double is IEEE quadruple, x86-64's the x87's 80 bits:
// the figures that pass through long double differ in their last bits, and
// so do the simulations' normals, through the C library's sin, cos and log
// (musl's against glibc's). Measured over the books below: at most 3.2e-15
// of max(1, |value|), the simulations' 6.8e-16; held to the engine's stated
// accuracy, 1e-12.
const TOLERANCE = 1e-12;

const example = (name) => JSON.parse(readFileSync(path.join(EXAMPLES, `${name}.json`), "utf8"));
const BOOKS = [
  ["written straddle with stock", example("straddle"), 0.99],
  ["four legs", example("four_legs"), 0.999],
  ["put expiring at the horizon (an atom)", {
    rate: 0.03, horizon: 0.5,
    underlyings: [{ name: "S", spot: 100, drift: 0.05, vol: 0.3, dividend: 0.02 }],
    legs: [{ type: "put", strike: 90, expiry: 0.5, quantity: -2 }] }, 0.9],
  ["calendar spread, negative rate", {
    rate: -0.01, horizon: "10/252",
    underlyings: [{ name: "S", spot: 50, drift: 0.02, vol: 0.4 }],
    legs: [{ type: "call", strike: 55, expiry: 0.25, quantity: -1 },
           { type: "call", strike: 55, expiry: 1, quantity: 1 }] }, 0.9999],
];

// The page's paths for the simulations.
const PATHS = "100000";

function native(book, level, methods = METHODS) {
  const done = spawnSync(OPTION_RISK, ["--book", "-", "--level", String(level), "--method",
                                       methods.join(","), "--paths", PATHS, "--format", "json"],
                         { input: JSON.stringify(book), encoding: "utf8" });
  assert.equal(done.status, 0, done.stderr);
  return JSON.parse(done.stdout).results;
}

const link = (base, book, level) =>
  `${base}#book=${encodeURIComponent(JSON.stringify(book))}&level=${level}`;

let server;
let browser;
let base;
let folder;
const differences = [];

before(async () => {
  assert.ok(existsSync(path.join(SITE, "risk_web.wasm")), `no page built in ${SITE}`);
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css",
                  ".wasm": "application/wasm" };
  server = http.createServer((request, response) => {
    const name = path.join(SITE, new URL(request.url, "http://x").pathname.replace(/\/$/, "/index.html"));
    if (!name.startsWith(SITE) || !existsSync(name)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": types[path.extname(name)] || "text/plain" });
    response.end(readFileSync(name));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}/index.html`;
  // Chromium's sandbox refuses to start as root, and only there is it left
  // out.
  const root = typeof process.getuid === "function" && process.getuid() === 0;
  // This run's own files: the command's outputs, the bad histories.
  folder = mkdtempSync(path.join(os.tmpdir(), "page-test-"));
  browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: true,
                                     args: (root ? ["--no-sandbox"] : []).concat(["--disable-gpu"]) });
});

after(async () => {
  await browser?.close();
  server?.close();
  if (folder) {
    rmSync(folder, { recursive: true, force: true });
  }
  for (const line of differences) {
    console.log(line);
  }
});

async function open(book, level, methods = METHODS) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 1000 });
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(link(base, book, level));
  await page.waitForSelector("body[data-state=ready], body[data-state=refused]");
  // The methods of the comparison, chosen as a user would.
  for (const box of await page.$$("#methods input")) {
    const method = await box.evaluate((b) => b.value);
    if ((await box.evaluate((b) => b.checked)) !== methods.includes(method)) {
      await box.click();
    }
  }
  await page.waitForFunction((count) =>
    document.body.dataset.state === "ready" &&
    document.querySelectorAll("#figures tbody tr").length === count, {}, methods.length);
  assert.deepEqual(errors, []);
  return page;
}

// Every figure on the page, as [method, figure] -> the number its
// data-value holds.
async function figures(page) {
  return page.$$eval("[data-method][data-figure]", (spans) =>
    spans.map((s) => [s.dataset.method, s.dataset.figure, s.dataset.value]));
}

// A result's figures that the page shows, where the method gives them.
const FIGURES = ["quantile", "tce", "quantile_low_95", "quantile_high_95", "tce_error_bound",
                 "tce_standard_error"];

function compare(name, shown, expected, tolerance = TOLERANCE) {
  const got = new Map(shown.map(([m, f, v]) => [`${m} ${f}`, Number(v)]));
  let given = 0;
  for (const result of expected) {
    for (const figure of FIGURES) {
      const key = `${result.method} ${figure}`;
      const want = result[figure];
      if (want === null) {
        assert.ok(!got.has(key), `${name}: ${key}: the command gives no figure`);
        continue;
      }
      assert.ok(got.has(key), `${name}: ${key}: no figure on the page`);
      given += 1;
      const difference = Math.abs(got.get(key) - want) / Math.max(1, Math.abs(want));
      differences.push(`${name}: ${key}: page ${got.get(key)} command ${want}` +
                       ` difference ${difference.toExponential(1)}`);
      assert.ok(difference <= tolerance,
                `${name}: ${key}: expected ${want}, got ${got.get(key)}, tolerance ${tolerance}`);
    }
  }
  assert.equal(got.size, given, `${name}: figures the command does not give`);
}

test("each book's link opens the page on it, with the command's figures", async () => {
  for (const [name, book, level] of BOOKS) {
    const page = await open(book, level);
    compare(name, await figures(page), native(book, level));
    const fragment = new URLSearchParams((await page.evaluate(() => location.hash)).slice(1));
    assert.deepEqual(JSON.parse(fragment.get("book")), book);
    assert.equal(Number(fragment.get("level")), level);
    if (name.startsWith("written straddle")) {
      await page.screenshot({ path: SCREENSHOT, fullPage: true });
    }
    await page.close();
  }
});

// The vol slider moved from 0.3 to 0.6 in seven steps, each time until the
// page shows `rows` methods' figures at that vol: the page's update times.
async function sweepVol(page, rows) {
  const times = [];
  for (const vol of [0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6]) {
    await page.$eval("#vol-slider", (slider, v) => {
      slider.value = String(v);
      slider.dispatchEvent(new Event("input", { bubbles: true }));
    }, vol);
    await page.waitForFunction((v, n) => document.body.dataset.state === "ready" &&
      document.getElementById("vol-shown").value === String(v) &&
      document.querySelectorAll("#figures tbody tr").length === n, {}, vol, rows);
    times.push(Number(await page.evaluate(() => document.body.dataset.updateMs)));
  }
  return times;
}

test("a slider's move changes the figures, the link follows and the figures are the command's",
     async () => {
  const [, book, level] = BOOKS[1];
  const page = await open(book, level);
  const before = await figures(page);
  const times = await sweepVol(page, METHODS.length);
  const after = await figures(page);
  assert.notDeepEqual(after, before);
  const fragment = new URLSearchParams((await page.evaluate(() => location.hash)).slice(1));
  const moved = JSON.parse(fragment.get("book"));
  assert.equal(moved.underlyings[0].vol, 0.6);
  compare("four legs at vol 0.6", after, native(moved, level));
  // The level's slider too: one step up from 0.999 is 0.9995.
  await page.$eval("#level-slider", (slider) => {
    slider.value = String(Number(slider.value) + 1);
    slider.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await page.waitForFunction(() => document.getElementById("level-shown").value === "0.9995" &&
                                   document.body.dataset.state === "ready");
  compare("four legs at vol 0.6, level 0.9995", await figures(page), native(moved, 0.9995));
  // Exact alone, as the speed is stated for.
  await page.$eval('#methods input[value="quadrature"]', (b) => b.click());
  await page.$eval('#methods input[value="delta_gamma"]', (b) => b.click());
  const exact = await sweepVol(page, 1);
  for (const [what, list] of [[METHODS.join(", "), times], ["exact", exact]]) {
    list.sort((a, b) => a - b);
    differences.push(`a vol slider's move, four legs, ${what}: the figures and V(x) drawn in ` +
                     `${list[3].toFixed(1)} ms (median of 7), at most ${list[6].toFixed(1)} ms`);
  }
  await page.close();
});

test("a bad value gives one clear message and no figure", async () => {
  const page = await open(BOOKS[0][1], 0.99);
  const strike = await page.$("#legs input[data-field=strike]");
  await strike.click({ clickCount: 3 });
  await strike.type("-5");
  await page.waitForSelector("body[data-state=refused]");
  const message = await page.$eval("#message", (m) => (m.hidden ? "" : m.textContent));
  assert.equal(message, "The book: legs[0].strike -5: must be a finite number greater than 0");
  assert.deepEqual(await figures(page), []);
  // Mended, the figures come back.
  await strike.click({ clickCount: 3 });
  await strike.type("100");
  await page.waitForSelector("body[data-state=ready]");
  compare("the strike mended", await figures(page), native(BOOKS[0][1], 0.99));
  await page.close();
});

// The path data of the plot's lines of `className` in the svg `id`: one
// entry per line, "" where it has no point.
async function lines(page, id, className) {
  return page.$$eval(`#${id} path.${className}`, (paths) => paths.map((p) => p.getAttribute("d")));
}

async function waitForLine(page, id, className) {
  await page.waitForFunction((svg, c) => [...document.querySelectorAll(`#${svg} path.${c}`)]
    .some((p) => (p.getAttribute("d") || "") !== ""), {}, id, className);
}

test("times written as fractions: the figures, the horizon's slider and its plot", async () => {
  const book = {
    rate: 0.02, horizon: "21/252",
    underlyings: [{ name: "S", spot: 100, drift: 0.05, vol: 0.3 }],
    legs: [{ type: "put", strike: 95, expiry: "42/252", quantity: -1 },
           { type: "call", strike: 105, expiry: "126/252", quantity: 1 }] };
  const page = await open(book, 0.99);
  compare("fractional expiry and horizon", await figures(page), native(book, 0.99));
  // The slider ends at the least expiry and stands at the horizon.
  const [min, max, step, value] = await page.$eval("#horizon-slider",
    (s) => [s.min, s.max, s.step, s.value].map(Number));
  assert.equal(max, 42 / 252, `the horizon's slider ends at ${max}, not at 42/252`);
  assert.ok(min > 0 && Math.abs(value - 21 / 252) <= step / 2,
            `the horizon's slider stands at ${value}, not at 21/252`);
  await waitForLine(page, "horizon-plot", "var");
  for (const className of ["var", "tce"]) {
    const drawn = await lines(page, "horizon-plot", className);
    assert.equal(drawn.length, 1, `the horizon's plot has ${drawn.length} ${className} lines`);
    assert.ok(drawn[0].split("L").length >= 20, `the horizon's ${className} line: ${drawn[0]}`);
  }
  assert.ok((await lines(page, "curve", "v"))[0] !== "", "V(x) is not drawn");
  // A fraction typed into a leg's expiry.
  const expiry = (await page.$$("#legs input[data-field=expiry]"))[1];
  await expiry.click({ clickCount: 3 });
  await expiry.type("63/252");
  await page.waitForFunction(() => document.body.dataset.state === "ready" &&
    JSON.parse(new URLSearchParams(location.hash.slice(1)).get("book")).legs[1].expiry === "63/252");
  const typed = JSON.parse(JSON.stringify(book));
  typed.legs[1].expiry = "63/252";
  await page.waitForFunction(() => document.body.dataset.state === "ready");
  compare("expiry typed as 63/252", await figures(page), native(typed, 0.99));
  await page.close();
});

test("a book on three underlyings: each shown, its correlation, each leg's underlying, " +
     "the simulations' figures the command's", async () => {
  const book = {
    rate: 0.03, horizon: "21/252",
    underlyings: [{ name: "A", spot: 100, drift: 0.06, vol: 0.25, dividend: 0.01 },
                  { name: "B", spot: 50, drift: 0.04, vol: 0.4 },
                  { name: "C", spot: 20, drift: 0.05, vol: 0.3 }],
    correlation: [[1, 0.5, 0.2], [0.5, 1, -0.3], [0.2, -0.3, 1]],
    legs: [{ type: "put", strike: 95, expiry: "42/252", quantity: -2, underlying: "A" },
           { type: "call", strike: 55, expiry: 0.5, quantity: 3, underlying: "B" },
           { type: "stock", quantity: 10, underlying: "C" },
           { type: "call", strike: 22, expiry: "63/252", quantity: -5, underlying: "C" }] };
  const methods = ["delta_normal", "delta_gamma", "monte_carlo", "quasi_monte_carlo",
                   "importance_sampling"];
  const page = await open(book, 0.99, methods);
  compare("three underlyings", await figures(page), native(book, 0.99, methods));
  const rows = await page.$$eval("#underlyings tbody tr", (trs) => trs.map((tr) =>
    Object.fromEntries([...tr.querySelectorAll("input")].map((i) => [i.dataset.field, i.value]))));
  assert.deepEqual(rows.map((r) => [r.name, Number(r.spot), Number(r.vol)]),
                   book.underlyings.map((u) => [u.name, u.spot, u.vol]));
  const shownCorrelation = () => page.$$eval("#correlation tbody tr", (trs) =>
    trs.map((tr) => [...tr.querySelectorAll("td")].map((td) =>
      Number(td.querySelector("input") ? td.querySelector("input").value : td.textContent))));
  assert.deepEqual(await shownCorrelation(), book.correlation);
  assert.deepEqual(await page.$$eval("#legs select[data-field=underlying]",
                                     (s) => s.map((x) => x.value)),
                   book.legs.map((leg) => leg.underlying));
  // Every underlying's own curve, and delta_gamma against the horizon.
  for (let u = 0; u < 3; ++u) {
    const drawn = await lines(page, "curve", `u${u}`);
    assert.ok(drawn.length === 1 && drawn[0].split("L").length >= 300,
              `underlying ${u}'s curve: ${drawn}`);
  }
  await waitForLine(page, "horizon-plot", "var");
  assert.ok((await lines(page, "horizon-plot", "tce"))[0].split("L").length >= 20,
            "the horizon's TCE line of a book on three underlyings");
  // A correlation typed: its mirror, the link and the figures follow.
  const entry = await page.$('#correlation input[data-row="0"][data-column="1"]');
  await entry.click({ clickCount: 3 });
  await entry.type("0.1");
  await page.waitForFunction(() => document.body.dataset.state === "ready" &&
    JSON.parse(new URLSearchParams(location.hash.slice(1)).get("book")).correlation[1][0] === 0.1);
  const moved = JSON.parse(JSON.stringify(book));
  moved.correlation[0][1] = 0.1;
  moved.correlation[1][0] = 0.1;
  const fragment = new URLSearchParams((await page.evaluate(() => location.hash)).slice(1));
  assert.deepEqual(JSON.parse(fragment.get("book")), moved);
  assert.deepEqual(await shownCorrelation(), moved.correlation);
  await page.waitForFunction(() => document.body.dataset.state === "ready");
  compare("three underlyings, correlation A B 0.1", await figures(page),
          native(moved, 0.99, methods));
  // A leg moved to another underlying.
  await page.select('#legs select[data-leg="1"][data-field=underlying]', "C");
  await page.waitForFunction(() => document.body.dataset.state === "ready" &&
    JSON.parse(new URLSearchParams(location.hash.slice(1)).get("book")).legs[1].underlying === "C");
  moved.legs[1].underlying = "C";
  compare("three underlyings, leg 1 on C", await figures(page), native(moved, 0.99, methods));
  await page.close();
});

test("an underlying added and removed: the book, its correlation and the methods follow",
     async () => {
  const [, book, level] = BOOKS[0];
  const page = await open(book, level);
  const linked = async () =>
    JSON.parse(new URLSearchParams((await page.evaluate(() => location.hash)).slice(1))
      .get("book"));
  await page.click("#add-underlying");
  const settled = async (rows) => {
    await page.waitForFunction((n) => document.body.dataset.state !== "updating" &&
      document.querySelectorAll("#underlyings tbody tr").length === n, {}, rows);
    assert.equal(await page.evaluate(() => document.body.dataset.state), "ready",
                 await page.$eval("#message", (m) => m.textContent));
  };
  await settled(2);
  const added = await linked();
  assert.deepEqual(added.underlyings.map((u) => u.name), ["S", "A"]);
  assert.deepEqual(added.correlation, [[1, 0], [0, 1]]);
  assert.deepEqual(added.legs.map((leg) => leg.underlying), book.legs.map(() => "S"));
  assert.equal(await page.$eval("#correlation-box", (box) => box.hidden), false);
  // The methods of a book on several underlyings, the command's figures.
  compare("an underlying added", await figures(page),
          native(added, level, ["delta_gamma", "monte_carlo"]));
  await page.click('#underlyings button[data-remove-underlying="1"]');
  await settled(1);
  const removed = await linked();
  assert.equal(removed.correlation, undefined, "a book on one underlying keeps a correlation");
  assert.equal(await page.$eval("#correlation-box", (box) => box.hidden), true);
  compare("the underlying removed", await figures(page), native(removed, level));
  await page.close();
});

// option_risk in WebAssembly on `book` and the page's settings, its JSON
// read as a script reads it. Node's own fetch is turned off, so that the
// module reads its .wasm from the file beside it.
function command(book, { levels, methods, paths, scan }) {
  const args = ["--book", "-", "--method", methods.join(","), "--threads", "1",
                "--format", "json"];
  if (levels !== undefined) {
    args.push("--level", levels.map(String).join(","));
  }
  if (paths !== undefined) {
    args.push("--paths", String(paths));
  }
  if (scan !== undefined) {
    args.push("--scan", `${scan.name}=${scan.from}:${scan.to}:${scan.points}`);
  }
  const done = spawnSync(process.execPath, ["--no-experimental-fetch", OPTION_RISK_JS, ...args],
                         { input: JSON.stringify(book), encoding: "utf8" });
  assert.equal(done.status, 0, `option_risk ${args.join(" ")}: ${done.stderr}`);
  return JSON.parse(done.stdout).results;
}

// Every number in `value` as its 64 bits in hex beside its shortest
// decimal, so that a deep comparison is one of the doubles themselves (-0
// apart from 0).
function bits(value) {
  if (typeof value === "number") {
    const view = new DataView(new ArrayBuffer(8));
    view.setFloat64(0, value);
    return `${view.getBigUint64(0).toString(16).padStart(16, "0")} (${Object.is(value, -0) ? "-0" : value})`;
  }
  if (Array.isArray(value)) {
    return value.map(bits);
  }
  if (value !== null && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, bits(v)]));
  }
  return value;
}

const ALL_METHODS = ["exact", "quadrature", "report", "monte_carlo", "delta_normal",
                     "delta_gamma", "quasi_monte_carlo", "importance_sampling"];

test("each example book's figures and results are option_risk's JSON, bit for bit",
     { skip: OPTION_RISK_JS ? false : "no option_risk in WebAssembly (OPTION_RISK_JS)" },
     async () => {
  // book (docs/examples)  a horizon scan's ends, within the book's least expiry
  // The reference is the command's JSON on the same book and settings; the
  // tolerance none: the same doubles.
  const CASES = [
    ["straddle", [0.05, 0.25]],       // one underlying, legs without ids
    ["desks", [0.01, 0.1]],           // ids and groups, a horizon as a fraction
    ["written_options", [0.01, 0.04]], // three underlyings, correlated
  ];
  for (const [name, [from, to]] of CASES) {
    const book = example(name);
    const several = book.underlyings.length > 1;
    const tab = await browser.newPage();
    const errors = [];
    tab.on("pageerror", (error) => errors.push(error.message));
    await tab.goto(link(base, book, 0.99));
    await tab.waitForSelector("body[data-state=ready], body[data-state=refused]");
    // Every method on the book alone at once: one change, one update.
    await tab.$$eval("#methods input", (boxes, methods) => {
      for (const box of boxes) {
        box.checked = methods.includes(box.value);
      }
      boxes[0].dispatchEvent(new Event("change", { bubbles: true }));
    }, ALL_METHODS);
    await tab.waitForFunction((count) => document.body.dataset.state === "ready" &&
      document.querySelectorAll("#figures tbody tr").length === count, {}, ALL_METHODS.length);
    assert.deepEqual(errors, []);
    // The page's own request: the figures shown, and the results behind them.
    const asked = { levels: [0.99], methods: ALL_METHODS, paths: Number(PATHS), threads: 1 };
    const expected = command(book, asked);
    const shown = new Map((await figures(tab)).map(([m, f, v]) => [`${m} ${f}`, Number(v)]));
    for (const result of expected) {
      for (const figure of ["quantile", "tce"]) {
        const key = `${result.method} ${figure}`;
        const got = shown.has(key) ? shown.get(key) : null;
        assert.ok(Object.is(got, result[figure]),
                  `${name}: ${key}: expected ${result[figure]}, got ${got} on the page, tolerance 0`);
      }
    }
    // Every field of every result: every method at two levels, a horizon
    // scan and a level scan.
    const others = [
      { methods: ALL_METHODS, levels: [0.9, 0.999], paths: 5000, threads: 1 },
      { methods: several ? ["delta_gamma", "monte_carlo"] : ["exact", "delta_gamma"],
        levels: [0.975], paths: 20000, threads: 1, scan: { name: "horizon", from, to, points: 3 } },
      { methods: several ? ["delta_normal", "importance_sampling"]
                         : ["quadrature", "importance_sampling"],
        paths: 20000, threads: 1, scan: { name: "level", from: 0.9, to: 0.99, points: 4 } },
    ];
    for (const settings of others) {
      // `page` in the browser is page.js's own state, holding the engine.
      const got = await tab.evaluate((text, s) => page.engine.figures(text, s),
                                     JSON.stringify(book), settings);
      const want = command(book, settings);
      assert.deepStrictEqual(bits(got), { results: bits(want) },
                             `${name}: ${JSON.stringify(settings)}`);
    }
    await tab.close();
  }
});

test("a bad setting is refused with the command's field, value and reason",
     { skip: OPTION_RISK_JS ? false : "no option_risk in WebAssembly (OPTION_RISK_JS)" },
     async () => {
  // settings for the page's engine      the command's flags for the same
  // The reference is option_risk's own line, "--field 'value': reason".
  const CASES = [
    [{ levels: [1.5] }, ["--level", "1.5"]],
    [{ levels: [1] }, ["--level", "1"]],
    [{ levels: [0.99], methods: ["exact"], paths: 1 }, ["--method", "exact", "--paths", "1"]],
    [{ methods: ["exact"], scan: { name: "horizon", from: 0.1, to: 2, points: 3 } },
     ["--method", "exact", "--scan", "horizon=0.1:2:3"]],
    [{ methods: ["exact"], scan: { name: "vol", from: 0.3, to: -0.1, points: 3 } },
     ["--method", "exact", "--scan", "vol=0.3:-0.1:3"]],
  ];
  const book = example("straddle");
  const tab = await open(book, 0.99);
  for (const [settings, flags] of CASES) {
    const got = await tab.evaluate((text, s) => page.engine.figures(text, s),
                                   JSON.stringify(book), settings);
    const done = spawnSync(process.execPath, ["--no-experimental-fetch", OPTION_RISK_JS, "--book",
                                              "-", ...flags, "--format", "json"],
                           { input: JSON.stringify(book), encoding: "utf8" });
    assert.equal(done.status, 2, `option_risk ${flags.join(" ")}: ${done.stdout}`);
    const line = done.stderr.trim().replace(/^option_risk: /, "");
    assert.equal(`--${got.field} '${got.value}': ${got.allowed}`, line,
                 `${JSON.stringify(settings)}: ${JSON.stringify(got)}`);
    assert.equal(got.message, `${got.field} ${got.value}: ${got.allowed}`);
    assert.equal(got.book, false);
  }
  await tab.close();
});

// The market's history ------------------------------------------------------

const HISTORY = process.env.DATA ? path.join(process.env.DATA, "eustockmarkets.csv") : "";
const HISTORY_METHODS = ["historical", "filtered_historical"];

// option_risk on `args` (the book from its stdin), native or in
// WebAssembly: its exit status, output and error line.
function optionRisk(wasm, args, book) {
  const [program, before] = wasm ? [process.execPath, ["--no-experimental-fetch", OPTION_RISK_JS]]
                                 : [OPTION_RISK, []];
  return spawnSync(program, [...before, "--book", "-", ...args],
                   { input: JSON.stringify(book), encoding: "utf8" });
}

function optionRiskJson(wasm, args, book) {
  const done = optionRisk(wasm, [...args, "--format", "json"], book);
  assert.equal(done.status, 0, `option_risk ${args.join(" ")}: ${done.stderr}`);
  return JSON.parse(done.stdout).results;
}

// The page on `book` with `methods` chosen, the history's settings given as
// a user gives them and the history file `file` loaded through its file
// input, last, for one evaluation: once its figures, or its refusal, are
// on the screen.
async function openOnHistory(book, level, methods, file, { filter, window, backtest } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 1000 });
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.errors = errors;
  await page.goto(link(base, book, level));
  await page.waitForSelector("body[data-state=ready], body[data-state=refused]");
  await page.$$eval("#methods input", (boxes, chosen) => {
    for (const box of boxes) {
      box.checked = chosen.includes(box.value);
    }
    boxes[0].dispatchEvent(new Event("change", { bubbles: true }));
  }, methods);
  if (filter !== undefined) {
    await page.select("#history-filter", filter);
  }
  if (window !== undefined) {
    await page.type("#history-window", String(window));
  }
  if (backtest) {
    await page.click("#history-backtest");
  }
  await settle(page);
  await loadFile(page, file);
  await settle(page);
  return page;
}

async function loadFile(page, file) {
  await (await page.$("#history-file")).uploadFile(file);
  await page.waitForFunction((name) =>
    document.getElementById("history-name").textContent.startsWith(`${name}:`), {},
  path.basename(file));
}

// Until the page's figures, or its refusal, follow the last change.
async function settle(page) {
  await page.waitForFunction(() => document.body.dataset.state === "ready" ||
                                   document.body.dataset.state === "refused");
}

// The backtests' statistics on the page, read back into the JSON object's
// shape by each figure's place ("kupiec.p_value"): method -> object.
async function shownBacktests(page) {
  const spans = await page.$$eval("[data-backtest][data-figure]", (list) =>
    list.map((s) => [s.dataset.backtest, s.dataset.figure, s.dataset.value]));
  const shown = {};
  for (const [method, figure, text] of spans) {
    const number = Number(text);
    let into = (shown[method] = shown[method] || {});
    const keys = figure.split(".");
    for (const key of keys.slice(0, -1)) {
      into = into[key] = into[key] || {};
    }
    into[keys.at(-1)] = text === "null" ? null : Number.isNaN(number) ? text : number;
  }
  return shown;
}

// `got` against `want` field by field: texts, whole numbers and nulls the
// same, other numbers within `tolerance` of max(1, |want|, scale) (0: the
// same double). The largest difference, in those units.
function sameFields(name, got, want, tolerance, scale = 0) {
  if (typeof want === "number" && !Number.isInteger(want) && tolerance > 0) {
    assert.equal(typeof got, "number", `${name}: expected ${want}, got ${got}`);
    const difference = Math.abs(got - want) / Math.max(1, Math.abs(want), scale);
    assert.ok(difference <= tolerance,
              `${name}: expected ${want}, got ${got}, tolerance ${tolerance}`);
    return difference;
  }
  if (want !== null && typeof want === "object") {
    assert.equal(typeof got, "object", `${name}: expected ${JSON.stringify(want)}, got ${got}`);
    assert.deepEqual(Object.keys(got ?? {}).sort(), Object.keys(want).sort(), `${name}: fields`);
    return Math.max(0, ...Object.keys(want).map((key) =>
      sameFields(`${name}.${key}`, got[key], want[key], tolerance, scale)));
  }
  assert.ok(Object.is(got, want), `${name}: expected ${want}, got ${got}, tolerance 0`);
  return 0;
}

function noteDifference(name, difference) {
  differences.push(`${name}: the page against the native command: at most ` +
                   difference.toExponential(1));
}

// A download the page offers (its link's address), read as the user's
// browser would save it.
const downloaded = (page, selector) =>
  page.$eval(selector, (element) => fetch(element.href || element.src).then((r) => r.text()));

// The CSV of the backtests' series as a script reads it: a row a list of
// fields, the numbers as numbers.
const csvRows = (text) => text.trim().split("\n").map((line, i) => line.split(",")
  .map((field) => (i > 0 && /^-?[\d.]+([eE][-+]?\d+)?$/.test(field) ? Number(field) : field)));

const historyTest = OPTION_RISK_JS && HISTORY ? false
  : "no option_risk in WebAssembly (OPTION_RISK_JS) or no DATA";

test("the market's history: historical and filtered_historical, their backtests and the fit, " +
     "the command's", { skip: historyTest }, async () => {
  // The page's figures are the command's in WebAssembly bit for bit, and
  // the native command's within TOLERANCE (the history's log and exp and
  // the GARCH fit through another C library).
  const book = example("european_indices");
  const flags = ["--history", HISTORY, "--method", HISTORY_METHODS.join(","), "--filter",
                 "garch", "--level", "0.99", "--threads", "1"];
  const page = await openOnHistory(book, 0.99, HISTORY_METHODS, HISTORY, { filter: "garch" });
  assert.equal(await page.evaluate(() => document.body.dataset.state), "ready",
               await page.$eval("#message", (m) => m.textContent));
  const [nativeResults, wasmResults] = [false, true].map((wasm) =>
    optionRiskJson(wasm, flags, book));
  compare("european_indices, the history", await figures(page), nativeResults);
  compare("european_indices, the history, in WebAssembly", await figures(page), wasmResults, 0);
  // Every field of the page's results, the shares among them.
  const settings = { levels: [0.99], methods: HISTORY_METHODS, threads: 1,
                     history: readFileSync(HISTORY, "utf8"), filter: "garch" };
  const got = await page.evaluate((text, s) => page.engine.figures(text, s),
                                  JSON.stringify(book), settings);
  assert.deepStrictEqual(bits(got.results), bits(wasmResults),
                         "the history's results against option_risk's JSON in WebAssembly");
  const shares = await page.$$eval(".share-of-tce", (cells) => cells.map((c) => c.textContent));
  assert.deepEqual(shares, got.results[0].shares.map((s) => s.share.toFixed(3)),
                   "the legs' shares of historical's ES");
  assert.equal(await page.$eval("#backtests", (box) => box.hidden), true);

  // The backtest, on a one-day horizon typed into the book's input.
  const daily = { ...book, horizon: "1/252" };
  const typeHorizon = (text) => page.$eval("#horizon", (input, value) => {
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }, text);
  await page.click("#history-backtest");
  await typeHorizon("1/252");
  await settle(page);
  assert.equal(await page.evaluate(() => document.body.dataset.state), "ready",
               await page.$eval("#message", (m) => m.textContent));
  const backtestFlags = [...flags, "--backtest"];
  const shown = await shownBacktests(page);
  const plotted = path.join(folder, "plot.svg");
  const fitFile = (wasm) => path.join(folder, `fit${wasm ? "_wasm" : ""}.json`);
  for (const [wasm, tolerance] of [[false, TOLERANCE], [true, 0]]) {
    // The command's figures, its fitted book and (in WebAssembly, the
    // page's arithmetic) its picture in one run.
    const want = optionRiskJson(wasm, backtestFlags.concat(["--fit", fitFile(wasm)],
                                                           wasm ? ["--plot", plotted] : []),
                                daily);
    compare(`the backtest's book${wasm ? ", in WebAssembly" : ""}`, await figures(page), want,
            tolerance);
    for (const result of want) {
      const name = `${result.method}'s backtest`;
      const difference = sameFields(`${name}${wasm ? " in WebAssembly" : ""}`,
                                    shown[result.method], result.backtest, tolerance);
      if (!wasm) {
        noteDifference(name, difference);
      }
    }
  }
  // The series: the command's CSV, byte for byte from the same arithmetic,
  // field by field from the native command, a day's P&L (the difference of
  // the book's values) within TOLERANCE of the series' largest.
  const series = await downloaded(page, "#backtest-csv");
  const csvOf = (wasm) => {
    const done = optionRisk(wasm, [...backtestFlags, "--format", "csv"], daily);
    assert.equal(done.status, 0, done.stderr);
    return done.stdout;
  };
  assert.equal(series, csvOf(true), "the backtests' series against option_risk's CSV");
  const rows = csvRows(series);
  const nativeRows = csvRows(csvOf(false));
  assert.deepEqual(rows[0], ["level", "method", "date", "pnl", "quantile", "es", "exception"]);
  assert.equal(rows.length, nativeRows.length);
  const exceptions = { historical: 0, filtered_historical: 0 };
  const scale = Math.max(...nativeRows.slice(1).map((row) => Math.abs(row[3])));
  let most = 0;
  rows.slice(1).forEach((row, i) => {
    const want = nativeRows[i + 1];
    const fields = Object.fromEntries(rows[0].map((key, k) => [key, row[k]]));
    const wanted = Object.fromEntries(rows[0].map((key, k) => [key, want[k]]));
    most = Math.max(most, sameFields(`series row ${i + 1}`, fields, wanted, TOLERANCE, scale));
    exceptions[fields.method] += fields.exception;
  });
  noteDifference("the backtests' series, of max(1, |value|, the largest P&L)", most);
  for (const method of HISTORY_METHODS) {
    assert.equal(exceptions[method], shown[method].exceptions,
                 `${method}: the series' exceptions against the figures'`);
  }
  // The pictures, one a backtest: historical's the command's --plot.
  assert.deepEqual(await page.$$eval("img.backtest-plot", (list) => list.map((i) =>
    i.dataset.method)), HISTORY_METHODS);
  const picture = await downloaded(page, "img.backtest-plot");
  assert.equal(picture, readFileSync(plotted, "utf8"), "the picture against option_risk's --plot");
  assert.equal(picture.split("<circle").length - 1, shown.historical.exceptions,
               "the picture's exceptions marked");

  // The fit: the command's --fit file.
  await page.click("#fit");
  await page.waitForSelector("#fit-download:not([hidden])");
  const fitted = await downloaded(page, "#fit-download");
  assert.equal(fitted, readFileSync(fitFile(true), "utf8"),
               "the fitted book against option_risk's --fit");
  noteDifference("the fitted book", sameFields("the fitted book", JSON.parse(fitted),
                                               JSON.parse(readFileSync(fitFile(false))),
                                               TOLERANCE));
  assert.ok(JSON.parse(fitted).underlyings.every((u) => u.garch !== undefined),
            "GARCH's parameters with each fitted underlying");
  // Loaded as the page's book: the link and the inputs hold it, and its
  // figures are the command's.
  await page.click("#fit-load");
  await settle(page);
  const linked = JSON.parse(new URLSearchParams((await page.evaluate(() => location.hash))
    .slice(1)).get("book"));
  assert.deepEqual(linked, JSON.parse(fitted));
  const spots = await page.$$eval('#underlyings input[data-field="spot"]',
                                  (inputs) => inputs.map((i) => Number(i.value)));
  assert.deepEqual(spots, linked.underlyings.map((u) => u.spot));
  compare("the fitted book", await figures(page), optionRiskJson(false, backtestFlags, linked));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a bad history is refused with the command's message, its line and field, and no figure",
     { skip: historyTest }, async () => {
  // the fault                      the example's history changed             the line named
  // The reference is option_risk's own line for the same file, "--history
  // 'FILE': reason", with the page's file name in place of the path.
  const lines = readFileSync(HISTORY, "utf8").split("\n");
  const CASES = [
    ["a price that is not a number",
     lines.map((l, i) => (i === 3 ? l.replace(/,[^,]*/, ",abc") : l)), 4],
    ["a date out of order",
     lines.map((l, i) => (i === 5 ? lines[6] : i === 6 ? lines[5] : l)), 7],
    ["a column missing",
     [lines[0].replace(",FTSE", "")].concat(lines.slice(1).map((l) => l.replace(/,[^,]*$/, ""))),
     1],
  ];
  const book = example("european_indices");
  const page = await openOnHistory(book, 0.99, ["historical"], HISTORY);
  assert.equal(await page.evaluate(() => document.body.dataset.state), "ready");
  for (const [name, text, line] of CASES) {
    const file = path.join(folder, `${name.replaceAll(" ", "_")}.csv`);
    writeFileSync(file, text.join("\n"));
    await loadFile(page, file);
    await settle(page);
    const done = optionRisk(false, ["--history", file, "--method", "historical"], book);
    assert.equal(done.status, 2, `${name}: option_risk ${done.stdout}`);
    const prefix = `option_risk: --history '${file}': `;
    const stderr = done.stderr.trim();
    assert.ok(stderr.startsWith(prefix), `${name}: ${stderr}`);
    assert.ok(stderr.includes(`line ${line}`), `${name}: ${stderr} names no line ${line}`);
    const message = await page.$eval("#message", (m) => (m.hidden ? "" : m.textContent));
    assert.equal(message, `history ${path.basename(file)}: ${stderr.slice(prefix.length)}`, name);
    assert.equal(await page.evaluate(() => document.body.dataset.state), "refused", name);
    assert.deepEqual(await figures(page), [], `${name}: figures shown`);
    assert.equal(await page.$eval("#backtests", (box) => box.hidden), true, name);
  }
  // The example loaded again, the figures come back.
  await loadFile(page, HISTORY);
  await settle(page);
  compare("the history mended", await figures(page),
          optionRiskJson(false, ["--history", HISTORY, "--method", "historical"], book));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("the history's settings as the command's flags, a file dropped, the horizon in whole days",
     { skip: historyTest }, async () => {
  // the page's window, filter and lambda     the command's flags for the same
  // The reference is the native command's JSON, within TOLERANCE.
  const CASES = [
    [{ window: "500" }, ["--window", "500"]],
    [{ window: "1000", filter: "ewma", lambda: "0.97" },
     ["--window", "1000", "--filter", "ewma", "--lambda", "0.97"]],
    [{ filter: "garch" }, ["--filter", "garch"]],
  ];
  const book = example("european_indices");
  const page = await openOnHistory(book, 0.975, HISTORY_METHODS, HISTORY);
  for (const [settings, flags] of CASES) {
    await page.$eval("#history-box", (box, s) => {
      document.getElementById("history-window").value = s.window ?? "";
      document.getElementById("history-lambda").value = s.lambda ?? "";
      document.getElementById("history-filter").value = s.filter ?? "ewma";
      box.querySelector("#history-filter").dispatchEvent(new Event("change", { bubbles: true }));
    }, settings);
    await settle(page);
    compare(`the history, ${flags.join(" ")}`, await figures(page),
            optionRiskJson(false, ["--history", HISTORY, "--method", HISTORY_METHODS.join(","),
                                   "--level", "0.975", ...flags], book));
  }
  // A history dropped on its box, as a file from the desktop: the first 600
  // days.
  const text = readFileSync(HISTORY, "utf8").split("\n").slice(0, 601).join("\n") + "\n";
  const short = path.join(folder, "first_600_days.csv");
  writeFileSync(short, text);
  await page.$eval("#history-box", (box, content) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([content], "first_600_days.csv", { type: "text/csv" }));
    box.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true }));
  }, text);
  await page.waitForFunction(() =>
    document.getElementById("history-name").textContent.startsWith("first_600_days.csv:"));
  await settle(page);
  compare("the first 600 days, dropped", await figures(page),
          optionRiskJson(false, ["--history", short, "--method", HISTORY_METHODS.join(","),
                                 "--level", "0.975", "--filter", "garch"], book));
  // The horizon's slider moves a trading day at a time: a whole number of
  // days in the book, which the methods on the history need (down from
  // 10/252, the least expiry, where the slider ends).
  await page.$eval("#horizon-slider", (slider) => {
    slider.value = String(Number(slider.value) - 3.4 / 252);
    slider.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await settle(page);
  const moved = JSON.parse(new URLSearchParams((await page.evaluate(() => location.hash)).slice(1))
    .get("book"));
  assert.equal(moved.horizon, "7/252");
  assert.equal(await page.evaluate(() => document.body.dataset.state), "ready",
               await page.$eval("#message", (m) => m.textContent));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("the backtest's GARCH refits as the command's --refit, its refusals the command's lines",
     { skip: historyTest }, async () => {
  // The page's refit field against the native command's --refit N on the
  // first 600 days (a backtest of some 350 days), its JSON within
  // TOLERANCE; the default's 20 days give other figures.
  const book = { ...example("european_indices"), horizon: "1/252" };
  const short = path.join(folder, "refit_600_days.csv");
  writeFileSync(short, readFileSync(HISTORY, "utf8").split("\n").slice(0, 601).join("\n") + "\n");
  const page = await openOnHistory(book, 0.99, HISTORY_METHODS, short,
                                   { filter: "garch", backtest: true });
  await page.type("#history-refit", "5");
  await settle(page);
  assert.equal(await page.evaluate(() => document.body.dataset.state), "ready",
               await page.$eval("#message", (m) => m.textContent));
  const flags = ["--history", short, "--method", HISTORY_METHODS.join(","), "--level", "0.99",
                 "--filter", "garch", "--backtest", "--threads", "1"];
  const want = optionRiskJson(false, [...flags, "--refit", "5"], book);
  const every20 = optionRiskJson(false, flags, book);
  compare("refit 5", await figures(page), want);
  const shown = await shownBacktests(page);
  const filtered = (results) => results.find((r) => r.method === "filtered_historical").backtest;
  sameFields("filtered_historical's backtest, refit 5", shown.filtered_historical,
             filtered(want), TOLERANCE);
  assert.notEqual(filtered(want).es_test.z2, filtered(every20).es_test.z2,
                  "refits every 5 days against every 20: the same Z2");

  // settings for the page's engine       the command's flags for the same
  // The reference is the native command's line, "--field 'value': reason".
  const history = { history: readFileSync(short, "utf8"), filter: "garch", backtest: true };
  const CASES = [
    [{ methods: ["exact", "var"] }, ["--method", "exact,var"]],
    [{ methods: ["historical"] }, ["--method", "historical"]],
    [{ methods: ["exact"], window: 10 }, ["--method", "exact", "--window", "10"]],
    [{ methods: ["exact"], refit: 5 }, ["--method", "exact", "--refit", "5"]],
    [{ methods: ["exact"], backtest: true }, ["--method", "exact", "--backtest"]],
    [{ methods: HISTORY_METHODS, ...history, filter: "ewma", refit: 5 },
     [...flags.slice(0, 4), "--filter", "ewma", "--backtest", "--refit", "5"]],
    [{ methods: HISTORY_METHODS, ...history, refit: "0" }, [...flags, "--refit", "0"]],
    [{ methods: HISTORY_METHODS, ...history, backtest: false, refit: 5 },
     [...flags.slice(0, 4), "--filter", "garch", "--refit", "5"]],
  ];
  for (const [settings, args] of CASES) {
    const got = await page.evaluate((text, s) => page.engine.figures(text, s),
                                    JSON.stringify(book), settings);
    const done = optionRisk(false, args, book);
    assert.equal(done.status, 2, `option_risk ${args.join(" ")}: ${done.stdout}`);
    const line = done.stderr.trim().replace(/^option_risk: /, "");
    assert.equal(`--${got.field} '${got.value}': ${got.allowed}`, line,
                 `${JSON.stringify({ ...settings, history: undefined })}: ${JSON.stringify(got)}`);
    assert.equal(got.book, false);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a fault of a named book opens with the book's name, as the command's does", async () => {
  // the change to the straddle                  the engine's message
  const CASES = [
    [{ name: "desk A", legs: [{ strike: -5 }] },
     'book "desk A": legs[0].strike -5: must be a finite number greater than 0'],
    [{ name: "desk A", rate: "x" }, 'book "desk A": rate "x": must be a finite number'],
    [{ legs: [{ strike: -5 }] }, "legs[0].strike -5: must be a finite number greater than 0"],
  ];
  const tab = await open(example("straddle"), 0.99);
  for (const [change, message] of CASES) {
    const book = example("straddle");
    for (const [key, value] of Object.entries(change)) {
      if (key === "legs") {
        Object.assign(book.legs[0], value[0]);
      } else {
        book[key] = value;
      }
    }
    const got = await tab.evaluate((text) => page.engine.figures(text, { levels: [0.99] }),
                                   JSON.stringify(book));
    assert.equal(got.message, message, JSON.stringify(change));
    assert.equal(got.book, true);
    const done = spawnSync(OPTION_RISK, ["--book", "-"],
                           { input: JSON.stringify(book), encoding: "utf8" });
    assert.equal(done.status, 2);
    assert.equal(done.stderr, `option_risk: -: ${message}\n`, JSON.stringify(change));
  }
  await tab.close();
});
