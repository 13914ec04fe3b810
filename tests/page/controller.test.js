// The page controller in a real browser: play and stop, the host's audio
// outcome events, volume and mute, mode switches, window and link calls, with
// a recording stand-in bridge and without any bridge.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { VERSION, answer, useSuite, settle, statusOf, text, waitForStatusSet } = require("./harness");

const STREAM_URL = "http://127.0.0.1:8020/stream";
const env = useSuite(answer({ body: {} }));

// Lets the page finish the promise chains a click started.
function flush(page) {
  return page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

async function press(page, selector) {
  await page.click(selector);
  await flush(page);
}

async function setSlider(page, volume) {
  await page.evaluate((v) => {
    const slider = document.getElementById("volume-slider");
    slider.value = String(v);
    slider.dispatchEvent(new Event("input", { bubbles: true }));
  }, volume);
  await flush(page);
}

// What the play/stop control, the equaliser and the status show.
async function playerLook(page) {
  const look = await page.evaluate(() => {
    const button = document.getElementById("btn-playstop");
    const icon = document.getElementById("icon-playstop");
    return {
      icon: [...icon.children].map((c) => c.tagName).join(","),
      title: button.title,
      playing: button.classList.contains("playing"),
      eqPaused: document.getElementById("eq-bars").classList.contains("paused"),
    };
  });
  return { ...look, status: (await statusOf(page)).text };
}

const STOPPED = { icon: "polygon", title: "Play", playing: false, eqPaused: true };
const PLAYING = { icon: "rect", title: "Stop", playing: true, eqPaused: false };

async function openReady(t, options) {
  const p = await env.open(t, options);
  await waitForStatusSet(p.page);
  return p;
}

test("play then stop: commands in order, the icon, equaliser, status and log lines follow", async (t) => {
  const p = await openReady(t);
  assert.deepEqual(await playerLook(p.page), { icon: "polygon", title: "Play/Stop", playing: false, eqPaused: true, status: "READY" });

  await press(p.page, "#btn-playstop");
  assert.deepEqual(await playerLook(p.page), { ...PLAYING, status: "LIVE" });
  const rect = await p.page.evaluate(() => {
    const r = document.querySelector("#icon-playstop rect");
    return ["x", "y", "width", "height", "rx"].map((a) => r.getAttribute(a));
  });
  assert.deepEqual(rect, ["5", "5", "14", "14", "1"]);

  await press(p.page, "#btn-playstop");
  assert.deepEqual(await playerLook(p.page), { ...STOPPED, status: "READY" });
  assert.equal(await p.page.getAttribute("#icon-playstop polygon", "points"), "6,3 20,12 6,21");

  const calls = (await p.calls()).filter(([name]) => name.startsWith("audio_"));
  assert.deepEqual(calls, [["audio_play", { url: STREAM_URL, volume: 0.3 }], ["audio_stop", {}]]);
  const lines = await p.kmrLines();
  assert.deepEqual(lines.slice(lines.findIndex(([, first]) => first === "[KMR] Attempting to play:")), [
    ["log", "[KMR] Attempting to play:", 2],
    ["log", "[KMR] Invoking audio_play with volume:", 2],
    ["log", "[KMR] audio_play invoke succeeded", 1],
    ["log", "[KMR] Play command sent successfully", 1],
    ["log", "[KMR] Stopped", 1],
  ]);
});

test("a rejected audio_play leaves the player stopped and OFFLINE with both error lines", async (t) => {
  const p = await openReady(t, { reject: { audio_play: "no device" } });
  await press(p.page, "#btn-playstop");
  assert.deepEqual(await playerLook(p.page), { ...STOPPED, title: "Play/Stop", status: "OFFLINE" });
  const errors = (await p.kmrLines()).filter(([level]) => level === "error");
  assert.equal(errors.length, 2);
  assert.deepEqual(errors[0], ["error", "[KMR] audio_play failed:", 2]);
  assert.match(errors[1][1], /^\[KMR\] .*fail.*terminal/);
});

test("a rejected audio_stop still goes to stopped and READY", async (t) => {
  const p = await openReady(t, { reject: { audio_stop: "gone" } });
  await press(p.page, "#btn-playstop");
  await press(p.page, "#btn-playstop");
  assert.deepEqual(await playerLook(p.page), { ...STOPPED, status: "READY" });
  assert.deepEqual((await p.kmrLines()).filter(([level]) => level === "error"), [["error", "[KMR] audio_stop failed:", 2]]);
});

test("a second press while audio_play is pending sends a second audio_play", async (t) => {
  const p = await openReady(t);
  await p.page.evaluate(() => { window.__stub.hold.audio_play = true; });
  await press(p.page, "#btn-playstop");
  await press(p.page, "#btn-playstop");
  await p.page.evaluate(() => window.__stub.release("audio_play"));
  await flush(p.page);
  assert.deepEqual((await p.calls()).filter(([n]) => n.startsWith("audio_")).map(([n]) => n), ["audio_play", "audio_play"]);
  assert.deepEqual(await playerLook(p.page), { ...PLAYING, status: "LIVE" });
});

test("the host's audio-state event: failed stops the player, ended starts reconnecting, playing keeps LIVE", async (t) => {
  const RECONNECTING = { ...PLAYING, eqPaused: true, status: "RECONNECTING" };
  const rows = [
    { payload: { state: "failed", reason: "HTTP 404 from stream" }, look: { ...STOPPED, status: "OFFLINE" },
      line: true, nextPress: { ...PLAYING, status: "LIVE" } },
    { payload: { state: "ended", reason: "server closed the stream" }, look: RECONNECTING,
      line: true, nextPress: { ...STOPPED, status: "READY" } },
    { payload: { state: "playing", reason: "" }, look: { ...PLAYING, status: "LIVE" }, line: false },
  ];
  for (const row of rows) {
    await t.test(row.payload.state, async (t) => {
      const p = await openReady(t);
      assert.ok((await p.calls()).some(([n, event]) => n === "listen" && event === "audio-state"));
      await press(p.page, "#btn-playstop");
      await p.page.evaluate((payload) => window.__stub.emit("audio-state", payload), row.payload);
      await flush(p.page);
      assert.deepEqual(await playerLook(p.page), row.look);
      assert.equal(await p.page.evaluate(() => isPlaying), row.look.playing);
      const errors = p.logs.filter((l) => l.type === "error" && l.text.startsWith("[KMR] "));
      assert.equal(errors.length, row.line ? 1 : 0);
      if (row.line) {
        assert.ok(errors[0].text.includes(row.payload.reason), errors[0].text);
        await press(p.page, "#btn-playstop");
        assert.deepEqual(await playerLook(p.page), row.nextPress);
      }
    });
  }
});

// ---- Playing again after the stream broke (a fake clock drives the schedule) ----

const BROKEN = { state: "ended", reason: "the stream ended" };

// The page after play was pressed and the stream played; `refuse` makes the
// stand-in answer every later audio_play with a failed outcome at once, as a
// station that is down does. Each audio_play's time is kept in __playTimes.
async function openPlaying(t, { refuse = false } = {}) {
  const p = await env.open(t, { clock: true });
  await p.page.waitForFunction(() => document.readyState === "complete");
  await p.page.evaluate((refuse) => {
    window.__playTimes = [];
    window.__failTimes = [];
    const invoke = window.__BRIDGE__.invoke;
    window.__BRIDGE__.invoke = (command, args) => {
      const answered = invoke(command, args);
      if (command === "audio_play") {
        window.__playTimes.push(Date.now());
        if (refuse && window.__playTimes.length > 1) {
          // After the command's answer, as the host sends it.
          answered.then(() => setTimeout(() => {
            window.__failTimes.push(Date.now());
            window.__stub.emit("audio-state", { state: "failed", reason: "Connection refused" });
          }, 0));
        }
      }
      return answered;
    };
  }, refuse);
  await clickNow(p.page, "btn-playstop");
  await emit(p.page, { state: "playing", reason: "" });
  return p;
}

function setSliderNow(page, volume) {
  return page.evaluate((v) => {
    const slider = document.getElementById("volume-slider");
    slider.value = String(v);
    slider.dispatchEvent(new Event("input", { bubbles: true }));
  }, volume);
}

function clickNow(page, id) {
  return page.evaluate((i) => document.getElementById(i).click(), id);
}

function emit(page, payload) {
  return page.evaluate((pl) => window.__stub.emit("audio-state", pl), payload);
}

// Offsets of the page's audio_play calls from `since`, in ms.
function playOffsets(page, since) {
  return page.evaluate((s) => window.__playTimes.map((when) => when - s), since);
}

test("a broken stream is played again after 1 s, every 2 s for a minute, every 5 s after, for 10 minutes", async (t) => {
  const p = await openPlaying(t, { refuse: true });
  const broke = await p.page.evaluate(() => Date.now());
  await emit(p.page, BROKEN);
  assert.deepEqual(await playerLook(p.page), { ...PLAYING, eqPaused: true, status: "RECONNECTING" });
  await p.page.clock.runFor(999);
  assert.equal((await playOffsets(p.page, broke)).length, 1, "no attempt before 1 s");
  await p.page.clock.runFor(600000);

  // Each attempt comes one interval after the outcome of the one before.
  const offsets = (await playOffsets(p.page, broke)).slice(1);
  const failed = await p.page.evaluate((s) => window.__failTimes.map((when) => when - s), broke);
  assert.equal(offsets[0], 1000);
  assert.equal(failed.length, offsets.length);
  const waits = offsets.slice(1).map((at, i) => [failed[i] < 60000 ? 2000 : 5000, at - failed[i]]);
  assert.deepEqual(waits.map(([, waited]) => waited), waits.map(([interval]) => interval));
  assert.ok(waits.filter(([interval]) => interval === 2000).length >= 29, "the first minute at 2 s");
  assert.ok(offsets.at(-1) <= 600000 && failed.at(-1) + 5000 > 600000, `the last attempt at ${offsets.at(-1)} ms`);
  assert.deepEqual(await playerLook(p.page), { ...STOPPED, status: "OFFLINE" });
  const volumes = (await p.calls()).filter(([n]) => n === "audio_play").map(([, a]) => a);
  assert.ok(volumes.every((a) => a.url === STREAM_URL && a.volume === 0.3));

  const lines = (await p.kmrLines()).map(([level, first]) => [level, first]);
  assert.deepEqual(lines.filter(([, first]) => first === "[KMR] Reconnect attempt:").length, offsets.length);
  assert.deepEqual(lines.filter(([, first]) => /^\[KMR\] Reconnect attempt \d+ failed:$/.test(first)).length, offsets.length);
  assert.deepEqual(lines.filter(([level]) => level !== "debug").at(-1), ["error", "[KMR] Stream still unreachable, reconnecting stopped after attempts:"]);
});

test("the first attempt that plays turns LIVE at the volume in force and ends the attempts", async (t) => {
  const p = await openPlaying(t);
  const broke = await p.page.evaluate(() => Date.now());
  await emit(p.page, BROKEN);
  await setSliderNow(p.page, 55);
  await p.page.evaluate(() => document.getElementById("btn-mute").click());
  assert.equal(await p.page.evaluate(() => document.getElementById("eq-bars").classList.contains("paused")), true,
    "muting while reconnecting leaves the equaliser still");
  await p.page.evaluate(() => document.getElementById("btn-mute").click());
  await p.page.clock.runFor(1000);
  await emit(p.page, { state: "failed", reason: "Connection refused" });
  await p.page.clock.runFor(2000);
  await emit(p.page, { state: "playing", reason: "" });
  assert.deepEqual(await playerLook(p.page), { ...PLAYING, status: "LIVE" });
  await p.page.clock.runFor(120000);
  assert.deepEqual((await playOffsets(p.page, broke)).slice(1), [1000, 3000]);
  const plays = (await p.calls()).filter(([n]) => n === "audio_play").map(([, a]) => a.volume);
  assert.deepEqual(plays, [0.3, 0.55, 0.55]);
});

test("stop while reconnecting: READY, stopped, and no further audio_play", async (t) => {
  for (const when of ["between attempts", "while an attempt is out"]) {
    await t.test(when, async (t) => {
      const p = await openPlaying(t);
      await emit(p.page, BROKEN);
      if (when === "while an attempt is out") {
        await p.page.clock.runFor(1000);
      }
      const before = (await p.page.evaluate(() => window.__playTimes)).length;
      await clickNow(p.page, "btn-playstop");
      await p.page.evaluate(() => Promise.resolve());
      assert.deepEqual(await playerLook(p.page), { ...STOPPED, status: "READY" });
      await emit(p.page, { state: "failed", reason: "Connection refused" });
      await p.page.clock.runFor(60000);
      assert.equal((await p.page.evaluate(() => window.__playTimes)).length, before);
      assert.deepEqual(await playerLook(p.page), { ...STOPPED, status: "READY" });
      const audio = (await p.calls()).filter(([n]) => n.startsWith("audio_")).map(([n]) => n);
      assert.equal(audio.at(-1), "audio_stop");
    });
  }
});

test("volume display follows each value: fill, number, wave opacities, mute marks", async (t) => {
  const p = await openReady(t);
  const rows = [
    // volume, small wave, large wave, muted
    [30, "0.2", "0.2", false],
    [31, "1", "0.2", false],
    [60, "1", "0.2", false],
    [61, "1", "1", false],
    [100, "1", "1", false],
    [0, "0.2", "0.2", true],
  ];
  for (const [volume, wave1, wave2, muted] of rows) {
    await setSlider(p.page, volume);
    const seen = await p.page.evaluate(() => ({
      fill: document.getElementById("volume-fill").style.width,
      value: document.getElementById("volume-value").textContent,
      wave1: getComputedStyle(document.getElementById("vol-wave-1")).opacity,
      wave2: getComputedStyle(document.getElementById("vol-wave-2")).opacity,
      muted: ["btn-mute", "mini-mute"].map((id) => document.getElementById(id).classList.contains("muted")),
    }));
    assert.deepEqual(seen, { fill: volume + "%", value: String(volume), wave1, wave2, muted: [muted, muted] }, `volume ${volume}`);
  }
  assert.deepEqual((await p.calls()).filter(([n]) => n.startsWith("audio_")), [], "no command while stopped");
});

test("start-up shows volume 30 with both waves dim", async (t) => {
  const p = await openReady(t);
  const seen = await p.page.evaluate(() => [
    document.getElementById("volume-slider").value,
    document.getElementById("volume-fill").style.width,
    document.getElementById("volume-value").textContent,
    document.getElementById("vol-wave-1").style.opacity,
    document.getElementById("vol-wave-2").style.opacity,
  ]);
  assert.deepEqual(seen, ["30", "30%", "30", "0.2", "0.2"]);
});

test("mute and unmute", async (t) => {
  const volumeSent = async (p) => (await p.calls()).filter(([n]) => n === "audio_set_volume" || n === "audio_play").map(([, a]) => a.volume);
  const volume = (p) => p.page.evaluate(() => currentVolume);
  const eqPaused = (p) => p.page.evaluate(() => document.getElementById("eq-bars").classList.contains("paused"));

  await t.test("slider to 0, then unmute gives 50", async (t) => {
    const p = await openReady(t);
    await setSlider(p.page, 0);
    await press(p.page, "#btn-mute");
    assert.equal(await volume(p), 50);
    assert.equal(await text(p.page, "volume-value"), "50");
  });

  await t.test("a mute press then unmute restores the volume exactly, from either button", async (t) => {
    const p = await openReady(t);
    await setSlider(p.page, 73);
    await press(p.page, "#btn-mute");
    assert.equal(await volume(p), 0);
    await press(p.page, "#btn-mini");
    await press(p.page, "#mini-mute");
    assert.equal(await volume(p), 73);
  });

  await t.test("pressing play while muted sends 0 and the equaliser moves", async (t) => {
    const p = await openReady(t);
    await press(p.page, "#btn-mute");
    await press(p.page, "#btn-playstop");
    assert.deepEqual(await volumeSent(p), [0]);
    assert.equal(await eqPaused(p), false);
  });

  await t.test("while playing: slider to 0 sends 0 and keeps the equaliser moving; the mute button stills it", async (t) => {
    const p = await openReady(t);
    await press(p.page, "#btn-playstop");
    await setSlider(p.page, 0);
    assert.equal(await eqPaused(p), false);
    await setSlider(p.page, 45);
    await press(p.page, "#btn-mute");
    assert.equal(await eqPaused(p), true);
    await press(p.page, "#btn-mute");
    assert.equal(await eqPaused(p), false);
    assert.deepEqual(await volumeSent(p), [0.3, 0, 0.45, 0, 0.45]);
  });

  await t.test("changes while stopped send nothing; the next play sends the current volume", async (t) => {
    const p = await openReady(t);
    await setSlider(p.page, 80);
    await press(p.page, "#btn-mute");
    await press(p.page, "#btn-mute");
    await setSlider(p.page, 64);
    assert.deepEqual(await volumeSent(p), []);
    await press(p.page, "#btn-playstop");
    assert.deepEqual(await volumeSent(p), [0.64]);
  });
});

async function displays(page) {
  return page.evaluate(() => ["app-full", "app-mini"].map((id) => document.getElementById(id).style.display));
}

function windowCalls(calls) {
  return calls.filter(([n]) => ["hide", "show", "setSize", "setAlwaysOnTop", "minimize", "close"].includes(n));
}

test("mode switches call hide, setSize, setAlwaysOnTop and show in order and swap the containers", async (t) => {
  const p = await openReady(t);
  await press(p.page, "#btn-mini");
  assert.deepEqual(await displays(p.page), ["none", "block"]);
  await press(p.page, "#mini-expand");
  assert.deepEqual(await displays(p.page), ["flex", "none"]);
  assert.deepEqual(windowCalls(await p.calls()), [
    ["hide"], ["setSize", 360, 48], ["setAlwaysOnTop", true], ["show"],
    ["hide"], ["setSize", 400, 460], ["setAlwaysOnTop", false], ["show"],
  ]);
});

test("the containers swap while the window is hidden, before the resize", async (t) => {
  const p = await openReady(t);
  await p.page.evaluate(() => { window.__stub.hold.setSize = true; });
  await press(p.page, "#btn-mini");
  assert.deepEqual(windowCalls(await p.calls()), [["hide"], ["setSize", 360, 48]]);
  assert.deepEqual(await displays(p.page), ["none", "block"]);
  await p.page.evaluate(() => window.__stub.release("setSize"));
  await flush(p.page);
  assert.deepEqual(windowCalls(await p.calls()).map(([n]) => n), ["hide", "setSize", "setAlwaysOnTop", "show"]);
});

test("a failing window step logs the warning, still swaps the containers and does not show the window", async (t) => {
  const rows = [
    { failing: "hide", button: "#btn-mini", warning: "[KMR] Mini-mode resize failed:", shown: ["none", "block"], calls: ["hide"] },
    { failing: "setSize", button: "#btn-mini", warning: "[KMR] Mini-mode resize failed:", shown: ["none", "block"], calls: ["hide", "setSize"] },
    { failing: "setAlwaysOnTop", button: "#btn-mini", warning: "[KMR] Mini-mode resize failed:", shown: ["none", "block"], calls: ["hide", "setSize", "setAlwaysOnTop"] },
    { failing: "show", button: "#btn-mini", warning: "[KMR] Mini-mode resize failed:", shown: ["none", "block"], calls: ["hide", "setSize", "setAlwaysOnTop", "show"] },
    { failing: "setSize", button: "#mini-expand", warning: "[KMR] Full-mode resize failed:", shown: ["flex", "none"], calls: ["hide", "setSize"] },
  ];
  for (const row of rows) {
    await t.test(`${row.button} with ${row.failing} rejected`, async (t) => {
      const p = await openReady(t);
      if (row.button === "#mini-expand") {
        await press(p.page, "#btn-mini");
        await p.page.evaluate(() => { window.__stub.calls.length = 0; });
      }
      await p.page.evaluate((name) => { window.__stub.reject[name] = "refused"; }, row.failing);
      await press(p.page, row.button);
      assert.deepEqual(await displays(p.page), row.shown);
      assert.deepEqual(windowCalls(await p.calls()).map(([n]) => n), row.calls);
      assert.deepEqual((await p.kmrLines()).filter(([level]) => level === "warning"), [["warning", row.warning, 2]]);
    });
  }
});

test("version label: the host's answer, or the fallback after a warning", async (t) => {
  await t.test("answered", async (t) => {
    const p = await openReady(t);
    assert.equal(await text(p.page, "version-label"), "v" + VERSION);
    assert.ok((await p.kmrLines()).some((l) => l[0] === "log" && l[1] === "[KMR] Version:" && l[2] === 2));
  });
  await t.test("rejected", async (t) => {
    const p = await openReady(t, { reject: { get_version: "unknown command" } });
    assert.equal(await text(p.page, "version-label"), "v" + VERSION);
    assert.deepEqual((await p.kmrLines()).filter(([level]) => level === "warning"), [["warning", "[KMR] get_version failed, using fallback:", 2]]);
  });
});

test("minimise, close and the two links inside the host, and their fallbacks", async (t) => {
  const rows = [
    { button: "#btn-minimize", reject: {}, host: [["minimize"]], own: [], warning: 0 },
    { button: "#btn-minimize", reject: { minimize: "no" }, host: [["minimize"]], own: [], warning: 1 },
    { button: "#btn-close", reject: {}, host: [["close"]], own: [] },
    { button: "#mini-close", reject: {}, host: [["close"]], own: [] },
    { button: "#btn-close", reject: { close: "no" }, host: [["close"]], own: [["close"]] },
    { button: "#btn-twitch", reject: {}, host: [["openExternal", "https://www.twitch.tv/kalimora"]], own: [] },
    { button: "#btn-discord", reject: {}, host: [["openExternal", "https://discord.gg/kalimora"]], own: [] },
    { button: "#btn-discord", reject: { openExternal: "scope" }, host: [["openExternal", "https://discord.gg/kalimora"]], own: [["open", "https://discord.gg/kalimora", "_blank"]] },
  ];
  for (const row of rows) {
    await t.test(`${row.button} ${JSON.stringify(row.reject)}`, async (t) => {
      const p = await openReady(t, { reject: row.reject });
      if (row.button.startsWith("#mini-")) {
        await press(p.page, "#btn-mini");
      }
      await p.page.evaluate(() => { window.__stub.calls.length = 0; });
      await press(p.page, row.button);
      assert.deepEqual(await p.calls(), row.host);
      assert.deepEqual(await p.ownCalls(), row.own);
      if (row.warning !== undefined) {
        const warnings = (await p.kmrLines()).filter(([level]) => level === "warning");
        assert.deepEqual(warnings, row.warning ? [["warning", "[KMR] Minimize failed:", 2]] : []);
      }
    });
  }
});

test("outside the host the page works as a plain page and makes no native calls", async (t) => {
  const p = await env.open(t, { bridge: false });
  await waitForStatusSet(p.page);
  assert.equal(await text(p.page, "version-label"), "v" + VERSION);

  await press(p.page, "#btn-playstop");
  assert.deepEqual(await playerLook(p.page), { ...STOPPED, title: "Play/Stop", status: "OFFLINE" });

  await press(p.page, "#btn-mini");
  assert.deepEqual(await displays(p.page), ["none", "block"]);
  await press(p.page, "#mini-expand");
  assert.deepEqual(await displays(p.page), ["flex", "none"]);
  await press(p.page, "#btn-minimize");
  await press(p.page, "#btn-twitch");
  await press(p.page, "#btn-close");
  assert.deepEqual(await p.ownCalls(), [["open", "https://www.twitch.tv/kalimora", "_blank"], ["close"]]);

  const lines = await p.kmrLines();
  assert.deepEqual(lines.filter(([level]) => level === "warning"), [["warning", "[KMR] get_version failed, using fallback:", 2]]);
  const errors = lines.filter(([level]) => level === "error");
  assert.equal(errors.length, 2);
  assert.deepEqual(errors[0], ["error", "[KMR] audio_play failed:", 2]);
});

// ---- keyboard, the desktop's media controls and the reports to them ----

async function key(page, name) {
  await page.keyboard.press(name);
  await flush(page);
}

function volumeShown(page) {
  return page.evaluate(() => ({
    value: document.getElementById("volume-value").textContent,
    slider: document.getElementById("volume-slider").value,
    muted: document.getElementById("btn-mute").classList.contains("muted"),
  }));
}

async function commandNames(p) {
  return (await p.calls()).map(([n]) => n).filter((n) => n.startsWith("audio_"));
}

test("keys: Space plays and stops, M mutes, Up and Down step the volume by 5 within 0..100", async (t) => {
  const p = await openReady(t);
  await key(p.page, "Space");
  assert.deepEqual(await playerLook(p.page), { ...PLAYING, status: "LIVE" });
  await key(p.page, "Space");
  assert.deepEqual(await playerLook(p.page), { ...STOPPED, status: "READY" });
  assert.deepEqual(await commandNames(p), ["audio_play", "audio_stop"]);

  const rows = [
    ["m", { value: "0", slider: "0", muted: true }],
    ["M", { value: "30", slider: "30", muted: false }],
    ["ArrowUp", { value: "35", slider: "35", muted: false }],
    ["ArrowDown", { value: "30", slider: "30", muted: false }],
  ];
  for (const [name, shown] of rows) {
    await key(p.page, name);
    assert.deepEqual(await volumeShown(p.page), shown, name);
  }
  await setSlider(p.page, 98);
  await key(p.page, "ArrowUp");
  assert.equal((await volumeShown(p.page)).value, "100");
  await setSlider(p.page, 3);
  await key(p.page, "ArrowDown");
  assert.deepEqual(await volumeShown(p.page), { value: "0", slider: "0", muted: true });
  // An arrow step is a slider move: unmuting afterwards gives 50, as after the slider at 0.
  await key(p.page, "m");
  assert.equal((await volumeShown(p.page)).value, "50");

  // Held keys: the volume keeps stepping, Space does not toggle again.
  await p.page.keyboard.down("ArrowUp");
  await p.page.keyboard.down("ArrowUp");
  await p.page.keyboard.up("ArrowUp");
  await p.page.keyboard.down("Space");
  await p.page.keyboard.down("Space");
  await p.page.keyboard.up("Space");
  await flush(p.page);
  assert.equal((await volumeShown(p.page)).value, "60");
  assert.deepEqual(await commandNames(p), ["audio_play", "audio_stop", "audio_play"]);
});

test("keys: a focused control keeps its own keys, and modified keys are left alone", async (t) => {
  const p = await openReady(t);
  await p.page.focus("#volume-slider");
  await key(p.page, "ArrowUp");
  assert.equal((await volumeShown(p.page)).value, "31", "the slider's own step");
  await key(p.page, "Space");
  assert.deepEqual(await commandNames(p), ["audio_play"], "Space on the slider plays");

  await p.page.focus("#btn-mute");
  await key(p.page, "Space");
  assert.deepEqual(await volumeShown(p.page), { value: "0", slider: "0", muted: true }, "Space presses the focused button");
  await key(p.page, "ArrowUp");
  assert.equal((await volumeShown(p.page)).value, "5", "arrows still step on a button");
  assert.deepEqual(await commandNames(p), ["audio_play", "audio_set_volume", "audio_set_volume"]);

  await p.page.focus("#btn-playstop");
  await key(p.page, "Enter");
  assert.deepEqual(await playerLook(p.page), { ...STOPPED, status: "READY" }, "Enter presses the focused button once");

  // With no control focused (a focused button takes Space with Control too).
  await p.page.evaluate(() => document.activeElement.blur());
  for (const name of ["Control+m", "Alt+ArrowUp", "Control+Space", "Meta+ArrowDown"]) {
    await key(p.page, name);
  }
  assert.deepEqual(await volumeShown(p.page), { value: "5", slider: "5", muted: false });
  assert.deepEqual(await playerLook(p.page), { ...STOPPED, status: "READY" });
});

test("Tab reaches every control of the shown mode in reading order, each with a ring in the accent colour", async (t) => {
  const p = await openReady(t);
  const order = async (count) => {
    const seen = [];
    for (let i = 0; i < count; i++) {
      await p.page.keyboard.press("Tab");
      await settle(p.page);
      seen.push(await p.page.evaluate(() => {
        const el = document.activeElement;
        const style = getComputedStyle(el);
        return [el.id, style.outlineStyle, style.outlineColor, style.outlineWidth];
      }));
    }
    return seen;
  };
  const ring = (id) => [id, "solid", "rgb(0, 170, 255)", "2px"];
  const full = ["btn-mini", "btn-minimize", "btn-close", "btn-playstop", "btn-mute", "volume-slider", "btn-twitch", "btn-discord"];
  assert.deepEqual(await order(full.length), full.map(ring));

  await press(p.page, "#btn-mini");
  await p.page.evaluate(() => document.activeElement.blur());
  const mini = ["mini-mute", "mini-expand", "mini-close"];
  assert.deepEqual(await order(mini.length), mini.map(ring));

  // A pointer press leaves no ring.
  await press(p.page, "#mini-mute");
  await settle(p.page);
  assert.equal(await p.page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), "none");
});

test("media-control events act as the page's own controls; the stream has no pause", async (t) => {
  const rows = [
    { label: "play while stopped plays", playing: false, payload: { action: "play" }, sent: ["audio_play"], after: true },
    { label: "play while playing does nothing", playing: true, payload: { action: "play" }, sent: [], after: true },
    { label: "pause while playing stops", playing: true, payload: { action: "pause" }, sent: ["audio_stop"], after: false },
    { label: "pause while stopped does nothing", playing: false, payload: { action: "pause" }, sent: [], after: false },
    { label: "stop while playing stops", playing: true, payload: { action: "stop" }, sent: ["audio_stop"], after: false },
    { label: "stop while stopped does nothing", playing: false, payload: { action: "stop" }, sent: [], after: false },
    { label: "play-pause while stopped plays", playing: false, payload: { action: "play-pause" }, sent: ["audio_play"], after: true },
    { label: "play-pause while playing stops", playing: true, payload: { action: "play-pause" }, sent: ["audio_stop"], after: false },
    { label: "an unknown action does nothing", playing: true, payload: { action: "next" }, sent: [], after: true },
    { label: "a volume without a number does nothing", playing: true, payload: { action: "volume", volume: "0.5" }, sent: [], after: true },
  ];
  for (const row of rows) {
    await t.test(row.label, async (t) => {
      const p = await openReady(t);
      assert.ok((await p.calls()).some(([n, event]) => n === "listen" && event === "media-control"));
      if (row.playing) {
        await press(p.page, "#btn-playstop");
      }
      const before = (await commandNames(p)).length;
      await p.page.evaluate((payload) => window.__stub.emit("media-control", payload), row.payload);
      await flush(p.page);
      assert.deepEqual((await commandNames(p)).slice(before), row.sent);
      // A button never pressed keeps its load tooltip.
      const stopped = row.playing || row.sent.length ? STOPPED : { ...STOPPED, title: "Play/Stop" };
      assert.deepEqual(await playerLook(p.page), row.after ? { ...PLAYING, status: "LIVE" } : { ...stopped, status: "READY" });
    });
  }
});

test("a media-control volume moves the slider, is sent while playing and held to 0..100", async (t) => {
  const p = await openReady(t);
  await press(p.page, "#btn-playstop");
  for (const [volume, shown] of [[0.5, "50"], [0.333, "33"], [1.7, "100"], [-1, "0"]]) {
    await p.page.evaluate((v) => window.__stub.emit("media-control", { action: "volume", volume: v }), volume);
    await flush(p.page);
    assert.equal((await volumeShown(p.page)).slider, shown, String(volume));
  }
  const sent = (await p.calls()).filter(([n]) => n === "audio_set_volume").map(([, a]) => a.volume);
  assert.deepEqual(sent, [0.5, 0.33, 1, 0]);
  // Like a slider move to 0: unmuting gives 50.
  await press(p.page, "#btn-mute");
  assert.equal((await volumeShown(p.page)).slider, "50");
});

test("player_state reports what the page shows after each change", async (t) => {
  const p = await openReady(t);
  const last = async () => (await p.calls()).filter(([n]) => n === "player_state").map(([, a]) => a).at(-1);
  const nothingOnAir = { artist: "", title: "", segment: "" };
  assert.deepEqual(await last(), { playing: false, volume: 0.3, ...nothingOnAir });
  await press(p.page, "#btn-playstop");
  assert.deepEqual(await last(), { playing: true, volume: 0.3, ...nothingOnAir });
  await setSlider(p.page, 70);
  assert.deepEqual(await last(), { playing: true, volume: 0.7, ...nothingOnAir });
  await p.page.evaluate(() => updateNowPlaying({ artist: "Tom &amp; Jerry", title: "<b>Hi</b>", segment: "Late &amp; Live" }));
  assert.deepEqual(await last(), { playing: true, volume: 0.7, artist: "Tom & Jerry", title: "<b>Hi</b>", segment: "Late &amp; Live" });
  await p.page.evaluate(() => updateNowPlaying({ title: "Only" }));
  assert.deepEqual(await last(), { playing: true, volume: 0.7, artist: "Tom & Jerry", title: "Only", segment: "Late &amp; Live" });
  // Reconnecting after the stream broke still counts as playing: the stop
  // button shows, and stop from the desktop ends the attempts.
  await p.page.evaluate(() => window.__stub.emit("audio-state", { state: "ended", reason: "gone" }));
  await flush(p.page);
  assert.equal((await last()).playing, true);
  await p.page.evaluate(() => window.__stub.emit("media-control", { action: "stop" }));
  await flush(p.page);
  assert.equal((await last()).playing, false);
  assert.equal(await p.page.evaluate(() => reconnect), null);
});
