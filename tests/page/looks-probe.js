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
  const stars = table.stars.map(([value]) => {
    rating.replaceChildren(...renderStars(value));
    const r = rating.getBoundingClientRect();
    // The whole row shows, at the bar's right padding, each symbol drawn.
    const drawn = [...rating.textContent].every((symbol) => {
      const probe = document.createElement("span");
      probe.textContent = symbol;
      rating.append(probe);
      const width = probe.getBoundingClientRect().width;
      probe.remove();
      return width > 0;
    });
    return [value, rating.textContent, rating.scrollWidth <= rating.clientWidth, Math.round(bar.getBoundingClientRect().right - r.right), drawn];
  });
  const text = document.querySelector("#stream-status .status-text");
  const status = table.status.map(([state]) => {
    updateStreamStatus(state);
    return [state, text.innerText];
  });
  return { ids, boxes, stars, status };
}
