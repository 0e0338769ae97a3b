// The desktop shell as AppService and start-up see it: events to the page, quitting,
// opening addresses, the started hook, and the window and tray operations start-up needs.
// The Qt backend (one for Linux and the Mac) and the tests' recording shell implement it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "error.h"
#include "state/records.h"

namespace tavrel {

// Payloads an event can carry; the index is the payload's type.
using EventPayload = std::variant<State, Speed, std::string, UpdateInfo, UpdateProgress, Info,
                                  nlohmann::ordered_json>;
enum class PayloadType { State, Speed, Text, UpdateInfo, UpdateProgress, Info, Json };

PayloadType payloadType(const EventPayload& p);
nlohmann::ordered_json payloadJson(const EventPayload& p);

// Event names registered with a payload type before the shell exists. The shell refuses a
// payload of another type for a registered name; unregistered names carry anything.
class EventTable {
 public:
  void registerEvent(const std::string& name, PayloadType type);
  bool accepts(const std::string& name, const EventPayload& payload) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, PayloadType> types_;
};

struct MenuItem {
  std::string id;  // stable handle for later changes; empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;
  std::function<void()> action;
};

class Shell {
 public:
  explicit Shell(const EventTable& events) : events_(events) {}
  virtual ~Shell() = default;

  // Sends `payload` to the page's listeners of `name`; callable from any thread. Returns
  // false (and delivers nothing) when the payload's type does not match the registration.
  bool emitEvent(const std::string& name, const EventPayload& payload);

  // Runs the event loop until the application ends.
  virtual Status run() = 0;
  // Any thread: runs the shutdown hook, then ends the loop.
  virtual void quit() = 0;
  virtual void onShutdown(std::function<void()> hook) = 0;
  // Runs once, after the application has started.
  virtual void onStarted(std::function<void()> hook) = 0;
  // Opens an address in the default browser; failures are ignored.
  virtual void openURL(const std::string& url) = 0;

  // The main window.
  virtual void showWindow() = 0;  // show, restore, focus
  virtual void hideWindow() = 0;
  // The hook returns true to cancel the close.
  virtual void onWindowClosing(std::function<bool()> hook) = 0;

  // The tray item and its menu; callable from any thread.
  virtual void setTrayIcons(const std::string& colourPng, const std::string& templatePng) = 0;
  virtual void setTrayTooltip(const std::string& text) = 0;
  virtual void setTrayMenu(std::vector<MenuItem> items) = 0;
  virtual void updateMenuItem(const std::string& id, const std::string& label, bool enabled) = 0;
  virtual void applyMenu() = 0;
  virtual void onTrayClick(std::function<void()> action) = 0;
  // Runs whenever the main window is shown or hidden, by any path (on the GUI thread).
  virtual void onWindowShown(std::function<void(bool shown)> hook) = 0;
  // Runs when the system has woken from sleep (on the GUI thread; must not block). A system
  // whose shell cannot tell never calls it.
  virtual void onWake(std::function<void()> hook) = 0;

 protected:
  // Hands an accepted event to the page.
  virtual void deliver(const std::string& name, const nlohmann::ordered_json& data) = 0;

 private:
  const EventTable& events_;
};

}  // namespace tavrel
