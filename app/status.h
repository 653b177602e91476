// Status screens: the long operations show their progress by clearing the
// window, drawing a line or two in the drawing state in force and presenting
// at once.
#pragma once

#include <string>

void ShowStatus(const std::string& text);                              // at (100, 100)
void ShowStatus(const std::string& headline, const std::string& line);  // (100, 100) and (100, 120)
void ShowStatusAt(float x, float y, const std::string& text);
