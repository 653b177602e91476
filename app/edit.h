// Boxes drawn, adjusted and undone with Ctrl (plain clicks keep their
// meaning): Ctrl + left drag on the page draws a box exactly as drawn, on a
// box's edge or corner moves that edge or corner; Ctrl+Z undoes the last box
// change of this scan, Ctrl+Shift+Z redoes it.
#pragma once

#include "app/state.h"

// At any change to the scan's boxes: the table as it was before the change
// goes onto the undo stack and the redo stack is emptied.
void RememberBoxes(ScanState& scan, const RegionTable& before);
// After a search: its result is the bottom of the stack.
void ForgetBoxHistory(ScanState& scan);

// True while Ctrl is held or a drag is under way: the left button then
// draws or moves instead of turning or growing.
bool EditingWithCtrl(const Session& session);
// The Ctrl commands of one frame: drag start, follow and end, the highlight
// of what a press would move, and the undo and redo keys. Drawn over the
// work screen.
void EditCommands(Session& session);
void UndoKeys(Session& session);
