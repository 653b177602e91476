// Shards: the rule that gives each scan to exactly one task, the task's
// shard from its scheduler's environment, several shards at once on one
// folder against one unsharded run, a shard killed and run again, and the
// report rebuilt from every task's records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/batch.h"
#include "platform/codecs.h"
#include "report/records.h"
#include "tests/support.h"
#include "tools/scan_maker.h"

namespace fs = std::filesystem;
using testing_support::ProgramBinary;
using testing_support::ReadWholeFile;
using testing_support::Spawn;
using testing_support::WaitExit;

namespace {

// Blocks until the program has ended. Tests that need several programs at once call Spawn and
// WaitExit themselves.
int RunProgram(const std::vector<std::string>& args, const std::string& log) { return WaitExit(Spawn(args, log)); }

// Maps each file name, as raw bytes, to the file's whole content. With the error code a folder
// that does not exist yet gives an empty map instead of throwing, which the polling loop of the
// kill test can rely on. Names starting with a dot are listed too, so leftover hidden files change
// the counts.
std::map<std::string, std::string> Files(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) files[e.path().filename().string()] = ReadWholeFile(e.path());
    return files;
}

// Twelve scans of two prints each, with names of several kinds.
std::vector<std::string> MakeFolder(const std::string& root) {
    // Two calls with different roots must give the same scans, because the sharded and unsharded
    // runs are compared file by file.
    testing_support::MakeWorkFolder(root);
    std::vector<std::string> names;
    for (int k = 0; k < 12; ++k) {
        // Every name has a space in it; scan 3 also holds a byte that is not valid UTF-8, and scan
        // 7 starts with a dash, as an option would.
        names.push_back((k == 3 ? "caf\xE9 " : k == 7 ? "-page " : "scan ") + std::to_string(k) + ".png");
        // The last number of each print differs across the folder, from 90 and 91 for scan 0 to
        // 112 and 113 for scan 11.
        const auto scan = scanmaker::MakeScan(800, 1000, platform::Layout::Rgb,
                                              {{60, 80, 300, 330, uint32_t(90 + 2 * k)}, {440, 560, 300, 360, uint32_t(91 + 2 * k)}});
        EXPECT_TRUE(platform::WritePng(*scan, root + "/Input/" + names.back(), 1, nullptr));
    }
    return names;
}

// What a run leaves: the files of Output/ and Used/ and each scan's record
// as the report gives it.
struct Outcome {
    std::map<std::string, std::string> output, used;
    std::map<std::string, nlohmann::json> records;
};

// Needs a finished report: parse throws if the text is not JSON. After sharded runs, call it only
// once --report-only has rebuilt the report.
Outcome OutcomeOf(const std::string& root) {
    Outcome o;
    o.output = Files(root + "/Output"), o.used = Files(root + "/Used");
    const nlohmann::json report = nlohmann::json::parse(ReadWholeFile(root + "/Report/report.json"));
    for (nlohmann::json r : report.at("scans")) {
        // JSON text is UTF-8, so a name such as the one with byte E9 cannot stand in it byte for
        // byte; file_bytes takes precedence where a record has it.
        const std::string file = r.contains("file_bytes") ? r.at("file_bytes").get<std::string>() : r.at("file").get<std::string>();
        // This check has to come before the assignment, which would silently replace an earlier
        // record of the same scan.
        EXPECT_EQ(o.records.count(file), 0u) << "recorded twice: " << file;
        o.records[file] = r;
    }
    return o;
}

TEST(ShardRule, EachNameFallsInExactlyOneShardTheSameEverywhere) {
    std::vector<std::string> names;
    for (int k = 0; k < 300; ++k) names.push_back("scan" + std::to_string(k) + (k % 2 ? ".jpg" : ".png"));
    names.push_back("caf\xE9.png");
    names.push_back("\xFF\xFE\x01.jpg");
    // 251 letters and the extension make 255 bytes, the usual limit for a file name on Linux.
    names.push_back(std::string(251, 'x') + ".png");
    for (int n = 1; n <= 16; ++n) {
        // Only shards that received a name get an entry, so a size of n below means that none
        // stayed empty.
        std::map<int, int> sizes;
        for (const std::string& name : names) {
            const int shard = ShardOf(name, n);
            ASSERT_GE(shard, 1);
            ASSERT_LE(shard, n);
            ++sizes[shard];
        }
        EXPECT_EQ(int(sizes.size()), n) << "every shard gets some of 303 names, n = " << n;
    }
    // The documented rule, computed by the shell's own tools.
    for (const std::string& name : {std::string("scan0001.jpg"), std::string("caf\xE9.png"), std::string("page 7.png")}) {
        // printf '%s' adds no newline, which would change the hash. The single quotes keep the
        // space in a name from splitting it. The first 16 hex digits are 64 bits, so the key fits
        // an unsigned long long.
        const std::string command = "printf '%s' '" + name + "' | sha256sum | cut -c1-16";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char hex[32] = {0};
        ASSERT_NE(std::fgets(hex, sizeof hex, pipe), nullptr);
        pclose(pipe);
        const unsigned long long key = std::strtoull(hex, nullptr, 16);
        // The remainder runs from 0 to n - 1 and shards count from 1: a key that leaves 0 goes to
        // shard 1, one that leaves n - 1 to shard n.
        for (int n : {2, 7, 16}) EXPECT_EQ(ShardOf(name, n), int(key % unsigned(n)) + 1) << name << " of " << n;
    }
}

TEST(ShardRule, TheTaskComesFromTheSchedulersEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        int count;  // as given after auto/, 0 for plain auto
        int index, total;  // 0: refused
    };
    // The array index is (id - min) / step + 1: id 5 with min 1 and step 2 gives 3 of 4, while id
    // 9 with min 1 would be 9 of 8 and is refused. A completion index counts from 0, so 2 of 4 is
    // shard 3 and 4 of 4 is refused. It carries no total, so it is refused as well when no count
    // is given.
    const Case cases[] = {
        {{{"SLURM_ARRAY_TASK_ID", "3"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_COUNT", "8"}}, 0, 3, 8},
        {{{"SLURM_ARRAY_TASK_ID", "0"}, {"SLURM_ARRAY_TASK_MIN", "0"}, {"SLURM_ARRAY_TASK_COUNT", "4"}}, 0, 1, 4},
        {{{"SLURM_ARRAY_TASK_ID", "5"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_STEP", "2"},
          {"SLURM_ARRAY_TASK_COUNT", "4"}}, 0, 3, 4},
        {{{"SLURM_ARRAY_TASK_ID", "9"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_COUNT", "8"}}, 0, 0, 0},
        {{{"JOB_COMPLETION_INDEX", "2"}}, 4, 3, 4},
        {{{"JOB_COMPLETION_INDEX", "4"}}, 4, 0, 0},
        {{{"JOB_COMPLETION_INDEX", "2"}}, 0, 0, 0},
        {{}, 0, 0, 0},
    };
    const char* vars[] = {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_STEP",
                          "SLURM_ARRAY_TASK_COUNT", "JOB_COMPLETION_INDEX"};
    for (const Case& c : cases) {
        std::string shown;
        // Clears what the previous case set, and whatever the tests' own environment holds if they
        // run inside such a job.
        for (const char* v : vars) unsetenv(v);
        for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1), shown += k + "=" + v + " ";
        SCOPED_TRACE(shown + "count " + std::to_string(c.count));
        int index = 0, total = 0;
        std::string why;
        const bool ok = ShardFromEnvironment(c.count, &index, &total, &why);
        // An expected index of 0 stands for a refusal. Then only the presence of a reason is
        // checked, not its wording.
        EXPECT_EQ(ok, c.index > 0) << why;
        if (c.index > 0) {
            EXPECT_EQ(index, c.index);
            EXPECT_EQ(total, c.total);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
    // The environment belongs to the whole process, so a value left here would reach later tests
    // and the programs they spawn. The variables are removed, not set back to earlier values.
    for (const char* v : vars) unsetenv(v);
}

// Three shards at once on one folder, then the report rebuilt: the same
// photos, filed scans and records as one run without shards.
TEST(Shards, ThreeAtOnceGiveWhatOneUnshardedRunGives) {
    ASSERT_FALSE(ProgramBinary().empty());
    testing_support::ScratchDir dir;
    const std::string whole = dir / "whole", sharded = dir / "sharded";
    const std::vector<std::string> names = MakeFolder(whole);
    // The sharded runs need a folder of their own, since a run moves the scans out of Input/.
    MakeFolder(sharded);
    ASSERT_EQ(RunProgram({ProgramBinary(), "--batch", whole}, dir / "whole.log"), 0) << ReadWholeFile(dir / "whole.log");

    std::vector<pid_t> tasks;
    // Spawn returns while the program is still running, so all three tasks work on the folder
    // together; they are only waited for in the next loop.
    for (int k = 1; k <= 3; ++k)
        tasks.push_back(Spawn({ProgramBinary(), "--batch", "--jobs", "1", "--shard", std::to_string(k) + "/3", sharded},
                              dir / ("shard" + std::to_string(k) + ".log")));
    std::set<std::string> seen;
    for (int k = 1; k <= 3; ++k) {
        EXPECT_EQ(WaitExit(tasks[size_t(k) - 1]), 0) << ReadWholeFile(dir / ("shard" + std::to_string(k) + ".log"));
        // Each task's summary counts only its own scans.
        int count = 0;
        // The expected count comes from the same ShardOf rule in this process, so the program has
        // to divide the names the same way.
        for (const std::string& n : names) count += ShardOf(n, 3) == k;
        EXPECT_NE(ReadWholeFile(dir / ("shard" + std::to_string(k) + ".log")).find(std::to_string(count) + " done,"),
                  std::string::npos);
    }
    // Runs after every shard has ended, so all 12 records are there to be gathered.
    ASSERT_EQ(RunProgram({ProgramBinary(), "--report-only", sharded}, dir / "report.log"), 0);
    EXPECT_NE(ReadWholeFile(dir / "report.log").find("report rebuilt from 12 records; 0 scans in Input/ have no record yet"),
              std::string::npos)
        << ReadWholeFile(dir / "report.log");
    const Outcome a = OutcomeOf(whole), b = OutcomeOf(sharded);
    // Twelve scans of two prints each give 24 photos. Checking the number first means that two
    // equally incomplete runs cannot pass as equal.
    EXPECT_EQ(a.output.size(), 24u);
    // EXPECT_TRUE on the comparison keeps a mismatch from printing the image bytes that the maps
    // hold.
    EXPECT_TRUE(a.output == b.output) << "the same photos, byte for byte";
    EXPECT_TRUE(a.used == b.used);
    // Whole records are compared, so a field that depended on the shard or on the time of the run
    // would fail here.
    EXPECT_EQ(a.records, b.records);
}

// A shard killed mid-run and run again, then the other shard: every scan
// once; the report says what is not recorded yet in between.
TEST(Shards, AKilledShardRunAgainLeavesNothingTwice) {
    ASSERT_FALSE(ProgramBinary().empty());
    testing_support::ScratchDir dir;
    const std::string root = dir / "work";
    const std::vector<std::string> names = MakeFolder(root);
    int inFirst = 0;
    for (const std::string& n : names) inFirst += ShardOf(n, 2) == 1;
    const pid_t pid = Spawn({ProgramBinary(), "--batch", "--jobs", "1", "--shard", "1/2", root}, dir / "killed.log");
    // Waits for the first file in Output/, so the kill comes after work has begun. The limit is
    // 20000 sleeps of a millisecond, about 20 seconds plus the time spent listing the folder.
    for (int waited = 0; waited < 20000 && Files(root + "/Output").empty(); waited += 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(pid, SIGKILL);
    // WaitExit gives a death by signal as the negative signal number. It also makes sure that the
    // killed program is gone before the same shard starts again.
    EXPECT_EQ(WaitExit(pid), -SIGKILL);
    ASSERT_EQ(RunProgram({ProgramBinary(), "--batch", "--shard", "1/2", root}, dir / "again.log"), 0) << ReadWholeFile(dir / "again.log");
    // With only shard 1 finished, the two numbers in the message must add up to 12: if 7 names
    // fall in shard 1, it reports 7 records and 5 scans without one.
    ASSERT_EQ(RunProgram({ProgramBinary(), "--report-only", root}, dir / "report.log"), 0);
    EXPECT_NE(ReadWholeFile(dir / "report.log")
                  .find("from " + std::to_string(inFirst) + " records; " + std::to_string(12 - inFirst) +
                        " scans in Input/ have no record yet"),
              std::string::npos)
        << ReadWholeFile(dir / "report.log");
    ASSERT_EQ(RunProgram({ProgramBinary(), "--batch", "--shard", "2/2", root}, dir / "second.log"), 0) << ReadWholeFile(dir / "second.log");
    // The report is rebuilt once more because OutcomeOf reads it, and the earlier one lacks the
    // second shard's scans.
    ASSERT_EQ(RunProgram({ProgramBinary(), "--report-only", root}, dir / "report.log"), 0);
    const Outcome o = OutcomeOf(root);
    // An empty Input/ together with 12 files in Used/ shows that each scan was moved and none was
    // left behind by the kill.
    EXPECT_TRUE(Files(root + "/Input").empty());
    EXPECT_EQ(o.used.size(), 12u);
    EXPECT_EQ(o.output.size(), 24u) << "no photo twice, nothing hidden left";
    EXPECT_EQ(o.records.size(), 12u);
    for (const auto& [file, r] : o.records) EXPECT_EQ(r.at("status"), "done") << file;
}

}  // namespace
