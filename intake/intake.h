// Scan intake: one entry of the Input listing per request, recognised as a
// PNG or JPEG scan by its extension and read into Scan. An entry that is no
// image or cannot be read leaves Scan absent; the reason of a failed read
// goes to standard error, the screen stays quiet.
#pragma once

#include <string>

enum class ScanKind { None, Png, Jpeg };

// By the lower-cased name's last 4 (".png", ".jpg") or 5 (".jpeg") characters.
ScanKind ScanKindOf(const std::string& name);
// The name with the case variants of its kind's extension removed, each
// variant in one left-to-right pass (other case mixtures stay).
std::string ScanBaseOf(const std::string& name, ScanKind kind);

void CleanUp();
void LoadNextScan();
