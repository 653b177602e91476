/*
 * Defines global scan and run variables, separate from the same-named members of Session and
 * ScanState, and a test for whether the global background colour is unset.
 */
#include "app/state.h"

platform::PixelBufferPtr Scan;
platform::ImagePtr Preview;
platform::PixelBufferPtr PhotoBuffer;
std::string ScanFile;
std::string ScanBase;
int HoverSlot = -1;
int PickedSlot = -1;
int BackgroundR = UnsetBackgroundR, BackgroundG = UnsetBackgroundG, BackgroundB = UnsetBackgroundB;
std::unique_ptr<platform::Listing> InputListing;
int QuitFlag = 0;

bool BackgroundUnset() {
    return BackgroundR == UnsetBackgroundR && BackgroundG == UnsetBackgroundG &&
           BackgroundB == UnsetBackgroundB;
}
