/*
 * Draws status screens and leaves out the drawing once the same screen has been presented twice in
 * a row with no other window change. Screen and PacedScreen ask Showing first, read the change
 * count before clearing, and hand that count to Shown after presenting.
 */
#include "app/status.h"

#include "platform/system.h"
#include "platform/window.h"

namespace {
constexpr float kLineStep = 20;  // the second line of a status screen lies this far below the first

// PacedScreen passes an empty line, so it shares its key with a Screen call that has no second
// line.
std::string KeyOf(float x, float y, const std::string& text, const std::string& line) {
    return std::to_string(x) + "," + std::to_string(y) + "\n" + text + "\n" + line;
}
}  // namespace

bool WindowStatus::Showing(float x, float y, const std::string& text, const std::string& line) const {
    return times_ >= 2 && changes_ == platform::WindowChanges() && key_ == KeyOf(x, y, text, line);
}

// The first present of a screen sets times_ to 1 and an undisturbed repeat makes it 2; from then
// on Showing answers true.
void WindowStatus::Shown(float x, float y, const std::string& text, const std::string& line, uint64_t before) {
    const std::string key = KeyOf(x, y, text, line);
    // Counted only when nothing but this screen's own drawing happened since
    // the last present of the same screen.
    times_ = key == key_ && before == changes_ ? times_ + 1 : 1;
    key_ = key;
    // Read after the present, so that this screen's own drawing does not count as a change next
    // time.
    changes_ = platform::WindowChanges();
}

void WindowStatus::Screen(float x, float y, const std::string& text, const std::string& line) {
    if (Showing(x, y, text, line)) return;
    const uint64_t before = platform::WindowChanges();
    platform::Clear();
    platform::DrawText(x, y, text);
    if (!line.empty()) platform::DrawText(x, y + kLineStep, line);
    platform::PresentImmediate();
    Shown(x, y, text, line, before);
}

// Draws over the present picture without clearing it, and is drawn each time it is asked for.
void WindowStatus::Overlay(float x, float y, const std::string& text) {
    platform::PresentImmediate();
    platform::DrawText(x, y, text);
    platform::PresentImmediate();
}

void WindowStatus::PacedScreen(float x, float y, const std::string& text) {
    if (Showing(x, y, text, "")) {
        platform::WaitPaced();  // still shown on the pace, as asked
        return;
    }
    const uint64_t before = platform::WindowChanges();
    platform::Clear();
    platform::DrawText(x, y, text);
    platform::PresentPaced();
    Shown(x, y, text, "", before);
}

void WindowStatus::PacedPresent() { platform::PresentPaced(); }

void WindowStatus::PlainText() {
    platform::SetColor(255, 255, 255);
    platform::SetScale(1, 1);
    platform::SetRotation(0);
}

void WindowStatus::Pause(int ms) { platform::SleepMs(ms); }
