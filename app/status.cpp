#include "app/status.h"

#include "platform/system.h"
#include "platform/window.h"

namespace {
constexpr float kLineStep = 20;  // the second line of a status screen lies this far below the first
}

void WindowStatus::Screen(float x, float y, const std::string& text, const std::string& line) {
    platform::Clear();
    platform::DrawText(x, y, text);
    if (!line.empty()) platform::DrawText(x, y + kLineStep, line);
    platform::PresentImmediate();
}

void WindowStatus::Overlay(float x, float y, const std::string& text) {
    platform::PresentImmediate();
    platform::DrawText(x, y, text);
    platform::PresentImmediate();
}

void WindowStatus::PacedScreen(float x, float y, const std::string& text) {
    platform::Clear();
    platform::DrawText(x, y, text);
    platform::PresentPaced();
}

void WindowStatus::PacedPresent() { platform::PresentPaced(); }

void WindowStatus::PlainText() {
    platform::SetColor(255, 255, 255);
    platform::SetScale(1, 1);
    platform::SetRotation(0);
}

void WindowStatus::Pause(int ms) { platform::SleepMs(ms); }
