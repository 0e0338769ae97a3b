// Event names of the page contract, and how the parts of the service reach the page.
#pragma once

#include <functional>
#include <string>

#include "shell/shell.h"

namespace tavrel {

namespace event {
inline constexpr const char* kState = "state";
inline constexpr const char* kSpeed = "speed";
inline constexpr const char* kError = "error";
inline constexpr const char* kUpdateAvailable = "update-available";
inline constexpr const char* kUpdateProgress = "update-progress";
inline constexpr const char* kExpiring = "expiring";
inline constexpr const char* kExpired = "expired";
// Signed out by the service (the token was refused), not by the user: the reason's text.
inline constexpr const char* kSignedOut = "signed-out";
}  // namespace event

// What a part of the service may do towards the page. AppService fills these in; both are
// callable from any thread and never with a part's lock held.
struct PageHooks {
  std::function<void()> pushState;                                      // the whole State
  std::function<void(const std::string&, const EventPayload&)> send;  // one named event
};

}  // namespace tavrel
