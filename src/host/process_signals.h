// How the process meets the signals of its surroundings.
//
// A closed output pipe (SIGPIPE) or a closed terminal (SIGHUP) does not end
// the run: the console is taken as gone, nothing more is written to it, and
// the run goes on to its normal end, so a flash write that was going to
// finish does finish. A file that reaches the file-size limit (ulimit -f,
// SIGXFSZ) fails its write as a full disk does, and the command ends through
// its error path instead of dying with the drive in debug mode. After a crash
// (SIGSEGV and the other fatal signals) the terminal gets its saved settings
// back before the signal ends the process.
#pragma once

#include <termios.h>

#include <string_view>

namespace veldrune::host {

// Installs the handlers above; once per process, before the run.
void handleProcessSignals();

// True once the console can no longer be written (its pipe closed, or the
// terminal it was gone after a hang-up).
bool consoleGone();
// True once the terminal hung up (SIGHUP).
bool hangUpSeen();

// Writes text to standard output unless the console is gone; a write that
// fails because the reader went away marks it gone. Without flush the text
// may wait in the stdio buffer until flushStandardOutput().
void writeStandardOutput(std::string_view text, bool flush = true);
void flushStandardOutput();

// The terminal settings to put back should the process crash; forget when
// they are restored the ordinary way.
void rememberTerminal(int fd, const struct termios& settings);
void forgetTerminal();

}  // namespace veldrune::host
