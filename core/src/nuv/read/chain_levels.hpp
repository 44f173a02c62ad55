// How the levels of a chain lie below one another: the step below a level,
// and where a transpose between two steps is itself a level of the chain.
#pragma once

#include "nuv/storage/any.hpp"

namespace nuv::read {

// The level below `node` in a chain: an element-wise node's chain operand,
// or the one source of a view; null at a leaf or a node of several sources.
const storage::ArrayStorageAny* level_below(const storage::ArrayStorageAny& node);

// The level below `node` where the levels may run through any operand: an
// element-wise node carries the chain in the operand with the most
// element-wise steps below it (`x.T * 0.99` of `y + x.T * 0.99`, or of
// `y * 0.5 + x.T * 0.5`), its first where no one operand has most; any other
// node as level_below.
const storage::ArrayStorageAny* carried_below(const storage::ArrayStorageAny& node);

// A chain level a few steps below `node` that a read of `node` from the top
// computes twice: once down its chain operand, and again through another
// operand where the chain's loop does not share it with that one (through a
// view: `x.T * 0.5 + x * 0.5`, `roll(x, 1) + x`, `where(x.T > 0, x, y)`; or
// further down than the levels it shares: `2 * x - x_before + f(x)`). Null
// where there is none. Every such level at least doubles the work below it.
const storage::ArrayStorage* read_twice_below(const storage::ArrayStorageAny& node);

// Whether the levels down from `top` (as carried_below follows them) hold two
// such levels within their first few nodes: read from the top, a part of any
// size reads the levels below them four times, more at each such level below.
bool reads_twice_near(const storage::ArrayStorageAny& top);

// Whether an operand of `node` other than `chain`, the one its chain runs
// through, folds a reduction within a few nodes (`x - max(x, 1)`).
bool folds_beside(const storage::ArrayStorageAny& node, const storage::ArrayStorageAny& chain);

// A view that permutes its source's axes, its last axis coming from another
// one: every row of it is a column of the source.
bool transposes_rows(const storage::ArrayStorageAny& node);

// Whether `node` transposes a chain level, and another transpose of a chain
// level lies further down that chain (`x = (x * 0.99 + y).T` in a loop).
// Decoded whole, each such transpose reads the level below it whole while
// its own copy waits, and that level decodes the next transpose whole in
// turn: a copy per level, all held at once. The chain's loop reads them as
// levels instead, a chunk's boxes at a time whatever the depth.
bool transposes_chain_of_transposes(const storage::ArrayStorageAny& node);

}  // namespace nuv::read
