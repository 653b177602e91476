// Status screens in the work window: each step of a long operation is drawn
// and presented in the drawing state in force, as the interactive program
// shows them, and its pauses are slept.
#pragma once

#include "platform/status.h"

class WindowStatus : public platform::StatusReport {
public:
    void Screen(float x, float y, const std::string& text, const std::string& line) override;
    void Overlay(float x, float y, const std::string& text) override;
    void PacedScreen(float x, float y, const std::string& text) override;
    void PacedPresent() override;
    void PlainText() override;
    void Pause(int ms) override;
};
