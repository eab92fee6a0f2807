// The positions of a LeadGroups layout and the moves of its runs by a term.
#include "truncated/lead_groups.h"

#include <algorithm>
#include <atomic>

namespace {

// Source of LeadGroups ids. It starts at 1, so no LeadGroups gets the 0 that a fresh LeadMoves
// holds, and atomic increments keep ids distinct across threads.
std::atomic<uint64_t> next_id{1};

}  // namespace

LeadGroups::LeadGroups(const DegreeBox& box) : box_(box), id_(next_id++) {
    const int order = box.order();
    const size_t extent = box.run_extent();
    const std::vector<BoxRun>& runs = box.runs();
    // Leads are numbered by slot / run extent. Both lookup tables keep -1 for every lead that
    // starts no run.
    const size_t leads = box.slots() / extent;
    run_index_of_lead_.assign(leads, -1);
    run_degree_of_lead_.assign(leads, -1);

    // Runs by group; within a group in slot order.
    std::vector<uint32_t> width(static_cast<size_t>(order) + 1, 0);
    // width[g] counts the runs of lead degree g seen so far, so each run's index in its group
    // follows the order box.runs() lists them.
    for (const BoxRun& run : runs) {
        const size_t lead = run.base / extent;
        run_index_of_lead_[lead] =
            static_cast<int32_t>(width[static_cast<size_t>(run.lead_degree)]++);
        run_degree_of_lead_[lead] = run.lead_degree;
    }
    // Prefix sums of the widths: widths 2, 3, 1 give 0, 2, 5, 6. The runs of group g are then
    // run_base_[group_begin_[g] .. group_begin_[g + 1]).
    group_begin_.assign(static_cast<size_t>(order) + 2, 0);
    for (int g = 0; g <= order; ++g) {
        group_begin_[static_cast<size_t>(g) + 1] =
            group_begin_[static_cast<size_t>(g)] + width[static_cast<size_t>(g)];
    }
    run_base_.resize(runs.size());
    for (const BoxRun& run : runs) {
        const size_t lead = run.base / extent;
        run_base_[group_begin_[static_cast<size_t>(run.lead_degree)] +
                  static_cast<size_t>(run_index_of_lead_[lead])] = run.base;
    }

    groups_.resize(static_cast<size_t>(order) + 1);
    uint32_t offset = 0;
    for (int g = 0; g <= order; ++g) {
        LeadGroup& group = groups_[static_cast<size_t>(g)];
        group.offset = offset;
        group.width = width[static_cast<size_t>(g)];
        // A run whose lead has degree g keeps only rows of degree at most the order, so at most
        // order - g + 1 of them, capped by the extent. For example, order 4, g 1 and extent 6 give
        // length 4.
        group.length = static_cast<uint32_t>(std::min(extent, static_cast<size_t>(order - g) + 1));
        offset += group.width * group.length;
    }

    // The groups lie back to back, so the final offset is the total count of positions.
    slot_of_position_.resize(offset);
    for (int g = 0; g <= order; ++g) {
        const LeadGroup& group = groups_[static_cast<size_t>(g)];
        for (uint32_t i = 0; i < group.width; ++i) {
            const uint32_t base = run_base_[group_begin_[static_cast<size_t>(g)] + i];
            for (uint32_t q = 0; q < group.length; ++q) {
                slot_of_position_[group.offset + q * group.width + i] = base + q;
            }
        }
    }
    position_of_rank_.resize(box.ranks());
    for (size_t r = 0; r < box.ranks(); ++r) {
        const uint32_t s = box.slot_of_rank(r);
        const uint32_t q = static_cast<uint32_t>(box.last_exponent(s));
        // The last exponent q is the row within the run, so s - q is the run's base slot.
        const size_t lead = (s - q) / extent;
        const LeadGroup& group = groups_[static_cast<size_t>(run_degree_of_lead_[lead])];
        position_of_rank_[r] =
            group.offset + q * group.width + static_cast<uint32_t>(run_index_of_lead_[lead]);
    }
}

void LeadGroups::moves(uint32_t lead_slot, int lead_degree, std::vector<RunSegment>& segments,
                       std::vector<uint32_t>& begin) const {
    const int order = box_.order();
    const size_t extent = box_.run_extent();
    segments.clear();
    begin.assign(static_cast<size_t>(order) + 2, 0);
    for (int g = 0; g <= order; ++g) {
        begin[static_cast<size_t>(g)] = static_cast<uint32_t>(segments.size());
        // Groups with no target group at or below the order get an empty range, because begin[g]
        // equals begin[g + 1].
        if (g + lead_degree > order) continue;
        const size_t first = group_begin_[static_cast<size_t>(g)];
        const size_t last = group_begin_[static_cast<size_t>(g) + 1];
        for (size_t k = first; k < last; ++k) {
            // A lead that leaves the box carries into another variable: the
            // slot then belongs to a run of another lead degree, or to none.
            const size_t target = (static_cast<size_t>(run_base_[k]) + lead_slot) / extent;
            if (target >= run_degree_of_lead_.size() ||
                run_degree_of_lead_[target] != g + lead_degree) {
                continue;
            }
            const uint32_t i = static_cast<uint32_t>(k - first);
            const uint32_t j = static_cast<uint32_t>(run_index_of_lead_[target]);
            // A segment is extended only within the current group, and only when both the source
            // and target indices continue it by one.
            if (segments.size() > begin[static_cast<size_t>(g)]) {
                RunSegment& back = segments.back();
                if (back.from + back.count == i && back.to + back.count == j) {
                    ++back.count;
                    continue;
                }
            }
            segments.push_back({i, j, 1});
        }
    }
    // Closing bound, so the segments of group order are segments[begin[order] .. begin[order +
    // 1]).
    begin[static_cast<size_t>(order) + 1] = static_cast<uint32_t>(segments.size());
}

LeadMoves::Moves LeadMoves::get(const LeadGroups& groups, uint32_t lead_slot, int lead_degree) {
    // The cache is keyed by id rather than address, so a new LeadGroups at a reused address still
    // clears it. Clearing also ends the Moves handed out before.
    if (groups_id_ != groups.id()) {
        entries_.clear();
        groups_id_ = groups.id();
    }
    // The search is linear and matches lead_slot alone, so the first lead_degree given for a slot
    // is the one whose moves are kept.
    for (const Entry& e : entries_) {
        if (e.lead_slot == lead_slot) return {e.segments.data(), e.begin.data()};
    }
    entries_.push_back({lead_slot, {}, {}});
    Entry& e = entries_.back();
    groups.moves(lead_slot, lead_degree, e.segments, e.begin);
    return {e.segments.data(), e.begin.data()};
}
