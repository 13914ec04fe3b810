// Stands in for the desktop host's bridge when the benchmark shows the page in
// Chromium: the page's commands play the stream with an audio element, and its
// window operations succeed without effect, so the page runs the same code
// and shows the same states in both programs.
"use strict";
(function () {
  let audio = null;
  const done = (value) => Promise.resolve(value === undefined ? null : value);
  const stop = () => {
    if (audio) {
      audio.pause();
      audio.removeAttribute("src");
      audio.load();
      audio = null;
    }
  };
  const commands = {
    audio_play(args) {
      stop();
      audio = new Audio(args.url);
      audio.volume = Math.min(1, Math.max(0, args.volume));
      return audio.play().then(() => null);
    },
    audio_stop() {
      stop();
      return done();
    },
    audio_set_volume(args) {
      if (audio) audio.volume = Math.min(1, Math.max(0, args.volume));
      return done();
    },
    get_version() {
      // app_bench.py writes the version of project(VERSION) here.
      return done("@KMR_VERSION@");
    },
  };
  const windowOps = {};
  for (const name of ["hide", "show", "setSize", "setAlwaysOnTop", "minimize", "close"]) {
    windowOps[name] = () => done();
  }
  window.__BRIDGE_INTERNALS__ = {};
  window.__BRIDGE__ = {
    invoke(command, args) {
      return command in commands ? commands[command](args || {}) : Promise.reject("unknown command " + command);
    },
    currentWindow: () => windowOps,
    openExternal: () => done(),
    listen: () => done(() => {}),
  };
})();
