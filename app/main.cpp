#include "app/frame.h"

int main() { return FrameLoop(); }
