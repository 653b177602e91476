// The application shell: start-up, the frame loop, the work screen and the
// commands. RunFrame is one frame of the loop, callable from tests.
#pragma once

// The frame-loop variables the commands share.
extern int ClickLatch;
extern int CropRequested;

void OpenWorkWindow();
void StartUp();       // window, region table, Input listing
void RunFrame();      // one frame, steps 1 to 11
void ShutDown();      // CleanUp and closing the listing (the process exit is the caller's)
int FrameLoop();      // start-up, frames until QuitFlag, shutdown; returns the exit status

// Preview size for a W × H scan: the overlay-scale fit into 800 × 768.
void PreviewSize(int w, int h, int* pw, int* ph);
