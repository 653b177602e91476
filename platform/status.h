// How a long operation (a search, a read, an extraction) tells its caller
// what it is doing. The interactive front end shows each step as a status
// screen in its window, with the pauses that go with it; a front end without
// a window can report the steps or ignore them and skip the pauses.
#pragma once

#include <string>

namespace platform {

class StatusReport {
public:
    virtual ~StatusReport() = default;
    // A status screen: the window cleared, `text` drawn with its top-left
    // corner at (x, y) (and `line` 20 pixels below it when not empty), shown
    // at once.
    virtual void Screen(float x, float y, const std::string& text, const std::string& line = "") = 0;
    // What is drawn so far shown, `text` drawn over it at (x, y), shown again.
    virtual void Overlay(float x, float y, const std::string& text) = 0;
    // A status screen shown on the window's 60-per-second pace.
    virtual void PacedScreen(float x, float y, const std::string& text) = 0;
    // The last picture shown again, on the window's pace.
    virtual void PacedPresent() = 0;
    // The status texts from here on are white, unscaled and unrotated.
    virtual void PlainText() = 0;
    // A fixed pause of the interactive program.
    virtual void Pause(int ms) = 0;
};

// Shows nothing and does not wait: for work done without a window.
class QuietStatus : public StatusReport {
public:
    void Screen(float, float, const std::string&, const std::string&) override {}
    void Overlay(float, float, const std::string&) override {}
    void PacedScreen(float, float, const std::string&) override {}
    void PacedPresent() override {}
    void PlainText() override {}
    void Pause(int) override {}
};

}  // namespace platform
