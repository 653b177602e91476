// The command line: options parsed into a mode, and the program's exit
// status and message for each kind of command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options.h"
#include "platform/window.h"
#include "tests/support.h"

namespace {

using Mode = CommandLine::Mode;

// A start on a folder: its Input/ as always; where it has none, its own
// scans once the person says Use (Cancel changes nothing); an empty or
// unusable folder says so; --batch refuses a folder without Input/ and
// leaves nothing behind.
TEST(Start, FolderTable) {
    namespace fs = std::filesystem;
    testing_support::ScratchDir dir;
    // The four starting points: album has Input/ with one scan, empty has an Input/ with nothing
    // in it, loose holds pictures directly, and none holds only a text file.
    const std::string withInput = dir / "album", emptyInput = dir / "empty", loose = dir / "loose", none = dir / "none";
    // Parents stand before their children in this list, since create_directory makes one level and
    // throws when the parent is missing.
    for (const std::string& f : {withInput, withInput + "/Input", emptyInput, emptyInput + "/Input", loose, none})
        fs::create_directory(f);
    testing_support::WriteWholeFile(withInput + "/Input/a.jpg", "x");
    testing_support::WriteWholeFile(loose + "/p1.jpg", "x");
    // The capital extension is deliberate: the question below must speak of 2 scans, so endings
    // have to be matched without regard to case.
    testing_support::WriteWholeFile(loose + "/p2.PNG", "x");
    testing_support::WriteWholeFile(none + "/notes.txt", "x");
    using Kind = StartPlan::Kind;
    // Kinds are compared as ints because a scoped enum has no stream output of its own; a failure
    // then shows two plain numbers.
    EXPECT_EQ(int(PlanStart(withInput).kind), int(Kind::Work));
    EXPECT_EQ(PlanStart(withInput).folders.input, withInput + "/Input/");
    const StartPlan empty = PlanStart(emptyInput);
    EXPECT_EQ(int(empty.kind), int(Kind::EmptyInput));
    EXPECT_EQ(empty.text, "No scans in " + emptyInput + "/Input");
    const StartPlan ask = PlanStart(loose);
    EXPECT_EQ(int(ask.kind), int(Kind::AskToUse));
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with this question.
    EXPECT_EQ(ask.text.rfind("Use the 2 scans in " + loose + "?", 0), 0u) << ask.text;
    EXPECT_NE(ask.text.find("Photos go to " + loose + "/Output, finished scans to " + loose + "/Used."), std::string::npos);
    EXPECT_EQ(int(PlanStart(none).kind), int(Kind::NoScans));

    // The answers, through the message box's hook.
    std::vector<std::string> asked;
    int answer = 1;  // Cancel
    // The hook returns the index of the button pressed, 0 for Use and 1 for Cancel. It holds
    // `answer` by reference, so changing the variable later changes the next reply.
    platform::SetChoiceHook([&](const std::string& text, const std::vector<std::string>& buttons) {
        asked.push_back(text);
        // Only the question has two buttons. A plain message gets 0 whatever `answer` holds, so
        // the same hook serves both kinds of box.
        return buttons.size() == 2 ? answer : 0;
    });
    // Starting at -1 shows that the 0 expected after Cancel was really written by PrepareStart and
    // not just left over.
    int status = -1;
    EXPECT_FALSE(PrepareStart(loose, &status));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(loose + "/Output")) << "Cancel changes nothing";
    answer = 0;  // Use
    // The same folder once more: Cancel left it unchanged, so the question comes up again and this
    // time is answered with Use.
    const auto folders = PrepareStart(loose, &status);
    // Fatal, because the next line reads through `folders`.
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->input, loose + "/");
    EXPECT_TRUE(fs::is_directory(loose + "/Output"));
    EXPECT_TRUE(fs::is_directory(loose + "/Used"));
    EXPECT_FALSE(PrepareStart(emptyInput, &status));
    EXPECT_EQ(asked.back(), "No scans in " + emptyInput + "/Input");
    EXPECT_FALSE(PrepareStart(none, &status));
    // Four boxes in all: loose was asked about twice, and emptyInput and none showed one message
    // each.
    EXPECT_EQ(asked.size(), 4u);
    // The hook refers to `asked` and `answer`, which end with this test, so an empty hook takes
    // its place here.
    platform::SetChoiceHook({});

    const CommandLine batch = ParseCommandLine({"scancut", "--batch", none});
    EXPECT_EQ(int(batch.mode), int(CommandLine::Mode::Error));
    EXPECT_EQ(batch.error, none + " has no Input folder (with --here, the scans in " + none + " itself are cut)");
    EXPECT_FALSE(fs::exists(none + "/Report"));
    // Asked for, the unattended mode takes the plain folder as the window does.
    const CommandLine here = ParseCommandLine({"scancut", "--batch", "--here", loose});
    ASSERT_EQ(int(here.mode), int(CommandLine::Mode::Batch)) << here.error;
    // With --here the folder itself is the input, so its path comes back with a slash and no
    // Input/, while Used/ lies inside it.
    EXPECT_EQ(BatchFolders(here.batch).input, loose + "/");
    EXPECT_EQ(BatchFolders(here.batch).used, loose + "/Used/");
}

// The window keeps its grid search unless asked, and turns photos upright
// by what they show only when asked; the unattended mode searches the whole
// page and turns them unless told not to. "--upright" alone is on.
TEST(CommandLine, DefaultsByFrontEnd) {
    testing_support::ScratchDir dir;
    // The --batch rows need Input/ to be there; without it they would end in Error and their
    // defaults could not be looked at.
    mkdir((dir / "Input").c_str(), 0777);
    const struct {
        std::vector<std::string> args;
        SearchMode search;
        bool upright;
    } cases[] = {
        {{"scancut", dir.path()}, SearchMode::Grid, false},
        {{"scancut", "--search", "full", dir.path()}, SearchMode::Full, false},
        {{"scancut", "--upright", dir.path()}, SearchMode::Grid, true},
        {{"scancut", dir.path(), "--upright", "on"}, SearchMode::Grid, true},
        {{"scancut", "--upright=off", dir.path()}, SearchMode::Grid, false},
        {{"scancut", "--batch", dir.path()}, SearchMode::Full, true},
        {{"scancut", "--batch", "--search", "grid", dir.path()}, SearchMode::Grid, true},
        {{"scancut", "--batch", "--upright", "off", dir.path()}, SearchMode::Full, false},
        {{"scancut", "--batch", dir.path(), "--upright=off"}, SearchMode::Full, false},
    };
    for (const auto& c : cases) {
        const CommandLine line = ParseCommandLine(c.args);
        // Fatal, since the fields of a refused line say nothing about defaults.
        ASSERT_NE(int(line.mode), int(Mode::Error)) << line.error;
        // The choices are read from `line.batch` for the window rows too, so the parser has to
        // fill that part in both modes.
        EXPECT_EQ(int(line.batch.search), int(c.search)) << c.args[1] << " " << c.args[2];
        EXPECT_EQ(line.batch.extract.upright, c.upright) << c.args[1] << " " << c.args[2];
        // With "--upright on" the second word must be taken as the option's value, while in
        // "--upright FOLDER" the word after it must remain the folder. Both rows have to end with
        // the same folder.
        EXPECT_EQ(line.folder, dir.path()) << "on or off is no folder";
    }
    const CommandLine bad = ParseCommandLine({"scancut", "--upright=maybe", dir.path()});
    EXPECT_EQ(int(bad.mode), int(Mode::Error));
    EXPECT_EQ(bad.error, "--upright needs on or off, not \"maybe\"");
}

// Each row gives a command line without the program name, the mode it must lead to and, for Error,
// a piece of the reason. The loop runs them all; after it a few lines are parsed again to look at
// the values they set.
TEST(CommandLine, TableOfCommandLines) {
    testing_support::ScratchDir dir;
    const std::string f = dir.path();
    mkdir((f + "/Input").c_str(), 0777);  // --batch takes only a folder with Input/
    // Both files hold a single "x", so the last rows of the table can tell a scan from a note only
    // by its name: scan.tif opens the window, notes.txt is refused.
    testing_support::WriteWholeFile(f + "/Input/scan.tif", "x");
    testing_support::WriteWholeFile(f + "/Input/notes.txt", "x");
    struct Case {
        std::vector<std::string> args;
        Mode mode;
        std::string error;  // a piece of the reason, for Error
    } cases[] = {
        {{}, Mode::Interactive, ""},
        {{f}, Mode::Interactive, ""},
        {{"--batch", f}, Mode::Batch, ""},
        {{f, "--batch"}, Mode::Batch, ""},
        {{"--batch", "--jobs", "3", "--background", "10,20,30", "--report", f + "/r", "--dry-run", f}, Mode::Batch, ""},
        {{"--batch", "--background=auto", f}, Mode::Batch, ""},
        {{"--help"}, Mode::Help, ""},
        {{"--batch", "--help"}, Mode::Help, ""},
        {{"--version"}, Mode::Version, ""},
        {{"--batch"}, Mode::Error, "--batch needs a FOLDER"},
        {{"--jobs", "2", f}, Mode::Error, "--jobs works only with --batch"},
        {{"--dry-run", f}, Mode::Error, "--dry-run works only with --batch"},
        {{"--here", f}, Mode::Error, "--here works only with --batch"},
        {{"--batch", "--jobs", "0", f}, Mode::Error, "--jobs needs a number"},
        {{"--batch", "--jobs", "two", f}, Mode::Error, "--jobs needs a number"},
        {{"--batch", "--background", "256,0,0", f}, Mode::Error, "--background needs auto or R,G,B"},
        {{"--batch", "--background", "1,2", f}, Mode::Error, "--background needs auto or R,G,B"},
        {{"--batch", "--jobs"}, Mode::Error, "--jobs needs a value"},
        {{"--colour", f}, Mode::Error, "unknown option --colour"},
        {{f, f}, Mode::Error, "one FOLDER at most"},
        {{f + "/missing"}, Mode::Error, "no such folder"},
        {{"--search", "full", f}, Mode::Interactive, ""},
        {{"--batch", "--search", "grid", f}, Mode::Batch, ""},
        {{"--search", "seeds", f}, Mode::Error, "--search needs full or grid"},
        {{"-h"}, Mode::Help, ""},
        {{"-V"}, Mode::Version, ""},
        {{"--quality", "90", "--format", "png", f}, Mode::Error, "--quality has no effect with --format png"},
        {{"--format", "png", "--quality", "90", "--batch", f}, Mode::Error, "--quality has no effect"},
        {{"--format", "jpeg", "--quality", "90", f}, Mode::Interactive, ""},
        {{"--batch", "--memory", "512M", "--lease", "30", f}, Mode::Batch, ""},
        {{"--batch", "--memory", "4G", f}, Mode::Batch, ""},
        {{"--batch", "--memory", "1M", f}, Mode::Error, "--memory needs a size of at least 16M"},
        {{"--batch", "--memory", "-5G", f}, Mode::Error, "--memory needs a size"},
        {{"--batch", "--memory", "4X", f}, Mode::Error, "--memory needs a size"},
        {{"--memory", "4G", f}, Mode::Error, "--memory works only with --batch"},
        {{"--batch", "--lease", "1", f}, Mode::Error, "--lease needs a number of seconds"},
        {{"--lease", "30", f}, Mode::Error, "--lease works only with --batch"},
        {{"--batch", "--shard", "2/3", f}, Mode::Batch, ""},
        {{"--batch", "--shard", "0/3", f}, Mode::Error, "--shard needs K/N"},
        {{"--batch", "--shard", "4/3", f}, Mode::Error, "--shard needs K/N"},
        {{"--batch", "--shard", "3", f}, Mode::Error, "--shard needs K/N"},
        {{"--shard", "1/2", f}, Mode::Error, "--shard works only with --batch"},
        {{"--report-only", f}, Mode::ReportOnly, ""},
        {{"--report-only", "--report", f + "/r", f}, Mode::ReportOnly, ""},
        {{"--report-only"}, Mode::Error, "--report-only needs a FOLDER"},
        {{"--report-only", "--batch", f}, Mode::Error, "do not go together"},
        {{"--report-only", "--jobs", "2", f}, Mode::Error, "--jobs has no effect with --report-only"},
        {{"--lossless", "--format", "same", "--date", "1987-06", f}, Mode::Interactive, ""},
        {{"--batch", "--lossless", "--date", "1987", f}, Mode::Batch, ""},
        {{"--lossless", "--format", "png", f}, Mode::Error, "--lossless has no effect with --format png"},
        {{"--date", "1987-02-29", f}, Mode::Error, "--date needs YYYY, YYYY-MM or YYYY-MM-DD"},
        {{"--format", "tiff", f}, Mode::Interactive, ""},
        {{"--batch", "--format", "tiff", "--quality", "90", f}, Mode::Error, "--quality has no effect with --format tiff"},
        {{"--lossless", "--format", "tiff", f}, Mode::Error, "--lossless has no effect with --format tiff"},
        {{"--format", "gif", f}, Mode::Error, "--format needs jpeg, png, tiff or same"},
        {{f + "/Input/scan.tif"}, Mode::Interactive, ""},
        {{"--batch", f + "/Input/scan.tif"}, Mode::Error, "no such folder"},
        {{f + "/Input/notes.txt"}, Mode::Error, "no such folder"},
    };
    for (const Case& c : cases) {
        // The parser expects the program name first, as in argv, so the empty row becomes a lone
        // "scancut" and must start the window.
        std::vector<std::string> args = {"scancut"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const CommandLine line = ParseCommandLine(args);
        // Not fatal, so one wrong row does not hide the others; the trace above names the row.
        EXPECT_EQ(int(line.mode), int(c.mode)) << line.error;
        if (c.mode == Mode::Error) {
            // Only a piece of the reason is looked for, which leaves the rest of the wording free
            // to change.
            EXPECT_NE(line.error.find(c.error), std::string::npos) << line.error;
            EXPECT_EQ(line.error.find('\n'), std::string::npos) << "one line";
        }
    }
    const CommandLine full = ParseCommandLine(
        {"scancut", "--batch", "--jobs", "3", "--background", "10,20,30", "--report", f + "/r", "--dry-run", f});
    EXPECT_EQ(full.batch.jobs, 3);
    // A colour given as R,G,B switches the automatic background off; "10,20,30" must give r = 10
    // and b = 30.
    EXPECT_FALSE(full.batch.autoBackground);
    EXPECT_EQ(full.batch.background.r, 10);
    EXPECT_EQ(full.batch.background.b, 30);
    EXPECT_EQ(full.batch.reportDir, f + "/r");
    const CommandLine limits = ParseCommandLine({"scancut", "--batch", "--memory", "512M", "--lease", "30", f});
    // M counts units of 2^20 bytes, so 512M is 536,870,912.
    EXPECT_EQ(limits.batch.memoryBudget, uint64_t(512) << 20);
    EXPECT_EQ(limits.batch.lease, 30);
    const CommandLine shard = ParseCommandLine({"scancut", "--batch", "--shard", "2/3", f});
    // The shard number stays as it was typed, counted from 1: "2/3" gives index 2, not 1. The
    // table above refuses 0/3 and 4/3, so the range is 1 to N.
    EXPECT_EQ(shard.batch.shardIndex, 2);
    EXPECT_EQ(shard.batch.shardCount, 3);
    EXPECT_TRUE(full.batch.dryRun);
    EXPECT_EQ(full.batch.folder, f);
    EXPECT_GE(ParseCommandLine({"scancut", "--batch", f}).batch.jobs, 1) << "default: the cores";
    // "tif" is a second spelling of "tiff" and must give the same format.
    EXPECT_EQ(ParseCommandLine({"scancut", "--format", "tif", f}).batch.extract.format, TiffFormat);
    // A scan opened from the desktop: the window opens on the work folder
    // whose Input/ holds it, or on a plain folder holding it.
    mkdir((f + "/Used").c_str(), 0777);
    // The answer is the folder above Input/, not Input/ itself, because the window works on the
    // whole work folder.
    EXPECT_EQ(ParseCommandLine({"scancut", f + "/Input/scan.tif"}).folder, f);
    mkdir((f + "/loose").c_str(), 0777);
    // A space in the name and a capital extension, in a folder without Input/: here the folder
    // that holds the scan is itself the answer.
    testing_support::WriteWholeFile(f + "/loose/page 2.JPG", "x");
    EXPECT_EQ(ParseCommandLine({"scancut", f + "/loose/page 2.JPG"}).folder, f + "/loose");
}

// The real program: exit status and what it prints.
struct Ran {
    // The program's own exit status, or -1 when it ended in another way, such as by a signal.
    int status;
    std::string out, err;
};

// Runs the program through the shell with both outputs sent to files, waits for it to end and
// reads the files back. `args` goes in without quoting, so the shell splits it at spaces; a path
// that contains one would arrive in pieces.
Ran RunProgram(const std::string& args) {
    const char* binary = std::getenv("SCANCUT_BINARY");
    testing_support::ScratchDir dir;
    // Input comes from /dev/null, so a program that tried to read an answer would meet the end of
    // file instead of waiting.
    const std::string command = std::string(binary ? binary : "scancut") + " " + args + " >" + (dir / "out") + " 2>" +
                                (dir / "err") + " </dev/null";
    // std::system gives a wait status, not the exit status: on Linux an exit with 2 arrives as
    // 512, and WEXITSTATUS turns it back into 2.
    const int raw = std::system(command.c_str());
    return Ran{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testing_support::ReadWholeFile(dir / "out"),
               testing_support::ReadWholeFile(dir / "err")};
}

TEST(Program, ExitStatusAndMessages) {
    // RunProgram falls back to whatever "scancut" the shell finds; this line insists on the
    // variable, so the test cannot pass on some other installed program.
    ASSERT_NE(std::getenv("SCANCUT_BINARY"), nullptr);
    testing_support::ScratchDir dir;
    // All three folders are made but left empty, so the --batch runs below have no scan to work
    // on.
    for (const char* sub : {"/Input", "/Output", "/Used"}) mkdir((dir.path() + sub).c_str(), 0777);
    const Ran help = RunProgram("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: scancut [OPTIONS] [FOLDER]"), std::string::npos);
    const Ran version = RunProgram("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("scancut ", 0), 0u) << version.out;
    const Ran bad = RunProgram("--batch --jobs x " + dir.path());
    EXPECT_EQ(bad.status, 2);
    // The whole error output is compared, with its newline, so one line and nothing more may be
    // printed.
    EXPECT_EQ(bad.err, "scancut: --jobs needs a number from 1 to 1024, not \"x\" (see scancut --help)\n");
    EXPECT_EQ(RunProgram("--nonsense").status, 2);
    // An empty Input/ is no error for the unattended mode: it ends with 0, prints its counts and
    // still writes a report.
    const Ran empty = RunProgram("--batch " + dir.path());
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_NE(empty.err.find("0 done, 0 kept for review"), std::string::npos) << empty.err;
    EXPECT_TRUE(testing_support::FileExists(dir / "Report/report.json"));
    // --lossless starts the program again with huge pages for large blocks.
    const Ran lossless = RunProgram("--batch --lossless " + dir.path());
    // The status and the counts have to come through that second start as they do in a plain run.
    EXPECT_EQ(lossless.status, 0) << lossless.err;
    EXPECT_NE(lossless.err.find("0 done, 0 kept for review"), std::string::npos) << lossless.err;
}

}  // namespace

// Folders that are one folder under two names (a link) would file a scan as
// its own copy and remove it: both front ends refuse to start on them.
TEST(CommandLine, LinkedWorkFoldersAreRefused) {
    namespace fs = std::filesystem;
    const struct {
        const char* link;
        const char* to;
        const char* said;
    } cases[] = {{"Used", "Input", "Used is Input"}, {"Output", "Input", "Output is Input"}, {"Used", "Output", "Used is Output"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        testing_support::ScratchDir dir;
        const std::string root = dir / "work";
        fs::create_directories(root + "/Input");
        // The name that is to become a link is left out, as creating the link throws when
        // something of that name exists.
        for (const char* f : {"Input", "Output", "Used"})
            if (std::string(f) != c.link) fs::create_directories(root + "/" + f);
        // The target is relative and is resolved from the link's own folder, so "Input" means
        // root/Input.
        fs::create_directory_symlink(c.to, root + "/" + c.link);
        testing_support::WriteWholeFile(root + "/Input/scan.jpg", "bytes");
        const CommandLine batch = ParseCommandLine({"scancut", "--batch", root});
        EXPECT_EQ(int(batch.mode), int(CommandLine::Mode::Error));
        EXPECT_NE(batch.error.find(c.said), std::string::npos) << batch.error;
        std::vector<std::string> shown;
        platform::SetChoiceHook([&](const std::string& text, const std::vector<std::string>&) {
            shown.push_back(text);
            return 0;
        });
        // Starts at 0 so that the 2 expected below must come from PrepareStart.
        int status = 0;
        EXPECT_FALSE(PrepareStart(root, &status));
        // Removed before the fatal check below, which would leave this test at once with the hook
        // still pointing at `shown`.
        platform::SetChoiceHook({});
        // A refusal ends with 2, unlike a Cancel in the folder question, which ends with 0.
        EXPECT_EQ(status, 2);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0].find(c.said), std::string::npos) << shown[0];
        // The point of refusing: the scan must still be where it was after both attempts to start.
        EXPECT_TRUE(fs::exists(root + "/Input/scan.jpg"));
    }
}
