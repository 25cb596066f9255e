// Structure-aware mutation of the decoder fuzz target's input (fuzz_stream.h):
// operations on whole access units and on the parameter sets inside them,
// plus byte-level mutation of one unit through libFuzzer's own mutator.
// Stateless; every choice comes from the seed, so a run repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "fuzz_stream.h"

namespace hwfuzz {

// libFuzzer's LLVMFuzzerMutate, or a stand-in in tests: mutates data[0, size)
// in place within maxSize bytes and answers the new size.
using ByteMutator = size_t (*)(uint8_t* data, size_t size, size_t maxSize);

// One NAL unit inside an access unit: its bytes after the start code.
struct NalSpan {
    size_t start;   // first header byte
    size_t end;     // one past the last byte (the next start code or the unit's end)
};
// The NAL units of an Annex B access unit, found with the library's start-code scanner.
std::vector<NalSpan> FindNals(const std::vector<uint8_t>& unit);
// The NAL unit type of the unit at span, or -1 when its header is cut off.
int NalType(bool hevc, const std::vector<uint8_t>& unit, const NalSpan& span);
bool IsParameterSet(bool hevc, int nalType);

enum class Mutation {
    Duplicate,         // a copy of one unit at another place
    Drop,              // one unit less
    Swap,              // two units change places
    Truncate,          // one unit cut short
    InsertDrain,       // a size-0 packet mid-stream
    SplitUnit,         // one unit becomes two at a NAL boundary
    MergeUnits,        // two neighbours become one packet
    FlipParamSetBit,   // one bit inside a parameter set (any NAL unit when there is none)
    InsertParamSets,   // extreme parameter sets as a unit of their own, or before or after a unit's NAL units
    ReplaceParamSets,  // a unit's parameter sets exchanged for extreme ones
    MutateBytes,       // libFuzzer's mutator on one unit
    ChangeHeader,      // another decoder type, surface hint or release point
    Count
};

// Applies one mutation; one that finds nothing to work on leaves the input
// as it is and answers false. forcedType (1-4, or 0) is kept by ChangeHeader.
bool ApplyMutation(Mutation m, FuzzInput& input, std::mt19937& rng, ByteMutator mutate, int forcedType);

// The custom mutator: a few mutations on the input, the result serialized
// into data within maxSize bytes. Answers the new size.
size_t MutateInput(uint8_t* data, size_t size, size_t maxSize, unsigned seed, ByteMutator mutate, int forcedType);

// The custom cross-over: a's header, a prefix of a's units, a run of b's
// units, then the rest of a's, within maxOut bytes. Answers the size.
size_t CrossOverInputs(const uint8_t* a, size_t aSize, const uint8_t* b, size_t bSize, uint8_t* out, size_t maxOut,
                       unsigned seed);

// Drops units from the end (then cuts the last one) until the input
// serializes into maxSize bytes.
void FitInput(FuzzInput& input, size_t maxSize);

}  // namespace hwfuzz
