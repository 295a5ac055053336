// An X client of the browser tests on the displays a running Quavel made: it
// reads the display records of $XDG_RUNTIME_DIR/quavel (number, cookie, server),
// connects with the display's own cookie and watches the root window for the
// pointer events our injector sent. One JSON command per line on standard input,
// one JSON reply per line (carrying the command's "id") on standard output:
//   {"cmd":"list"}                 -> {"displays":[{"display":N,"serverPid":P,"creatorPid":C,"width":W,"height":H}]}
//   {"cmd":"watch","display":N}    -> {"ok":true|false}
//   {"cmd":"events","display":N}   -> {"ok":..,"lost":..,"events":[{"type","button","x","y"}],"pointer":[x,y]}
// A display that cannot be opened is listed with width and height 0.

#include <X11/Xlib.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "media/xvfb_display_provider.h"
#include "x_watch.h"

using nlohmann::json;

namespace {

json listDisplays() {
  json out = json::array();
  for (const auto& r : quavel::readDisplayRecords()) {
    json d = {{"display", r.displayID}, {"serverPid", r.serverPid}, {"creatorPid", r.creatorPid}, {"width", 0},
              {"height", 0}};
    if (_XDisplay* x = quavel::openQuavelDisplay(r.displayID)) {
      d["width"] = DisplayWidth(x, DefaultScreen(x));
      d["height"] = DisplayHeight(x, DefaultScreen(x));
      quavel::closeQuavelDisplay(x);
    }
    out.push_back(d);
  }
  return out;
}

}  // namespace

int main() {
  std::map<std::uint32_t, std::unique_ptr<quavel::DisplayWatch>> watches;
  std::string line;
  while (std::getline(std::cin, line)) {
    json reply;
    try {
      json command = json::parse(line);
      reply["id"] = command.value("id", 0);
      std::string cmd = command.value("cmd", "");
      if (cmd == "list") {
        reply["displays"] = listDisplays();
      } else if (cmd == "watch") {
        auto id = command.at("display").get<std::uint32_t>();
        // Only one client may select button presses on a window: let go of ours first.
        watches.erase(id);
        auto watch = std::make_unique<quavel::DisplayWatch>(id);
        reply["ok"] = watch->ok();
        if (watch->ok()) watches[id] = std::move(watch);
      } else if (cmd == "events") {
        auto id = command.at("display").get<std::uint32_t>();
        auto it = watches.find(id);
        if (it == watches.end()) {
          reply["ok"] = false;
          reply["error"] = "not watched";
        } else {
          auto events = it->second->take();
          json list = json::array();
          for (const auto& e : events) list.push_back({{"type", e.type}, {"button", e.button}, {"x", e.x}, {"y", e.y}});
          int x = -1, y = -1;
          bool have = it->second->pointer(x, y);
          reply["ok"] = have;
          reply["events"] = list;
          reply["pointer"] = {x, y};
          if (!have) watches.erase(it);  // its server went away
          reply["lost"] = !have;
        }
      } else {
        reply["error"] = "unknown command";
      }
    } catch (const std::exception& e) {
      reply["error"] = e.what();
    }
    std::cout << reply.dump() << std::endl;
  }
  return 0;
}
