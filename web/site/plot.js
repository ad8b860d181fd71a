// A small SVG plot: linear axes with round ticks, lines, shaded bands of x
// and marks. Plain SVG, so that the page needs nothing beyond itself.
"use strict";

const Plot = (() => {
  const SVG = "http://www.w3.org/2000/svg";

  function element(name, attributes, parent) {
    const node = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attributes)) {
      node.setAttribute(key, value);
    }
    if (parent) {
      parent.appendChild(node);
    }
    return node;
  }

  // About `count` round steps (1, 2 or 5 times a power of ten) over [lo, hi].
  function ticks(lo, hi, count) {
    const span = hi - lo;
    if (!(span > 0)) {
      return [lo];
    }
    const raw = span / count;
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw);
    const first = Math.ceil(lo / step) * step;
    const values = [];
    for (let v = first; v <= hi + step * 1e-9; v += step) {
      values.push(Math.abs(v) < step * 1e-9 ? 0 : v);
    }
    return values;
  }

  // A frame over the data ranges: returns the scales and the group to draw in.
  function frame(svg, xRange, yRange, labels) {
    while (svg.firstChild) {
      svg.removeChild(svg.firstChild);
    }
    const box = svg.viewBox.baseVal;
    const margin = { left: 62, right: 16, top: 14, bottom: 36 };
    const width = box.width - margin.left - margin.right;
    const height = box.height - margin.top - margin.bottom;
    let [y0, y1] = yRange;
    if (!(y1 > y0)) {
      y0 -= 1;
      y1 += 1;
    }
    const pad = (y1 - y0) * 0.06;
    y0 -= pad;
    y1 += pad;
    const x = (v) => margin.left + ((v - xRange[0]) / (xRange[1] - xRange[0])) * width;
    const y = (v) => margin.top + (1 - (v - y0) / (y1 - y0)) * height;
    const clip = (v) => Math.min(Math.max(v, xRange[0]), xRange[1]);
    for (const t of ticks(y0, y1, 6)) {
      element("line", { class: "grid-line", x1: margin.left, x2: margin.left + width,
                        y1: y(t), y2: y(t) }, svg);
      element("text", { x: margin.left - 6, y: y(t) + 4, "text-anchor": "end" }, svg)
        .textContent = String(Number(t.toPrecision(6)));
    }
    for (const t of ticks(xRange[0], xRange[1], 8)) {
      element("line", { class: "axis", x1: x(t), x2: x(t), y1: margin.top + height,
                        y2: margin.top + height + 4 }, svg);
      element("text", { x: x(t), y: margin.top + height + 16, "text-anchor": "middle" }, svg)
        .textContent = String(Number(t.toPrecision(6)));
    }
    element("rect", { class: "axis", x: margin.left, y: margin.top, width, height,
                      fill: "none" }, svg);
    element("text", { x: margin.left + width / 2, y: box.height - 4, "text-anchor": "middle" },
            svg).textContent = labels.x;
    element("text", { x: 12, y: margin.top + height / 2, "text-anchor": "middle",
                      transform: `rotate(-90 12 ${margin.top + height / 2})` }, svg)
      .textContent = labels.y;
    return { svg, x, y, clip, top: margin.top, bottom: margin.top + height,
             left: margin.left, right: margin.left + width };
  }

  function line(f, xs, ys, className) {
    let d = "";
    xs.forEach((xv, i) => {
      if (Number.isFinite(ys[i])) {
        d += `${d === "" ? "M" : "L"}${f.x(xv).toFixed(2)},${f.y(ys[i]).toFixed(2)}`;
      }
    });
    return element("path", { class: className, d }, f.svg);
  }

  function band(f, lo, hi, className) {
    const a = f.x(f.clip(lo));
    const b = f.x(f.clip(hi));
    if (b > a) {
      element("rect", { class: className, x: a, y: f.top, width: b - a,
                        height: f.bottom - f.top }, f.svg);
    }
  }

  function level(f, value, className) {
    element("line", { class: className, x1: f.left, x2: f.right, y1: f.y(value),
                      y2: f.y(value) }, f.svg);
  }

  function at(f, value, className) {
    element("line", { class: className, x1: f.x(value), x2: f.x(value), y1: f.top,
                      y2: f.bottom }, f.svg);
  }

  function legend(f, entries) {
    entries.forEach(([text, className], i) => {
      const y0 = f.top + 14 + 16 * i;
      element("line", { class: className, x1: f.right - 150, x2: f.right - 126, y1: y0 - 4,
                        y2: y0 - 4 }, f.svg);
      element("text", { x: f.right - 120, y: y0 }, f.svg).textContent = text;
    });
  }

  return { frame, line, band, level, at, legend };
})();
