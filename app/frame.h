// The application shell: start-up, the frame loop, the work screen and the
// commands. RunFrame is one frame of the loop, callable from tests.
#pragma once

#include "app/state.h"

void OpenWorkWindow();
// Window, region table, listing of folders.input.
void StartUp(Session& session);
// One frame, steps 1 to 11.
void RunFrame(Session& session);
// CleanUp, the listing closed and the window closed (the process exit is the caller's).
void ShutDown(Session& session);
// Start-up, frames until QuitFlag, shutdown; returns the exit status. When
// a folder was dropped on the window, the run ends there (the scan shown
// stays unfiled, as on Esc) and *dropped names the folder.
int FrameLoop(const platform::WorkFolders& folders = {}, const ExtractOptions& extract = {},
              SearchMode search = SearchMode::Grid, std::string* dropped = nullptr);
// The search of the scan shown, as the session asks for it.
void SearchScan(Session& session, platform::StatusReport& status);
