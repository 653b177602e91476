// Status screens in the work window: each step of a long operation is drawn
// and presented in the drawing state in force, as the interactive program
// shows them, and its pauses are slept.
#pragma once

#include <cstdint>
#include <string>

#include "platform/status.h"

// A screen asked for again, when nothing has been drawn since and it filled
// both of the window's buffers (it was shown twice in a row), is not drawn a
// third time: it is on screen already, and a present after it would show it
// again.
class WindowStatus : public platform::StatusReport {
public:
    void Screen(float x, float y, const std::string& text, const std::string& line) override;
    void Overlay(float x, float y, const std::string& text) override;
    void PacedScreen(float x, float y, const std::string& text) override;
    void PacedPresent() override;
    void PlainText() override;
    void Pause(int ms) override;

private:
    bool Showing(float x, float y, const std::string& text, const std::string& line) const;
    // `before`: the window's change count before the screen was drawn.
    void Shown(float x, float y, const std::string& text, const std::string& line, uint64_t before);
    std::string key_;
    uint64_t changes_ = 0;
    int times_ = 0;  // presents in a row of key_ with nothing else between
};
