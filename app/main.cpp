#include "app/frame.h"
#include "platform/system.h"

int main(int, char** argv) {
    // Input/, Output/ and Used/ are the folders beside the program, whatever
    // folder it was started from.
    if (!platform::EnterProgramFolder(argv[0])) platform::ReportFailure("program folder", "cannot be entered");
    return FrameLoop();
}
