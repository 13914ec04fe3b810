// main.cpp: the entry point of Kalimora Player. Reads only "--automation"
// (a WebDriver server starts the program with it); every other argument is
// ignored.
#include "host/app.h"
#include "run.h"

int main(int argc, char** argv) {
    kmr::shell::run({.automation = kmr::host::automation_requested(argc, argv)});
}
