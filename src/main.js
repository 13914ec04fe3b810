// Page controller: the player's state (playing, volume, mute), both display
// modes, native commands and window calls through the host bridge, the
// keyboard, the desktop's media controls, and the now-playing poll. Page
// event thread only; every promise ends in a handler.
"use strict";

const CONFIG = {
  streamUrl: "http://127.0.0.1:8020/stream",
  nowPlayingUrl: "http://127.0.0.1:9001/nowplaying.json",
  pollInterval: 10000,
  // A feed request that has not finished by then is abandoned, so requests
  // never pile up behind a server that accepts but does not answer.
  requestTimeout: 8000,
  twitchUrl: "https://www.twitch.tv/kalimora",
  discordUrl: "https://discord.gg/kalimora",
  // When a stream that was playing ends or breaks while the listener still
  // wants sound, the page plays it again by itself: first after
  // `firstDelay`, then every `fastInterval` until `fastPeriod` has passed
  // since it broke, then every `slowInterval`; it gives up once the next
  // attempt would come later than `giveUpAfter`.
  reconnect: {
    firstDelay: 1000,
    fastInterval: 2000,
    fastPeriod: 60000,
    slowInterval: 5000,
    giveUpAfter: 600000,
  },
};

// The build writes its version here (project(VERSION) in CMakeLists.txt).
const FALLBACK_VERSION = "0.0.0";
const SVG_NS = "http://www.w3.org/2000/svg";

let isPlaying = false;
let isMuted = false;
let currentVolume = 30;
let preMuteVolume = 30;
// While the page plays the stream again after it broke: when it broke, how
// many attempts were made, and the timer of the next one (null while an
// attempt waits for its outcome). Null otherwise.
let reconnect = null;

// The texts on air as the page shows them (empty until the feed names them),
// reported to the desktop's media controls.
const onAir = { artist: "", title: "", segment: "" };

const VOLUME_STEP = 5;

// Recorded once: the host defines this global before the page script runs.
const hasBridgeInternals = typeof window.__BRIDGE_INTERNALS__ !== "undefined";

function hostBridge() {
  return hasBridgeInternals && window.__BRIDGE__ ? window.__BRIDGE__ : null;
}

function byId(id) {
  return document.getElementById(id);
}

// ---- Native commands ----

function invoke(command, args) {
  const bridge = hostBridge();
  if (!bridge) {
    return Promise.reject(new Error("Not running inside the Kalimora Player host"));
  }
  // A bridge that throws instead of rejecting still ends up as a rejection.
  return Promise.resolve().then(() => bridge.invoke(command, args));
}

async function audioPlay(volume) {
  console.log("[KMR] Invoking audio_play with volume:", volume);
  try {
    await invoke("audio_play", { url: CONFIG.streamUrl, volume: volume });
    console.log("[KMR] audio_play invoke succeeded");
    return true;
  } catch (err) {
    console.error("[KMR] audio_play failed:", err);
    return false;
  }
}

async function audioStop() {
  try {
    await invoke("audio_stop", {});
  } catch (err) {
    console.error("[KMR] audio_stop failed:", err);
  }
}

async function audioSetVolume(volume) {
  try {
    await invoke("audio_set_volume", { volume: volume });
  } catch (err) {
    console.error("[KMR] audio_set_volume failed:", err);
  }
}

// The desktop's media controls show what the page shows; the native side
// passes on only what changed.
function reportPlayerState() {
  if (!hostBridge()) {
    return;
  }
  invoke("player_state", {
    playing: isPlaying,
    volume: currentVolume / 100,
    artist: onAir.artist,
    title: onAir.title,
    segment: onAir.segment,
  }).catch((err) => console.warn("[KMR] player_state failed:", err));
}

// ---- Play and stop ----

function svgShape(tag, attributes) {
  const shape = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attributes)) {
    shape.setAttribute(name, value);
  }
  return shape;
}

function setEqPlaying(playing) {
  byId("eq-bars").classList.toggle("paused", !playing);
}

function updatePlayStopIcon(playing) {
  const shape = playing
    ? svgShape("rect", { x: "5", y: "5", width: "14", height: "14", rx: "1" })
    : svgShape("polygon", { points: "6,3 20,12 6,21" });
  byId("icon-playstop").replaceChildren(shape);
  const button = byId("btn-playstop");
  button.classList.toggle("playing", playing);
  button.title = playing ? "Stop" : "Play";
}

function showStopped() {
  isPlaying = false;
  setEqPlaying(false);
  updatePlayStopIcon(false);
  reportPlayerState();
}

async function togglePlayStop() {
  if (isPlaying) {
    stopReconnecting();
    await audioStop();
    showStopped();
    updateStreamStatus("ready");
    console.log("[KMR] Stopped");
    return;
  }
  console.log("[KMR] Attempting to play:", CONFIG.streamUrl);
  if (!(await audioPlay(currentVolume / 100))) {
    console.error("[KMR] The play command reported failure; the player's output on its terminal tells why");
    updateStreamStatus("offline");
    return;
  }
  isPlaying = true;
  setEqPlaying(true);
  updatePlayStopIcon(true);
  reportPlayerState();
  updateStreamStatus("live");
  console.log("[KMR] Play command sent successfully");
}

// The host reports what became of a play request once the audio side knows:
// a stream that could not start leaves nothing playing; a stream that ended
// or broke while the listener still wants sound is played again.
function onAudioState(payload) {
  const state = payload && payload.state;
  const reason = payload && payload.reason;
  if (state === "playing") {
    if (reconnect) {
      reconnected();
    }
    return;
  }
  if (state !== "failed" && state !== "ended") {
    return;
  }
  console.error("[KMR] Audio stream " + state + ":", reason);
  if (reconnect) {
    if (reconnect.timer === null) {
      reconnectAttemptFailed(reason || state);
    }
    return;
  }
  if (!isPlaying) {
    return;
  }
  if (state === "ended") {
    startReconnecting();
    return;
  }
  showStopped();
  updateStreamStatus("offline");
}

// ---- Reconnecting ----

function nextReconnectDelay() {
  const schedule = CONFIG.reconnect;
  if (reconnect.attempts === 0) {
    return schedule.firstDelay;
  }
  const sinceBreak = Date.now() - reconnect.since;
  return sinceBreak < schedule.fastPeriod ? schedule.fastInterval : schedule.slowInterval;
}

function startReconnecting() {
  reconnect = { since: Date.now(), attempts: 0, timer: null };
  setEqPlaying(false);
  updateStreamStatus("reconnecting");
  console.log("[KMR] Stream lost, reconnecting:", CONFIG.streamUrl);
  scheduleReconnect();
}

function scheduleReconnect() {
  const delay = nextReconnectDelay();
  if (Date.now() + delay - reconnect.since > CONFIG.reconnect.giveUpAfter) {
    giveUpReconnecting();
    return;
  }
  reconnect.timer = setTimeout(attemptReconnect, delay);
}

// Each attempt is one audio_play, as the play button sends it, at the
// volume in force now.
async function attemptReconnect() {
  const attempt = reconnect;
  attempt.timer = null;
  attempt.attempts += 1;
  console.log("[KMR] Reconnect attempt:", attempt.attempts);
  const sent = await audioPlay(currentVolume / 100);
  if (!sent && reconnect === attempt && attempt.timer === null) {
    reconnectAttemptFailed("the play command failed");
  }
}

function reconnectAttemptFailed(reason) {
  console.log("[KMR] Reconnect attempt " + reconnect.attempts + " failed:", reason);
  scheduleReconnect();
}

function reconnected() {
  console.log("[KMR] Reconnected at attempt:", reconnect.attempts);
  reconnect = null;
  setEqPlaying(true);
  updateStreamStatus("live");
}

function giveUpReconnecting() {
  console.error("[KMR] Stream still unreachable, reconnecting stopped after attempts:", reconnect.attempts);
  reconnect = null;
  showStopped();
  updateStreamStatus("offline");
  audioStop(); // lets the sound device sleep
}

function stopReconnecting() {
  if (!reconnect) {
    return;
  }
  clearTimeout(reconnect.timer);
  reconnect = null;
  console.log("[KMR] Reconnecting stopped by the listener");
}

// The desktop's media controls (media keys, panels, remote-control clients)
// ask through the host; each request is carried out as the page's own
// controls do. The stream has no pause: pausing stops it.
function onMediaControl(payload) {
  const action = payload && payload.action;
  const toggles =
    action === "play-pause" ||
    (action === "play" && !isPlaying) ||
    ((action === "pause" || action === "stop") && isPlaying);
  if (toggles) {
    togglePlayStop();
  } else if (action === "volume" && Number.isFinite(payload.volume)) {
    setVolumeAsSlider(Math.round(payload.volume * 100));
  }
}

function listenToHost(event, handler) {
  const bridge = hostBridge();
  if (!bridge || typeof bridge.listen !== "function") {
    return;
  }
  Promise.resolve()
    .then(() => bridge.listen(event, handler))
    .catch((err) => console.warn("[KMR] " + event + " subscription failed:", err));
}

// ---- Decorative loops ----

// The animations that loop for ever only decorate: the waveform, the
// equaliser, the status dot's pulse, and the overlays that make each group of
// bars repaint as one. Where the browser lets an animation have a frame rate
// of its own, they are drawn at 20 frames a second: each frame still shows
// its animation at its own time, and without a GPU only one display frame in
// three is painted and handed over. Everything else (transitions, hover and
// press feedback, the slider, entrances) keeps the display's rate.
const LOOP_FRAME_RATE = 20;
const hasAnimationFrameRates = typeof Animation === "function" && "frameRate" in Animation.prototype;

// CSS makes a new animation each time an element starts showing one (a status
// that pulses again, a display mode shown again): called after every change
// that can do that. Reading the animations brings the style up to date first.
function paceDecorativeLoops() {
  if (!hasAnimationFrameRates) {
    return;
  }
  for (const animation of document.getAnimations()) {
    if (animation.frameRate !== LOOP_FRAME_RATE && animation.effect &&
        animation.effect.getTiming().iterations === Infinity) {
      animation.frameRate = LOOP_FRAME_RATE;
    }
  }
}

// ---- Stream status ----

const STATUS_TEXTS = { live: "LIVE", ready: "READY", offline: "OFFLINE", reconnecting: "RECONNECTING" };

function updateStreamStatus(state) {
  const key = Object.prototype.hasOwnProperty.call(STATUS_TEXTS, state) ? state : "offline";
  const indicator = byId("stream-status");
  indicator.classList.remove(...Object.keys(STATUS_TEXTS));
  indicator.classList.add(key);
  indicator.querySelector(".status-text").textContent = STATUS_TEXTS[key];
  // A status region takes no name from its content in WebKit's accessibility tree.
  indicator.setAttribute("aria-label", STATUS_TEXTS[key]);
  paceDecorativeLoops();
}

// ---- Volume and mute ----

function updateVolumeIcon(volume) {
  byId("vol-wave-1").style.opacity = volume > 30 ? "1" : "0.2";
  byId("vol-wave-2").style.opacity = volume > 60 ? "1" : "0.2";
}

function updateVolume(volume) {
  currentVolume = volume;
  byId("volume-slider").value = String(volume);
  byId("volume-fill").style.width = volume + "%";
  byId("volume-value").textContent = String(volume);
  if (isPlaying) {
    audioSetVolume(volume / 100);
  }
  isMuted = volume === 0;
  byId("btn-mute").classList.toggle("muted", isMuted);
  byId("mini-mute").classList.toggle("muted", isMuted);
  updateVolumeIcon(volume);
  reportPlayerState();
}

function toggleMute() {
  if (isMuted) {
    updateVolume(preMuteVolume > 0 ? preMuteVolume : 50);
  } else {
    preMuteVolume = currentVolume;
    updateVolume(0);
  }
  if (isPlaying && !reconnect) {
    setEqPlaying(!isMuted);
  }
}

// A new volume from the slider, the keyboard or the desktop, held to 0..100;
// it is also the volume that unmuting restores.
function setVolumeAsSlider(volume) {
  const held = Math.min(100, Math.max(0, volume));
  preMuteVolume = held;
  updateVolume(held);
}

function onSliderInput(event) {
  setVolumeAsSlider(parseInt(event.target.value, 10));
}

// ---- Keyboard ----

const SLIDER_KEYS = ["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "PageUp", "PageDown", "Home", "End"];

// A focused control keeps its own keys: a button its Space and Enter, the
// slider its arrows.
function controlOwnsKey(target, key) {
  if (!(target instanceof Element)) {
    return false;
  }
  if (target.matches("button")) {
    return key === " " || key === "Enter";
  }
  if (target.matches("input[type=range]")) {
    return SLIDER_KEYS.includes(key);
  }
  return false;
}

const SHORTCUTS = {
  " ": { repeats: false, run: () => togglePlayStop() },
  m: { repeats: false, run: () => toggleMute() },
  M: { repeats: false, run: () => toggleMute() },
  ArrowUp: { repeats: true, run: () => setVolumeAsSlider(currentVolume + VOLUME_STEP) },
  ArrowDown: { repeats: true, run: () => setVolumeAsSlider(currentVolume - VOLUME_STEP) },
};

function onKeyDown(event) {
  const shortcut = SHORTCUTS[event.key];
  if (!shortcut || event.ctrlKey || event.altKey || event.metaKey || event.defaultPrevented ||
      controlOwnsKey(event.target, event.key)) {
    return;
  }
  event.preventDefault();
  if (event.repeat && !shortcut.repeats) {
    return;
  }
  shortcut.run();
}

function initVolumeControl() {
  byId("volume-slider").addEventListener("input", onSliderInput);
  byId("btn-mute").addEventListener("click", toggleMute);
  byId("mini-mute").addEventListener("click", toggleMute);
  updateVolume(currentVolume);
}

// ---- Version ----

async function showVersion() {
  const label = byId("version-label");
  try {
    const version = await invoke("get_version", {});
    label.textContent = "v" + version;
    console.log("[KMR] Version:", version);
  } catch (err) {
    console.warn("[KMR] get_version failed, using fallback:", err);
    label.textContent = "v" + FALLBACK_VERSION;
  }
}

// ---- Window ----

const MINI_MODE = {
  shown: "app-mini",
  shownDisplay: "block",
  hidden: "app-full",
  width: 360,
  height: 48,
  onTop: true,
  failure: "[KMR] Mini-mode resize failed:",
};

const FULL_MODE = {
  shown: "app-full",
  shownDisplay: "flex",
  hidden: "app-mini",
  width: 400,
  height: 460,
  onTop: false,
  failure: "[KMR] Full-mode resize failed:",
};

function showContainers(mode) {
  byId(mode.hidden).style.display = "none";
  byId(mode.shown).style.display = mode.shownDisplay;
  paceDecorativeLoops();
}

// The window is hidden while it changes size so the user never sees the
// other container squeezed into the old size.
async function switchMode(mode) {
  const bridge = hostBridge();
  if (!bridge) {
    showContainers(mode);
    return;
  }
  try {
    const win = bridge.currentWindow();
    await win.hide();
    showContainers(mode);
    await win.setSize(mode.width, mode.height);
    await win.setAlwaysOnTop(mode.onTop);
    await win.show();
  } catch (err) {
    console.warn(mode.failure, err);
    showContainers(mode);
  }
}

function switchToMini() {
  return switchMode(MINI_MODE);
}

function switchToFull() {
  return switchMode(FULL_MODE);
}

async function minimizeToTray() {
  const bridge = hostBridge();
  if (!bridge) {
    return;
  }
  try {
    await bridge.currentWindow().minimize();
  } catch (err) {
    console.warn("[KMR] Minimize failed:", err);
  }
}

async function closeApp() {
  const bridge = hostBridge();
  if (bridge) {
    try {
      await bridge.currentWindow().close();
      return;
    } catch (err) {
      console.warn("[KMR] Close failed:", err);
    }
  }
  window.close();
}

async function openLink(url) {
  const bridge = hostBridge();
  if (bridge) {
    try {
      await bridge.openExternal(url);
      return;
    } catch (err) {
      console.warn("[KMR] openExternal failed:", err);
    }
  }
  window.open(url, "_blank");
}

// ---- Now-playing feed ----

// Runs one request of the feed and hands the response to `consume`; the time
// limit covers reading the body too.
async function requestFeed(consume) {
  const controller = new AbortController();
  const timer = setTimeout(
    () => controller.abort(new Error("Now Playing request timed out after " + CONFIG.requestTimeout + " ms")),
    CONFIG.requestTimeout);
  try {
    const response = await fetch(CONFIG.nowPlayingUrl, { cache: "no-store", signal: controller.signal });
    return await consume(response);
  } finally {
    clearTimeout(timer);
  }
}

async function checkStreamStatus() {
  try {
    const ok = await requestFeed((response) => response.ok);
    updateStreamStatus(ok ? "ready" : "offline");
  } catch {
    updateStreamStatus("offline");
  }
}

async function fetchNowPlaying() {
  try {
    await requestFeed(async (response) => {
      if (response.ok) {
        updateNowPlaying(await response.json());
      }
    });
  } catch (err) {
    console.debug("[KMR] Now Playing fetch failed:", err instanceof Error ? err.message : String(err));
  }
}

function startPolling() {
  fetchNowPlaying();
  setInterval(fetchNowPlaying, CONFIG.pollInterval);
}

// Reads character references the way the text of a text area is read: a
// detached text area parses its content as plain text, so tags stay literal.
function decodeEntities(text) {
  const area = document.createElement("textarea");
  area.innerHTML = text;
  return area.value;
}

function joinTrack(artist, title) {
  return decodeEntities(artist) + " — " + decodeEntities(title);
}

// The feed mostly repeats itself from one poll to the next; a text is written
// only when it changed, so an unchanged answer costs no layout or paint, and
// the desktop hears only of a change.
function setText(id, text) {
  const element = byId(id);
  if (element.textContent !== text) {
    element.textContent = text;
  }
}

// The feed's rating as last drawn (a feed never sends undefined).
let shownRating;

function showRating(rating) {
  if (rating !== shownRating) {
    shownRating = rating;
    byId("np-rating").replaceChildren(...renderStars(rating));
  }
}

function updateNowPlaying(data) {
  const before = JSON.stringify(onAir);
  if (data.artist) {
    onAir.artist = decodeEntities(data.artist);
    setText("np-artist", onAir.artist);
  }
  if (data.title) {
    onAir.title = decodeEntities(data.title);
    setText("np-title", onAir.title);
  }
  if (data.next_artist && data.next_title) {
    setText("np-next-track", joinTrack(data.next_artist, data.next_title));
  }
  if (Object.prototype.hasOwnProperty.call(data, "rating")) {
    showRating(data.rating);
  }
  if (data.segment) {
    onAir.segment = data.segment;
    setText("segment-name", data.segment);
  }
  if (data.artist && data.title) {
    setText("mini-track", joinTrack(data.artist, data.title));
  }
  if (JSON.stringify(onAir) !== before) {
    reportPlayerState();
  }
}

// Any value the feed sends is held to 0..10 (half stars), so the row is
// always five symbols.
function clampRating(rating) {
  const value = Number(rating);
  if (Number.isNaN(value)) {
    return 0;
  }
  return Math.min(10, Math.max(0, value));
}

// The star row for a rating as nodes: full and half stars as text in the
// rating's colour, each empty star in a dim span.
function renderStars(rating) {
  const r = clampRating(rating);
  const full = Math.floor(r / 2);
  const half = r % 2 === 1;
  const empty = 5 - full - (half ? 1 : 0);
  const nodes = [];
  const filled = "★".repeat(full) + (half ? "⯪" : "");
  if (filled) {
    nodes.push(document.createTextNode(filled));
  }
  for (let i = 0; i < empty; i++) {
    const star = document.createElement("span");
    star.setAttribute("style", "color:var(--text-dim)");
    star.textContent = "☆";
    nodes.push(star);
  }
  return nodes;
}

// ---- Start-up ----

function wireControls() {
  const clicks = {
    "btn-mini": switchToMini,
    "btn-minimize": minimizeToTray,
    "btn-close": closeApp,
    "btn-playstop": togglePlayStop,
    "mini-expand": switchToFull,
    "mini-close": closeApp,
    "btn-twitch": () => openLink(CONFIG.twitchUrl),
    "btn-discord": () => openLink(CONFIG.discordUrl),
  };
  for (const [id, action] of Object.entries(clicks)) {
    byId(id).addEventListener("click", action);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  console.log("[KMR] Kalimora Player starting (Icecast mode)...");
  wireControls();
  paceDecorativeLoops();
  document.addEventListener("keydown", onKeyDown);
  initVolumeControl();
  listenToHost("audio-state", onAudioState);
  listenToHost("media-control", onMediaControl);
  checkStreamStatus();
  startPolling();
  showVersion();
});
