// The page in headless Chromium (Debian's, driven by puppeteer-core): opened
// on several books by their links, every figure against the native
// command's JSON; a slider moved and the figures and the link following; a
// bad value typed and one message, no figure; times written as fractions; a
// book on three underlyings with its correlation, each leg's underlying and
// the simulations; a screenshot kept. And each example book's figures and
// results on the page the same doubles as option_risk's JSON, where the
// command is built to WebAssembly beside the page (the same compiler and
// arithmetic).
//   SITE          the built page (risk_web.js and .wasm beside index.html)
//   OPTION_RISK   the native option_risk
//   OPTION_RISK_JS  option_risk in WebAssembly (option_risk.js), run by node
//   CHROMIUM      the browser: chromium or chromium-browser on PATH by default
//   SCREENSHOT    where the screenshot goes
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync, existsSync, accessSync, constants } from "node:fs";
import http from "node:http";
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
  browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: true,
                                     args: (root ? ["--no-sandbox"] : []).concat(["--disable-gpu"]) });
});

after(async () => {
  await browser?.close();
  server?.close();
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

function compare(name, shown, expected) {
  const got = new Map(shown.map(([m, f, v]) => [`${m} ${f}`, Number(v)]));
  for (const result of expected) {
    for (const figure of ["quantile", "tce"]) {
      const key = `${result.method} ${figure}`;
      const want = result[figure];
      if (want === null) {
        assert.ok(!got.has(key), `${name}: ${key}: the command gives no figure`);
        continue;
      }
      assert.ok(got.has(key), `${name}: ${key}: no figure on the page`);
      const difference = Math.abs(got.get(key) - want) / Math.max(1, Math.abs(want));
      differences.push(`${name}: ${key}: page ${got.get(key)} command ${want}` +
                       ` difference ${difference.toExponential(1)}`);
      assert.ok(difference <= TOLERANCE,
                `${name}: ${key}: expected ${want}, got ${got.get(key)}, tolerance ${TOLERANCE}`);
    }
  }
  assert.equal(got.size, 2 * expected.length, `${name}: figures the command does not give`);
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
  assert.equal((await figures(page)).length, 2 * METHODS.length);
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
    // Every method at once: one change, one update.
    await tab.$$eval("#methods input", (boxes) => {
      for (const box of boxes) {
        box.checked = true;
      }
      boxes[0].dispatchEvent(new Event("change", { bubbles: true }));
    });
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
