// A page script with the station URLs, for the station-host rewrite test.
const CONFIG = Object.freeze({
  streamUrl: "http://127.0.0.1:8020/stream",
  nowPlayingUrl: "http://127.0.0.1:9001/nowplaying.json",
  otherUrl: "http://127.0.0.1:1234/",
});
