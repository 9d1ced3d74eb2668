// What the scripts handed to the real window (RA_UI_DRIVER_SCRIPT) start
// with: `steps` (what was done so far), `until` (polls a probe until it gives
// something, never waits a fixed time, and names the step that never came),
// finders for buttons (enabled ones), links and headings, and `type`.
#pragma once

#include <string>

namespace ui_e2e {

inline constexpr const char* kPageSteps = R"JS(
const steps = [];
const until = async (what, probe, limit = 40000) => {
  const end = Date.now() + limit;
  for (;;) {
    const found = probe();
    if (found) return found;
    if (Date.now() > end) throw new Error("never saw " + what + " (after: " + steps.join(", ") + ")");
    await new Promise((r) => setTimeout(r, 50));
  }
};
const all = (selector) => [...document.querySelectorAll(selector)];
const button = (label) => all("button").find((b) => b.textContent.trim() === label && !b.disabled);
const link = (target) => all("a").find((a) => a.getAttribute("href") === target);
const heading = (text) => all("h1").find((h) => h.textContent.trim() === text);
// React reads a field through the native setter and an input event, as typing does.
const type = (field, text) => {
  field.focus();
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(field, text);
  field.dispatchEvent(new Event("input", { bubbles: true }));
};
)JS";

// A driver script: the helpers, then `body`.
inline std::string page_script(const std::string& body) { return std::string(kPageSteps) + body; }

}  // namespace ui_e2e
