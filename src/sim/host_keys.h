// Keys from the real terminal, for a person running the tool against a
// simulated drive: the terminal goes into raw, non-blocking mode while this
// object lives, so Esc can end a wait on a controller that never gets ready.
#pragma once

#include <memory>

namespace veldrune::sim {

class KeySource {
public:
    virtual ~KeySource() = default;
    // A key is waiting; it stays waiting.
    virtual bool poll() = 0;
    // Takes the waiting key, or waits for one. Returns -1 when no key can come
    // any more (end of input).
    virtual int take() = 0;
};

// The terminal on standard input, or nullptr when standard input is not a
// terminal. The terminal settings come back when the object goes (and at
// process exit, should the object never be destroyed).
std::unique_ptr<KeySource> openHostTerminal();

}  // namespace veldrune::sim
