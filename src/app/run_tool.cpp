#include "app/run_tool.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>

#include "app/command_line.h"
#include "app/command_table.h"
#include "commands/recovery/flash_change.h"
#include "commands/recovery/recovery.h"
#include "discovery/drive_scan.h"
#include "commands/recovery/state_folder.h"
#include "app/drive_release.h"
#include "app/listings.h"
#include "base/error_code.h"
#include "commands/run.h"
#include "app/usage.h"
#include "app/version.h"
#include "platform/console.h"
#include "platform/power_lost.h"

namespace veldrune::app {

namespace {

using commands::Run;

constexpr const char* BANNER = "VELDRUNE " VELDRUNE_VERSION " - flash ROM tool for optical disc drives\n";

// The first of the places that holds the flash-type file, or the first place
// when none does; notFound then says where it was looked for.
std::string findTypeFile(const std::string& programPath, std::string& notFound) {
    const std::vector<std::string> places = typeFilePlacesFor(programPath);
    std::string list;
    for (const std::string& place : places) {
        std::error_code error;
        if (std::filesystem::is_regular_file(place, error)) return place;
        list += (list.empty() ? "" : " nor at ") + place;
    }
    notFound = "veldrune.typ is neither at " + list;
    return places.front();
}

// The drives the scan finds, with their models; changes nothing.
int listDrives(platform::Platform& platform) {
    discovery::ControllerTable table = discovery::initialControllerTable();
    discovery::DriveList drives;
    discovery::scanControllers(platform, table, drives);
    const std::string kernel = kernelDriveListing(platform.kernelOpticalDrives());
    if (drives.count == 0) {
        platform::print(platform, "No Drive Detected\n%s", kernel.c_str());
        return kernel.empty() ? STATUS_NO_DRIVE : STATUS_OK;
    }
    discovery::readDriveModels(platform, drives);
    platform::print(platform, "Drives found (the number is the one of the drive menu):\n%s%s",
                    driveListing(drives).c_str(), kernel.c_str());
    return STATUS_OK;
}

// The chips of the flash-type file that a run would use.
int listChips(platform::Platform& platform, const std::string& programPath) {
    std::string notFound;
    const std::string path = findTypeFile(programPath.empty() ? std::string("veldrune") : programPath, notFound);
    const ChipListing listing = chipListing(path);
    platform::print(platform, "%s", listing.text.c_str());
    if (!notFound.empty()) platform::print(platform, "%s\n", notFound.c_str());
    return listing.read ? STATUS_OK : fatalStatus(ERR_TYPE_FILE);
}

// --list and --list-chips, taken only as the first argument, and --help and
// --version, wherever they stand: the status of the answer, or nothing for
// any other command line.
std::optional<int> answerInfoOption(platform::Platform& platform, const std::vector<std::string>& args,
                                    const std::string& programPath) {
    if (args.size() < 2) return std::nullopt;
    if (args[1] == "--list") {
        platform::print(platform, "%s", BANNER);
        return listDrives(platform);
    }
    if (args[1] == "--list-chips") {
        platform::print(platform, "%s", BANNER);
        return listChips(platform, programPath);
    }
    const LineVerdict verdict = parseCommandWords(args).verdict;
    if (verdict == LineVerdict::Version) {
        platform::print(platform, "veldrune %s (commit %s)\n", VELDRUNE_VERSION, buildCommit());
        return STATUS_OK;
    }
    if (verdict == LineVerdict::Help) {
        platform::print(platform, "%s%s", BANNER, helpText().c_str());
        return STATUS_OK;
    }
    return std::nullopt;
}

void printRebootNotice(platform::Platform& io) { platform::print(io, "\n>>> Please REBOOT your PC !\n"); }

// Releases every buffer of the run; safe when nothing is held.
void releaseBuffers(Run& run) {
    run.transfer.reset();
    run.transferSize = 0;
}

// Both file streams not open.
void clearHandles(Run& run) {
    run.input.close();
    run.output.close();
}

void useDrive(Run& run) {
    run.link.channelBase = run.currentDrive.port;
    run.link.deviceSelect = static_cast<uint8_t>(run.currentDrive.select & 0xFF);
    run.link.sataStyle = run.currentDrive.sataStyle;
    link::chooseByteAccess(run.link);
}

void printTimingReport(Run& run) {
    RunSettings& s = run.settings;
    s.endTime = static_cast<int32_t>(run.io.calendarTime());
    platform::print(run.io, "ENDDING Date and Time:\t\t\t%s", platform::localTimeText(run.io, s.endTime).c_str());
    platform::print(run.io, "DOWNLOAD TIME :\t\t\t\t%ld sec",
                    static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(s.endTime) -
                                                           static_cast<uint32_t>(s.startTime))));
    platform::print(run.io, "\nRetry Count :\t\t\t\t%ld ", static_cast<long>(s.retryCount));
}

// Runs the command named by the settings; false when there is none. The
// drive is released after the commands that work in the debug mode to their
// end, and left as it is after the others.
bool runCommand(Run& run, const platform::SgOpener& kernelDevices, DriveRelease& release) {
    const CommandRow* row = commandRow(run.settings.command);
    if (row == nullptr) {
        release.keep();
        return false;
    }
    row->run(run, kernelDevices);
    if (row->after == DriveAfter::Release)
        release.now();
    else
        release.keep();
    return true;
}

// The closing steps of a failed run, in their order, once the error line is
// printed: streams closed, buffers released, and the drive released by its
// guard when the run is left. The drive is released whenever one was named,
// also when the failure came while the command line was still being read. A
// second failure while closing cannot end the process: what is left is left
// undone and the run keeps its status.
int endFailedRun(Run& run, int status, DriveRelease& release) {
    try {
        run.input.close();
        // The file being written never replaces the earlier one of its name.
        const std::string partial = run.output.abandon();
        if (!partial.empty()) platform::print(run.io, "What was read so far is kept in %s\n", partial.c_str());
        if (!release.armed() && run.currentDrive.port != 0) {
            useDrive(run);
            release.arm();
        }
        releaseBuffers(run);
    } catch (const platform::PowerLost&) {
        release.keep();
        throw;
    } catch (...) {
        release.keep();
    }
    return status;
}

// After the error line of a run that stopped while the flash was being
// changed: what the flash holds now and how to finish.
void printFlashChange(Run& run) {
    const std::string line = commands::describeFlashChange(run.flashChange);
    if (!line.empty()) platform::print(run.io, "%s\n", line.c_str());
}

// A line without a command word is a write. Typed at a terminal it may be a
// slip (a backup's name given where R was meant): what the write will erase
// and write is shown first, and only "y" goes on. From a pipe, a file or a
// script the line runs as written.
bool confirmDefaultWrite(platform::Platform& io, const CommandLine& line, const RunSettings& s) {
    if (line.commandGiven || s.command != CMD_WRITE || !io.keysFromTerminal()) return true;
    std::string drive = "the drive the scan finds";
    if (line.drive == DriveChoice::Number) {
        const unsigned position = line.driveNumber - 1u;
        char text[64];
        std::snprintf(text, sizeof text, "drive %u (port %X, %s)", static_cast<unsigned>(line.driveNumber),
                      (position & 2u) ? 0x170u : 0x1F0u, (position & 1u) ? "slave" : "master");
        drive = text;
    }
    std::string images;
    for (int i = 0; i < s.fileCount; ++i) images += (i == 0 ? "" : ", ") + s.fileNames[static_cast<size_t>(i)];
    platform::print(io,
                    "\nNo command word: this is W. It erases the flash of %s%s and writes %s into it.\n"
                    "Press y to write, any other key to leave the drive as it is: ",
                    drive.c_str(), s.bankGiven ? " from the bank given" : "", images.c_str());
    const int key = io.readKey();
    if (key == 'y' || key == 'Y') {
        platform::print(io, "y\n");
        return true;
    }
    platform::print(io, "\nNothing was written.\n");
    return false;
}

int endWithFatalError(Run& run, ErrorCode code, const std::string& detail, DriveRelease& release) {
    try {
        run.journal.ended(std::string("ERR:") + errorMessage(code));
        if (!detail.empty()) platform::print(run.io, "\n%s", detail.c_str());
        platform::print(run.io, "\nERR:%s\n", errorMessage(code));
        printFlashChange(run);
    } catch (...) {
    }
    return endFailedRun(run, fatalStatus(code), release);
}

// A failure that is none of the sixteen: still one error line, and the drive
// released as for any fatal error.
int endWithUnexpectedFault(Run& run, const char* what, DriveRelease& release) {
    try {
        run.journal.ended(std::string("ERR:unexpected fault: ") + what);
        platform::print(run.io, "\nERR:unexpected fault: %s\n", what);
        printFlashChange(run);
    } catch (...) {
    }
    return endFailedRun(run, STATUS_UNEXPECTED_FAULT, release);
}

}  // namespace

std::string typeFilePathFor(const std::string& programPath) {
    size_t cut = programPath.rfind('/');
    if (cut == std::string::npos) return "veldrune.typ";
    return programPath.substr(0, cut + 1) + "veldrune.typ";
}

std::vector<std::string> typeFilePlacesFor(const std::string& programPath) {
    std::vector<std::string> places{typeFilePathFor(programPath)};
    const std::filesystem::path folder = std::filesystem::path(places.front()).parent_path();
    if (!folder.empty()) places.push_back((folder.parent_path() / "share" / "veldrune" / "veldrune.typ").string());
    return places;
}

int runTool(platform::Platform& platform, const std::vector<std::string>& args, const std::string& programPath,
            const platform::SgOpener& kernelDevices) {
    if (const std::optional<int> status = answerInfoOption(platform, args, programPath)) return *status;
    commands::Run run(platform);
    platform::print(platform, "%s", BANNER);
    std::string typeFileNotFound;
    if (!programPath.empty()) run.typeFilePath = findTypeFile(programPath, typeFileNotFound);
    if (!args.empty()) run.arguments.assign(args.begin() + 1, args.end());
    run.stateFolder = commands::stateFolderFromEnvironment();
    commands::reportInterruptedRuns(run);

    // Stops are held from the backup to the release; the release is done
    // when this function returns, whichever way.
    struct StopsBackOn {
        platform::Platform& io;
        ~StopsBackOn() { io.holdStops(false); }
    } stopsBackOn{platform};
    DriveRelease release(run);
    try {
        CommandLine line;
        ParseResult parsed = readCommandLine(platform, args, line, run.settings);
        if (parsed == ParseResult::Success && !confirmDefaultWrite(platform, line, run.settings))
            return STATUS_MENU_LEFT;
        if (parsed == ParseResult::Success)
            parsed = resolveDrive(platform, line, run.settings, run.currentDrive, discovery::scanAndChooseDrive);
        if (parsed == ParseResult::Failure) {
            printUsage(platform);
            return STATUS_USAGE;
        }
        if (parsed == ParseResult::Refusal) return STATUS_REFUSED;
        // One run per drive: a drive another run uses is left alone.
        commands::lockDrive(run);
        // A kernel device has no task-file ports: none is ever touched, not
        // even by the release of a failed run.
        if (run.settings.kernelDevice.empty()) {
            if (!platform.openChannel(run.currentDrive.port)) {
                releaseBuffers(run);
                return STATUS_NO_HARDWARE;
            }
            useDrive(run);
            release.arm();
        }
        run.settings.arguments.assign(args.begin() + (args.empty() ? 0 : 1), args.end());
        const char* noBackup = std::getenv("VELDRUNE_NO_BACKUP");
        run.settings.backupBeforeErase = noBackup == nullptr || std::string(noBackup) != "1";
        run.flash.type.flashSize = run.settings.presetFlashSize;
        clearHandles(run);

        // The download time of commands that record no start of their own
        // counts from here.
        run.settings.startTime = static_cast<int32_t>(platform.calendarTime());
        if (!runCommand(run, kernelDevices, release)) {
            platform::print(platform, "\nThis command is not available in this version.\n");
            releaseBuffers(run);
            return STATUS_NOT_AVAILABLE;
        }
        if (run.settings.showTiming) printTimingReport(run);
        printRebootNotice(platform);
        releaseBuffers(run);
        return 0;
    } catch (const FatalError& error) {
        const bool typeFileMissing = error.code == ERR_TYPE_FILE && error.detail.empty();
        return endWithFatalError(run, error.code, typeFileMissing ? typeFileNotFound : error.detail, release);
    } catch (const std::bad_alloc&) {
        return endWithFatalError(run, ERR_MEMORY, {}, release);
    } catch (const RunExit& exit) {
        // A command that stops by itself in the debug mode (a journal that
        // asks to finish an interrupted job first) leaves the drive released.
        if (exit.releaseDrive) return endFailedRun(run, exit.status, release);
        release.keep();
        releaseBuffers(run);
        return exit.status;
    } catch (const platform::PowerLost&) {
        // The machine died under the run: nothing more happens.
        release.keep();
        throw;
    } catch (const std::exception& error) {
        return endWithUnexpectedFault(run, error.what(), release);
    } catch (...) {
        return endWithUnexpectedFault(run, "unknown", release);
    }
}

}  // namespace veldrune::app
