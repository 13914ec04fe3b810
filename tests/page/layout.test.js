// Layout and look of the player page in a real browser: measured boxes in the
// 400 x 460 and 360 x 48 windows, ellipses, the state looks by computed
// style, the logo file, and a screenshot of each mode.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { answer, artifactPath, settle, useSuite, waitForStatusSet } = require("./harness");

const env = useSuite(answer({ body: {} }));

const LONG = {
  artist: "Nightdrive Collective",
  title: "An Extremely Long Track Title That Cannot Possibly Fit Beside The Artist",
  next_artist: "Somebody With A Long Name",
  next_title: "And An Even Longer Next Title For The Line Below",
  rating: 7,
  segment: "the late late night deep focus synthwave marathon",
};

const COMPACT = { width: 360, height: 48 };

// Rectangles of the elements matching each selector (the first match).
function boxes(page, selectors) {
  return page.evaluate((list) => Object.fromEntries(list.map((sel) => {
    const el = document.querySelector(sel);
    const r = el.getBoundingClientRect();
    return [sel, { x: r.x, y: r.y, w: r.width, h: r.height, right: r.right, bottom: r.bottom, sw: el.scrollWidth, cw: el.clientWidth, ch: el.clientHeight }];
  })), selectors);
}

async function openWithFeed(t, doc, options) {
  env.feed.respond(answer({ body: doc }));
  const p = await env.open(t, options);
  await waitForStatusSet(p.page);
  await p.page.evaluate(() => fetchNowPlaying());
  await settle(p.page);
  return p;
}

async function toCompact(page) {
  await page.click("#btn-mini");
  await page.waitForFunction(() => document.getElementById("app-mini").style.display === "block");
  await settle(page);
}

// The looks table that the real program's WebKit is measured against too
// (tests/shell/program/test_looks.py), and the page-side probe that measures it.
const LOOKS = JSON.parse(fs.readFileSync(path.join(__dirname, "looks.json"), "utf8"));
const LOOKS_PROBE = fs.readFileSync(path.join(__dirname, "looks-probe.js"), "utf8");

// What the probe must find in `mode`.
function expectedLooks(mode) {
  const expected = { ids: LOOKS.ids, boxes: LOOKS[mode] };
  if (mode === "full") {
    expected.stars = LOOKS.stars.map(([value, row]) => [value, row, true, LOOKS.rating_gap, true]);
    expected.status = LOOKS.status;
  }
  return expected;
}

function probeLooks(page, mode) {
  return page.evaluate(`(${LOOKS_PROBE})(${JSON.stringify(LOOKS)}, ${JSON.stringify(mode)})`);
}

test("the document as loaded, before any script: ids in order, load texts and states", async (t) => {
  const p = await env.open(t);
  const html = await (await fetch(env.site.url + "/index.html")).text();
  const seen = await p.page.evaluate((source) => {
    const doc = new DOMParser().parseFromString(source, "text/html");
    const get = (id) => doc.getElementById(id);
    return {
      ids: [...doc.querySelectorAll("[id]")].map((el) => el.id),
      texts: ["segment-name", "np-artist", "np-title", "np-next-track", "np-rating", "volume-value", "version-label", "mini-track"]
        .map((id) => get(id).textContent),
      status: [get("stream-status").className, get("stream-status").querySelector(".status-text").textContent],
      eq: [get("eq-bars").className, get("eq-bars").children.length],
      slider: [get("volume-slider").min, get("volume-slider").max, get("volume-slider").step, get("volume-slider").value],
      titles: ["btn-mini", "btn-minimize", "btn-close", "btn-playstop", "btn-mute", "btn-twitch", "btn-discord", "mini-mute", "mini-expand", "mini-close"]
        .map((id) => get(id).title),
      mini: get("app-mini").getAttribute("style"),
      scripts: [...doc.scripts].map((s) => [s.getAttribute("src"), s.defer, s.type, s === doc.body.lastElementChild]),
      brand: doc.querySelector(".brand-text").textContent + " " + doc.querySelector(".brand-tag").textContent,
    };
  }, html);
  assert.deepEqual(seen.ids, LOOKS.ids);
  assert.deepEqual(seen.texts, ["—", "—", "Waiting for data...", "—", "", "30", "", "—"]);
  assert.deepEqual(seen.status, ["status-indicator", "CONNECTING..."]);
  assert.deepEqual(seen.eq, ["eq-bars paused", 12]);
  assert.deepEqual(seen.slider, ["0", "100", "", "30"]);
  assert.deepEqual(seen.titles, ["Compact Mode", "Minimize to Tray", "Close", "Play/Stop", "Mute/Unmute", "Open in Twitch", "Join Discord", "Mute", "Full Mode", "Close"]);
  assert.match(seen.mini, /^display:\s*none;?$/);
  assert.deepEqual(seen.scripts, [["main.js", false, "", true]]);
  assert.equal(seen.brand, "KALIMORA PLAYER");
});

test("full mode in 400 x 460: fixed regions, the logo area takes the rest", async (t) => {
  const p = await openWithFeed(t, {});
  const b = await boxes(p.page, ["#app-full", ".titlebar", ".status-bar", "#logo-area", ".now-playing-bar", ".controls-bar",
    ".logo-img", "#eq-bars", ".tb-btn", "#btn-playstop", "#btn-mute", ".volume-slider-container", "#volume-fill", "#volume-value",
    "#version-label", ".edge-glow", ".status-dot"]);
  const full = b["#app-full"];
  assert.deepEqual([full.w, full.h, full.cw, full.ch], [400, 460, 398, 458]);
  assert.equal(b[".titlebar"].h, 36);
  assert.equal(b[".status-bar"].h, 28);
  assert.equal(b[".titlebar"].y, 1);
  assert.equal(b[".status-bar"].y, 37);
  assert.equal(b["#logo-area"].y, 65);
  const stacked = b[".titlebar"].h + b[".status-bar"].h + b["#logo-area"].h + b[".now-playing-bar"].h + b[".controls-bar"].h;
  assert.equal(stacked, 458, "the five regions fill the inner height");
  assert.equal(b[".controls-bar"].bottom, 459);
  assert.ok(b["#logo-area"].h >= 160 + 16 + 24, `logo area ${b["#logo-area"].h}`);
  for (const sel of [".titlebar", "#logo-area", ".now-playing-bar", ".controls-bar"]) {
    assert.equal(b[sel].w, 398, sel);
  }
  assert.deepEqual([b[".logo-img"].w, b[".logo-img"].h], [160, 160]);
  assert.equal(b[".logo-img"].x + 80, 200, "the logo is centred");
  assert.equal(b["#eq-bars"].h, 24);
  assert.deepEqual([b[".tb-btn"].w, b[".tb-btn"].h], [28, 24]);
  assert.deepEqual([b["#btn-playstop"].w, b["#btn-playstop"].h, b["#btn-mute"].w], [30, 30, 30]);
  const track = b[".volume-slider-container"];
  assert.equal(track.h, 4);
  assert.equal(track.y + 2, b["#btn-playstop"].y + 15, "the track is centred on the buttons");
  assert.ok(Math.abs(b["#volume-fill"].w - track.w * 0.3) < 0.01);
  assert.equal(b["#volume-value"].w, 24);
  assert.equal(b[".status-dot"].w, 6);
  assert.equal(b["#version-label"].right, 399 - 8);
  assert.equal(b["#version-label"].bottom, 459 - 4);
  assert.deepEqual([b[".edge-glow"].x, b[".edge-glow"].w, b[".edge-glow"].h, b[".edge-glow"].bottom], [1, 398, 1, 459]);
  const look = await p.page.evaluate(() => {
    const cs = getComputedStyle(document.getElementById("app-full"));
    return [cs.borderRadius, cs.borderTopWidth, cs.overflow, getComputedStyle(document.body).overflow];
  });
  assert.deepEqual(look, ["8px", "1px", "hidden", "hidden"]);
});

test("the looks table in both modes: boxes, ids in order, the star row, the status texts", async (t) => {
  const p = await openWithFeed(t, {});
  assert.deepEqual(await probeLooks(p.page, "full"), expectedLooks("full"));
  await p.page.setViewportSize(COMPACT);
  await toCompact(p.page);
  assert.deepEqual(await probeLooks(p.page, "compact"), expectedLooks("compact"));
});

test("a window shorter than the fixed regions shrinks only the logo area, which clips", async (t) => {
  const p = await openWithFeed(t, {}, { viewport: { width: 400, height: 300 } });
  const b = await boxes(p.page, [".titlebar", ".status-bar", "#logo-area", ".now-playing-bar", ".controls-bar"]);
  await p.page.setViewportSize({ width: 400, height: 460 });
  const tall = await boxes(p.page, [".now-playing-bar", ".controls-bar"]);
  assert.deepEqual([b[".titlebar"].h, b[".status-bar"].h], [36, 28]);
  assert.equal(b[".now-playing-bar"].h, tall[".now-playing-bar"].h);
  assert.equal(b[".controls-bar"].h, tall[".controls-bar"].h);
  assert.equal(b["#logo-area"].h, 298 - 64 - b[".now-playing-bar"].h - b[".controls-bar"].h);
  assert.equal(await p.page.evaluate(() => getComputedStyle(document.getElementById("logo-area")).overflow), "hidden");
});

test("compact strip in 360 x 48: logo 28, buttons 70, information group 224", async (t) => {
  const p = await openWithFeed(t, { artist: "Short", title: "Song" }, { viewport: COMPACT });
  await toCompact(p.page);
  const b = await boxes(p.page, ["#app-mini", ".mini-bar", ".mini-logo", ".mini-info", ".mini-controls", "#mini-mute", "#mini-expand", "#mini-close", ".mini-brand", "#mini-track"]);
  assert.deepEqual([b["#app-mini"].w, b["#app-mini"].h, b["#app-mini"].cw, b["#app-mini"].ch], [360, 48, 358, 46]);
  assert.deepEqual([b[".mini-bar"].w, b[".mini-bar"].h], [358, 46]);
  assert.deepEqual([b[".mini-logo"].w, b[".mini-logo"].h, b[".mini-logo"].x], [28, 28, 11]);
  assert.equal(b[".mini-controls"].w, 70);
  assert.equal(b[".mini-controls"].right, 359 - 10);
  assert.equal(b[".mini-info"].w, 224);
  for (const id of ["#mini-mute", "#mini-expand", "#mini-close"]) {
    assert.deepEqual([b[id].w, b[id].h], [22, 22], id);
  }
  assert.equal(b["#mini-track"].x, b[".mini-brand"].right + 8);
  const look = await p.page.evaluate(() => [getComputedStyle(document.getElementById("app-mini")).borderRadius,
    getComputedStyle(document.getElementById("app-full")).display]);
  assert.deepEqual(look, ["6px", "none"]);
});

test("long texts end in an ellipsis where the line gives way; fixed items keep their width", async (t) => {
  const short = await openWithFeed(t, { artist: "Nightdrive Collective", title: "Hi", rating: 7 });
  const shortBoxes = await boxes(short.page, ["#np-rating", "#np-artist"]);

  const p = await openWithFeed(t, LONG);
  const b = await boxes(p.page, ["#np-artist", "#np-title", "#np-next-track", "#segment-name", "#np-rating", ".now-playing-bar", ".np-info"]);
  const overflows = (box) => box.sw > box.cw;
  const ellipsis = (id) => p.page.evaluate((i) => getComputedStyle(document.getElementById(i)).textOverflow, id);

  assert.ok(overflows(b["#np-title"]), "the title is cut");
  assert.equal(await ellipsis("np-title"), "ellipsis");
  assert.equal(b["#np-artist"].w, shortBoxes["#np-artist"].w, "the artist keeps its width");
  assert.ok(overflows(b["#np-next-track"]), "the next track is cut");
  assert.equal(await ellipsis("np-next-track"), "ellipsis");
  assert.equal(b["#segment-name"].w, 220);
  assert.ok(overflows(b["#segment-name"]));
  assert.equal(await ellipsis("segment-name"), "ellipsis");
  assert.equal(b["#np-rating"].w, shortBoxes["#np-rating"].w, "the rating keeps its width");
  assert.equal(b["#np-rating"].right, b[".now-playing-bar"].right - 14);
  assert.ok(b[".np-info"].right <= b["#np-rating"].x - 12);
  assert.equal(await p.page.evaluate(() => document.getElementById("segment-name").innerText), LONG.segment.toUpperCase(),
    "a lower-case segment shows in capitals");

  await p.page.setViewportSize(COMPACT);
  await toCompact(p.page);
  const m = await boxes(p.page, ["#mini-track", ".mini-brand", ".mini-logo", ".mini-controls"]);
  assert.ok(overflows(m["#mini-track"]), "the compact track text is cut");
  assert.equal(await ellipsis("mini-track"), "ellipsis");
  assert.deepEqual([m[".mini-logo"].w, m[".mini-controls"].w], [28, 70]);
  assert.ok(m[".mini-brand"].w > 20);
});

test("an artist wider than the whole line is clipped at the line's edge", async (t) => {
  const p = await openWithFeed(t, { artist: "W".repeat(60), title: "Title" });
  const b = await boxes(p.page, [".np-track", "#np-artist"]);
  assert.ok(b["#np-artist"].w > b[".np-track"].w, "the artist does not shrink");
  assert.equal(b[".np-track"].sw > b[".np-track"].cw, true);
  assert.equal(await p.page.evaluate(() => getComputedStyle(document.querySelector(".np-track")).overflow), "hidden");
});

// Which element a press at the middle of `from` lands on: the host's drag
// handling acts only on the marked element itself, and the slider must get
// presses on its fill.
const PRESSES = [
  { from: ".brand-text", lands: ".titlebar" },
  { from: ".brand-tag", lands: ".titlebar" },
  { from: "#btn-mini svg", lands: "#btn-mini", closest: true },
  { from: "#volume-fill", lands: "#volume-slider" },
  { from: "#version-label", not: "#version-label" },
  { from: ".logo-glow", not: ".logo-glow" },
];

const COMPACT_PRESSES = [
  { from: ".mini-brand", lands: ".mini-bar" },
  { from: "#mini-track", lands: ".mini-bar" },
  { from: ".mini-logo", lands: ".mini-logo" },
  { from: "#mini-close svg", lands: "#mini-close", closest: true },
];

function landing(page, row) {
  return page.evaluate(({ from, lands, not, closest }) => {
    const r = document.querySelector(from).getBoundingClientRect();
    const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    if (not) {
      return hit !== document.querySelector(not);
    }
    return (closest ? hit.closest(lands) : hit) === document.querySelector(lands);
  }, row);
}

test("presses land on the drag handles, the buttons and the slider as marked", async (t) => {
  const p = await openWithFeed(t, { artist: "Artist", title: "Title" });
  await p.page.evaluate(() => { document.getElementById("version-label").textContent = "v10.20.30-long-label"; });
  for (const row of PRESSES) {
    assert.ok(await landing(p.page, row), JSON.stringify(row));
  }
  const marks = await p.page.evaluate(() => [...document.querySelectorAll("[data-drag-region]")].map((el) => [el.className, el.getAttribute("data-drag-region")]));
  assert.deepEqual(marks, [["titlebar", ""], ["mini-bar", ""]]);
  await p.page.setViewportSize(COMPACT);
  await toCompact(p.page);
  for (const row of COMPACT_PRESSES) {
    assert.ok(await landing(p.page, row), JSON.stringify(row));
  }
});

// Computed style of `target` after `setup` ran in the page and, if `hover`,
// with the pointer over `target`.
async function lookOf(p, { setup, target, hover, props }) {
  await p.page.evaluate(setup);
  await p.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  if (hover) {
    await p.page.hover(target);
  } else {
    await p.page.mouse.move(0, 0);
  }
  await settle(p.page);
  return p.page.evaluate(([sel, names]) => {
    const cs = getComputedStyle(document.querySelector(sel));
    return Object.fromEntries(names.map((n) => [n, cs[n]]));
  }, [target, Object.keys(props)]);
}

const CYAN = "rgb(0, 170, 255)";
const CYAN_DIM = "rgba(0, 170, 255, 0.267)";
const DANGER = "rgb(255, 51, 85)";
const HOVER_BG = "rgb(34, 34, 58)";
const NONE_BG = "rgba(0, 0, 0, 0)";
const SECONDARY = "rgb(136, 136, 170)";
const PRIMARY = "rgb(232, 232, 240)";
const DIM = "rgb(85, 85, 112)";
const WHITE = "rgb(255, 255, 255)";

const FULL_LOOKS = [
  { name: "equaliser at load", setup: () => {}, target: ".eq-bar", props: { opacity: "0.2", animationPlayState: "paused", animationName: "eq1" } },
  { name: "equaliser playing", setup: () => setEqPlaying(true), target: ".eq-bar:nth-child(6)", props: { opacity: "0.8", animationPlayState: "running", animationName: "eq3" } },
  { name: "control button at rest", setup: () => {}, target: "#btn-mute", props: { color: SECONDARY, borderTopColor: "rgb(30, 30, 50)", backgroundColor: NONE_BG } },
  { name: "control button hovered", setup: () => {}, target: "#btn-mute", hover: true, props: { color: CYAN, borderTopColor: CYAN_DIM, backgroundColor: HOVER_BG } },
  { name: "playing", setup: () => updatePlayStopIcon(true), target: "#btn-playstop", props: { color: CYAN, borderTopColor: CYAN_DIM, backgroundColor: NONE_BG } },
  { name: "playing hovered", setup: () => updatePlayStopIcon(true), target: "#btn-playstop", hover: true, props: { color: CYAN, borderTopColor: CYAN_DIM, backgroundColor: HOVER_BG } },
  { name: "muted", setup: () => updateVolume(0), target: "#btn-mute", props: { color: DANGER, borderTopColor: DANGER, backgroundColor: NONE_BG } },
  { name: "muted hovered", setup: () => updateVolume(0), target: "#btn-mute", hover: true, props: { color: DANGER, borderTopColor: DANGER, backgroundColor: HOVER_BG } },
  { name: "title-bar button hovered", setup: () => {}, target: "#btn-mini", hover: true, props: { color: PRIMARY, backgroundColor: HOVER_BG } },
  { name: "close button hovered", setup: () => {}, target: "#btn-close", hover: true, props: { color: WHITE, backgroundColor: DANGER } },
  { name: "twitch hovered", setup: () => {}, target: "#btn-twitch", hover: true, props: { color: "rgb(145, 70, 255)", borderTopColor: "rgb(145, 70, 255)", textTransform: "uppercase" } },
  { name: "discord hovered", setup: () => {}, target: "#btn-discord", hover: true, props: { color: "rgb(88, 101, 242)", backgroundColor: "rgba(88, 101, 242, 0.067)" } },
  { name: "live dot", setup: () => updateStreamStatus("live"), target: ".status-dot", props: { backgroundColor: "rgb(255, 59, 59)", boxShadow: "rgba(255, 59, 59, 0.533) 0px 0px 6px 0px", animationName: "pulse-dot", animationDuration: "1.5s" } },
  { name: "live text", setup: () => updateStreamStatus("live"), target: ".status-text", props: { color: "rgb(255, 59, 59)", textTransform: "uppercase" } },
  { name: "ready dot", setup: () => updateStreamStatus("ready"), target: ".status-dot", props: { backgroundColor: CYAN, boxShadow: `${CYAN_DIM} 0px 0px 6px 0px`, animationName: "none" } },
  { name: "ready text", setup: () => updateStreamStatus("ready"), target: ".status-text", props: { color: CYAN } },
  { name: "offline dot", setup: () => updateStreamStatus("offline"), target: ".status-dot", props: { backgroundColor: DIM, boxShadow: "none", animationName: "none" } },
  { name: "offline text", setup: () => updateStreamStatus("offline"), target: ".status-text", props: { color: DIM } },
];

const COMPACT_LOOKS = [
  { name: "compact button hovered", setup: () => {}, target: "#mini-expand", hover: true, props: { color: PRIMARY, backgroundColor: HOVER_BG } },
  { name: "compact muted", setup: () => updateVolume(0), target: "#mini-mute", props: { color: DANGER, backgroundColor: NONE_BG } },
  { name: "compact muted hovered", setup: () => updateVolume(0), target: "#mini-mute", hover: true, props: { color: DANGER, backgroundColor: HOVER_BG, borderTopStyle: "none" } },
  { name: "compact close hovered", setup: () => {}, target: "#mini-close", hover: true, props: { color: WHITE, backgroundColor: DANGER } },
];

test("state and pointer looks by computed style", async (t) => {
  for (const row of FULL_LOOKS) {
    await t.test(row.name, async (t) => {
      const p = await openWithFeed(t, {});
      assert.deepEqual(await lookOf(p, row), row.props);
    });
  }
  for (const row of COMPACT_LOOKS) {
    await t.test(row.name, async (t) => {
      const p = await openWithFeed(t, {}, { viewport: COMPACT });
      await toCompact(p.page);
      assert.deepEqual(await lookOf(p, row), row.props);
    });
  }
});

// What moves and how the decorative elements stand: the CSS animations
// that repeat for ever, the transitions running, each equaliser bar's
// transform and opacity, each waveform bar's transform, the status dot's
// opacity, and the animation each region enters with.
function motionOf(page) {
  return page.evaluate(() => {
    const styles = (sel) => [...document.querySelectorAll(sel)].map((e) => getComputedStyle(e));
    const running = document.getAnimations();
    return {
      loops: [...new Set(running.filter((a) => a instanceof CSSAnimation &&
        a.effect.getComputedTiming().iterations === Infinity).map((a) => a.animationName))].sort(),
      transitions: running.filter((a) => a instanceof CSSTransition).length,
      eq: [...new Set(styles("#eq-bars .eq-bar").map((s) => `${s.transform} ${s.opacity}`))],
      wave: [...new Set(styles(".np-waveform .wave-bar").map((s) => s.transform))],
      dot: styles(".status-dot")[0].opacity,
      entrances: styles(".logo-area, .now-playing-bar, .controls-bar").map((s) => s.animationName),
    };
  });
}

const LOOPS = ["eq1", "eq2", "eq3", "pulse-dot", "repaint-whole", "wave"];
const PULSING = ["live", "reconnecting"];

test("the desktop's reduced motion: loops and entrances stand at rest, transitions run; unset, all move", async (t) => {
  for (const status of PULSING) {
    await t.test(`reduced, playing and ${status}`, async (t) => {
      const { page } = await openWithFeed(t, {}, { reducedMotion: "reduce" });
      await page.evaluate((s) => { setEqPlaying(true); updateStreamStatus(s); }, status);
      await page.hover("#btn-mute");
      const { transitions, ...still } = await motionOf(page);
      assert.ok(transitions > 0, "the hovered button's and the dot's colours change smoothly");
      assert.deepEqual(still, {
        loops: [], eq: ["none 0.8"], wave: ["none"], dot: "1", entrances: ["none", "none", "none"],
      });
      // Shown again, the full player enters without motion too.
      await toCompact(page);
      await page.click("#mini-expand");
      await page.waitForFunction(() => getComputedStyle(document.getElementById("app-full")).display === "flex");
      assert.deepEqual(await page.evaluate(() => document.getAnimations()
        .filter((a) => a instanceof CSSAnimation).map((a) => a.animationName)), []);
    });
  }
  await t.test("reduced and stopped: the equaliser dims", async (t) => {
    const { page } = await openWithFeed(t, {}, { reducedMotion: "reduce" });
    assert.deepEqual((await motionOf(page)).eq, ["none 0.2"]);
  });
  await t.test("unset, and then set while the page runs", async (t) => {
    const { page } = await openWithFeed(t, {});
    await page.evaluate(() => { setEqPlaying(true); updateStreamStatus("live"); });
    const motion = await motionOf(page);
    assert.deepEqual(motion.loops, LOOPS);
    assert.deepEqual(motion.entrances, ["fade-in", "fade-in", "fade-in"]);
    await page.emulateMedia({ reducedMotion: "reduce" });
    assert.deepEqual((await motionOf(page)).loops, []);
    await page.emulateMedia({ reducedMotion: "no-preference" });
    assert.deepEqual((await motionOf(page)).loops, LOOPS);
  });
});

test("logo.png: 2000 x 2000 RGBA on a transparent canvas, artwork in the middle", async (t) => {
  const png = fs.readFileSync(path.resolve(__dirname, "../../src/logo.png"));
  assert.equal(png.readUInt32BE(16), 2000);
  assert.equal(png.readUInt32BE(20), 2000);
  assert.deepEqual([png[24], png[25]], [8, 6], "8-bit, colour type RGBA");
  const p = await env.open(t);
  const bounds = await p.page.evaluate(async () => {
    // The file itself, as the page store serves it (the page shows copies
    // made from it for its boxes).
    const img = new Image();
    img.src = "logo.png";
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 2000;
    const ctx = canvas.getContext("2d");
    ctx.drawImage(img, 0, 0);
    const alpha = ctx.getImageData(0, 0, 2000, 2000).data;
    let [left, top, right, bottom] = [2000, 2000, -1, -1];
    for (let y = 0; y < 2000; y += 2) {
      for (let x = 0; x < 2000; x += 2) {
        if (alpha[(y * 2000 + x) * 4 + 3] > 0) {
          left = Math.min(left, x); right = Math.max(right, x);
          top = Math.min(top, y); bottom = Math.max(bottom, y);
        }
      }
    }
    return { left, top, right, bottom };
  });
  const near = (value, want) => Math.abs(value - want) <= 24;
  assert.ok(near(bounds.left, 416) && near(bounds.right, 1580) && near(bounds.top, 400) && near(bounds.bottom, 1600), JSON.stringify(bounds));
});

// Saves each mode as a test artifact; with KMR_UPDATE_SCREENSHOTS=1 also as
// the README's pictures under docs/screenshots/.
test("screenshots of both modes", async (t) => {
  const docs = path.resolve(__dirname, "../../docs/screenshots");
  const save = async (page, name) => {
    const file = artifactPath(name);
    await page.screenshot({ path: file, animations: "disabled" });
    assert.ok(fs.statSync(file).size > 1000, name);
    if (process.env.KMR_UPDATE_SCREENSHOTS === "1") {
      fs.mkdirSync(docs, { recursive: true });
      fs.copyFileSync(file, path.join(docs, name));
    }
  };
  const doc = { artist: "Nightdrive Collective", title: "Neon Horizon", next_artist: "Aurelia Vox", next_title: "Glass Cathedral", rating: 7, segment: "Late Night Synthwave" };
  const p = await openWithFeed(t, doc);
  await p.page.click("#btn-playstop");
  await p.page.waitForFunction(() => document.getElementById("stream-status").classList.contains("live"));
  await save(p.page, "page-full.png");
  await p.page.setViewportSize(COMPACT);
  await toCompact(p.page);
  await save(p.page, "page-compact.png");
});
