// How the process meets the signals of its surroundings.
//
// A closed output pipe (SIGPIPE) or a closed terminal (SIGHUP) does not end
// the run: the console is taken as gone, nothing more is written to it, and
// the run goes on to its normal end, so a flash write that was going to
// finish does finish. A file that reaches the file-size limit (ulimit -f,
// SIGXFSZ) fails its write as a full disk does, and the command ends through
// its error path instead of dying with the drive in debug mode. A stop
// (Ctrl-Z) is held while the flash is being changed (holdStops), and the
// terminal's mode is put back when the process is continued. After a crash
// (SIGSEGV and the other fatal signals) the terminal gets its saved settings
// back before the signal ends the process.
#pragma once

#include <termios.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace veldrune::host {

// Installs the handlers above; once per process, before the run.
void handleProcessSignals();

// While on, a stop signal (Ctrl-Z, SIGTSTP, SIGTTIN, SIGTTOU) does not stop
// the process: one line on the error output says so. The flash is being
// changed, and a drive left waiting in the debug mode helps nobody. Off, the
// process stops with the terminal as it found it, and gets its own mode back
// when continued (SIGCONT, also after a SIGSTOP).
void holdStops(bool on);

// True once the console can no longer be written (its pipe closed, or the
// terminal it was gone after a hang-up).
bool consoleGone();
// True once the terminal hung up (SIGHUP).
bool hangUpSeen();

// The stream of the console: standard output, or the error output once
// consoleToErrorOutput was called (standard output then carries an image).
std::FILE* consoleOutput();
void consoleToErrorOutput();
// True when path names the file, pipe or terminal that standard output is.
bool isStandardOutput(const std::string& path);

// Writes text to the console's stream unless the console is gone; a write that
// fails because the reader went away marks it gone. Without flush the text
// may wait in the stdio buffer until flushStandardOutput().
void writeStandardOutput(std::string_view text, bool flush = true);
void flushStandardOutput();

// The terminal settings to put back should the process crash or be stopped
// (settings), and those the run uses, put back when it is continued (inUse);
// forget when the settings are restored the ordinary way.
void rememberTerminal(int fd, const struct termios& settings, const struct termios& inUse);
void forgetTerminal();

}  // namespace veldrune::host
