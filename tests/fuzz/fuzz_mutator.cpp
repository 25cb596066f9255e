/*
 * Reworks serialized decoder fuzz inputs by packets and NAL units instead of as loose bytes, so
 * that many results still look like a stream to the decoder. MutateInput and CrossOverInputs both
 * parse bytes into a FuzzInput, change its list of units, cut the result to the caller's limit
 * with FitInput and serialize it again. The random choices made here come from one generator
 * seeded by the caller and handed down by reference, so adding, dropping or reordering a draw
 * changes what a given seed produces.
 */
#include "fuzz_mutator.h"

#include <algorithm>
#include <cstring>

#include "hw_start_code.h"
#include "param_sets.h"

namespace hwfuzz {
namespace {

// Uniform index in 0 to n - 1. For n = 0 it answers 0 without drawing, so a caller has to rule out
// an empty container before indexing with the result.
size_t pick(std::mt19937& rng, size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0; }

// The span holds offsets into the unit at this index, so it goes stale once that unit is changed
// or the list is reordered.
struct Located {
    size_t unit;
    NalSpan span;
    int type;
};

std::vector<Located> allNals(const FuzzInput& in) {
    std::vector<Located> out;
    for (size_t u = 0; u < in.units.size(); ++u)
        for (const NalSpan& s : FindNals(in.units[u])) out.push_back({u, s, NalType(in.hevc(), in.units[u], s)});
    return out;
}

std::vector<uint8_t> extremeParamSets(std::mt19937& rng, bool hevc) {
    const auto& table = ExtremeParamSets();
    // Mostly the decoder's own codec, now and then the other one.
    const bool want = pick(rng, 8) == 0 ? !hevc : hevc;
    std::vector<const ParamSetShape*> fit;
    for (const ParamSetShape& s : table)
        if (s.hevc == want) fit.push_back(&s);
    // The index is taken without an empty check: the table has to keep at least one shape for
    // H.264 and one for HEVC.
    return WriteParamSets(*fit[pick(rng, fit.size())]);
}

// Position of the start code (with a leading zero of a four-byte one) in
// front of the NAL unit at span.
size_t startCodeBefore(const std::vector<uint8_t>& unit, const NalSpan& span) {
    // A span starts just after the three-byte start code. In 00 00 00 01 67 the span starts at 4,
    // the code at 1, and the zero at 0 moves the answer to 0.
    size_t at = span.start >= 3 ? span.start - 3 : 0;
    if (at > 0 && unit[at - 1] == 0) --at;
    return at;
}

}  // namespace

// Spans leave out the start codes, and bytes before the first one belong to no span. For 00 00 00
// 01 67 AA 00 00 00 01 68 the spans are 4 to 6 and 10 to 11, ends exclusive.
std::vector<NalSpan> FindNals(const std::vector<uint8_t>& unit) {
    std::vector<NalSpan> out;
    int64_t at = HwFindStartCode(unit.data(), unit.size(), 0);
    while (at >= 0) {
        const size_t start = static_cast<size_t>(at) + 3;
        const int64_t next = HwFindStartCode(unit.data(), unit.size(), start);
        size_t end = next >= 0 ? static_cast<size_t>(next) : unit.size();
        // The zero before a four-byte start code belongs to the next one.
        if (next >= 0 && end > start && unit[end - 1] == 0) --end;
        // Two start codes in a row give an empty span, which NalType answers with -1.
        out.push_back({start, std::max(start, end)});
        at = next;
    }
    return out;
}

int NalType(bool hevc, const std::vector<uint8_t>& unit, const NalSpan& span) {
    if (span.start >= span.end || span.start >= unit.size()) return -1;
    const uint8_t b = unit[span.start];
    // H.264 keeps the type in the low five bits, so 0x67 gives 7; HEVC keeps it in the six bits
    // above the lowest, so 0x40 gives 32.
    return hevc ? (b >> 1) & 0x3F : b & 0x1F;
}

bool IsParameterSet(bool hevc, int nalType) {
    // HEVC has VPS 32, SPS 33 and PPS 34; H.264 has SPS 7 and PPS 8.
    return hevc ? nalType >= 32 && nalType <= 34 : nalType == 7 || nalType == 8;
}

// False means that the mutation did not apply and the input is as it was, which lets MutateInput
// draw another. True does not promise different bytes: a swap of two equal units also answers
// true.
bool ApplyMutation(Mutation m, FuzzInput& in, std::mt19937& rng, ByteMutator mutate, int forcedType) {
    auto& units = in.units;
    const size_t n = units.size();
    switch (m) {
    case Mutation::Duplicate: {
        if (!n) return false;
        const std::vector<uint8_t> copy = units[pick(rng, n)];
        units.insert(units.begin() + static_cast<ptrdiff_t>(pick(rng, n + 1)), copy);
        return true;
    }
    case Mutation::Drop:
        if (!n) return false;
        units.erase(units.begin() + static_cast<ptrdiff_t>(pick(rng, n)));
        return true;
    case Mutation::Swap: {
        if (n < 2) return false;
        const size_t a = pick(rng, n);
        size_t b = pick(rng, n - 1);
        // Skipping over a keeps the two indices distinct and the choice even: with n = 4 and a =
        // 1, the draws 0, 1, 2 become 0, 2, 3.
        if (b >= a) ++b;
        std::swap(units[a], units[b]);
        return true;
    }
    case Mutation::Truncate: {
        std::vector<size_t> nonEmpty;
        for (size_t i = 0; i < n; ++i)
            if (!units[i].empty()) nonEmpty.push_back(i);
        if (nonEmpty.empty()) return false;
        auto& u = units[nonEmpty[pick(rng, nonEmpty.size())]];
        // The new length is below the old one and may be 0, which turns the unit into a drain.
        u.resize(pick(rng, u.size()));
        return true;
    }
    case Mutation::InsertDrain:
        // The decoder fuzz target passes an empty unit to decode as a packet of size 0, here
        // possibly in the middle of the stream.
        units.insert(units.begin() + static_cast<ptrdiff_t>(pick(rng, n + 1)), std::vector<uint8_t>());
        return true;
    case Mutation::SplitUnit: {
        std::vector<std::pair<size_t, size_t>> cuts;   // unit, byte where the second part starts
        for (size_t u = 0; u < n; ++u) {
            const std::vector<NalSpan> nals = FindNals(units[u]);
            // Starting at the second NAL unit keeps the first one in the front part, and the cut
            // lies before the start code so that the tail keeps its own.
            for (size_t k = 1; k < nals.size(); ++k) cuts.emplace_back(u, startCodeBefore(units[u], nals[k]));
        }
        if (cuts.empty()) return false;
        const auto cut = cuts[pick(rng, cuts.size())];
        // The tail is copied out before the resize discards those bytes.
        std::vector<uint8_t> tail(units[cut.first].begin() + static_cast<ptrdiff_t>(cut.second), units[cut.first].end());
        units[cut.first].resize(cut.second);
        units.insert(units.begin() + static_cast<ptrdiff_t>(cut.first + 1), std::move(tail));
        return true;
    }
    case Mutation::MergeUnits: {
        if (n < 2) return false;
        const size_t a = pick(rng, n - 1);
        units[a].insert(units[a].end(), units[a + 1].begin(), units[a + 1].end());
        units.erase(units.begin() + static_cast<ptrdiff_t>(a + 1));
        return true;
    }
    case Mutation::FlipParamSetBit: {
        const std::vector<Located> nals = allNals(in);
        std::vector<const Located*> target;
        for (const Located& l : nals)
            if (IsParameterSet(in.hevc(), l.type)) target.push_back(&l);
        if (target.empty())
            for (const Located& l : nals) target.push_back(&l);
        // Bits after the NAL header: the parameter set's own fields.
        const size_t header = in.hevc() ? 2 : 1;
        // A NAL unit with nothing after its header is left out, since the offset picked below
        // would fall outside it.
        std::vector<const Located*> fit;
        for (const Located* l : target)
            if (l->span.end > l->span.start + header) fit.push_back(l);
        if (fit.empty()) return false;
        const Located& l = *fit[pick(rng, fit.size())];
        const size_t at = l.span.start + header + pick(rng, l.span.end - l.span.start - header);
        units[l.unit][at] ^= static_cast<uint8_t>(1u << pick(rng, 8));
        return true;
    }
    case Mutation::InsertParamSets: {
        const std::vector<uint8_t> sets = extremeParamSets(rng, in.hevc());
        // 0 adds the sets as a unit of their own, 1 puts them in front of an existing unit and 2
        // behind it.
        const size_t where = pick(rng, 3);
        if (where == 0 || !n) {
            units.insert(units.begin() + static_cast<ptrdiff_t>(pick(rng, n + 1)), sets);
        } else {
            auto& u = units[pick(rng, n)];
            u.insert(where == 1 ? u.begin() : u.end(), sets.begin(), sets.end());
        }
        return true;
    }
    case Mutation::ReplaceParamSets: {
        std::vector<size_t> withSets;
        for (size_t u = 0; u < n; ++u)
            for (const NalSpan& s : FindNals(units[u]))
                if (IsParameterSet(in.hevc(), NalType(in.hevc(), units[u], s))) {
                    withSets.push_back(u);
                    // One entry per unit, however many parameter sets it holds, so that each such
                    // unit is equally likely.
                    break;
                }
        if (withSets.empty()) return false;
        const size_t u = withSets[pick(rng, withSets.size())];
        const std::vector<uint8_t>& old = units[u];
        std::vector<uint8_t> out;
        bool placed = false;
        const std::vector<NalSpan> nals = FindNals(old);
        // Bytes ahead of the first start code are kept; nals[0] exists because this unit was
        // chosen for a parameter set found in it.
        out.insert(out.end(), old.begin(), old.begin() + static_cast<ptrdiff_t>(startCodeBefore(old, nals[0])));
        for (const NalSpan& s : nals) {
            if (IsParameterSet(in.hevc(), NalType(in.hevc(), old, s))) {
                // The new sets take the place of the first old one, and the later old ones are
                // dropped.
                if (!placed) {
                    const std::vector<uint8_t> sets = extremeParamSets(rng, in.hevc());
                    out.insert(out.end(), sets.begin(), sets.end());
                    placed = true;
                }
                continue;
            }
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), old.begin() + static_cast<ptrdiff_t>(s.start), old.begin() + static_cast<ptrdiff_t>(s.end));
        }
        units[u] = std::move(out);
        return true;
    }
    case Mutation::MutateBytes: {
        if (!mutate) return false;
        // An empty input gets an empty unit, so that there is one to pick.
        if (!n) units.emplace_back();
        auto& u = units[pick(rng, units.size())];
        const size_t cap = std::min(kMaxUnit, u.size() + u.size() / 2 + 64);
        std::vector<uint8_t> buf(cap);
        std::copy(u.begin(), u.end(), buf.begin());
        const size_t got = mutate(buf.data(), u.size(), cap);
        buf.resize(std::min(got, cap));
        u = std::move(buf);
        return true;
    }
    case Mutation::ChangeHeader: {
        const uint8_t before = in.header;
        in.header = static_cast<uint8_t>(pick(rng, 256));
        // The random byte may have changed the type, so a forced one is put back before the
        // comparison.
        if (forcedType) in.setType(forcedType);
        return in.header != before;
    }
    case Mutation::Count:
        break;
    }
    return false;
}

void FitInput(FuzzInput& in, size_t maxSize) {
    while (!in.units.empty() && SerializedSize(in) > maxSize) {
        // Each unit costs two bytes besides its content, and content counts only up to kMaxUnit.
        const size_t without = SerializedSize(in) - 2 - std::min(in.units.back().size(), kMaxUnit);
        // Shortens the last unit if at least one byte of it still fits, else drops it whole. With
        // maxSize 100 and 60 bytes without it, 38 bytes stay: 60 + 2 + 38 = 100.
        if (without + 2 < maxSize) {
            in.units.back().resize(maxSize - without - 2);
            break;
        }
        in.units.pop_back();
    }
}

size_t MutateInput(uint8_t* data, size_t size, size_t maxSize, unsigned seed, ByteMutator mutate, int forcedType) {
    std::mt19937 rng(seed);
    FuzzInput in = ParseInput(data, size);
    if (forcedType) in.setType(forcedType);
    const size_t rounds = 1 + pick(rng, 3);
    for (size_t r = 0; r < rounds; ++r) {
        // A round whose eight attempts all fail changes nothing.
        for (int attempt = 0; attempt < 8; ++attempt) {
            const auto m = static_cast<Mutation>(pick(rng, static_cast<size_t>(Mutation::Count)));
            if (ApplyMutation(m, in, rng, mutate, forcedType)) break;
        }
    }
    FitInput(in, maxSize);
    const std::vector<uint8_t> out = SerializeInput(in);
    if (out.size() > maxSize) return size;   // not even the header fits: unchanged
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

// Joins the first units of a, a run of units from b and, half the time, the remaining units of a.
// With four units in a, cut 2, from 1 and to 3, the result is a0 a1 b1 b2, then perhaps a2 a3. The
// header is that of a, so units from b may reach a decoder of the other codec. Answers 0 when even
// the unitless result exceeds maxOut.
size_t CrossOverInputs(const uint8_t* a, size_t aSize, const uint8_t* b, size_t bSize, uint8_t* out, size_t maxOut,
                       unsigned seed) {
    std::mt19937 rng(seed);
    const FuzzInput x = ParseInput(a, aSize), y = ParseInput(b, bSize);
    FuzzInput r;
    r.header = x.header;
    const size_t cut = pick(rng, x.units.size() + 1);
    const size_t from = pick(rng, y.units.size() + 1);
    // The run ends between from and the end of b, so it may be empty.
    const size_t to = from + pick(rng, y.units.size() - from + 1);
    const bool rest = pick(rng, 2) == 0;
    r.units.assign(x.units.begin(), x.units.begin() + static_cast<ptrdiff_t>(cut));
    r.units.insert(r.units.end(), y.units.begin() + static_cast<ptrdiff_t>(from), y.units.begin() + static_cast<ptrdiff_t>(to));
    if (rest) r.units.insert(r.units.end(), x.units.begin() + static_cast<ptrdiff_t>(cut), x.units.end());
    FitInput(r, maxOut);
    const std::vector<uint8_t> bytes = SerializeInput(r);
    if (bytes.size() > maxOut) return 0;
    std::memcpy(out, bytes.data(), bytes.size());
    return bytes.size();
}

}  // namespace hwfuzz
