// The program's globals. The frame loop owns them for the whole run and is
// the only thread that touches them; every subsystem reads or writes the few
// it needs by name.
#pragma once

#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/pixels.h"
#include "platform/window.h"

extern platform::PixelBufferPtr Scan;         // the source scan, or none
extern platform::ImagePtr Preview;            // the preview image, or none
extern platform::PixelBufferPtr PhotoBuffer;  // one cut photo at a time, or none
extern std::string ScanFile;                  // current scan's listed name
extern std::string ScanBase;                  // ScanFile without its image extension
extern int HoverSlot;                         // slot base under the pointer, -1 none
extern int PickedSlot;                        // slot base last turned by a click, -1 none
extern int BackgroundR, BackgroundG, BackgroundB;
extern std::unique_ptr<platform::Listing> InputListing;
extern int QuitFlag;

constexpr float ViewWidth = 800.0f;   // the overlay scale fits the preview into
constexpr float ViewHeight = 768.0f;  // ViewWidth × ViewHeight

// 123, 45, 67 means no background colour has been picked yet.
constexpr int UnsetBackgroundR = 123, UnsetBackgroundG = 45, UnsetBackgroundB = 67;
bool BackgroundUnset();

constexpr int WindowWidth = 1280, WindowHeight = 768;
