"""Run by accessibility.py with the program's environment, since pyatspi
binds to the accessibility bus of the session it is imported in.

  atspi_probe.py tree APP          prints the accessible tree of the
                                   application APP as JSON rows
                                   [depth, role, name, value or null],
                                   or null when the application is not
                                   there or a node went away during the
                                   walk (the page was changing: ask again)
  atspi_probe.py press APP NAME    does the first action of the first push
                                   button named NAME, as a screen reader does:
                                   true when done, false when there is no
                                   such button, null as for tree"""

import json
import sys

import pyatspi
from gi.repository import GLib


def application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == name:
            return app
    return None


def value_of(node):
    try:
        return node.queryValue().currentValue
    except NotImplementedError:
        return None


def rows(node, depth=0):
    yield [depth, node.getRoleName(), node.name, value_of(node)]
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from rows(child, depth + 1)


def press(app, name):
    found = pyatspi.findDescendant(
        app, lambda n: n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == name)
    if found is None:
        return False
    return found.queryAction().doAction(0)


def main(command, app_name, *args):
    try:
        app = application(app_name)
        if app is None:
            answer = None
        elif command == "tree":
            answer = list(rows(app))
        else:
            answer = press(app, args[0])
    except GLib.GError:
        answer = None
    print(json.dumps(answer))

if __name__ == "__main__":
    main(*sys.argv[1:])
