"""Real-parts fixtures for Kalimora Player's tests and benchmarks.

procs:    processes with line-reading and PID-exact clean-up
procstat: what a running process holds (threads, descriptors, memory)
pulse:    a private PulseAudio daemon with a null sink, and a monitor recorder
tone:     level and frequency analysis of recorded audio
station:  the demo station (Icecast2 + ffmpeg + feed) on free ports
servers:  small misbehaving HTTP servers on loopback
"""
