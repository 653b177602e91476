#include "app/status.h"

#include "platform/window.h"

void ShowStatusAt(float x, float y, const std::string& text) {
    platform::Clear();
    platform::DrawText(x, y, text);
    platform::PresentImmediate();
}

void ShowStatus(const std::string& text) { ShowStatusAt(100, 100, text); }

void ShowStatus(const std::string& headline, const std::string& line) {
    platform::Clear();
    platform::DrawText(100, 100, headline);
    platform::DrawText(100, 120, line);
    platform::PresentImmediate();
}
