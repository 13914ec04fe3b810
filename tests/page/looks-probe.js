// Measures in the page what tests/page/looks.json names, for one display
// mode: (table, mode) => {ids, boxes}, and in the full mode also the star
// row for each rating and the status texts. A function expression
// run in the page by Chromium's and by WebKit's tests alike: it uses nothing
// but the page and the page script's own functions.
(table, mode) => {
  const measure = (sel, names) => {
    const el = document.querySelector(sel);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    const all = { x: r.x, y: r.y, w: r.width, h: r.height, right: r.right, bottom: r.bottom };
    return Object.fromEntries(names.map((n) => [n, Math.round(all[n] * 100) / 100]));
  };
  const ids = [...document.querySelectorAll("[id]")].map((el) => el.id);
  const boxes = Object.fromEntries(Object.entries(table[mode]).map(([sel, want]) => [sel, measure(sel, Object.keys(want))]));
  if (mode !== "full") return { ids, boxes };
  const rating = document.getElementById("np-rating");
  const bar = document.querySelector(".now-playing-bar");
  // A symbol is drawn when, in the row's font, it leaves ink on a canvas that
  // differs from what a code point no font has leaves (U+10FFFD: the
  // missing-glyph box, or nothing), which a width alone cannot tell apart.
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 64;
  const pen = canvas.getContext("2d", { willReadFrequently: true });
  const ink = (text) => {
    const style = getComputedStyle(rating);
    pen.clearRect(0, 0, 64, 64);
    pen.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    pen.textBaseline = "top";
    pen.fillText(text, 8, 8);
    return pen.getImageData(0, 0, 64, 64).data.filter((_, i) => i % 4 === 3).join(",");
  };
  const missing = ink("\u{10FFFD}");
  const drawn = (symbol) => {
    const own = ink(symbol);
    return /[1-9]/.test(own) && own !== missing;
  };
  const stars = table.stars.map(([value]) => {
    rating.replaceChildren(...renderStars(value));
    const r = rating.getBoundingClientRect();
    // The whole row shows, at the bar's right padding, each symbol drawn.
    return [value, rating.textContent, rating.scrollWidth <= rating.clientWidth,
            Math.round(bar.getBoundingClientRect().right - r.right), [...rating.textContent].every(drawn)];
  });
  const text = document.querySelector("#stream-status .status-text");
  const status = table.status.map(([state]) => {
    updateStreamStatus(state);
    return [state, text.innerText];
  });
  return { ids, boxes, stars, status };
}
