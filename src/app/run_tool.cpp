#include "app/run_tool.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>

#include "commands/dsp_commands.h"
#include "commands/erase_command.h"
#include "commands/flash_change.h"
#include "commands/recovery.h"
#include "commands/state_folder.h"
#include "commands/ice_write_command.h"
#include "commands/read_command.h"
#include "commands/verify_command.h"
#include "commands/write_command.h"
#include "app/command_line.h"
#include "app/drive_release.h"
#include "app/listings.h"
#include "base/error_code.h"
#include "commands/run.h"
#include "app/usage.h"
#include "app/version.h"
#include "commands/kernel_device.h"
#include "commands/packet_commands.h"
#include "discovery/drive_scan.h"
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
    if (drives.count == 0) {
        platform::print(platform, "No Drive Detected\n");
        return STATUS_NO_DRIVE;
    }
    discovery::readDriveModels(platform, drives);
    platform::print(platform, "Drives found (the number is the one of the drive menu):\n%s",
                    driveListing(drives).c_str());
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

// --help, --version, --list and --list-chips, taken only as the first
// argument: the status of the answer, or nothing for any other command line.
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
    if (args[1] == "--version") {
        platform::print(platform, "veldrune %s (commit %s)\n", VELDRUNE_VERSION, buildCommit());
        return STATUS_OK;
    }
    if (args[1] == "--help") {
        platform::print(platform, "%s%s", BANNER, helpText().c_str());
        return STATUS_OK;
    }
    return std::nullopt;
}

void printRebootNotice(platform::Platform& io) { platform::print(io, "\n>>> Please REBOOT your PC !\n"); }

// Releases every buffer of the run; safe when nothing is held.
void releaseBuffers(Run& run) {
    run.bank.freeBankBuffers();
    run.transfer.reset();
    run.transferSize = 0;
}

// Both image streams not open, all bank slots empty.
void clearHandles(Run& run) {
    run.input.close();
    run.output.close();
    run.bank.freeBankBuffers();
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
    const bool kernelDevice = !run.settings.kernelDevice.empty();
    switch (run.settings.command) {
        case CMD_READ:
            commands::readCommand(run);
            release.now();
            return true;
        case CMD_WRITE:
            commands::writeCommand(run);
            release.now();
            return true;
        case CMD_ERASE:
            commands::eraseCommand(run);
            release.now();
            return true;
        case CMD_VERIFY:
            commands::verifyCommand(run);
            release.now();
            return true;
        case CMD_ICE_WRITE:
            commands::iceWriteCommand(run);
            release.now();
            return true;
        case CMD_PACKET_READ:
            if (kernelDevice)
                commands::kernelPacketCommand(run, kernelDevices);
            else
                commands::packetReadCommand(run);
            release.keep();
            return true;
        case CMD_DRAM_UPDATE:
            if (kernelDevice)
                commands::kernelPacketCommand(run, kernelDevices);
            else
                commands::dramUpdateCommand(run);
            release.keep();
            return true;
        case CMD_DSP_READ:
            commands::dspReadCommand(run);
            release.keep();
            return true;
        case CMD_DSP_WRITE:
            commands::dspWriteCommand(run);
            release.keep();
            return true;
        default:
            release.keep();
            return false;
    }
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
        run.bank.freeBankBuffers();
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

    DriveRelease release(run);
    try {
        ParseResult parsed = parseCommandLine(platform, args, run.settings, run.currentDrive);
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
