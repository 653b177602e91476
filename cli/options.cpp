/*
 * Turns the program's arguments into a CommandLine and, for a start on a folder, decides which
 * folders to work in. ParseCommandLine runs getopt_long over a private copy of the arguments,
 * collects the settings, and checks how they go together only after the last option is read,
 * because options may come in either order. Failures come back as a CommandLine in Error mode, not
 * as output or an exception. PlanStart looks at a folder and picks one of four outcomes;
 * PrepareStart acts on that plan, talks to the person and makes folders after a yes.
 */
#include "cli/options.h"

#include <getopt.h>

#include <cstdlib>
#include <sstream>

#include "intake/intake.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/tags.h"
#include "platform/window.h"

namespace {

// The folder to open for a scan file: its own, or the one above when that
// is the Input/ of a work folder.
std::string ScanFolderOf(const std::string& file) {
    // A bare "s.png" has no slash and gives ".", while "/s.png" has its only slash at 0 and gives
    // "/", since cutting there would leave an empty name.
    const size_t slash = file.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    const size_t up = folder.find_last_of('/');
    const std::string name = up == std::string::npos ? folder : folder.substr(up + 1);
    // The name alone is not enough: the parent must also hold Output or Used. "/a/Input/s.png"
    // gives "/a" when "/a/Output" exists, and otherwise stays with "/a/Input", so an ordinary
    // folder that happens to be called Input is opened itself.
    if (name == "Input") {
        const std::string parent = up == std::string::npos ? "." : up == 0 ? "/" : folder.substr(0, up);
        if (platform::IsFolder(parent + "/Output") || platform::IsFolder(parent + "/Used")) return parent;
    }
    return folder;
}

// Accepts a decimal number from low to high, both included, and leaves *value untouched on
// failure. The whole text must be used up: "12x" stops at the x and is refused, and text without
// digits stops at its first character.
bool ParseInt(const std::string& text, int low, int high, int* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // The range is checked on the long, before the narrowing to int. A number too big for a long
    // comes back from strtol as the nearest limit, which lies outside the ranges asked for here.
    const long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || v < low || v > high) return false;
    *value = int(v);
    return true;
}

// Needs three channels in the order R,G,B and writes *colour only when all have passed.
// "255,250,240" is taken; "255,,240" fails because ParseInt refuses the empty middle part.
bool ParseColour(const std::string& text, Background* colour) {
    std::istringstream parts(text);
    std::string part;
    int channels[3], n = 0;
    while (std::getline(parts, part, ',')) {
        // The test of n comes first so that a fourth part is refused before &channels[3] could be
        // written to.
        if (n == 3 || !ParseInt(part, 0, 255, &channels[n])) return false;
        ++n;
    }
    if (n != 3) return false;
    *colour = Background{channels[0], channels[1], channels[2]};
    return true;
}

// A size with an optional K, M, G or T (powers of 1024).
bool ParseSize(const std::string& text, uint64_t* bytes) {
    if (text.empty()) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // An end still at the start means no digits were read, as for "G". The minus has to be caught
    // by hand because strtoull accepts it and returns the wrapped positive value.
    if (end == text.c_str() || text[0] == '-') return false;
    // All that follows the digits has to be the unit, so "4G" passes while "4GB" and "4 G" are
    // refused.
    const std::string unit = end;
    int shift = 0;
    if (unit == "K" || unit == "k") shift = 10;
    else if (unit == "M" || unit == "m") shift = 20;
    else if (unit == "G" || unit == "g") shift = 30;
    else if (unit == "T" || unit == "t") shift = 40;
    else if (!unit.empty()) return false;
    // The right side is the largest number that can be shifted without losing its top bits. For T
    // the shift is 40 and the limit 16777215, so "16777216T", which would be 2 to the 64th, is
    // refused instead of becoming 0.
    if (v > (~0ull >> shift)) return false;
    *bytes = uint64_t(v) << shift;
    return true;
}

// Starts from a fresh CommandLine, so none of the settings read before the error reach the caller.
CommandLine Error(const std::string& why) {
    CommandLine c;
    c.mode = CommandLine::Mode::Error;
    c.error = why;
    return c;
}

}  // namespace

// The ranges and defaults in this text are typed in by hand. Changing a limit or a default in the
// parser means changing it here as well.
std::string UsageText() {
    return "usage: scancut [OPTIONS] [FOLDER]\n"
           "Cuts the photographs out of the scans in FOLDER/Input (without FOLDER: beside the program),\n"
           "writes them into FOLDER/Output and files each scan into FOLDER/Used. Given a scan instead\n"
           "of a folder, the window opens on the scan's folder.\n"
           "\n"
           "  --batch              work through the whole folder with no window; doubtful scans stay\n"
           "                       in Input/ for review, and a report is written\n"
           "  --jobs N             scans worked on at once with --batch (default and most: the number\n"
           "                       of cores)\n"
           "  --memory SIZE        with --batch: what the scans read at once may take, as bytes or with\n"
           "                       K, M, G (default: half of the memory)\n"
           "  --lease SECONDS      with --batch: a claim not renewed for this long is taken over\n"
           "                       (default 60)\n"
           "  --shard K/N|auto|auto/N\n"
           "                       with --batch: only the scans whose name falls in shard K of N; auto\n"
           "                       takes K and N from a Slurm array task, auto/N takes K from a\n"
           "                       Kubernetes indexed Job (or a Slurm array)\n"
           "  --report-only        rebuild FOLDER's report from the records of every run and task,\n"
           "                       touching no scan\n"
           "  --background auto|R,G,B\n"
           "                       the page colour for --batch: estimated from each scan (default) or given\n"
           "  --report DIR         where --batch writes its report (default: FOLDER/Report)\n"
           "  --dry-run            with --batch: search and report, write and move nothing\n"
           "  --here               with --batch: the scans lie in FOLDER itself (no Input folder); photos\n"
           "                       go to FOLDER/Output, finished scans to FOLDER/Used\n"
           "  --search full|grid   how prints are found: from every part of the page that is not page\n"
           "                       colour (default with --batch), or from a 4 x 4 grid of seeds (default\n"
           "                       in the window)\n"
           "  --upright[=on|off]   turn each photo upright by what it shows (faces, sky) where one\n"
           "                       turn wins clearly (default on with --batch, off in the window)\n"
           "  --straighten         measure each print and write it straight, cropped to the print\n"
           "  --keep-metadata      give each photo the scan's resolution, colour profile, EXIF and XMP\n"
           "  --format jpeg|png|tiff|same\n"
           "                       the photos' format (default jpeg; same: the scan's own)\n"
           "  --date YYYY[-MM[-DD]]\n"
           "                       when the prints were taken: written into every photo's EXIF and XMP\n"
           "  --lossless           cut JPEG photos from a JPEG scan's compressed data, without\n"
           "                       encoding them again, where that can be done exactly\n"
           "  --quality N          JPEG quality of the photos, 1 to 100 (default 100)\n"
           "  --max-megapixels N   scans with more pixels are refused as unreadable before they are\n"
           "                       decoded (default 300: A3 at 1200 dpi fits)\n"
           "  -h, --help           this text\n"
           "  -V, --version        the program's version\n"
           "\n"
           "Exit status: 0 when every scan was done (with --batch: or kept for review, unreadable ones\n"
           "included, or finished by another process), 1 when a photo could not be written or a scan\n"
           "not filed, 2 for a bad command line or a report folder that cannot be used, 3 when --batch\n"
           "left scans still claimed by other processes, 130 when --batch was stopped by a signal.\n";
}

// The first bad option ends the parse at once, so "--jobs x --help" is an error, not the help.
// getopt_long keeps its place in global variables, so two threads must not run this at the same
// time.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    // The codes start at 1000 to stay clear of the character values getopt_long also returns: 'h',
    // 'V', ':' and '?'.
    enum { kBatch = 1000, kJobs, kBackground, kReport, kDryRun, kHelp, kVersion, kStraighten, kKeep, kFormat, kQuality, kSearch, kMemory, kLease, kShard, kReportOnly, kLossless, kDate, kMaxMegapixels, kHere, kUpright };
    // getopt_long also accepts a shortened name as long as it fits one option, so a new entry can
    // make a short form ambiguous that worked before. The row of zeros marks the end of the table.
    static const option kOptions[] = {
        {"batch", no_argument, nullptr, kBatch},        {"jobs", required_argument, nullptr, kJobs},
        {"background", required_argument, nullptr, kBackground}, {"report", required_argument, nullptr, kReport},
        {"dry-run", no_argument, nullptr, kDryRun},     {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},    {"straighten", no_argument, nullptr, kStraighten},
        {"keep-metadata", no_argument, nullptr, kKeep}, {"format", required_argument, nullptr, kFormat},
        {"quality", required_argument, nullptr, kQuality}, {"search", required_argument, nullptr, kSearch},
        {"memory", required_argument, nullptr, kMemory}, {"lease", required_argument, nullptr, kLease},
        {"shard", required_argument, nullptr, kShard}, {"report-only", no_argument, nullptr, kReportOnly},
        {"lossless", no_argument, nullptr, kLossless}, {"date", required_argument, nullptr, kDate},
        {"max-megapixels", required_argument, nullptr, kMaxMegapixels}, {"here", no_argument, nullptr, kHere},
        {"upright", optional_argument, nullptr, kUpright},
        {nullptr, 0, nullptr, 0}};
    // getopt_long wants writable char pointers and reorders them. argv points into the strings of
    // this copy, and optarg may too, so the copy must neither grow nor go away while they are in
    // use.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(&a[0]);
    // The closing null follows the C convention for argv and is not counted in argc.
    argv.push_back(nullptr);
    const int argc = int(copy.size());

    CommandLine c;
    c.batch.jobs = platform::CoreCount();
    bool batch = false, help = false, version = false, searchGiven = false, qualityGiven = false, reportOnly = false;
    // Three states are needed because the default depends on --batch, which may come later on the
    // line. The choice is made after the loop.
    int upright = -1;  // --upright: -1 not given
    // Options that need --batch are noted by name and judged after the loop, so "--jobs 4 --batch"
    // is as good as "--batch --jobs 4".
    std::vector<std::string> batchOnly;
    optind = 0;  // a fresh scan (GNU), so that the parser can run more than once
    // Stops getopt_long from printing its own messages; the reasons travel in CommandLine::error
    // instead.
    opterr = 0;
    for (;;) {
        // The leading colon makes a missing value come back as ':' rather than '?', which lets the
        // two cases have different messages.
        const int k = getopt_long(argc, argv.data(), ":hV", kOptions, nullptr);
        if (k == -1) break;
        // optarg is null for an option without a value. The string no longer tells "none" from
        // "empty", so --upright looks at optarg itself.
        const std::string value = optarg ? optarg : "";
        switch (k) {
            case kBatch: batch = true; break;
            case kJobs:
                if (!ParseInt(value, 1, 1024, &c.batch.jobs)) return Error("--jobs needs a number from 1 to 1024, not \"" + value + "\"");
                batchOnly.push_back("--jobs");
                break;
            case kBackground:
                if (value == "auto") {
                    c.batch.autoBackground = true;
                } else if (ParseColour(value, &c.batch.background)) {
                    c.batch.autoBackground = false;
                } else {
                    return Error("--background needs auto or R,G,B with each from 0 to 255, not \"" + value + "\"");
                }
                batchOnly.push_back("--background");
                break;
            case kReport:
                if (value.empty()) return Error("--report needs a folder");
                c.batch.reportDir = value;
                batchOnly.push_back("--report");
                break;
            case kMemory:
                // The floor is 16777216 bytes: "16M" just passes, "16383K" does not.
                if (!ParseSize(value, &c.batch.memoryBudget) || c.batch.memoryBudget < (uint64_t(16) << 20))
                    return Error("--memory needs a size of at least 16M, such as 512M or 4G, not \"" + value + "\"");
                batchOnly.push_back("--memory");
                break;
            case kLease: {
                int seconds = 0;
                if (!ParseInt(value, 2, 86400, &seconds))
                    return Error("--lease needs a number of seconds from 2 to 86400, not \"" + value + "\"");
                c.batch.lease = seconds;
                batchOnly.push_back("--lease");
                break;
            }
            case kShard: {
                const size_t slash = value.find('/');
                // Without a slash, substr(0, npos) takes the whole text, so "auto" gives k =
                // "auto" and an empty n. This k hides the option code of the same name inside the
                // case.
                const std::string k = value.substr(0, slash), n = slash == std::string::npos ? "" : value.substr(slash + 1);
                int count = 0;
                // N is read first because it is the upper limit for K. With "3/8" count becomes 8
                // and K may be 1 to 8; "9/8" fails below. A plain "auto" leaves count at 0, which
                // is how ShardFromEnvironment sees that no N was given.
                if (slash != std::string::npos && !ParseInt(n, 1, 1 << 20, &count))
                    return Error("--shard needs K/N, auto or auto/N with 1 <= K <= N, not \"" + value + "\"");
                if (k == "auto") {
                    std::string why;
                    if (!ShardFromEnvironment(count, &c.batch.shardIndex, &c.batch.shardCount, &why))
                        return Error("--shard " + value + ": " + why);
                } else if (slash == std::string::npos || !ParseInt(k, 1, count, &c.batch.shardIndex)) {
                    return Error("--shard needs K/N, auto or auto/N with 1 <= K <= N, not \"" + value + "\"");
                } else {
                    c.batch.shardCount = count;
                }
                batchOnly.push_back("--shard");
                break;
            }
            case kReportOnly: reportOnly = true; break;
            case kDryRun:
                c.batch.dryRun = true;
                batchOnly.push_back("--dry-run");
                break;
            case kHere:
                c.batch.here = true;
                batchOnly.push_back("--here");
                break;
            case kUpright: {
                // "--upright" alone is on; "--upright off" and "--upright=off" say which.
                std::string said = value;
                // For an optional value getopt_long fills optarg only from the "=" form, so a
                // separate word has to be looked up at optind, the next argument to be read.
                if (!optarg && optind < argc) {
                    const std::string next = argv[size_t(optind)];
                    // Stepping optind past the word keeps it from being taken for the FOLDER.
                    // Other words are left alone, so "--upright photos" still opens photos; a
                    // folder named "on" directly after the option is read as the value.
                    if (next == "on" || next == "off") said = next, ++optind;
                }
                // An empty text means on, which covers the bare option and also "--upright=".
                if (said.empty() || said == "on") upright = 1;
                else if (said == "off") upright = 0;
                else return Error("--upright needs on or off, not \"" + said + "\"");
                break;
            }
            case kStraighten: c.batch.extract.straighten = true; break;
            case kKeep: c.batch.extract.keepMetadata = true; break;
            case kLossless: c.batch.extract.lossless = true; break;
            case kMaxMegapixels: {
                int megapixels = 0;
                if (!ParseInt(value, 1, 100000, &megapixels))
                    return Error("--max-megapixels needs a number from 1 to 100000, not \"" + value + "\"");
                // Kept outside the batch options, and not listed in batchOnly, so it is accepted
                // for the window too.
                c.maxMegapixels = uint64_t(megapixels);
                break;
            }
            case kDate:
                if (!platform::ValidTakenDate(value))
                    return Error("--date needs YYYY, YYYY-MM or YYYY-MM-DD, not \"" + value + "\"");
                c.batch.extract.date = value;
                break;
            case kFormat:
                // 0 stands for JPEG and 1 for PNG; the checks after the loop compare with the same
                // plain numbers.
                if (value == "jpeg" || value == "jpg") c.batch.extract.format = 0;
                else if (value == "png") c.batch.extract.format = 1;
                else if (value == "tiff" || value == "tif") c.batch.extract.format = TiffFormat;
                else if (value == "same") c.batch.extract.format = SameFormat;
                else return Error("--format needs jpeg, png, tiff or same, not \"" + value + "\"");
                break;
            case kQuality:
                if (!ParseInt(value, 1, 100, &c.batch.extract.quality))
                    return Error("--quality needs a number from 1 to 100, not \"" + value + "\"");
                // Remembers that the option was typed, which the quality number alone cannot show
                // when it equals the default. The check against --format waits until after the
                // loop.
                qualityGiven = true;
                break;
            case kSearch:
                if (value == "full") c.batch.search = SearchMode::Full;
                else if (value == "grid") c.batch.search = SearchMode::Grid;
                else return Error("--search needs full or grid, not \"" + value + "\"");
                searchGiven = true;
                break;
            case 'h':
            case kHelp: help = true; break;
            case 'V':
            case kVersion: version = true; break;
            // The option lacking its value was the last argument read, so it stands just before
            // optind.
            case ':': return Error(std::string(argv[size_t(optind) - 1]) + " needs a value");
            default: {
                // getopt_long also answers '?' for an ambiguous short form and for a value given
                // to an option that takes none, so "--batch=1" is reported here too.
                const std::string what = optind > 0 && optind <= argc ? argv[size_t(optind) - 1] : "?";
                return Error("unknown option " + what);
            }
        }
    }
    // Help, then version, are answered before the folder is looked at, so "--help nosuch" still
    // shows the help.
    if (help) {
        c.mode = CommandLine::Mode::Help;
        return c;
    }
    if (version) {
        c.mode = CommandLine::Mode::Version;
        return c;
    }
    // getopt_long moves the operands behind the options in argv.
    std::vector<std::string> rest(argv.begin() + optind, argv.begin() + argc);
    if (rest.size() > 1) return Error("one FOLDER at most, not " + std::to_string(rest.size()));
    if (!rest.empty()) {
        c.folder = rest[0];
        // A scan opened from the desktop ("Open with"): the window opens on
        // its folder, the work folder when the scan lies in its Input/.
        if (!batch && !reportOnly && !platform::IsFolder(c.folder) && platform::IsRegularFile(c.folder) &&
            ScanKindOf(c.folder) != ScanKind::None)
            c.folder = ScanFolderOf(c.folder);
        // Tested after a scan file has been replaced by its folder. With --batch or --report-only
        // no such replacement happens, so a scan file given there ends in this error.
        if (!platform::IsFolder(c.folder)) return Error(c.folder + ": no such folder");
    }
    if (reportOnly) {
        // Only where the report goes goes with it.
        if (batch) return Error("--report-only and --batch do not go together");
        if (c.folder.empty()) return Error("--report-only needs a FOLDER");
        // Only options noted in batchOnly are refused here. Others, such as --format, are accepted
        // and pass without a message.
        for (const std::string& o : batchOnly)
            if (o != "--report") return Error(o + " has no effect with --report-only");
        c.mode = CommandLine::Mode::ReportOnly;
        c.batch.folder = c.folder;
        return c;
    }
    // batchOnly keeps the order of the command line, so the message names the first such option
    // given.
    if (!batch && !batchOnly.empty()) return Error(batchOnly[0] + " works only with --batch");
    // An option that would do nothing is refused rather than passed over.
    if (qualityGiven && c.batch.extract.format == 1) return Error("--quality has no effect with --format png");
    // SameFormat passes these checks on purpose of the rule above: the format then depends on the
    // scan, and a JPEG scan can still use the option.
    if (qualityGiven && c.batch.extract.format == TiffFormat) return Error("--quality has no effect with --format tiff");
    if (c.batch.extract.lossless && c.batch.extract.format == 1) return Error("--lossless has no effect with --format png");
    if (c.batch.extract.lossless && c.batch.extract.format == TiffFormat)
        return Error("--lossless has no effect with --format tiff");
    // Photos are turned upright by what they show unattended, and in the
    // window only when asked (the "TOP" markers are the person's).
    c.batch.extract.upright = batch ? upright != 0 : upright == 1;
    // The window keeps its grid search unless the full one is asked for.
    if (!batch && !searchGiven) c.batch.search = SearchMode::Grid;
    if (batch) {
        if (c.folder.empty()) return Error("--batch needs a FOLDER");
        // Refused before anything is made there (no Report/ left behind).
        if (!c.batch.here && !platform::IsFolder(c.folder + "/Input"))
            return Error(c.folder + " has no Input folder (with --here, the scans in " + c.folder + " itself are cut)");
        if (c.batch.here && !platform::IsFolder(c.folder)) return Error(c.folder + " is not a folder");
        // BatchFolders is handed only c.batch, so the folder has to be in there before the next
        // call.
        c.batch.folder = c.folder;
        // An empty result means the folders are distinct; any other text is the reason and goes
        // into the message.
        const std::string shared = platform::FoldersShared(BatchFolders(c.batch));
        if (!shared.empty()) return Error(c.folder + ": " + shared + " (Input, Output and Used must be three different folders)");
        c.mode = CommandLine::Mode::Batch;
        c.batch.folder = c.folder;
    }
    // Without --batch the mode is still Interactive from its initialiser, and the folder is in
    // c.folder only, possibly empty.
    return c;
}

// An Input folder decides the matter even when it is empty: scans lying beside it are then not
// offered. Only a folder without Input has its own scans counted.
StartPlan PlanStart(const std::string& folder) {
    StartPlan plan;
    // Gives a prefix that names can be added to: "photos" becomes "photos/", "photos/" stays. An
    // empty folder stays empty, since adding a slash would point at the root of the file system.
    const std::string root = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    if (platform::IsFolder(root + "Input")) {
        plan.folders = platform::WorkFolders::Under(folder);
        if (CountScanEntries(root + "Input") == 0) {
            plan.kind = StartPlan::Kind::EmptyInput;
            plan.text = "No scans in " + root + "Input";
        }
        // The kind is still Work from its initialiser when scans were found, and the text is
        // empty.
        return plan;
    }
    const int scans = CountScanEntries(folder);
    if (scans > 0) {
        plan.kind = StartPlan::Kind::AskToUse;
        // Inside is used here and Under above, because the scans lie in the folder itself and not
        // in an Input below it.
        plan.folders = platform::WorkFolders::Inside(folder);
        plan.text = "Use the " + std::to_string(scans) + (scans == 1 ? " scan in " : " scans in ") + folder +
                    "?\nPhotos go to " + root + "Output, finished scans to " + root + "Used.";
        return plan;
    }
    // folders keeps its default value for this kind, as there is nothing to work on.
    plan.kind = StartPlan::Kind::NoScans;
    // Short lines: the message box does not wrap them.
    plan.text = "No scans in " + folder + ".\n\nPut PNG or JPEG scans into\n    " + root +
                "Input\nand open the folder with scancut again.";
    return plan;
}

// An empty result is not always a failure: *status stays 0 when there are no scans or the person
// declines, is 2 when folders coincide and 1 when one cannot be made. The caller has to look at
// both.
std::optional<platform::WorkFolders> PrepareStart(const std::string& folder, int* status) {
    *status = 0;
    const StartPlan plan = PlanStart(folder);
    // Checked before the question is asked and before a folder is made, so a refused layout leaves
    // nothing behind.
    const std::string shared = platform::FoldersShared(plan.folders);
    if (!shared.empty()) {
        const std::string text = shared + " (Input, Output and Used must be three different folders)";
        // When the message box reports that it could not be shown, the same text goes out through
        // WriteError, so a start without a display still says why it ended.
        if (!platform::ShowMessageBox("scancut", text)) platform::WriteError("scancut: " + text + "\n");
        *status = 2;
        return std::nullopt;
    }
    // AskToUse alone goes on past this switch; the other kinds return from it.
    switch (plan.kind) {
        case StartPlan::Kind::Work: return plan.folders;
        case StartPlan::Kind::EmptyInput:
        case StartPlan::Kind::NoScans:
            if (!platform::ShowMessageBox("scancut", plan.text)) platform::WriteError("scancut: " + plan.text + "\n");
            return std::nullopt;
        case StartPlan::Kind::AskToUse: break;
    }
    // The answer is the position in the list: 0 is Use, 1 is Cancel, and a negative number means
    // no answer was had.
    const int answer = platform::AskChoice("scancut", plan.text, {"Use", "Cancel"});
    if (answer != 0) {
        // Without an answer the question may never have been seen, so it is written out. A plain
        // Cancel ends quietly.
        if (answer < 0) platform::WriteError("scancut: " + plan.text + " (no answer: nothing done)\n");
        return std::nullopt;
    }
    // Output is made before Used. If Used then fails, the new Output is left in place and the
    // start ends with status 1.
    for (const std::string& made : {plan.folders.output, plan.folders.used}) {
        std::string why;
        if (!platform::MakeFolder(made, &why)) {
            platform::ReportFailure(made, "cannot be created: " + why);
            *status = 1;
            return std::nullopt;
        }
    }
    return plan.folders;
}
