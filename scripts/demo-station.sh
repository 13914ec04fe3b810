#!/usr/bin/env bash
# demo-station.sh: the bundled demo station on loopback. An Icecast2 server
# carries a programme that ffmpeg generates and encodes to 128 kbps MP3, and a
# small HTTP server publishes the now-playing document next to it.
#
#   scripts/demo-station.sh start DIR   returns once the stream mount is live
#   scripts/demo-station.sh stop DIR    ends exactly the processes start began
#
# DIR holds everything of one station: the generated configuration (with a
# source password made fresh at each start), logs and pid files.
#
# Environment:
#   KMR_STREAM_PORT   Icecast port, mount /stream          (default 8020)
#   KMR_FEED_PORT     now-playing feed port                (default 9001)
#   KMR_PROGRAMME     demo: a gentle arpeggio; tone: a steady sine; steps: a
#                     tone stepping through 64 frequencies, 100 ms each
#                     (default demo)
#   KMR_TONE_HZ       frequency of the tone programme      (default 440)
#   KMR_TRACK_SECONDS length of one track in the feed      (default 30)
set -euo pipefail

STREAM_PORT=${KMR_STREAM_PORT:-8020}
FEED_PORT=${KMR_FEED_PORT:-9001}
PROGRAMME=${KMR_PROGRAMME:-demo}
TONE_HZ=${KMR_TONE_HZ:-440}
TRACK_SECONDS=${KMR_TRACK_SECONDS:-30}
START_TIMEOUT=20
PYTHON=/usr/bin/python3

die() { echo "demo-station: $*" >&2; exit 1; }

usage() { die "usage: $0 start|stop DIR"; }

# --- processes ---------------------------------------------------------------

# The kernel's start time of PID (field 22 of /proc/PID/stat), so that a pid
# file never ends a process that merely reuses the number.
start_time() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    set -- $stat
    echo "${20}"
}

# launch NAME CMD...: runs CMD in the background with its output in
# DIR/NAME.log and records "PID STARTTIME" in DIR/NAME.pid.
launch() {
    local name=$1; shift
    "$@" </dev/null >"$DIR/$name.log" 2>&1 &
    local pid=$!
    echo "$pid $(start_time "$pid")" >"$DIR/$name.pid"
}

# alive NAME: whether the process recorded in DIR/NAME.pid still runs.
alive() {
    local pid started
    [[ -f $DIR/$1.pid ]] || return 1
    read -r pid started <"$DIR/$1.pid"
    [[ $(start_time "$pid" 2>/dev/null) == "$started" ]]
}

# end NAME: TERM, then KILL after 5 s, the process recorded in DIR/NAME.pid.
end() {
    local name=$1 pid started i
    [[ -f $DIR/$name.pid ]] || return 0
    read -r pid started <"$DIR/$name.pid"
    if alive "$name"; then
        kill -TERM "$pid" 2>/dev/null || true
        for ((i = 0; i < 50; i++)); do
            alive "$name" || break
            sleep 0.1
        done
        if alive "$name"; then kill -KILL "$pid" 2>/dev/null || true; fi
    fi
    rm -f "$DIR/$name.pid"
}

# --- configuration -----------------------------------------------------------

random_secret() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }

# Icecast drops root privileges itself: its logs must be writable for the
# unprivileged account it changes to.
prepare_log_dir() {
    mkdir -p "$DIR/log"
    if [[ $(id -u) -eq 0 ]]; then
        chmod a+x "$DIR"
        chown nobody:nogroup "$DIR/log"
        setpriv --reuid=nobody --regid=nogroup --clear-groups test -w "$DIR/log" ||
            die "$DIR/log is not reachable for user nobody (choose a DIR below /tmp)"
    fi
}

write_icecast_config() {
    local source_password=$1 admin_password changeowner=""
    admin_password=$(random_secret)
    if [[ $(id -u) -eq 0 ]]; then
        changeowner="<changeowner><user>nobody</user><group>nogroup</group></changeowner>"
    fi
    (umask 077 && cat >"$DIR/icecast.xml" <<EOF
<icecast>
  <location>Loopback</location>
  <admin>nobody@localhost</admin>
  <hostname>127.0.0.1</hostname>
  <limits>
    <clients>100</clients>
    <sources>2</sources>
    <queue-size>524288</queue-size>
    <client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout>
    <burst-on-connect>1</burst-on-connect>
    <burst-size>65535</burst-size>
  </limits>
  <authentication>
    <source-password>$source_password</source-password>
    <admin-user>admin</admin-user>
    <admin-password>$admin_password</admin-password>
  </authentication>
  <listen-socket>
    <port>$STREAM_PORT</port>
    <bind-address>127.0.0.1</bind-address>
  </listen-socket>
  <mount type="normal">
    <mount-name>/stream</mount-name>
    <stream-name>Kalimora demo station</stream-name>
  </mount>
  <fileserve>1</fileserve>
  <paths>
    <basedir>/usr/share/icecast2</basedir>
    <logdir>$DIR/log</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging>
    <accesslog>access.log</accesslog>
    <errorlog>error.log</errorlog>
    <loglevel>2</loglevel>
  </logging>
  <security>
    <chroot>0</chroot>
    $changeowner
  </security>
</icecast>
EOF
    )
}

# The lavfi source of the programme: mono, copied to both channels at full
# level (an upmix would lower it by 3 dB).
programme_source() {
    local to_stereo=",pan=stereo|c0=c0|c1=c0"
    case $PROGRAMME in
        tone) echo "sine=frequency=$TONE_HZ:sample_rate=44100$to_stereo" ;;
        # A pentatonic arpeggio, four notes a second, each note faded in and
        # out, over a quiet bass.
        demo) echo "aevalsrc='st(0,floor(mod(t*4,8)));st(1,220*pow(2,(2*eq(ld(0),1)+4*eq(ld(0),2)+7*eq(ld(0),3)+9*eq(ld(0),4)+12*eq(ld(0),5)+9*eq(ld(0),6)+7*eq(ld(0),7))/12));0.25*sin(PI*mod(t*4,1))*sin(2*PI*ld(1)*t)+0.08*sin(2*PI*110*t)':s=44100$to_stereo" ;;
        # 500, 600, ... 6800 Hz, 100 ms each, then again: the time within
        # the 6.4 s cycle can be read back from what is heard. Every step
        # holds whole cycles, so the phase runs on without a click.
        steps) echo "aevalsrc='0.125*sin(2*PI*(500+100*mod(floor(t*10),64))*t)':s=44100$to_stereo" ;;
        *) die "unknown programme '$PROGRAMME' (demo, tone or steps)" ;;
    esac
}

write_feed_server() {
    cat >"$DIR/feed.py" <<'EOF'
# The demo station's now-playing feed: GET /nowplaying.json.
import json, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT, TRACK_SECONDS = int(sys.argv[1]), float(sys.argv[2])
TRACKS = [
    ("Lumen Drift", "Harbour Lights", 4), ("Ossa Vale", "Paper Moons", 5),
    ("The Quiet Ferns", "Northbound", 3), ("Mira Kestrel", "Salt and Cedar", 4),
    ("Lumen Drift", "Glasswing", 5), ("Tarn Echo", "Low Tide Radio", 4),
]
SEGMENTS = ["Morning Mix", "Deep Cuts", "Listener Requests"]
TRACKS_PER_SEGMENT = 3
STARTED = time.monotonic()

def document():
    n = int((time.monotonic() - STARTED) // TRACK_SECONDS)
    artist, title, rating = TRACKS[n % len(TRACKS)]
    next_artist, next_title, _ = TRACKS[(n + 1) % len(TRACKS)]
    return {"artist": artist, "title": title, "next_artist": next_artist,
            "next_title": next_title, "rating": rating,
            "segment": SEGMENTS[(n // TRACKS_PER_SEGMENT) % len(SEGMENTS)]}

class Feed(BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.split("?")[0] != "/nowplaying.json":
            self.send_error(404)
            return
        body = json.dumps(document()).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

ThreadingHTTPServer(("127.0.0.1", PORT), Feed).serve_forever()
EOF
}

# --- start and stop ----------------------------------------------------------

# The HTTP status of the stream mount: 404 while Icecast runs without the
# source, 200 once the programme is live, 000 while nothing answers. Only the
# headers are waited for (a live mount never ends its body).
mount_status() {
    curl -s --max-time 1 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$STREAM_PORT/stream" 2>/dev/null || true
}

icecast_up() { [[ $(mount_status) != 000 ]]; }

stream_live() { [[ $(mount_status) == 200 ]]; }

feed_live() {
    curl -fsS --max-time 2 -o /dev/null "http://127.0.0.1:$FEED_PORT/nowplaying.json" 2>/dev/null
}

# wait_until CHECK NAME...: polls CHECK until it succeeds (status 0) or one
# of the named processes has ended (status 1, the name on stdout), for at most
# START_TIMEOUT seconds.
wait_until() {
    local check=$1 name deadline=$((SECONDS + START_TIMEOUT)); shift
    until $check; do
        for name in "$@"; do
            alive "$name" || { echo "$name"; return 1; }
        done
        ((SECONDS < deadline)) || fail_start "$check: not ready after ${START_TIMEOUT}s"
        sleep 0.1
    done
}

# wait_for CHECK NAME...: as wait_until, but a process that ends fails the start.
wait_for() {
    local ended
    ended=$(wait_until "$@") || fail_start "$ended exited early"
}

# Icecast 2.4 now and then dies of a crash of its own (a segmentation fault)
# while it starts or just as the source connects, more often on a loaded
# machine; the stream is then started again, three attempts in all.
start_stream() {
    local source_password=$1 attempt ended
    for attempt in 1 2 3; do
        launch icecast icecast2 -c "$DIR/icecast.xml"
        if ended=$(wait_until icecast_up icecast); then
            launch ffmpeg ffmpeg -nostdin -hide_banner -loglevel warning -re \
                -f lavfi -i "$(programme_source)" -c:a libmp3lame -b:a 128k \
                -content_type audio/mpeg -ice_name "Kalimora demo station" \
                -f mp3 "icecast://source:$source_password@127.0.0.1:$STREAM_PORT/stream"
            ended=$(wait_until stream_live icecast ffmpeg) && return 0
        fi
        echo "demo-station: $ended exited while starting (attempt $attempt)" >&2
        end ffmpeg
        end icecast
    done
    fail_start "$ended exited early"
}

fail_start() {
    echo "demo-station: $*" >&2
    local log
    for log in "$DIR"/*.log "$DIR"/log/error.log; do
        [[ -s $log ]] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
    done
    stop_all
    exit 1
}

start() {
    local name source_password
    for name in icecast ffmpeg feed; do
        alive "$name" && die "already running in $DIR"
    done
    prepare_log_dir
    source_password=$(random_secret)
    write_icecast_config "$source_password"
    write_feed_server

    start_stream "$source_password"
    launch feed "$PYTHON" "$DIR/feed.py" "$FEED_PORT" "$TRACK_SECONDS"
    wait_for feed_live feed
    echo "demo-station: stream http://127.0.0.1:$STREAM_PORT/stream, feed http://127.0.0.1:$FEED_PORT/nowplaying.json"
}

stop_all() {
    end feed
    end ffmpeg
    end icecast
}

(($# == 2)) || usage
DIR=$(realpath -m "$2")
case $1 in
    start) mkdir -p "$DIR"; start ;;
    stop) stop_all ;;
    *) usage ;;
esac
