#!/usr/bin/python3
"""Reads the Quavel main window through the accessibility bus, the way a screen
reader does: every widget of the application with its role, name, text, whether
it shows and is enabled, its rectangle on the window's X screen and the part of
it its ancestors leave visible ("clip"; a scroll area cuts its content), as one
JSON object on standard output. The browser tests find buttons and labels in it and
press them with real X input.

  product_window.py [--app quavel]

Needs DBUS_SESSION_BUS_ADDRESS of the session bus the program registered on.
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def intersect(a, b):
    if a is None or b is None:
        return a or b
    x0, y0 = max(a[0], b[0]), max(a[1], b[1])
    x1, y1 = min(a[0] + a[2], b[0] + b[2]), min(a[1] + a[3], b[1] + b[3])
    return [x0, y0, max(0, x1 - x0), max(0, y1 - y0)]


def walk(node, out, depth=0, clip=None):
    """clip: the part of the screen the ancestors leave visible (scroll areas cut)."""
    if node is None or depth > 40:
        return
    try:
        states = node.get_state_set()
        entry = {
            "role": node.get_role_name(),
            "name": node.get_name() or "",
            "showing": states.contains(Atspi.StateType.SHOWING),
            "visible": states.contains(Atspi.StateType.VISIBLE),
            "enabled": states.contains(Atspi.StateType.ENABLED),
        }
        try:
            entry["id"] = node.get_accessible_id() or ""
        except Exception:
            entry["id"] = ""
        text = node.get_text_iface() if hasattr(node, "get_text_iface") else None
        if text is not None:
            try:
                entry["text"] = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
            except Exception:
                pass
        component = node.get_component_iface() if hasattr(node, "get_component_iface") else None
        if component is not None:
            r = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
            entry["rect"] = [r.x, r.y, r.width, r.height]
            if clip is not None:
                entry["parentClip"] = clip
            clip = intersect(entry["rect"], clip) if r.width > 0 and r.height > 0 else clip
            entry["clip"] = clip
        out.append(entry)
        for i in range(node.get_child_count()):
            walk(node.get_child_at_index(i), out, depth + 1, clip)
    except Exception as e:  # a widget went away while we read it
        out.append({"role": "error", "name": str(e)})


def main():
    app_name = "quavel"
    if "--app" in sys.argv:
        app_name = sys.argv[sys.argv.index("--app") + 1]
    desktop = Atspi.get_desktop(0)
    out = []
    names = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        name = app.get_name() or ""
        names.append(name)
        if name.lower() == app_name.lower():
            walk(app, out)
    json.dump({"applications": names, "widgets": out}, sys.stdout, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
