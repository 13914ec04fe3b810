#!/bin/sh
# Starts the program under test in automation mode. WebKitWebDriver starts
# the "browser" it is given with only the capability's arguments; the
# program accepts a WebDriver session only when "--automation" is among them.
exec "$KMR_E2E_PROGRAM" --automation "$@"
