// What a power cut leaves of a flash operation that was still running.
//
// A part applies an embedded operation to its cells at once and remembers the
// cells as they were before (a PendingChange). When the power fails before the
// operation's end time, the cells are put into the state the real chip would
// hold at that instant, from the fraction `done` of the operation's time that
// had passed (0 to 1):
//   Program: the bits that go from 1 to 0 are programmed one bit position after
//            the other, from bit 0 up: floor(done * 8) positions are done, so a
//            cell reads its old value ANDed with part of the new one.
//   Erase:   every cell of the erased area returns to 0xFF at its own moment
//            (a fixed pseudo-random order): a cell whose moment has passed reads
//            0xFF; the others read their old value with some bits already at 1
//            (each bit with a chance of `done`). A cut erase area is neither the
//            old contents nor blank.
//   Rewrite: a page write or a firmware commit, which erases the area and then
//            programs it: the first half of the time is an Erase, the second a
//            Program from 0xFF.
// The same cut always gives the same cells.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace veldrune::sim {

enum class ChangeKind { Program, Erase, Rewrite };

struct PendingChange {
    ChangeKind kind = ChangeKind::Program;
    uint32_t first = 0;             // first cell
    std::vector<uint8_t> before;    // the cells from first on before the operation
    uint64_t startNs = 0;
    uint64_t endNs = 0;
    bool empty() const { return before.empty(); }
};

// Puts cells[first ..] (which hold the operation's result) into the state a cut
// at nowNs leaves; nothing when the operation had ended by then.
void applyPowerCut(const PendingChange& change, std::vector<uint8_t>& cells, uint64_t nowNs);

}  // namespace veldrune::sim
